/*
 * Turns one finished play into a WAV file and the session's records of it, in three stages. The
 * message thread first checks that there is audio, copies it and freezes the play's values in
 * GeoSaveParameters. A DSP job then writes the file and fills a shared GeoStageB with envelopes
 * and analysis. The completion finally enters the result into the row, timing and session lists
 * and calls done, which lets the row move on. A play without audio or with a failed export also
 * calls done but leaves no record; a start-offset capture abandons the row instead.
 */
#include "wizard/geometry_rows/geo_row_take_commit.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/channel_capture_record.h"
#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/capture_processing/geo_level_gate.h"
#include "wizard/capture_processing/recording_analysis.h"
#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The save of one nearfield play: the WAV written into the session's Geo folder with its
// envelopes and arrival analysis in one DSP job, then the capture recorded in the row's
// lists on the message thread, the Left fiducial taken from the Left self-recording and a
// cross play that stayed short of level reported.

namespace
{
juce::String utf8 (const char* text)
{
    // The log texts hold escaped dashes, and juce::String's plain const char* constructor is meant
    // for ASCII.
    return juce::String::fromUTF8 (text);
}

/** What the save's job hands its completion. */
struct GeoStageB
{
    // Stays false when the job is cancelled before the export or the export fails, and returns to
    // false when a late cancellation deletes the file. The completion records nothing unless it is
    // true.
    bool saved = false;
    juce::var rowEnvelope;  // 360 points, the parked play only
    juce::var playEnvelope; // 180 points
    RecordingAnalysis analysis;
};

/** What the completion needs of the play as it was when the save began. */
struct GeoSaveParameters
{
    // row is the parked channel and channel the output that played; when they are equal the play
    // is the parked channel's self-recording.
    int row = -1, channel = -1;
    GeoSweepSpec plan;
    int rateHz = 0;
    double topHz = 0.0;
    bool isSub = false;
    float startTrimDb = 0.0f;
    float outputGain = 1.0f;
    bool cross = false;
    float playPeak = 0.0f;
    // limitDb is the row's cross gain limit as set; capDb is the trim ceiling worked out from it
    // and the headroom gain, and tells whether the trim had room left.
    float limitDb = 0.0f, capDb = 0.0f;
    double roomDb = 120.0;
    std::int64_t streamStart = -1;
    bool multiTake = false;
};
} // namespace

// On the early exits done runs before this method returns; otherwise the completion calls it. The
// start-offset path does not call it, because an abandoned row has no next play to continue with.
void GeoRowTakeCommit::saveRecordingAsync (int channel, std::function<void()> done)
{
    auto& g = geometry.play();
    if (startOffset.running)
    {
        host.log (WizardDebugLogger::error, "WebWizard: start-offset capture reached saveCurrentGeoRecordingAsync - nothing is written; the capture fails");
        failStartOffsetCapture (11, "the geo save was reached");
        abandonRow();
        return;
    }
    auto* manager = host.engine();
    if (manager == nullptr)
    {
        done();
        return;
    }
    const auto& engine = manager->getProcessor();
    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    const bool multiTake = host.multiTakeSession();
    if (multiTake)
    {
        // A multi-take play is written from its committed combination alone. If that is empty the
        // play is skipped rather than replaced by the engine's raw recording.
        if (g.combinedTakeBuffer.getNumChannels() < 1 || g.combinedTakeBuffer.getNumSamples() < 1)
        {
            host.log (WizardDebugLogger::error, utf8 ("WebWizard: geo multi-take sanitized buffer empty \xe2\x80\x94 refusing to write raw takes (out=")
                                               + juce::String (channel) + ")");
            done();
            return;
        }
        buffer = std::make_shared<const juce::AudioBuffer<float>> (g.combinedTakeBuffer);
        // Emptied once copied, so a later save that had no new commit stops at the check above
        // instead of writing this combination again.
        g.combinedTakeBuffer.setSize (0, 0);
    }
    else
    {
        const auto& recording = engine.getRecording();
        if (recording.getNumChannels() < 1 || recording.getNumSamples() < 1)
        {
            done();
            return;
        }
        // The job gets its own copy, so it does not depend on what the engine's recording holds by
        // the time it runs.
        buffer = std::make_shared<const juce::AudioBuffer<float>> (recording);
    }

    const auto& snapshot = geometry.sweepAbort().geoRowSnapshot;
    // True only when a valid row snapshot is held for this same parked channel; a snapshot of
    // another channel does not count.
    const bool shadow = snapshot.valid && snapshot.parkedChannel == row.geoParkedChannel;
    const auto file = host.captureFile (row.geoParkedChannel, channel, shadow);

    RecordingDescription description;
    description.outputChannel = channel;
    description.timestampMs = juce::Time::currentTimeMillis();
    description.sampleRate = host.deviceRateHz();

    // The completion runs later, when clearRow may already have set the parked channel to -1 and
    // the play peak to 0, so it works from these copies.
    GeoSaveParameters p;
    p.row = row.geoParkedChannel;
    p.channel = channel;
    p.plan = g.sweepPlan;
    p.rateHz = g.sweepRateHz;
    p.topHz = g.sweepTopHz;
    p.isSub = g.sweepIsSub;
    // This is 0 dB for the parked play, which has no trim of its own.
    p.startTrimDb = rowCapture.currentTrimDb (channel);
    p.outputGain = g.outputGain;
    p.cross = channel != row.geoParkedChannel;
    p.playPeak = g.playPeak;
    p.limitDb = row.geoCrossLimitDb;
    const float headroom = host.headroomGain();
    p.capDb = geoTrimCeilingDb (headroom, row.geoCrossLimitDb);
    // The gain still free below unity, as a positive number of dB: a headroom gain of 0.1 is -20
    // dB and gives 20 dB of room. Gains below -120 dB, and gains of zero or less, count as 120 dB,
    // which also keeps log10 away from zero.
    p.roomDb = headroom > 0.0f ? -std::max (20.0 * std::log10 ((double) headroom), -120.0) : 120.0;
    // A combination is timed from the play's first capture, a single take from the engine's own
    // latest capture.
    p.streamStart = multiTake ? g.combinedStreamStart : engine.getCaptureStartFrame();
    p.multiTake = multiTake;

    // Shared by both lambdas: the job fills it and the completion reads it afterwards.
    auto stage = std::make_shared<GeoStageB>();
    host.runDspJob (
        [manager, file, description, buffer, p, stage] (const DspCancelToken& token) {
            if (token.cancelled())
                return;
            stage->saved = manager->exportRecording (file, *buffer, description);
            if (! stage->saved)
                return;
            if (! token.cancelled() && p.channel == p.row)
                stage->rowEnvelope = makePeakThumbnail (*buffer, 360);
            if (! token.cancelled() && buffer->getNumSamples() > 0)
                stage->playEnvelope = makePeakThumbnail (*buffer, 180);
            // The analysis reads channel 0 and wants the leading silence in samples: 0.5 s at
            // 48000 Hz is 24000. If it is skipped, analysis keeps its defaults and the WAV is
            // still kept.
            if (! token.cancelled() && buffer->getNumSamples() > 0 && p.rateHz > 0)
                stage->analysis = analyzeRecording (buffer->getReadPointer (0), buffer->getNumSamples(), p.plan.sweepSamples,
                                                    (int) std::lround (p.plan.preSilenceSeconds * p.rateHz), p.isSub, (double) p.rateHz,
                                                    p.plan.fStart, p.topHz, p.plan.fadeInSeconds, p.plan.fadeOutSeconds, p.plan.fStart, false);
            if (token.cancelled())
            {
                // A cancellation that came after the export must not leave a file behind that no
                // list knows about.
                file.deleteFile();
                stage->saved = false;
            }
        },
        [this, file, p, stage, done = std::move (done)] {
            auto& g = geometry.play();
            if (! stage->saved)
            {
                host.log (WizardDebugLogger::error, "WebWizard: geo export failed for out=" + juce::String (p.channel));
                // The row goes on to its next play without this capture.
                done();
                return;
            }
            geometry.sweepAbort().geoRowNewFiles.add (file.getFullPathName());
            if (p.channel == p.row)
                g.rowEnvelope = stage->rowEnvelope;

            const auto& analysis = stage->analysis;
            // Without a valid analysis the capture is still recorded below; it just adds no
            // arrival and sets no fiducial.
            if (analysis.valid)
            {
                g.rowArrivals.add (buildRecordingAnalysisObject (p.channel, analysis, p.rateHz));
                // The fiducial is taken here only from a single-take self-recording of the Left
                // output, on a two-device pair that runs without loopback. Cross plays and
                // multi-take plays do not set it here.
                const bool leftPlay = ! p.multiTake && p.channel == p.row && ! timing.useLoopback && host.twoDevicePair()
                                      && p.channel == host.findLeftOutputChannel();
                if (leftPlay)
                {
                    auto& t = timing;
                    t.leftReferenceChannel = p.channel;
                    // Needs the stream start as well as the arrival, since the arrival alone
                    // counts within this one recording.
                    t.leftFiducial = geoLeftFiducialSamples (p.plan.preSilenceSeconds, p.rateHz, p.streamStart, analysis.arrivalSamples);
                    t.leftFiducialArrival = analysis.arrivalSamples;
                    t.leftFiducialSnrDb = analysis.snrDb;
                    t.leftFiducialEstablished = true;
                    t.timingReferenceSet = true; // the session is timed by it from now on
                    t.timingReferenceMode = "nearfield_left";
                    // Called once the timing fields above are complete, so the host does not meet
                    // a half-set reference.
                    host.applyCrossSessionOffset();
                    host.pushSessionRateState();
                    host.log (WizardDebugLogger::info, "WebWizard: D2 Left nearfield fiducial from geo self-recording ch " + juce::String (p.channel)
                                                      + " = " + juce::String (t.leftFiducial, 1) + " (arrival " + juce::String (analysis.arrivalSamples, 1)
                                                      + ", snr " + juce::String (analysis.snrDb, 1) + " dB)");
                }
            }

            GeoCapture record;
            record.row = p.row;
            record.outputChannel = p.channel;
            record.subSweep = p.isSub;
            record.captureRateHz = p.rateHz;
            record.fStart = p.plan.fStart;
            record.fEnd = p.topHz;
            record.lengthSamples = p.plan.sweepSamples;
            record.fadeInS = p.plan.fadeInSeconds;
            record.fadeOutS = p.plan.fadeOutSeconds;
            record.preSilenceS = p.plan.preSilenceSeconds;
            record.postSilenceS = p.plan.postSilenceSeconds;
            record.standoffMm = row.geoStandoffMm;
            record.autoTrimDb = p.startTrimDb;
            record.outputGainDb = linearPeakDbfs (p.outputGain);
            // -1 marks the parked play, for which no trim cap applies.
            record.autoTrimCapDb = p.cross ? p.limitDb : -1.0;
            // True when the sweep starts above 0 Hz and below half the sample rate: a 5000 Hz
            // start at 48000 Hz qualifies, a start at 0 Hz does not.
            record.bandHighPass = p.plan.fStart > 0.0 && p.rateHz > 0 && p.plan.fStart < p.rateHz / 2.0;
            record.isMultiTake = p.multiTake;
            if (p.multiTake)
            {
                const auto& set = row.geoTakeSet;
                // Excluded takes count as captured too: two kept and one excluded make three,
                // which marks the capture as escalated.
                record.takesCaptured = (int) set.takes.size() + set.excludedTotal;
                record.takesUsed = (int) row.geoCombine.combineSet.size();
                record.escalated = record.takesCaptured >= 3;
                record.contaminated = ! row.geoCombine.certified;
                // Drift needs a measured ratio as well as a clock check or aligned takes. A ratio
                // of 1.00002 becomes 20 ppm; without drift the field stays 0.
                record.hasDrift = (set.clockCheck || set.aligned) && set.haveRatio;
                record.driftPpm = record.hasDrift ? (set.ratio - 1.0) * 1.0e6 : 0.0;
                CaptureRecordHeader header;
                header.parked_channel = p.row;
                header.slot = p.channel;
                header.out_ch = p.channel;
                header.is_sub = p.isSub;
                header.takes_captured = record.takesCaptured;
                header.driftPresent = record.hasDrift;
                header.driftPpm = record.driftPpm;
                header.escalationReasons = row.geoEscalationReasons;
                // A null text means that the analysis refused nothing.
                header.refusalClassText = analysis.hasRefusal ? refusalClassName (analysis.refusal.refusalClass) : nullptr;
                record.multiTakeInfo = buildChannelCaptureRecord (row.geoCombine, header);
            }
            sessionFiles.keepGeoCapture (record); // in place of the row and channel's earlier one

            // This name is the key in the lists below, so recording the same row and channel again
            // replaces the earlier preview, envelope and file entries.
            const auto name = geoCaptureName (p.row, p.channel);
            g.rowCaptureNames.add (name);
            if (stage->playEnvelope.isArray())
            {
                sessionFiles.keepEnvelopePreview (name, stage->playEnvelope);
                g.playEnvelopes.removeIf ([&] (const juce::var& e) { return e.getProperty ("name", {}).toString() == name; });
                auto* entry = new juce::DynamicObject();
                entry->setProperty ("name", name);
                entry->setProperty ("env", stage->playEnvelope);
                g.playEnvelopes.add (juce::var (entry));
            }

            auto& files = sessionFiles.state().geoCaptureFiles;
            // Entries without a server name are matched by the name derived from their row and
            // channel.
            files.removeIf ([&] (const GeoCaptureFile& e) {
                return (e.serverName.isNotEmpty() ? e.serverName : geoCaptureName (e.row, e.channel)) == name;
            });
            GeoCaptureFile entry;
            entry.path = file.getFullPathName();
            entry.row = p.row;
            entry.serverName = name;
            entry.channel = p.channel;
            entry.held = true;
            files.add (entry);
            host.queuePendingGeoCaptureUploads();
            host.log (WizardDebugLogger::info, "WebWizard: saved geo recording " + name);

            // A peak of 0 means that nothing was measured or the capture was silent, and no trim
            // can be worked out from that.
            if (p.cross && p.playPeak > 0.0f)
            {
                const double peak = linearPeakDbfs (p.playPeak);
                const auto band = geoLevelGateBand (host.twoDevicePair());
                // The trim that would have put the peak on target, not clamped to the ceiling.
                // With a target of -20 dBFS, a peak of -35 dBFS and a trim of 10 dB it is 25 dB.
                const double suggested = band.targetDbfs - peak + p.startTrimDb;
                if (p.channel >= 0 && p.channel < (int) row.geoSuggestedTrimDb.size())
                    row.geoSuggestedTrimDb[(size_t) p.channel] = (float) suggested;
                // Reported only when more than 10 dB below the band and with the trim within 0.1
                // dB of its ceiling. With a band minimum of -30 dBFS, a peak of -38 dBFS is not
                // reported and one of -41 dBFS is.
                if (peak < band.minDbfs - 10.0 && p.startTrimDb >= p.capDb - 0.1f)
                {
                    // What is left up to unity after the trim: 30 dB of room with a 24 dB trim
                    // leaves 6 dB. It does not go below 0.
                    const double room = std::max (p.roomDb - p.startTrimDb, 0.0);
                    // The juce::var made in pushToPage's argument takes over this
                    // reference-counted object.
                    auto* short_ = new juce::DynamicObject();
                    short_->setProperty ("parked_ch", p.row);
                    short_->setProperty ("out_ch", p.channel);
                    short_->setProperty ("peak_dbfs", peak);
                    short_->setProperty ("band_min_dbfs", band.minDbfs);
                    short_->setProperty ("deficit_db", band.minDbfs - peak);
                    short_->setProperty ("trim_db", (double) p.startTrimDb);
                    short_->setProperty ("cap_db", (double) p.limitDb);
                    short_->setProperty ("room_db", room);
                    short_->setProperty ("suggested_trim_db", suggested);
                    host.pushToPage ("onGeoCrossLevelShort", juce::var (short_));
                    host.log (WizardDebugLogger::warning, "WebWizard: geo cross out " + juce::String (p.channel) + " kept at its gain limit (trim +"
                                                         + juce::String (p.startTrimDb, 1) + " dB, limit +" + juce::String (p.limitDb, 1)
                                                         + " dB, room to unity " + juce::String (room, 1) + " dB) with peak "
                                                         + juce::String (peak, 1) + " dBFS, " + juce::String (band.minDbfs - peak, 1)
                                                         + " dB under the band - reported to the page (onGeoCrossLevelShort)");
                }
            }
            // Comes last, because done may start the next play, which resets the shared play
            // state.
            done();
        },
        true);
}
} // namespace RezovErizo::Wizard

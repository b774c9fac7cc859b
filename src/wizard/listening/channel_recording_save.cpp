/*
 * Moves one channel's finished recording from memory into a WAV file and its results back into the
 * channel's state. The method checks the engine, the channel's slot and the buffer on the calling
 * thread, then hands the buffer to one DSP job that writes, thumbnails and analyses it. Job and
 * completion share a SaveStage, and the completion looks the channel up again before it stores
 * anything. The done callback runs on each early return as well as at the end of the completion,
 * so a caller can chain its next step on it.
 */
#include "wizard/listening/listening_take_commit.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/capture_processing/channel_capture_record.h"
#include "wizard/capture_processing/recording_analysis.h"
#include "wizard/clock/session_timing.h"
#include "wizard/listening/listening_capture_state.h"

#include <cmath>
#include <optional>
#include <utility>

namespace RezovErizo::Wizard
{
// The save of a committed listening channel: its recording written into the session's
// "Positions" folder and analysed in one DSP job, then its path, thumbnail, analysis and
// capture record kept in the channel's state on the message thread.

namespace
{
constexpr int thumbnailBins = 360;

/** What the save's job hands its completion. */
struct SaveStage
{
    // Stays false when the job is cancelled or the write fails; the completion then stores no
    // path, peaks or analysis.
    bool saved = false;
    juce::var peaks;
    RecordingAnalysis analysis; // invalid, untestable, until the job analyses the file
};

// The dash in the log lines is spelled as UTF-8 bytes, while a juce::String built from a plain
// char pointer expects ASCII.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

} // namespace

ListeningTakeCommit::ListeningTakeCommit (Host& hostToUse, ListeningCaptureState& captureToUse, SessionTiming& timingToUse,
                                          DiagnosticCaptures& diagnosticsToUse)
    : host (hostToUse), capture (captureToUse), sessionTiming (timingToUse), timing (std::as_const (timingToUse).state()), diagnostics (diagnosticsToUse)
{
}

// Two flags report the result: saveFinished means the attempt is over, recordingSaved that a file
// was written. A refused or failed save therefore sets only the first.
void ListeningTakeCommit::saveCurrentChannelRecordingAsync (int channel, std::function<void()> done)
{
    auto& c = capture;
    const auto found = c.channelCaptureStates.find (channel);
    if (found == c.channelCaptureStates.end() || found->second == nullptr)
    {
        done();
        return;
    }
    auto& state = *found->second;
    auto* manager = host.engine();
    if (manager == nullptr)
    {
        state.exportBuffer.reset();
        done();
        return;
    }

    // Holds references to this call's locals, so it may only be used before the method returns and
    // must not be handed to the job or its completion.
    const auto refuse = [&] (const juce::String& line) {
        host.log (WizardDebugLogger::error, line);
        state.exportBuffer.reset();
        state.saveFinished = true;
        done();
    };

    // The file is named by the channel's slot; a channel outside the position's list has
    // no slot, and writing it as slot 0 would replace another channel's file.
    const int slot = c.positionChannels.indexOf (channel);
    if (slot < 0)
    {
        refuse ("WebWizard: channel " + juce::String (channel) + utf8 (" is not one of the position's channels \xe2\x80\x94 refusing to write its recording"));
        return;
    }

    const double deviceRate = host.deviceRateHz();
    // Round 2 and slot 1 give rec0002_ch001.wav. The number after "ch" is the place in the
    // position's list, not the output channel.
    const auto file = host.positionsFolder()
                          .getChildFile (juce::String::formatted ("rec%04d_ch%03d.wav", std::max (0, c.positionRoundSeq), slot));

    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    // The export buffer takes precedence. One that exists but is empty leads to the refusal below,
    // not to the combined recording.
    if (state.exportBuffer != nullptr)
    {
        if (state.exportBuffer->getNumChannels() > 0 && state.exportBuffer->getNumSamples() > 0)
            buffer = std::move (state.exportBuffer);
    }
    else if (state.combinedRecording.getNumChannels() > 0 && state.combinedRecording.getNumSamples() > 0)
    {
        // The samples are moved, not copied, into shared constant ownership: the job keeps them
        // alive and the channel's state no longer holds them.
        buffer = std::make_shared<const juce::AudioBuffer<float>> (std::move (state.combinedRecording));
        state.combinedRecording = {};
    }
    if (buffer == nullptr)
    {
        refuse ("WebWizard: export buffer empty " + utf8 ("\xe2\x80\x94") + " refusing to write channel " + juce::String (channel)
                + " (multi-take raw takes are never exported)");
        return;
    }

    const int rate = (int) std::lround (deviceRate);
    // The table row is copied by value, so the job depends on no pointer into a profile table.
    // Without a row for this rate the file is still written, but not analysed.
    std::optional<MultiTakeProfile> profile;
    if (c.multiTakeSessionMode)
    {
        if (const auto* row = multiTakeProfileForRate (manager->getFrozenProfile(), rate))
            profile = *row;
    }
    else if (const auto* row = singleSweepProfileForRate (rate))
    {
        profile = *row;
    }

    RecordingDescription description;
    description.outputChannel = channel;
    description.timestampMs = juce::Time::currentTimeMillis();
    // The WAV header holds a whole rate and the writer truncates: 47999.6 Hz is 48000 Hz.
    description.sampleRate = std::round (deviceRate);

    // Shared by both lambdas: the job fills it and the completion reads it afterwards, so the job
    // itself never touches the channel's state.
    auto stage = std::make_shared<SaveStage>();
    host.runDspJob (
        [manager, file, description, buffer, rate, profile, stage] (const DspCancelToken& token) {
            if (token.cancelled())
                return;
            stage->saved = manager->exportRecording (file, *buffer, description);
            if (! stage->saved)
                return;
            if (! token.cancelled())
                stage->peaks = makePeakThumbnail (*buffer, thumbnailBins);
            // Only the first channel of the buffer is analysed, with the sweep length, silence and
            // band limits of the profile chosen above.
            if (buffer->getNumSamples() > 0 && profile.has_value() && ! token.cancelled())
                stage->analysis = analyzeRecording (buffer->getReadPointer (0), buffer->getNumSamples(), profile->sweepSamples,
                                                    profile->startSilence, false, (double) rate, profile->f1, profile->f2,
                                                    0.0, 0.0, 0.0, true);
            // A cancel can arrive after the file was written. The file is then deleted and saved
            // withdrawn, so that the state never points to a missing recording.
            if (token.cancelled())
            {
                file.deleteFile();
                stage->saved = false;
            }
        },
        [this, channel, file, rate, stage, done = std::move (done)] {
            // Looked up afresh because the entry may have been removed or replaced while the job
            // ran; a reference kept from the start could dangle.
            auto& states = capture.channelCaptureStates;
            const auto again = states.find (channel);
            if (again == states.end() || again->second == nullptr)
            {
                done();
                return;
            }
            auto& saved = *again->second;
            saved.saveFinished = true;
            if (stage->saved)
            {
                saved.recordingSaved = true;
                saved.savedRecordingPath = file.getFullPathName();
                saved.recordingPeaks = stage->peaks.clone();
                const auto& analysis = stage->analysis;
                if (analysis.valid)
                    saved.recordingAnalysis = buildRecordingAnalysisObject (channel, analysis, rate);
                if (capture.multiTakeSessionMode)
                {
                    CaptureRecordHeader header;
                    header.slot = capture.positionChannels.indexOf (channel);
                    header.out_ch = channel;
                    header.is_sub = host.isSubwoofer (channel);
                    const auto& set = saved.takeSet;
                    // Excluded takes were captured too, so they count: 3 kept and 1 excluded give
                    // 4.
                    header.takes_captured = (int) set.takes.size() + set.excludedTotal;
                    if ((set.clockCheck || set.aligned) && set.haveRatio)
                    {
                        // The clock ratio becomes parts per million of deviation from 1: a ratio
                        // of 1.00002 is written as 20 ppm, 0.99999 as -10 ppm.
                        header.driftPresent = true;
                        header.driftPpm = (set.ratio - 1.0) * 1.0e6;
                    }
                    header.escalationReasons = saved.escalationReasons;
                    header.refusalClassText = analysis.hasRefusal ? refusalClassName (analysis.refusal.refusalClass) : nullptr;
                    saved.captureRecord = buildChannelCaptureRecord (saved.combine, header);
                }
                host.log (WizardDebugLogger::info, "WebWizard: saved channel " + juce::String (channel) + " recording to " + file.getFullPathName());
            }
            done();
        },
        false);
}
} // namespace RezovErizo::Wizard

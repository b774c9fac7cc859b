/*
 * Records one nearfield row through a headless session and turns the events and WAV files it
 * leaves into figures for each play. measureAndPrintGeoRow picks the parked loudspeaker, has
 * measureGeoRow start the row and wait for its end, adds the known delays when a simulated world
 * is installed, then prints the plays and reduces them to an exit status. The session's events
 * pile up over its life, so a row is recognised by event counts taken before it starts. Figures
 * that were never obtained keep their defaults, which later decide both the dashes in the output
 * and the exit status.
 */
#include "wizard/tools/geo_row_measurement.h"

#include "platform/audio/device_type_factory.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
/** The newest capture of (row, channel), "RRRCCC.wav" in a "Geo" folder under `sessions`. */
juce::File newestGeoCapture (const juce::File& sessions, int row, int channel)
{
    // Stays an empty File when nothing matches, which the caller detects with existsAsFile().
    juce::File newest;
    // Row 3 and channel 12 give "003012.wav".
    const auto name = juce::String::formatted ("%03d%03d.wav", row, channel);
    // The search is recursive and the same name can occur in several sessions, so the modification
    // time decides. Only the direct parent folder is checked for "Geo"; on equal times the first
    // file found stays.
    for (const auto& entry : juce::RangedDirectoryIterator (sessions, true, name, juce::File::findFiles))
        if (entry.getFile().getParentDirectory().getFileName() == "Geo"
            && (newest == juce::File() || entry.getModificationTime() > newest.getLastModificationTime()))
            newest = entry.getFile();
    return newest;
}

/** Reads the capture back: its length and its peak in dBFS (NaN when silent or unreadable). */
void readCapture (const juce::File& file, GeoPlayMeasurement& play)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    // The cap of 1 << 26 (67,108,864) frames bounds the buffer allocated below and keeps the
    // narrowing to int lossless. An early return leaves the play's file figures at their defaults.
    if (reader == nullptr || reader->numChannels < 1 || reader->lengthInSamples < 1 || reader->lengthInSamples > (1 << 26))
        return;
    const int count = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> samples (1, count);
    // Only the reader's first channel is loaded, into the one-channel buffer.
    if (! reader->read (&samples, 0, count, 0, true, false))
        return;
    // Set only after a successful read, so a count above zero also means that the file could be
    // decoded; the exit status relies on that.
    play.fileSamples = count;
    // Silence is skipped because the logarithm of zero is not finite. A peak of 0.5 gives about
    // -6.0 dBFS.
    if (const double peak = samples.getMagnitude (0, 0, count); peak > 0.0)
        play.filePeakDbfs = 20.0 * std::log10 (peak);
}

juce::String orDash (double value, int decimals)
{
    return std::isfinite (value) ? juce::String (value, decimals) : juce::String ("-");
}
} // namespace

GeoRowMeasurement measureGeoRow (HeadlessCaptureSession& session, const MeasurementSetup& setup, const GeoRowSetup& row,
                                 const juce::File& sessions)
{
    GeoRowMeasurement result;
    result.parkedChannel = row.parkedChannel;
    // Both counts must be taken before the row is started: an event from an earlier row on this
    // session would otherwise end the wait at once.
    const auto abortsBefore = session.events ("onSweepAborted").size();
    const auto recordedBefore = session.events ("onGeoPositionRecorded").size();
    session.call ("setHeadroom", { row.headroomDb });
    session.call ("recordGeoPosition", { row.parkedChannel, row.standoffMm, row.limitDb, false });

    // The row ends in one of two events; neither is sent twice for one row.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + setup.timeoutMs;
    bool recorded = false, aborted = false;
    // Polls every 20 ms, since the events arrive on another thread. When the deadline passes, both
    // flags are still false and the row is reported as not recorded, without a reason.
    while (! recorded && ! aborted && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        recorded = session.events ("onGeoPositionRecorded").size() > recordedBefore;
        aborted = session.events ("onSweepAborted").size() > abortsBefore;
        if (! recorded && ! aborted)
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    if (! recorded)
    {
        result.error = "the nearfield row was not recorded";
        if (aborted)
            if (const auto reason = session.events ("onSweepAborted").back()["reason"].toString(); reason.isNotEmpty())
                result.error << ": " << reason;
        return result;
    }

    // The row's end sends its events in one turn of the message thread.
    HeadlessCaptureSession::onMessageThread ([] {});
    // The count has risen above recordedBefore, so the last event is this row's. The empty call
    // above queues behind the turn that sent it, and so returns only once the rest of that turn's
    // events are in.
    const auto done = session.events ("onGeoPositionRecorded").back();
    const auto arrivals = session.events ("onGeoArrivals");
    if (const auto* played = done["playedChannels"].getArray())
        for (const auto& channel : *played)
        {
            GeoPlayMeasurement play;
            play.outputChannel = (int) channel;
            // Arrivals are matched by output channel, not by list position. A play without a match
            // is still added, with its arrival figures at their defaults.
            if (! arrivals.empty())
                if (const auto* list = arrivals.back()["arrivals"].getArray())
                    for (const auto& arrival : *list)
                        if ((int) arrival["out_ch"] == play.outputChannel)
                        {
                            play.arrivalSamples = (double) arrival["arrival_samples"];
                            play.refusalClass = arrival["refusal_class"].toString();
                            play.snrDb = (double) arrival["snr_db"];
                        }
            // The row number in the file name is the parked channel, the column the channel that
            // played.
            if (const auto file = newestGeoCapture (sessions, row.parkedChannel, play.outputChannel); file.existsAsFile())
            {
                play.file = file.getFullPathName();
                readCapture (file, play);
            }
            result.plays.push_back (play);
        }
    if (result.plays.empty())
        result.error = "the nearfield row played no loudspeaker";
    return result;
}

void addKnownGeoPaths (const Platform::Audio::SimulatedRoomFile& room, const Platform::Audio::SimulatedWorld& world,
                       const MeasurementSetup& setup, std::vector<GeoPlayMeasurement>& plays)
{
    // The same paths as a listening position's: the microphone is the same input, only nearer.
    std::vector<LoudspeakerMeasurement> rows (plays.size());
    // addKnownPaths works on loudspeaker measurements, so each play lends its output channel to a
    // temporary row. Row i stands for play i, and the delays are copied back by that index.
    for (std::size_t i = 0; i < plays.size(); ++i)
        rows[i].outputChannel = plays[i].outputChannel;
    addKnownPaths (room, world, setup, rows);
    for (std::size_t i = 0; i < plays.size(); ++i)
        plays[i].knownDelaySamples = rows[i].knownDelaySamples;
}

juce::String geoPlayLine (const GeoPlayMeasurement& play, int index, int count, int parkedChannel)
{
    const auto file = play.file.isNotEmpty() ? "Geo/" + juce::File (play.file).getFileName() : juce::String ("no capture file");
    return "geo play " + juce::String (index + 1) + "/" + juce::String (count) + " parked " + juce::String (parkedChannel) + " out "
           + juce::String (play.outputChannel) + ": delay known " + orDash (play.knownDelaySamples, 0) + " samples; arrival "
           + orDash (play.arrivalSamples, 2) + " samples, " + (play.refusalClass.isEmpty() ? juce::String ("-") : play.refusalClass)
           + ", SNR " + orDash (play.snrDb, 1) + " dB; " + file + " " + juce::String (play.fileSamples) + " samples, peak "
           + orDash (play.filePeakDbfs, 1) + " dBFS";
}

int measureAndPrintGeoRow (HeadlessCaptureSession& session, const Platform::Audio::SimulatedRoomFile& room,
                           const MeasurementSetup& setup, const std::vector<bool>& speakers, const juce::File& sessions)
{
    GeoRowSetup row;
    // The index of the first marked loudspeaker: {false, false, true} gives 2.
    row.parkedChannel = (int) (std::find (speakers.begin(), speakers.end(), true) - speakers.begin());
    std::printf ("room_measure: one nearfield row parked at loudspeaker %d, standoff %g mm, limit %g dB, playback %g dB\n",
                 row.parkedChannel, row.standoffMm, row.limitDb, row.headroomDb);
    // Flushed so that the line is visible while the row plays, even when the output is piped.
    std::fflush (stdout);
    auto result = measureGeoRow (session, setup, row, sessions);
    if (result.error.isNotEmpty())
    {
        std::fprintf (stderr, "room_measure: %s\n", result.error.toRawUTF8());
        // Lower level values are the graver ones, so this prints warnings and whatever ranks above
        // them.
        for (const auto& line : session.logger.snapshot().lines)
            if (line.level <= WizardDebugLogger::warning)
                std::fprintf (stderr, "  %s\n", line.message.toRawUTF8());
        return 1;
    }
    // Without an installed world the known delay is left unset and prints as a dash; the exit
    // status does not depend on it.
    if (const auto world = Platform::Audio::installedSimulatedWorld())
        addKnownGeoPaths (room, *world, setup, result.plays);
    bool complete = true;
    for (std::size_t i = 0; i < result.plays.size(); ++i)
    {
        const auto& play = result.plays[i];
        std::printf ("%s\n", geoPlayLine (play, (int) i, (int) result.plays.size(), result.parkedChannel).toRawUTF8());
        // One play that lacks its arrival or a readable capture makes the status 1, yet the
        // remaining plays are still printed.
        complete = complete && std::isfinite (play.arrivalSamples) && play.fileSamples > 0;
    }
    return complete ? 0 : 1;
}
} // namespace RezovErizo::Wizard

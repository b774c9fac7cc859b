/*
 * Runs a listening position as a small state machine around listeningChannelIndex: -1 means no
 * position, 0 and up is the cursor into the list of enabled outputs. recordPosition passes a row
 * of refusals, resets the position's state and starts the first channel. Each finished capture is
 * expected to advance the cursor and call startChannel again, as CaptureStatusDispatch does. Once
 * the cursor is past the list, checkPositionComplete finishes the position, but only when no
 * processing is left. abortPosition and stopPosition leave the loop from any point by setting the
 * cursor back to -1.
 */
#include "wizard/listening/listening_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/dsp/multi_take_capture_set.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/shell/wizard_neighbours.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The listening position: its start, the channel loop (one loudspeaker after another, each
// swept with its take count; the next one starts while the previous one is processed), its
// end once every channel was started and no processing job is left, and its abort and stop.
// Message thread.

namespace
{
constexpr int uploadGridSize = 99; // ordinals 0..98

// Disposition of pending diagnostic records: those of a position that did not finish.
constexpr int dispositionListeningPositionAbort = 7;

const char* const gridFullText = "This measurement is full \xe2\x80\x94 it can't hold any more positions. Upload what you have, then start a new measurement for the rest.";
const char* const fileListUnknownText = "Can't record yet \xe2\x80\x94 this measurement's saved recordings couldn't be listed, and a new one could overwrite them. Press Measure to try again; if it keeps failing, upload this measurement as it is and start a new one for the rest.";

// The page texts and log lines contain a dash as UTF-8 bytes, which must be decoded explicitly to
// reach the page intact.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

} // namespace

ListeningCapture::ListeningCapture (Host& hostToUse, const GeoRowCaptureState& geoRowToUse)
    : host (hostToUse), geoRow (geoRowToUse)
{
}

// ---- The page's calls ----

void ListeningCapture::nativeSetPositionType (const juce::Array<juce::var>& args,
                                              juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // A call without arguments clears the type here, whereas recordPosition without arguments
    // keeps the one already set.
    capture.positionType = args.isEmpty() ? juce::String() : args[0].toString();
    host.log (WizardDebugLogger::info, "WebWizard: setPositionType = " + capture.positionType);
    completion (juce::var());
}

void ListeningCapture::nativeSetPreSweepDelay (const juce::Array<juce::var>& args,
                                               juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    const double asked = args.isEmpty() ? 0.0 : (double) args[0];
    // Kept within 1 to 30 seconds: 0.5 becomes 1 and 45 becomes 30. NaN and infinity are caught
    // first and become 1, since a clamp cannot be relied on to order NaN.
    capture.preSweepDelaySeconds = std::isfinite (asked) ? juce::jlimit (1.0, 30.0, asked) : 1.0;
    host.log (WizardDebugLogger::info, "WebWizard: setPreSweepDelay = " + juce::String (capture.preSweepDelaySeconds) + "s");
    completion (juce::var());
}

void ListeningCapture::nativeRecordPosition (const juce::Array<juce::var>& args,
                                             juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // The page's call is completed whether or not the position started; its completion value
    // carries no verdict.
    recordPosition (args);
    completion (juce::var());
}

// ---- The position's start ----

void ListeningCapture::recordPosition (const juce::Array<juce::var>& args)
{
    // The checks run before the channel list, cursor and file list are touched, so a refused start
    // leaves the last position's data as it was.
    auto& c = capture;
    // A nearfield row holds the device as much as a position does.
    if (c.listeningChannelIndex >= 0 || geoRow.geoRowInProgress)
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordPosition ignored \xe2\x80\x94 measurement already in progress"));
        return;
    }
    if (host.refuseWhileBusy ("recordPosition"))
        return;
    if (host.refuseIfDeviceUnusable ("recordPosition"))
        return;
    // The high-water mark is compared with the grid size: 98 still passes, 99 is refused.
    if (const int highWater = host.uploadGridHighWater(); highWater >= uploadGridSize)
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordPosition refused \xe2\x80\x94 upload grid exhausted (highWater=")
                                                + juce::String (highWater) + ")");
        host.pushSweepProcessing ({});
        host.pushToPage ("onMeasurementRefused", utf8 (gridFullText));
        return;
    }
    if (host.serverFileListUnknown())
    {
        host.log (WizardDebugLogger::warning, utf8 ("WebWizard: recordPosition refused \xe2\x80\x94 server file list unknown; re-fetching"));
        host.pushSweepProcessing ({});
        host.pushToPage ("onMeasurementRefused", utf8 (fileListUnknownText));
        // Asks for the list again so that a later press of Measure can succeed; this attempt still
        // ends here.
        host.rebuildImportedPositions();
        return;
    }
    if (! args.isEmpty())
        c.positionType = args[0].toString();
    if (! host.engineAvailable())
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordPosition \xe2\x80\x94 MeasurementManager not available"));
        return;
    }
    if (host.stopLocalizationIfRunning())
        host.pushToPage ("onLocalizationStopped");

    // The list holds output numbers and the cursor indexes the list: with outputs 0 and 2 enabled
    // it is {0, 2}, and cursor 1 means output 2.
    c.listeningChannels.clear();
    const auto& enabled = host.enabledOutputs();
    for (int ch = 0; ch < (int) enabled.size(); ++ch)
        if (enabled[(size_t) ch])
            c.listeningChannels.add (ch);
    if (c.listeningChannels.isEmpty())
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordPosition \xe2\x80\x94 no enabled channels"));
        return;
    }

    host.prepareEngineForPosition (c.multiTakeSessionMode, c.frozenMultiTakeProfile);

    host.discardPendingTakes();
    // Remembers how many scratch fractions existed before this position; those appended during it
    // lie at or after this index.
    c.listeningLaneMark = c.listeningScratch.fractions.size();

    // A copy that outlives the loop's own list: abort and stop clear listeningChannels, while the
    // recording's save still takes its file slot from positionChannels.
    c.positionChannels = c.listeningChannels;
    // Reported progress is the maximum reached so far, so without this reset the new position
    // would start at the previous one's height.
    c.listeningProgressHighWater = 0.0;
    c.positionChannelsStarted = false;
    // From here on the position counts as in progress: a second recordPosition is ignored, and
    // progress and completion events are acted upon.
    c.listeningChannelIndex = 0;
    host.armInputSilenceWatch();

    host.latchSessionRateAtFirstCapture();
    host.captureOsInputLevel();
    host.archiveListeningRecords (dispositionListeningPositionAbort); // what an earlier position left

    // The round takes the value before the increment, so with captureSequence at 4 this round is 4
    // and the next one 5. It goes into the recordings' file names, which keeps rounds apart.
    c.positionRoundSeq = c.captureSequence++;
    // stopPosition deletes each file on this list, so paths of an earlier position must not remain
    // on it.
    c.positionRecordingFiles.clear();

    host.placeLoopbackMarker();
    startChannel();
}

// ---- The channel loop ----

void ListeningCapture::setPositionNumbering (int positionCount, int lastStableId) noexcept
{
    capture.recordedPositionCount = positionCount;
    capture.positionSidCounter = lastStableId;
}

// Only raises the two flags; nothing is written here.
void ListeningCapture::rewriteSidecarsWithNextCapture() noexcept
{
    capture.writeEnvelopesSidecar = true;
    capture.writeArrivalsSidecar = true;
}

void ListeningCapture::resetCaptureModeForFreshSession() noexcept
{
    // recordPosition hands both the mode and the frozen profile to prepareEngineForPosition, so
    // this choice takes effect with the next position.
    capture.multiTakeSessionMode = true;
    capture.splAnchorAllowed = false;
    capture.frozenMultiTakeProfile = nullptr;
}

void ListeningCapture::resetOsInputLevelChoice() noexcept
{
    capture.osInputLevelEnabled = false;
    capture.osInputLevelCopyTaken = false;
}

// Clears the lists and counters and gives their memory back; the recordings on disk are not
// touched.
void ListeningCapture::forgetRecordedPositions()
{
    capture.recordedPositions.clear();
    capture.recordedPositions.minimiseStorageOverheads();
    capture.positionRecordingFiles.clear();
    capture.positionRecordingFiles.minimiseStorageOverheads();
    capture.recordedPositionCount = 0;
    capture.positionSidCounter = 0; // the stable ids start again with the rebuilt positions
}

// Goes further than forgetRecordedPositions: the per-position envelopes, arrivals, capture
// records, stream starts and the geo capture count are emptied too. clearQuick keeps the arrays'
// storage for reuse. The lists must be emptied together, as they describe the same positions.
void ListeningCapture::dropPreviousCaptures()
{
    capture.recordedPositions.clear();
    capture.positionRecordingFiles.clearQuick();
    capture.positionEnvelopes.clearQuick();
    capture.positionArrivals.clearQuick();
    capture.positionCaptureRecords.clearQuick();
    capture.positionStreamStarts.clearQuick();
    capture.recordedPositionCount = 0;
    capture.positionSidCounter = 0;
    capture.recordedGeoCaptureCount = 0;
}

void ListeningCapture::deletePendingTakeFiles()
{
    // A relative path is skipped, because juce::File needs an absolute one. The list is cleared
    // even if a deletion fails, so that file is not tried again.
    for (const auto& path : capture.pendingTakeFiles)
        if (juce::File::isAbsolutePath (path))
            juce::File (path).deleteFile();
    capture.pendingTakeFiles.clear();
}

// Creates the state on first use, so callers get a valid reference for any channel number; a null
// entry is filled as well.
ChannelCaptureState& ListeningCapture::channelState (int channel)
{
    auto& state = capture.channelCaptureStates[channel];
    if (state == nullptr)
        state = std::make_unique<ChannelCaptureState>();
    return *state;
}

// Starts the channel under the cursor but does not advance it; the caller does that before the
// next call. A failure here aborts the whole position, not just this channel.
void ListeningCapture::startChannel()
{
    auto& c = capture;
    if (c.listeningChannelIndex < 0)
        return;
    // With three channels the cursor arrives here as 3: every sweep was started, though earlier
    // captures may still be processing.
    if (c.listeningChannelIndex >= c.listeningChannels.size())
    {
        c.positionChannelsStarted = true;
        checkPositionComplete();
        return;
    }
    c.positionChannelsStarted = false;
    const int index = c.listeningChannelIndex;
    const int channel = c.listeningChannels[index];
    const double preRoll = index == 0 ? c.preSweepDelaySeconds : host.preRollSeconds();

    // Checked before every channel, not just the first, so a clock check that lapses during a
    // position ends it. The page gets a reason only when the gate's pass is what is missing.
    if (host.refuseIfClockGateMissing ("listening capture start"))
    {
        abortPosition (host.clockGatePassMissing() ? "clockCheckNeeded" : "");
        return;
    }

    host.routeLoopbackThroughPair();

    host.log (WizardDebugLogger::info, "WebWizard: measuring channel " + juce::String (channel) + " (" + juce::String (index + 1) + "/"
                                           + juce::String (c.listeningChannels.size()) + ") preRoll=" + juce::String (preRoll) + "s");

    if (! host.engineAvailable())
    {
        host.log (WizardDebugLogger::error, "WebWizard: startChannelMeasurement failed for channel " + juce::String (channel));
        abortPosition ({});
        return;
    }
    host.prepareEngineForChannel (c.headroomGain); // every listening start may use the long baseline again

    int takes = 1;
    if (c.multiTakeSessionMode)
    {
        auto& state = channelState (channel);
        // A set that already holds takes is continued; beginning it again would start the
        // channel's take set over.
        if (state.takesSeen() != 0)
        {
            takes = state.takesPerCaptureWhenUnderWay();
        }
        else
        {
            const auto rate = (std::int32_t) std::lround (host.deviceRateHz());
            if (const auto* profile = multiTakeProfileForRate (c.frozenMultiTakeProfile, rate))
            {
                const bool subwoofer = WizardState::SpeakerTable::flagAt (host.subwooferOutputs(), channel);
                multiTakeBeginSet (state.takeSet, rate, profile->totalSamples, profile->startSilence, host.twoDevicePair(), subwoofer,
                                   0.0, 0.0);
                // The save falls back on the combined recording when there is no export buffer, so
                // an earlier recording must not stay here.
                state.combinedRecording.setSize (0, 0);
                takes = multiTakeFirstCaptureTakes;
            }
            else
            {
                host.log (WizardDebugLogger::error, "WebWizard: no multi-take table entry for rate " + juce::String (rate));
            }
        }
    }

    // A pair arms its two-stream capture with every start.
    if (host.startChannelMeasurement (channel, takes))
    {
        // Polling begins only after the engine accepted the start; the failure path below goes
        // through abortPosition, which stops an idle poll.
        host.startPoll (pollIntervalMs);
        return;
    }
    host.log (WizardDebugLogger::error, "WebWizard: startChannelMeasurement failed for channel " + juce::String (channel));
    abortPosition ({});
}

// Safe to call early or repeatedly while channels remain: it returns unless a position is active,
// all its channels were started and the cursor is past the list. While processing is busy it only
// notifies the page, so it has to be called again when the last job ends.
void ListeningCapture::checkPositionComplete()
{
    const auto& c = capture;
    if (c.listeningChannelIndex < 0 || ! c.positionChannelsStarted || c.listeningChannelIndex < c.listeningChannels.size())
        return;
    if (host.processingBusy())
    {
        host.pushToPage ("onSweepProcessing", true); // the last channel's completion finishes the position
        return;
    }
    host.pushToPage ("onSweepProcessing", false);
    host.finishPositionRecording();
}

// ---- Abort and stop ----

void ListeningCapture::abortPosition (const juce::String& reason)
{
    // Reset first, so that a completion or completeness check arriving from now on finds no
    // position and returns. Pending diagnostic records are left for the next recordPosition to
    // archive, whereas stopPosition archives them at once.
    capture.listeningChannelIndex = -1;
    host.disarmInputSilenceWatch();
    capture.listeningChannels.clear();
    host.discardPendingTakes();
    host.switchEngineToMonitoring();
    host.stopPollIfIdle();
    host.pushSweepProcessing (reason);
}

void ListeningCapture::stopPosition()
{
    auto& c = capture;
    c.listeningChannelIndex = -1;
    host.disarmInputSilenceWatch();
    c.listeningChannels.clear();
    // The engine is stopped before the takes are discarded and the files deleted, so the clean-up
    // follows the end of the capture.
    host.stopEngine();
    host.discardPendingTakes();
    host.archiveListeningRecords (dispositionListeningPositionAbort);
    // The list was emptied when this position started, so recordings of earlier positions are not
    // deleted.
    for (const auto& path : c.positionRecordingFiles)
        if (juce::File::isAbsolutePath (path))
            juce::File (path).deleteFile();
    c.positionRecordingFiles.clear();
    host.stopPollIfIdle();
    host.switchEngineToMonitoring();
    host.pushSweepProcessing ({});
}
} // namespace RezovErizo::Wizard

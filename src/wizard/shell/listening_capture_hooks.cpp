#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/multi_take_capture_set.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The listening channel loop: one loudspeaker after another, each swept with its take
// count; the next one starts while the previous one is processed, and the position ends
// once every channel was started and no processing job is left.

namespace
{
juce::String epochText (const StreamEpoch& epoch)
{
    return juce::String (epoch.generation) + "#" + juce::String (epoch.mainEpoch) + "#" + juce::String (epoch.secondEpoch);
}

bool tableFlag (const std::vector<bool>& flags, int channel)
{
    return channel >= 0 && channel < (int) flags.size() && flags[(size_t) channel];
}
} // namespace

ChannelCaptureState& WebWizardController::channelCaptureState (int channel)
{
    auto& state = capture.channelCaptureStates[channel];
    if (state == nullptr)
        state = std::make_unique<ChannelCaptureState>();
    return *state;
}

bool WebWizardController::refuseCaptureIfClockGateMissing (const juce::String& what)
{
    if (! isTwoDevicePair())
        return false;
    const auto epoch = deviceManager.currentEpoch();
    if (deviceManager.isPairOpen())
    {
        const auto verdict = deviceManager.storedClockVerdictFor (epoch);
        if (verdict.has_value() && verdict->pass)
            return false;
    }
    log (WizardDebugLogger::error, "WebWizard: " + what + " refused - the two-stream pair has no clock-gate pass for its current epoch ("
                                       + epochText (epoch) + ")");
    if (clockGatePassMissing())
        pushSessionRateState (true);
    return true;
}

void WebWizardController::abortListeningPosition (const juce::String& reason)
{
    capture.listeningChannelIndex = -1;
    disarmInputSilenceWatch();
    capture.listeningChannels.clear();
    discardPendingTakes();
    if (measurementManager != nullptr)
        measurementManager->switchToMonitoringMode();
    stopTimerIfIdle();
    pushSweepProcessing (reason);
}

void WebWizardController::startListeningChannelCapture()
{
    auto& c = capture;
    if (c.listeningChannelIndex < 0)
        return;
    if (c.listeningChannelIndex >= c.listeningChannels.size())
    {
        c.positionChannelsStarted = true;
        checkPositionComplete();
        return;
    }
    c.positionChannelsStarted = false;
    const int index = c.listeningChannelIndex;
    const int channel = c.listeningChannels[index];
    const double preRoll = index == 0 ? c.preSweepDelaySeconds : sessionParts.settings().preRollDurationSeconds();

    if (refuseCaptureIfClockGateMissing ("listening capture start"))
    {
        abortListeningPosition (clockGatePassMissing() ? "clockCheckNeeded" : "");
        return;
    }

    loopbackPairMap.deviceManager = &deviceManager;
    if (loopbackController != nullptr)
        loopbackController->setOutToIn (&loopbackPairMap);

    log (WizardDebugLogger::info, "WebWizard: measuring channel " + juce::String (channel) + " (" + juce::String (index + 1) + "/"
                                      + juce::String (c.listeningChannels.size()) + ") preRoll=" + juce::String (preRoll) + "s");

    if (measurementManager == nullptr)
    {
        log (WizardDebugLogger::error, "WebWizard: startChannelMeasurement failed for channel " + juce::String (channel));
        abortListeningPosition ({});
        return;
    }
    auto& engine = measurementManager->getProcessor();
    engine.setOutputGain (c.headroomGain);
    engine.setLongBaselineAllowed (true); // every listening start may use the long baseline again

    int takes = 1;
    if (c.multiTakeSessionMode)
    {
        auto& state = channelCaptureState (channel);
        if (state.takesSeen() != 0)
        {
            takes = state.takesPerCaptureWhenUnderWay();
        }
        else
        {
            const auto rate = (std::int32_t) std::lround (deviceManager.getCurrentSampleRate());
            if (const auto* profile = multiTakeProfileForRate (c.frozenMultiTakeProfile, rate))
            {
                const bool subwoofer = tableFlag (wizardState.speakerTable.isSub, channel);
                multiTakeBeginSet (state.takeSet, rate, profile->totalSamples, profile->startSilence, isTwoDevicePair(), subwoofer,
                                   0.0, 0.0);
                state.combinedRecording.setSize (0, 0);
                takes = 2;
            }
            else
            {
                log (WizardDebugLogger::error, "WebWizard: no multi-take table entry for rate " + juce::String (rate));
            }
        }
    }

    // A pair arms its two-stream capture with every start.
    if (measurementManager->startChannelMeasurement (channel, takes))
    {
        startTimer (pollIntervalMs);
        return;
    }
    log (WizardDebugLogger::error, "WebWizard: startChannelMeasurement failed for channel " + juce::String (channel));
    abortListeningPosition ({});
}

void WebWizardController::checkPositionComplete()
{
    const auto& c = capture;
    if (c.listeningChannelIndex < 0 || ! c.positionChannelsStarted || c.listeningChannelIndex < c.listeningChannels.size())
        return;
    if (dspJobs.busy())
    {
        pushToJS ("onSweepProcessing", true); // the last channel's completion finishes the position
        return;
    }
    pushToJS ("onSweepProcessing", false);
    finishPositionRecording();
}
} // namespace RezovErizo::Wizard

// The two-device pair of the device manager: one open attempt at one rate (output first, then the owned
// input stream), its failure bookkeeping, the close of the input stream and the poller that drains the
// stamp rings.
#include "wizard/audio/devices/device_pair_open.h"

#include "wizard/audio/devices/device_properties.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/device_selection/device_texts.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
using Log = WizardDebugLogger;
using Role = WizardAudioCallback::RouterRole;

/** Runs a driver call that answers an error text; an exception becomes the error. */
template <typename Call>
juce::String driverCall (Call&& call, const char* otherExceptionText)
{
    // Drivers may throw from inside a call; turning that into text lets the ladder treat it like
    // an ordinary refusal instead of unwinding past the cleanup.
    try
    {
        return call();
    }
    catch (const std::exception& e)
    {
        return juce::String ("Driver exception: ") + e.what();
    }
    catch (...)
    {
        return otherExceptionText;
    }
}

// Sets the lowest count bits, so 2 selects channels 0 and 1. A count of zero or less is taken as
// unknown and requests 64 channels.
juce::BigInteger firstChannels (int count)
{
    juce::BigInteger bits;
    bits.setRange (0, count > 0 ? count : 64, true);
    return bits;
}

// A device may settle on a size that was not offered. Adding it keeps the rung list complete, at
// the end and not in size order.
void appendIfNotRung (std::vector<std::int32_t>& rungs, int size)
{
    if (std::find (rungs.begin(), rungs.end(), size) == rungs.end())
        rungs.push_back (size);
}

/** The device lists its rates and the rate is not one of them (within 0.5 Hz). */
bool listsRatesWithout (const juce::Array<double>& rates, double rate)
{
    // An empty list proves nothing about the rate, so it answers false. With 44100 and 96000
    // listed, 48000 answers true and 44100.4 answers false.
    return ! rates.isEmpty() && std::none_of (rates.begin(), rates.end(), [rate] (double r) { return std::abs (r - rate) <= 0.5; });
}
} // namespace

// Scales the ring setting with the rate: unchanged up to 96000 Hz, in proportion up to 192000 Hz,
// doubled above. A setting of 1024 at 176400 Hz is scaled by 1.8375 to 1881.6 and rounds to 1882.
// Zero or less gives 0.
std::int64_t pairRingFrames (int setting, double rate)
{
    if (setting <= 0)
        return 0;
    // The negated test also sends a NaN rate down the unscaled path.
    if (! (rate > 96000.0))
        return setting;
    const double scale = rate > 192000.0 ? 2.0 : rate / 96000.0;
    return static_cast<std::int64_t> (std::nearbyint (setting * scale));
}

// Converts frames into ring entries, one stamp per block: rounded up, plus one spare. 1024 frames
// in blocks of 480 need 3 blocks, so 4 entries; 0 frames still give 1. The block size is raised to
// at least 1 to avoid dividing by zero.
std::int64_t pairStampRingRequest (std::int64_t frames, int blockSize)
{
    const auto block = static_cast<std::int64_t> (std::max (1, blockSize));
    return (std::max<std::int64_t> (0, frames) + block - 1) / block + 1;
}

int pairPollPeriodMs (int outputBlock, int inputBlock, double rate)
{
    if (! (rate > 0.0))
        return 1;
    return std::max (1, static_cast<int> (std::ceil (1000.0 * std::max (outputBlock, inputBlock) / rate)));
}

// Guesses the output block before the device is open: the smallest positive listed size, at most
// 512. Sizes 0, 256 and 1024 give 256; 1024 and 2048 give 512, as does an empty list. Guessing low
// errs towards more ring entries, since smaller blocks mean more stamps for the same frames.
int predictedPairOutputBlock (const juce::Array<int>& listedSizes)
{
    int smallest = 0;
    for (const auto size : listedSizes)
        if (size > 0 && (smallest == 0 || size < smallest))
            smallest = size;
    return smallest > 0 ? std::min (smallest, 512) : 512;
}

const char* pairOpenCauseLabel (std::int32_t cause)
{
    static const char* const labels[] = { "other", "held", "disconnected", "exclusive_access_disabled",
                                          "permission_denied", "buffer_size" };
    // Causes outside 1 to 5 fall back to "other", which also keeps the index inside the table.
    return labels[cause >= 1 && cause <= 5 ? cause : 0];
}

// Returns an empty string on success and the error text otherwise. Every failure path closes what
// it had opened before it reaches failPairOpen, which resets the callbacks and state but closes no
// device.
juce::String WizardAudioDeviceManager::openPairAtRate (const juce::String& inputName, const juce::String& outputName,
                                                       int inputChannels, int outputChannels, double rate)
{
    // Facts from an earlier attempt, perhaps at another rate, must not be reported for this one.
    pairOpenFailure = {};
    ladder.clearEndpointProblem();
    pairInputBlockSize = 0;
    pairOutputBlockSize = 0;
    const auto ladderLog = [this] (const char* prefix) {
        return [this, prefix] (const juce::String& line) { log (Log::info, Log::audio, prefix + line); };
    };

    // The master stamps the output's blocks from its first one on; its ring is sized before the device runs.
    masterCallback->setRouterRole (Role::Output, nullptr);
    // At 48000 Hz with a setting of 1024 and a smallest listed size of 256, this asks for 4 blocks
    // plus the spare, 5 entries.
    masterCallback->resetStampRing (pairStampRingRequest (
        pairRingFrames (ringFramesSetting(), rate), predictedPairOutputBlock (getOutputEndpointInfo (outputName).bufferSizes)));
    masterCallback->setStampRingEnabled (true);
    // Registered before the ladder opens the device, so the first block already reaches the
    // master. failPairOpen removes it again.
    deviceManager.addAudioCallback (masterCallback.get());

    // The input name stays empty because the framework runs just the output here. With both
    // default flags off, the explicit channel bits are used instead of the framework's own choice.
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = outputName;
    setup.sampleRate = rate;
    setup.outputChannels = firstChannels (outputChannels);
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;

    const auto outputSizes = getOutputEndpointInfo (outputName).bufferSizes;
    const auto outputRungs = buildBufferSizeLadder (outputSizes, true, ladder.reopenRungFor (outputName, false), rate);
    outputLadderRungs.assign (outputRungs.begin(), outputRungs.end());

    juce::AudioIODevice* out = nullptr;
    // The four functions tell the ladder how to open a size, read the size obtained, judge it and
    // close again. They capture setup and out by reference, so each rung reuses the same set-up
    // and leaves the current device in out.
    const LadderDevice outputSide {
        [this, &setup, &out] (int size) {
            setup.bufferSize = size;
            auto error = driverCall ([&] { return deviceManager.setAudioDeviceSetup (setup, true); },
                                     "Unknown driver exception during device setup");
            // The pointer is read again after each attempt, since the framework may have replaced
            // or dropped the device.
            out = deviceManager.getCurrentAudioDevice();
            // An empty error is not proof of an open device, so that is checked separately.
            if (error.isEmpty() && (out == nullptr || ! out->isOpen()))
                error = "Device failed to open";
            return error;
        },
        [&out] { return out != nullptr ? out->getCurrentBufferSizeSamples() : 0; },
        [&out, rate] (int size) { return admitsBufferSize (size, out != nullptr ? out->getCurrentSampleRate() : rate, true); },
        [this] { deviceManager.closeAudioDevice(); },
    };
    // Separates a climb that ran out of admitted sizes from one that ended in a driver error. The
    // first is reported as a buffer-size failure, the second goes to the diagnosis. It is false
    // again when the input ladder starts, because a true value returns here.
    bool exhausted = false;
    auto failure = climbBufferSizeLadder (outputRungs, outputSide, ladderLog ("Pair OUTPUT buffer-size ladder: "), exhausted);
    if (exhausted)
    {
        deviceManager.closeAudioDevice();
        return failPairOpen (inputName, outputName, rate, 1,
                             noAdmittedBufferSizeText (capitalizeFirst (deviceRoleText (false, outputName)), outputSizes,
                                                       true, rate),
                             true);
    }
    if (failure.isNotEmpty())
    {
        // The diagnosis is taken before the device is closed; if it has nothing to say, the
        // driver's own text is reported.
        const auto diagnosis = diagnoseOpenFailure (openFailureFacts, {}, outputName, failure, false, {}, rate,
                                                    identity.endpointIdentifier (outputName, false));
        deviceManager.closeAudioDevice();
        return failPairOpen (inputName, outputName, rate, 1, diagnosis.isNotEmpty() ? diagnosis : failure, false);
    }
    out = deviceManager.getCurrentAudioDevice();
    // The size the device really runs at, which may differ from the one requested.
    pairOutputBlockSize = out->getCurrentBufferSizeSamples();
    appendIfNotRung (outputLadderRungs, pairOutputBlockSize);

    // The output runs; now the owned input stream.
    std::unique_ptr<juce::AudioIODevice> input;
    // Dereferences input, so it may be called only after the null check below. The input goes
    // first and the output last, the reverse of the opening order.
    const auto closeBoth = [&] {
        input->close();
        input.reset();
        deviceManager.closeAudioDevice();
    };
    if (auto* type = chosenDeviceType())
    {
        // The caller owns the device that createDevice returns. A missing device type, a null
        // result and an exception all end at the same null check.
        try
        {
            input.reset (type->createDevice ({}, inputName));
        }
        catch (...)
        {
            input.reset();
        }
    }
    // There is no input to close yet, so this path closes the output alone instead of using
    // closeBoth.
    if (input == nullptr)
    {
        deviceManager.closeAudioDevice();
        return failPairOpen (inputName, outputName, rate, 2, "No such device: " + inputName, false);
    }

    const auto inputBits = firstChannels (inputChannels);
    const auto inputSizes = input->getAvailableBufferSizes();
    const auto inputRungs = buildBufferSizeLadder (inputSizes, true, ladder.reopenRungFor (inputName, true), rate);
    inputLadderRungs.assign (inputRungs.begin(), inputRungs.end());
    const LadderDevice inputSide {
        [&input, &inputBits, rate] (int size) {
            // Opened with no output channels, since the output side belongs to the framework's
            // device.
            auto error = driverCall ([&] { return input->open (inputBits, {}, rate, size); },
                                     "Unknown driver exception during device open");
            if (error.isEmpty() && ! input->isOpen())
                error = "Device failed to open";
            return error;
        },
        [&input] { return input->getCurrentBufferSizeSamples(); },
        [&input] (int size) { return admitsBufferSize (size, input->getCurrentSampleRate(), true); },
        [&input] { input->close(); },
    };
    failure = climbBufferSizeLadder (inputRungs, inputSide, ladderLog ("Pair INPUT buffer-size ladder: "), exhausted);
    // A refusal by an input that does not list the rate is reported as a rate mismatch, for
    // example an output running at 48000 Hz with an input offering 44100 only. Both actual rates
    // must be known; otherwise it falls through to the general failure below.
    if (! exhausted && failure.isNotEmpty() && listsRatesWithout (input->getAvailableSampleRates(), rate))
    {
        // The input cannot run at the rate the output runs at: the two devices' rates differ, as
        // when two streams come up at two rates.
        const auto inputRate = queryNominalSampleRate (inputName, logger, identity.endpointIdentifier (inputName, true));
        const auto outputRate = out->getCurrentSampleRate();
        if (inputRate > 0.0 && outputRate > 0.0)
        {
            closeBoth();
            return failPairOnRates (inputName, outputName, rate, 2, inputRate, outputRate,
                                    " (the input device refused " + juce::String (rate) + " Hz: " + failure + ")");
        }
    }
    if (exhausted || failure.isNotEmpty())
    {
        // Running out of sizes has its own text; otherwise a diagnosis is preferred and the
        // driver's text is the last resort. The text is composed before closeBoth releases the
        // input.
        auto message = failure;
        if (exhausted)
            message = noAdmittedBufferSizeText (capitalizeFirst (deviceRoleText (true, inputName)), inputSizes, true, rate);
        else if (const auto diagnosis = diagnoseOpenFailure (openFailureFacts, inputName, {}, failure, false,
                                                              identity.endpointIdentifier (inputName, true), rate, {});
                 diagnosis.isNotEmpty())
            message = diagnosis;
        closeBoth();
        return failPairOpen (inputName, outputName, rate, 2, message, exhausted);
    }
    pairInputBlockSize = input->getCurrentBufferSizeSamples();
    appendIfNotRung (inputLadderRungs, pairInputBlockSize);

    // Two streams at two rates cannot be measured together.
    const auto outputRate = out->getCurrentSampleRate();
    const auto inputRate = input->getCurrentSampleRate();
    // Both sides must agree with each other and with the requested rate to within 0.5 Hz. With
    // 48000 requested, an input at 44100 blames side 2, while an output at 44100 with the input at
    // 48000 blames side 1; if both strayed, the input is named.
    if (std::abs (outputRate - inputRate) > 0.5 || std::abs (outputRate - rate) > 0.5)
    {
        closeBoth();
        return failPairOnRates (inputName, outputName, rate, std::abs (inputRate - rate) > 0.5 ? 2 : 1, inputRate, outputRate, {});
    }

    // The input's ring is sized and the series reset before its first block, so that block counts.
    const auto inputBlock = std::max (1, input->getCurrentBufferSizeSamples());
    const auto ringRequest = pairStampRingRequest (pairRingFrames (ringFramesSetting(), rate), inputBlock);
    // The role, ring and series are set while the input is open but not started, so no block
    // arrives halfway through the change.
    pairInputCallback->setRouterRole (Role::Input, masterCallback.get());
    pairInputCallback->resetStampRing (ringRequest);
    resetDeviceClockSeries();
    pairInputCallback->setStampRingEnabled (true);
    input->start (pairInputCallback.get());
    // Ownership passes to the manager only now; up to here a failure released the input through
    // the local pointer.
    pairInputDevice = std::move (input);
    pairRunning.exchange (true);
    pairTopologyActive = true;

    // The configuration is written only once both sides run, so a failed attempt leaves the
    // selected names as they were.
    currentConfiguration.inputDeviceName = inputName;
    currentConfiguration.outputDeviceName = outputName;
    // The old identity is cleared first, then the identifiers are read from the devices now open
    // and the selected records refreshed after them.
    identity.clearEndpointIdentity();
    refreshOpenEndpointIdentifiers();
    identity.refreshSelectedEndpointRecords();
    // Counts the channels that are really active, since the request may have been the 64-bit mask
    // for an unknown count.
    currentConfiguration.inputChannels = pairInputDevice->getActiveInputChannels().countNumberOfSetBits();
    currentConfiguration.outputChannels = out->getActiveOutputChannels().countNumberOfSetBits();
    currentConfiguration.sampleRate = outputRate;
    requestedConfiguration = currentConfiguration;

    // A working pair ends any earlier loss, so the latch is dropped before health and state are
    // set.
    deadStreamLatched = false;
    checkDeviceHealth();
    setDeviceState (Initialized);
    resetLivenessForOpen();
    startCountAtOpen = partnerChainStartCount();
    lastSetupBufferSize = out->getCurrentBufferSizeSamples();

    const auto period = pairPollPeriodMs (out->getCurrentBufferSizeSamples(), pairInputDevice->getCurrentBufferSizeSamples(), rate);
    if (pairPoller == nullptr)
        pairPoller = std::make_unique<PairPoller> (*this);
    // JUCE timers need a message manager. Without one the pair still opens, but nothing polls it.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        pairPoller->startTimer (period);

    log (Log::info, Log::audio,
         "Two-stream pair open: rate=" + juce::String (rate) + " Hz, output period="
             + juce::String (out->getCurrentBufferSizeSamples()) + ", input period="
             + juce::String (pairInputDevice->getCurrentBufferSizeSamples())
             + ", input channels=" + juce::String (currentConfiguration.inputChannels)
             + ", output channels=" + juce::String (currentConfiguration.outputChannels) + ", stamp ring="
             + juce::String (ringRequest) + " blocks, poll=" + juce::String (period) + " ms");
    return {};
}

juce::String WizardAudioDeviceManager::failPairOnRates (const juce::String& inputName, const juce::String& outputName,
                                                        double rate, std::uint8_t side, double inputRateHz,
                                                        double outputRateHz, const juce::String& detail)
{
    // These fields are set before failPairOpen, which fills in the rest of pairOpenFailure without
    // resetting it.
    pairOpenFailure.rateMismatch = true;
    pairOpenFailure.inputRateHz = inputRateHz;
    pairOpenFailure.outputRateHz = outputRateHz;
    return failPairOpen (inputName, outputName, rate, side,
                         "pair_rate_mismatch: input " + juce::String (inputRateHz) + " Hz, output " + juce::String (outputRateHz)
                             + " Hz" + detail,
                         false);
}

// Records the failure, takes the callbacks out of their pair roles and returns the message
// unchanged, so callers can return it directly.
juce::String WizardAudioDeviceManager::failPairOpen (const juce::String& inputName, const juce::String& outputName,
                                                     double rate, std::uint8_t side, const juce::String& message,
                                                     bool bufferSizeFailure)
{
    const bool isInput = side == 2;
    const auto probe = ladder.cachedEndpointProblem (isInput ? inputName : outputName, isInput);
    // A held endpoint (1) outranks the buffer-size cause (5): an exhausted ladder with probe 1
    // reports 1, with any other probe 5. Other failures take the probe's cause as it is.
    const auto cause = ! bufferSizeFailure ? probe : probe == 1 ? 1 : 5;
    pairOpenFailure.cause = cause;
    pairOpenFailure.held = cause == 1;
    pairOpenFailure.failedRateHz = rate;
    pairOpenFailure.failed = true;
    pairOpenFailure.side = side;
    pairOpenFailure.message = message;

    deviceManager.removeAudioCallback (masterCallback.get());
    masterCallback->setStampRingEnabled (false);
    // Returns both callbacks to the single-device role, since the output's was set at the start of
    // the attempt and the next open may not be a pair.
    for (auto* callback : { masterCallback.get(), pairInputCallback.get() })
        if (callback->getRouterRole() != Role::Both)
            callback->setRouterRole (Role::Both, nullptr);
    pairRunning.exchange (false);
    setDeviceState (NeedsRecovery);
    log (Log::error, Log::gen,
         juce::String ("Pair open failed on the ") + (isInput ? "INPUT" : "OUTPUT") + " side at " + juce::String (rate)
             + " Hz (cause " + pairOpenCauseLabel (cause) + "): " + message);
    return message;
}

// Also works when no pair is open, as the poller and the device are each checked first. It leaves
// pairRunning and pairTopologyActive untouched.
void WizardAudioDeviceManager::closePairInputStream()
{
    // Polling ends before the device goes away, so no tick falls between the stop and the release.
    if (pairPoller != nullptr)
        pairPoller->stopTimer();
    if (pairInputDevice != nullptr)
    {
        log (Log::info, Log::audio, "Closing the pair's input stream: " + pairInputDevice->getName());
        // The device is stopped before it is closed and released, because it delivers blocks to
        // pairInputCallback; stamping is switched off once no more can come.
        pairInputDevice->stop();
        pairInputDevice->close();
        pairInputDevice.reset();
    }
    pairInputCallback->setStampRingEnabled (false);
}

void WizardAudioDeviceManager::PairPoller::timerCallback()
{
    // Runs about once per period of the slower side, draining the stamps before the rings fill up.
    manager.updateDeviceClockSeries();
}
} // namespace RezovErizo::Wizard

/*
 * Opens, watches and closes the wizard's audio selection on top of a JUCE device manager, as one
 * device or as a pair whose input runs in a separately owned stream. A reopen closes the old
 * streams, picks a rate and works through buffer sizes. Later change messages and health checks
 * compare the selection with what is listed, open and playing, and move the state to recovery when
 * they disagree. For a running pair, clock stamps from both callbacks are fitted against each
 * other, within one timing epoch. currentConfiguration, pairTopologyActive and the dead-stream
 * latch are shared by these paths, so the order in which they change matters.
 */
#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include "platform/audio/device_timing_snapshot.h"
#include "platform/audio/device_type_factory.h"
#include "wizard/audio/devices/device_pair_open.h"
#include "wizard/audio/devices/device_properties.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/clock/pair_clock_verdict.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/settings/wizard_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
using Log = WizardDebugLogger;

const char* yesNo (bool value) { return value ? "YES" : "NO"; }

// Rounds to whole hertz before comparing, so 47999.8 passes as 48000 while 47999.4 does not.
bool isMeasurableRate (double rate)
{
    const auto nearest = std::llround (rate);
    return nearest == 44100 || nearest == 48000 || nearest == 88200 || nearest == 96000 || nearest == 176400
           || nearest == 192000;
}

// The cast drops the fraction instead of rounding: 47999.9 would be listed as 47999Hz. This text
// goes to the log only.
juce::String ratesText (const juce::Array<double>& rates)
{
    juce::StringArray parts;
    for (const auto rate : rates)
        parts.add (juce::String (static_cast<long long> (rate)) + "Hz");
    return parts.joinIntoString (", ");
}

// Sets bits 0 to count - 1, so a count of 2 gives binary 11 and a count of 0 an empty set.
juce::BigInteger firstChannels (int count)
{
    juce::BigInteger bits;
    bits.setRange (0, count, true);
    return bits;
}

/** The conservative answer for an endpoint that cannot be questioned. */
void applyConservativeDefaults (WizardAudioDeviceManager::EndpointInfo& info, bool isInput)
{
    (isInput ? info.inputChannels : info.outputChannels) = 2;
    info.sampleRates = { 96000.0, 48000.0, 44100.0 };
    info.bufferSizes = { 256, 512, 1024 };
    // Stays false so that a caller can tell these assumed values from ones the device listed
    // itself.
    info.fromDevice = false;
}
} // namespace

void WizardAudioDeviceManager::FactoryDeviceManager::createAudioDeviceTypes (
    juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    // A factory that answers null adds nothing, and chosenDeviceType then finds an empty list. The
    // array deletes what it holds, so the unique pointer gives up ownership.
    if (auto type = makeType())
        types.add (type.release());
}

// An option left empty falls back to the real service: a thread sleep, the preferred device type,
// the configured ring size. Several lambdas keep this, so the object must stay at its address for
// as long as identity and ladder may call them.
WizardAudioDeviceManager::WizardAudioDeviceManager (WizardDebugLogger* logger_, Options options)
    : settleWait (options.settleWait ? std::move (options.settleWait)
                                     : std::function<void (std::chrono::milliseconds)> (
                                           [] (std::chrono::milliseconds wait) { std::this_thread::sleep_for (wait); })),
      deviceManager (options.makeDeviceType ? std::move (options.makeDeviceType)
                                            : std::function<std::unique_ptr<Platform::Audio::IdentifiedDeviceType>()> (
                                                  &Platform::Audio::makePreferredDeviceType)),
      logger (logger_),
      stateTracker (logger_),
      deviceTypeName (Platform::Audio::preferredDeviceTypeName()),
      identity ({ deviceManager, deviceTypeName, [this] (bool isInput) { return currentDeviceName (isInput); },
                  Platform::Audio::audioPropertyService(), Platform::Audio::UsbRegistry {}, logger_ }),
      ringFramesSetting (options.ringFramesSetting ? std::move (options.ringFramesSetting)
                                                   : std::function<int()> ([] { return WizardConfig::instance().ringBufferSizeInUse(); })),
      instanceId (static_cast<std::uint32_t> (juce::Random::getSystemRandom().nextInt64())),
      ladder ({ logger_,
                [this] (const juce::String& name, bool isInput) { return int (probeEndpointProblem (name, isInput)); },
                [this] (const juce::String& name, bool isInput) { return identity.endpointIdentifier (name, isInput); },
                &openFailureFacts })
{
    log (Log::info, Log::audio, "AudioDeviceManager created");
    // The monitor has to exist before its callback is handed to the master callback below.
    monitor = std::make_unique<InputMonitor> (monitorHost, logger);
    masterCallback = std::make_unique<WizardAudioCallback> (logger);
    masterCallback->setMonitorCallback (&monitor->callback());
    pairInputCallback = std::make_unique<WizardAudioCallback> (logger);
    deviceListChangeDetector = std::make_unique<DeviceListChangeDetector> (*this);
    // Registered last, because a change message leads to a health check, and that check expects
    // the callbacks to be there.
    deviceManager.addChangeListener (deviceListChangeDetector.get());
}

WizardAudioDeviceManager::~WizardAudioDeviceManager()
{
    log (Log::info, Log::audio, "WizardAudioDeviceManager: destructor entered");
    // Removed first, so that the close inside shutdown does not queue another change call. A call
    // that is already queued checks the detector's weak token before it touches this object.
    deviceManager.removeChangeListener (deviceListChangeDetector.get());
    shutdown();
    log (Log::info, Log::audio, "WizardAudioDeviceManager: destructor finished (shutdown complete)");
}

void WizardAudioDeviceManager::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, static_cast<std::uint8_t> (channel), text);
}

// Device types and names ------------------------------------------------------------------------------

juce::AudioIODeviceType* WizardAudioDeviceManager::chosenDeviceType()
{
    // Asked before the current type's name, because JUCE creates and scans its types on the first
    // such call and picks a current one then.
    const auto& types = deviceManager.getAvailableDeviceTypes();
    const auto current = deviceManager.getCurrentAudioDeviceType();
    for (auto* type : types)
        if (type->getTypeName() == current)
            return type;
    // Reached when no type bears the current name. The first type serves then, and nullptr comes
    // back only for an empty list.
    return types.isEmpty() ? nullptr : types.getFirst();
}

juce::String WizardAudioDeviceManager::currentDeviceTypeName()
{
    auto* type = chosenDeviceType();
    return type != nullptr ? type->getTypeName() : juce::String ("Unknown");
}

// Both sides share one cache flag: a miss fills the input and the output list together, so a query
// for inputs makes the next one for outputs a hit. initialise, a reopen and a change message lower
// the flag, which makes the next call ask the device type again.
juce::StringArray WizardAudioDeviceManager::deviceNames (bool isInput)
{
    const juce::String side = isInput ? "input" : "output";
    auto* type = chosenDeviceType();
    if (type == nullptr)
    {
        log (Log::error, Log::gen, "No current device type available for " + side + " devices");
        return {};
    }
    auto& names = isInput ? cachedInputNames : cachedOutputNames;
    if (deviceNamesCached.load())
        return names;

    cachedInputNames = type->getDeviceNames (true);
    cachedOutputNames = type->getDeviceNames (false);
    // Raised only after both lists are written, so a raised flag stands for two filled lists.
    deviceNamesCached.exchange (true);
    log (Log::info, Log::device, "Found " + juce::String (names.size()) + " " + side + " devices via " + type->getTypeName());
    auto& logged = isInput ? inputNamesLogged : outputNamesLogged;
    // The names are written out once per side while this flag holds; later refreshes log just the
    // count.
    if (! logged)
    {
        const juce::String prefix = isInput ? "  Input device: " : "  Output device: ";
        for (const auto& name : names)
            log (Log::info, Log::device, prefix + name);
        logged = true;
    }
    return names;
}

juce::StringArray WizardAudioDeviceManager::getInputDeviceNames() { return deviceNames (true); }
juce::StringArray WizardAudioDeviceManager::getOutputDeviceNames() { return deviceNames (false); }

// The selection's own name is used where the framework's setup would mislead: in a pair, whose
// input the device manager does not hold, after a latched loss, and when the device was relisted
// under another name since it was opened.
juce::String WizardAudioDeviceManager::currentDeviceName (bool isInput)
{
    if (pairTopologyActive || deadStreamLatched || identity.openedUnderName (isInput).isNotEmpty())
        return isInput ? currentConfiguration.inputDeviceName : currentConfiguration.outputDeviceName;
    const auto setup = deviceManager.getAudioDeviceSetup();
    const auto& setupName = isInput ? setup.inputDeviceName : setup.outputDeviceName;
    if (setupName.isNotEmpty())
        return setupName;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        // With no name in the setup the open device's name is used, but only for a side with
        // active channels. An output-only device therefore gives an empty input name.
        const auto active = isInput ? device->getActiveInputChannels() : device->getActiveOutputChannels();
        return active.countNumberOfSetBits() > 0 ? device->getName() : juce::String();
    }
    return {};
}

juce::String WizardAudioDeviceManager::getCurrentInputDeviceName() { return currentDeviceName (true); }
juce::String WizardAudioDeviceManager::getCurrentOutputDeviceName() { return currentDeviceName (false); }

EndpointProblem WizardAudioDeviceManager::probeEndpointProblem (const juce::String& name, bool isInput)
{
    return probeEndpointProblemOf (name, isInput, identity.endpointIdentifier (name, isInput));
}

// Both sides must have a name. A pair counts as an aggregate unless the split shares one device; a
// single device is judged by its input name and identifier.
bool WizardAudioDeviceManager::isCurrentDeviceAggregate()
{
    const auto input = getCurrentInputDeviceName();
    if (input.isEmpty() || getCurrentOutputDeviceName().isEmpty())
        return false;
    if (pairTopologyActive)
        return ! splitSharesOneDevice;
    return isAggregateDevice (input, identity.endpointIdentifier (input, true));
}

OsInputLevel WizardAudioDeviceManager::readOsInputLevel (const juce::String& inputName, int channelIndex,
                                                         bool knownAggregate)
{
    const auto identifier = identity.endpointIdentifier (inputName, true);
    OsInputLevelProbe probe;
    // Element 0 is the main volume, so channels are shifted by one: index 0 reads element 1 and
    // index 3 reads element 4. A negative index also falls back to 1.
    probe.channelElement = channelIndex > 0 ? std::uint32_t (channelIndex + 1) : 1u;
    probe.deviceListReadable = true;
    probe.matchCount = 0;
    probe.isAggregate = knownAggregate || isAggregateDevice (inputName, identifier);
    // An aggregate is not looked up at all; its probe keeps the match count of 0 and its default
    // readings.
    if (! probe.isAggregate)
    {
        int matches = 0;
        const auto device = findCoreAudioDeviceId (identifier, inputName, &probe.deviceListReadable, &matches);
        probe.matchCount = matches;
        // Volumes are read only for a single match. With two devices of the same name the reading
        // could come from the wrong one.
        if (device != Platform::Audio::noObject && matches == 1)
        {
            probe.channelReading = readVolumeElement (device, probe.channelElement);
            probe.mainReading = readVolumeElement (device, 0);
        }
    }
    return buildOsInputLevel (probe, osInputLevelApi());
}

// Lifecycle ------------------------------------------------------------------------------------------

void WizardAudioDeviceManager::initialise (int inputChannels, int outputChannels)
{
    // The cached names belong to an earlier scan, so they are dropped before the device manager
    // starts.
    deviceNamesCached.exchange (false);
    cachedInputNames.clear();
    cachedOutputNames.clear();

    // With 0 and 0 only the framework is started: the state stays Uninitialized and the master
    // callback is not added. The later open of a selected device does both.
    const bool wantsChannels = inputChannels != 0 || outputChannels != 0;
    if (wantsChannels)
    {
        log (Log::info, Log::audio, "Initializing audio system: " + juce::String (inputChannels) + " inputs, "
                                        + juce::String (outputChannels) + " outputs");
        setDeviceState (Changing);
    }
    else
    {
        log (Log::info, Log::audio,
             "Initializing audio system framework only (0 inputs, 0 outputs) - device selection deferred");
        setDeviceState (Uninitialized);
    }

    // No saved state is passed in, and the true lets JUCE fall back to a default device when its
    // first choice does not open.
    const auto error = deviceManager.initialise (inputChannels, outputChannels, nullptr, true, {}, nullptr);
    if (error.isNotEmpty())
    {
        log (Log::error, Log::gen, "Audio initialization failed: " + error);
        setDeviceState (Uninitialized);
    }
    else
    {
        log (Log::info, Log::audio, "Audio system initialized successfully");
        log (Log::info, Log::device, "Using device type: " + currentDeviceTypeName());
        if (inputChannels > 0 || outputChannels > 0)
        {
            deviceManager.addAudioCallback (masterCallback.get());
            log (Log::info, Log::audio, "Master audio callback registered during initialization");
            // Runs while the state is still Changing, so the check only copies names, channels and
            // rate from the setup. Its tests for listed and playing devices apply from Initialized
            // on.
            checkDeviceHealth();
            setDeviceState (Initialized);
            ++verifiedOpens;
            // The baseline against which handleDeviceManagerChange later tells a changed buffer
            // size.
            lastSetupBufferSize = deviceManager.getAudioDeviceSetup().bufferSize;
        }
    }
    logDeviceInformation();
}

void WizardAudioDeviceManager::logDeviceInformation()
{
    const auto line = [this] (const juce::String& text) { log (Log::info, Log::device, text); };
    line ("=== Audio Device Information ===");
    if (chosenDeviceType() != nullptr)
        line ("Current device type: " + currentDeviceTypeName());
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        line ("Current device: " + device->getName());
        line ("Sample rate: " + juce::String (device->getCurrentSampleRate()));
        line ("Buffer size: " + juce::String (device->getCurrentBufferSizeSamples()));
        line ("Input channels: " + juce::String (device->getActiveInputChannels().countNumberOfSetBits()));
        line ("Output channels: " + juce::String (device->getActiveOutputChannels().countNumberOfSetBits()));
        line (juce::String ("Device is open: ") + yesNo (device->isOpen()));
        line (juce::String ("Device is playing: ") + yesNo (device->isPlaying()));
        return;
    }
    switch (stateTracker.state())
    {
        case NeedsRecovery:
            log (Log::error, Log::gen, "Audio device needs recovery - device may have been disconnected or changed");
            break;
        case Initialized:
        case Changing:
        {
            const auto setup = deviceManager.getAudioDeviceSetup();
            // A setup that asks for no channels explains why no device is there, so only one that
            // does ask is logged as an error.
            const bool asksChannels = setup.useDefaultInputChannels || setup.useDefaultOutputChannels
                                      || ! setup.inputChannels.isZero() || ! setup.outputChannels.isZero();
            if (asksChannels)
                log (Log::error, Log::gen, "No current audio device available (unexpected state)");
            else
                line ("No audio device selected yet");
            break;
        }
        case Uninitialized: line ("No audio device selected yet (expected at startup)"); break;
    }
}

// Takes the streams down before it clears what they use: a pending dead-stream close is finished,
// the pair's input stream is closed, the master callback is removed, and the framework's device is
// closed. Unlike closeCurrentDevice it also forgets the configuration, the stored identity and the
// latch.
void WizardAudioDeviceManager::shutdown()
{
    finishDeadStreamClose();
    log (Log::info, Log::audio, "Shutting down audio system");
    setDeviceState (Changing);
    closePairInputStream();
    // Once removed, the master gets no more blocks from the device manager, and the pointers it
    // passes audio to can be cleared below.
    deviceManager.removeAudioCallback (masterCallback.get());
    masterCallback->setMonitorCallback (nullptr);
    masterCallback->setMeasurementProcessor (nullptr);
    masterCallback->setPlaybackCallback (nullptr);
    masterCallback->setLoopbackController (nullptr);
    closeFrameworkDevice();
    resetCallbacksAfterClose();
    setDeviceState (Uninitialized);
    currentConfiguration = {};
    requestedConfiguration = {};
    identity.clearEndpointIdentity();
    pairTopologyActive = false;
    deadStreamLatched = false;
    deadStreamClosePhase = 0;
    setInputSilenceWatch (false);
}

void WizardAudioDeviceManager::closeFrameworkDevice()
{
    deviceManager.closeAudioDevice();
}

// Closes both streams and resets the callbacks, but leaves configuration, latch and device state
// to the caller. The result tells whether a pair was running. Calling it with nothing open is
// allowed; reinitialiseWithDevice does so on a first open.
bool WizardAudioDeviceManager::closeCurrentDevice()
{
    closePairInputStream();
    deviceManager.removeAudioCallback (masterCallback.get());
    closeFrameworkDevice();
    const bool wasRunning = resetCallbacksAfterClose();
    deadStreamClosePhase = 0;
    return wasRunning;
}

// Both callers have closed the streams before this, so the roles change while no block is being
// handled. A role that already is Both is left untouched.
bool WizardAudioDeviceManager::resetCallbacksAfterClose()
{
    masterCallback->setStampRingEnabled (false);
    for (auto* callback : { masterCallback.get(), pairInputCallback.get() })
        if (callback->getRouterRole() != WizardAudioCallback::RouterRole::Both)
            callback->setRouterRole (WizardAudioCallback::RouterRole::Both, nullptr);
    // Reads and clears the flag in one step. From here on the clock queries that test it answer
    // not_a_pair or nothing.
    return pairRunning.exchange (false);
}

// Endpoint information and sample rate ------------------------------------------------------------------

WizardAudioDeviceManager::EndpointInfo WizardAudioDeviceManager::queryEndpointInfo (juce::AudioIODeviceType& type,
                                                                                      const juce::String& name,
                                                                                      bool isInput)
{
    EndpointInfo info;
    info.name = name;
    // A name that is not listed returns at once with nothing but the name set, and no device
    // object is created for it.
    if (! type.getDeviceNames (isInput).contains (name))
        return info;

    std::unique_ptr<juce::AudioIODevice> device;
    try
    {
        // The device object is made for its lists only and is never opened here. The one name is
        // given for output and input alike.
        device.reset (type.createDevice (name, name));
        if (device == nullptr)
        {
            log (Log::info, Log::device, "Could not create device " + name + " for info query - using conservative defaults");
            applyConservativeDefaults (info, isInput);
        }
        else
        {
            const auto channels = (isInput ? device->getInputChannelNames() : device->getOutputChannelNames()).size();
            (isInput ? info.inputChannels : info.outputChannels) = channels;
            info.sampleRates.addArray (device->getAvailableSampleRates());
            info.bufferSizes.addArray (device->getAvailableBufferSizes());
            info.currentSampleRate = device->getCurrentSampleRate();
            // Only a non-empty rate list counts as an answer from the device; channels and buffer
            // sizes may be filled in while this stays false.
            info.fromDevice = ! info.sampleRates.isEmpty();
            device.reset();
            if (! info.sampleRates.isEmpty())
                log (Log::info, Log::device, name + " supports sample rates: " + ratesText (info.sampleRates));
            log (Log::info, Log::device, "Got actual device info for " + name + ": " + juce::String (channels)
                                             + (isInput ? " inputs" : " outputs"));
        }
    }
    catch (const std::exception& e)
    {
        log (Log::error, Log::gen, "Exception querying " + name + ": " + e.what());
        device.reset();
        // The exception may have come halfway through, so the record is started afresh; otherwise
        // the default rates would mix with ones already copied.
        info = {};
        info.name = name;
        applyConservativeDefaults (info, isInput);
    }
    catch (...)
    {
        log (Log::error, Log::gen, "Unknown exception querying " + name);
        device.reset();
        info = {};
        info.name = name;
        applyConservativeDefaults (info, isInput);
    }

    const auto nominal = queryNominalSampleRate (name, logger, identity.endpointIdentifier (name, false));
    // A readable nominal rate replaces the one the device object gave, also when the defaults
    // above were used. A result of 0 leaves the earlier value in place.
    if (nominal > 0.0)
        info.currentSampleRate = nominal;
    return info;
}

WizardAudioDeviceManager::EndpointInfo WizardAudioDeviceManager::getInputEndpointInfo (const juce::String& name)
{
    auto* type = chosenDeviceType();
    return type != nullptr ? queryEndpointInfo (*type, name, true) : EndpointInfo {};
}

WizardAudioDeviceManager::EndpointInfo WizardAudioDeviceManager::getOutputEndpointInfo (const juce::String& name)
{
    auto* type = chosenDeviceType();
    return type != nullptr ? queryEndpointInfo (*type, name, false) : EndpointInfo {};
}

// Tries three sources in turn: the output device's nominal rate, the open stream's rate, and the
// rate in the setup. The first two can differ when the device's rate was switched behind an open
// stream. With none of them known the answer is 0.
double WizardAudioDeviceManager::getCurrentSampleRate()
{
    const auto output = getCurrentOutputDeviceName();
    if (output.isNotEmpty())
        if (const auto nominal = queryNominalSampleRate (output, logger, identity.endpointIdentifier (output, false));
            nominal > 0.0)
            return nominal;
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return device->getCurrentSampleRate();
    const auto setupRate = deviceManager.getAudioDeviceSetup().sampleRate;
    return setupRate > 0.0 ? setupRate : 0.0;
}

// The output's rate serves for both sides of a single device, while a pair asks each of its two
// devices. The results are set to 0 first, and the answer is true only when both end up above 0.
bool WizardAudioDeviceManager::getNominalSampleRates (double& inputRate, double& outputRate)
{
    inputRate = outputRate = 0.0;
    const auto output = getCurrentOutputDeviceName(), input = getCurrentInputDeviceName();
    if (output.isEmpty() || input.isEmpty())
        return false;
    outputRate = queryNominalSampleRate (output, logger, identity.endpointIdentifier (output, false));
    inputRate = pairTopologyActive ? queryNominalSampleRate (input, logger, identity.endpointIdentifier (input, true))
                                   : outputRate;
    return inputRate > 0.0 && outputRate > 0.0;
}

// An empty result means that nothing had to be done, that the check could not be made, or that the
// reopen worked. Text comes back only from a failed reopen, and that has been logged by then.
juce::String WizardAudioDeviceManager::resyncToNominalSampleRate (const juce::String& reason)
{
    const auto output = getCurrentOutputDeviceName(), input = getCurrentInputDeviceName();
    if (output.isEmpty() || input.isEmpty())
        return {};
    const auto nominal = queryNominalSampleRate (output, logger, identity.endpointIdentifier (output, false));
    // A rate that cannot be read ends the check without touching the resync state, and so does a
    // missing device below. Only rates found to agree reset it.
    if (nominal <= 0.0)
        return {};
    bool inputDiffers = false;
    if (pairTopologyActive)
    {
        const auto inputNominal = queryNominalSampleRate (input, logger, identity.endpointIdentifier (input, true));
        // An input rate of 0 is one that could not be read and does not count as a difference.
        // Compared are the two devices' nominal rates, since a pair runs at one rate.
        inputDiffers = inputNominal > 0.0 && std::abs (inputNominal - nominal) > SampleRateResync::toleranceHz;
    }
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return {};
    const auto streamRate = device->getCurrentSampleRate();
    // With a tolerance of 1 Hz a stream at 47999.5 against a nominal 48000 is left alone, while
    // one at 44100 is reopened.
    if (std::abs (streamRate - nominal) <= SampleRateResync::toleranceHz && ! inputDiffers)
    {
        resync.reset();
        return {};
    }

    log (Log::info, Log::audio,
         "CoreAudio nominal rate " + juce::String (nominal) + " Hz differs from open stream " + juce::String (streamRate)
             + " Hz" + (inputDiffers ? " (input device nominal also differs)" : "")
             + juce::String::fromUTF8 (" \xe2\x80\x94 reopening device"));
    // Read before the reopen, which resets it. recordReopen needs the old value to recognise a
    // second resync in a row.
    const auto before = resync.state();
    // The channel counts of -1 mean unknown, so a single device is opened with its full channel
    // mask. The nominal rate goes in as an explicit request, which keeps the retries to that one
    // rate.
    const auto error = reinitialiseWithDevice (input, output, pairTopologyActive ? TwoStreamPair : SingleDevice, -1, -1,
                                               nominal, {}, false);
    if (error.isNotEmpty())
        log (Log::error, Log::gen, "Sample rate resync reopen failed: " + error);
    log (Log::info, Log::audio, resync.recordReopen (before, error.isNotEmpty(), reason));
    return error;
}

void WizardAudioDeviceManager::releaseDevice()
{
    finishDeadStreamClose();
    log (Log::info, Log::audio, "Releasing audio device");
    // Closing would restart the stream clock on which the session places its captures, so a
    // session keeps the device open and the call changes nothing further.
    if (measurementSessionActive)
    {
        log (Log::info, Log::audio, "Measurement session active - keeping device open");
        return;
    }
    monitor->releaseAllSources();
    log (Log::info, Log::audio, "Removed all audio sources from mixer");
    if (! monitor->isMonitoringActive())
    {
        if (masterCallback->getMode() == WizardAudioCallback::Measurement)
            log (Log::info, Log::audio, juce::String::fromUTF8 ("Measurement active \xe2\x80\x94 keeping Measurement mode (not switching to Idle)"));
        else
        {
            masterCallback->setMode (WizardAudioCallback::Idle);
            log (Log::info, Log::audio, "Set master callback to idle mode - no active sources");
        }
    }
    if (masterCallback->getMode() != WizardAudioCallback::Idle) // in any case, but a second switch says nothing new
        masterCallback->setMode (WizardAudioCallback::Idle);
    // The state is set after the close, so Uninitialized is not announced while a stream still
    // runs.
    closeCurrentDevice();
    setDeviceState (Uninitialized);
    log (Log::info, Log::audio, "Audio device released - can be reconfigured externally");
}

// Differs from releaseDevice in leaving the monitor's sources and the callback's mode as they are.
// With neither stream open it returns without changing the state.
void WizardAudioDeviceManager::closeDeviceKeepReservation()
{
    finishDeadStreamClose();
    if (measurementSessionActive)
    {
        log (Log::info, Log::audio, "closeDeviceKeepReservation: measurement session active - keeping device open");
        return;
    }
    if (deviceManager.getCurrentAudioDevice() == nullptr && pairInputDevice == nullptr)
        return;
    log (Log::info, Log::audio, "Closing audio device (card reservations kept)");
    closeCurrentDevice();
    setDeviceState (Uninitialized);
}

// Open and rate choice -----------------------------------------------------------------------------------

bool WizardAudioDeviceManager::endpointHeldElsewhere (const juce::String& name, bool isInput, juce::String* heldName)
{
    if (name.isEmpty())
        return false;
    const auto owner = findHogModeOwner (name, isInput, true, identity.endpointIdentifier (name, isInput));
    // A process id of -1 means that nobody holds the device exclusively.
    if (owner.pid == -1)
        return false;
    // When the holder sits on a member of the device, that member's name is reported, so that the
    // message names what is really in use.
    if (heldName != nullptr)
        *heldName = owner.memberName.isNotEmpty() ? owner.memberName : name;
    return true;
}

// Clears what an earlier open left behind, decides whether a reopen is needed at all, closes the
// old streams and passes on to openPair or openSingleDevice. An empty result means success,
// including the case where nothing was reopened. Otherwise it is the failure text, and
// openErrorIsSentence marks one that is already a whole sentence.
juce::String WizardAudioDeviceManager::reinitialiseWithDevice (const juce::String& inputName,
                                                               const juce::String& outputName, DeviceTopology topology,
                                                               int inputChannels, int outputChannels, double sampleRate,
                                                               const juce::String&, bool force)
{
    // Has to come first: a dead-stream close left pending would otherwise hit the stream that is
    // opened here.
    finishDeadStreamClose();
    openErrorIsSentence = false;
    pairOpenFailure = {};
    resync.reset();
    cachedInputNames.clear();
    cachedOutputNames.clear();
    deviceNamesCached.exchange (false);
    ladder.clearEndpointProblem();
    log (Log::info, Log::audio, "Reinitializing audio system with specific device and channels");
    log (Log::info, Log::audio, "  Input device: " + inputName + " (" + juce::String (inputChannels) + " channels)");
    log (Log::info, Log::audio, "  Output device: " + outputName + " (" + juce::String (outputChannels) + " channels)");

    // A pair needs both names. With one of them empty the call goes on as a single-device open,
    // whatever topology was asked for.
    const bool wantsPair = topology == TwoStreamPair && inputName.isNotEmpty() && outputName.isNotEmpty();
    // Serves the comparison and the requested configuration only. The open below gets sampleRate
    // unchanged, so that 0 still lets it choose a rate itself.
    const double wantedRate = sampleRate > 0.0 ? sampleRate : currentConfiguration.sampleRate;
    const auto& current = currentConfiguration;
    // Skips only when state, names, channels and topology all match and the rates lie within 0.1
    // Hz. Because the state must be Initialized, a selection in recovery is reopened even if its
    // fields are equal.
    if (! force && stateTracker.state() == Initialized && current.inputDeviceName == inputName
        && current.outputDeviceName == outputName && current.inputChannels == inputChannels
        && current.outputChannels == outputChannels && std::abs (current.sampleRate - wantedRate) < 0.1
        && (current.deviceTypeName.isEmpty() || current.deviceTypeName == "ASIO")
        && pairTopologyActive == (wantsPair && ! splitSharesOneDevice))
    {
        log (Log::info, Log::audio, "Device already initialized with same configuration - skipping reinitialization");
        return {};
    }

    if (measurementSessionActive)
        log (Log::error, Log::gen,
             juce::String::fromUTF8 ("WARNING: reinitialiseWithDevice reopening the device during an ACTIVE measurement "
                                     "session \xe2\x80\x94 this moves the input/output offset and invalidates the session "
                                     "stream-clock timing (sweeps + loopback)"));
    // Told while the old stream is still open and the state has not changed, so a listener can let
    // go of it first.
    if (onDeviceChanging)
        onDeviceChanging();
    setDeviceState (Changing);
    requestedConfiguration = { inputName, outputName, inputChannels, outputChannels, wantedRate, {} };
    // Copied before the close, since chooseSingleDeviceRate may take over the previous rate for
    // the same two devices.
    const auto previous = deviceManager.getAudioDeviceSetup();
    closeCurrentDevice();
    // While the latch is on, currentDeviceName answers from currentConfiguration. The new names go
    // in now, or queries during the open would still name the lost devices.
    if (deadStreamLatched)
    {
        currentConfiguration.inputDeviceName = inputName;
        currentConfiguration.outputDeviceName = outputName;
        identity.clearEndpointIdentity();
    }
    if (chosenDeviceType() == nullptr || chosenDeviceType()->getTypeName() != deviceTypeName)
    {
        log (Log::info, Log::audio, "Setting CoreAudio as current device type for device open...");
        deviceManager.setCurrentAudioDeviceType (deviceTypeName, true);
    }

    // Set before the open begins, because name queries, health checks and loss terms branch on it.
    // splitSharesOneDevice turns a wanted pair into a single-device open.
    pairTopologyActive = wantsPair && ! splitSharesOneDevice;
    if (pairTopologyActive)
        return openPair (inputName, outputName, inputChannels, outputChannels, sampleRate);
    return openSingleDevice (inputName, outputName, topology, inputChannels, outputChannels, sampleRate, previous);
}

// Goes from the strongest hint to the weakest: the requested rate, the previous rate for the same
// two names, the rate the device runs at now, the highest listed rate up to 96 kHz, and 96000 Hz
// when no usable rate is listed.
double WizardAudioDeviceManager::chooseSingleDeviceRate (const juce::String& inputName, const juce::String& outputName,
                                                         DeviceTopology topology, double sampleRate,
                                                         const juce::AudioDeviceManager::AudioDeviceSetup& previous)
{
    if (sampleRate > 0.0)
    {
        log (Log::info, Log::audio, "Requesting sample rate: " + juce::String (sampleRate) + " Hz");
        return sampleRate;
    }
    // Both names must be the same as before; for another device the old rate might not be on offer
    // at all.
    if (previous.sampleRate > 0.0 && previous.inputDeviceName == inputName && previous.outputDeviceName == outputName)
    {
        log (Log::info, Log::audio, "Using previous device sample rate: " + juce::String (previous.sampleRate) + " Hz");
        return previous.sampleRate;
    }

    const auto info = getOutputEndpointInfo (outputName);
    const auto currentRate = info.currentSampleRate;
    if (topology == SingleDevice && inputName.isNotEmpty() && outputName.isNotEmpty() && currentRate > 0.0)
    {
        // The 0.1 Hz margin lets a reported 44099.95 match a listed 44100.
        const bool listed = std::any_of (info.sampleRates.begin(), info.sampleRates.end(),
                                         [currentRate] (double rate) { return std::abs (rate - currentRate) <= 0.1; });
        const bool measurable = isMeasurableRate (currentRate);
        // Both tests must pass. A device running at a listed 32000 Hz is not taken over, because
        // that rate is not one of the measurable ones, and the choice below replaces it.
        if (listed && measurable)
        {
            log (Log::info, Log::audio,
                 "Device is already running at " + juce::String (currentRate)
                     + juce::String::fromUTF8 (" Hz \xe2\x80\x94 opening at that rate (leaving the driver's own setting alone)"));
            return currentRate;
        }
        log (Log::info, Log::audio,
             "Device reports current rate " + juce::String (currentRate) + " Hz but it is "
                 + (listed ? "not a rate the wizard can measure at" : "not in the device's own rate list")
                 + juce::String::fromUTF8 (" \xe2\x80\x94 falling back to the highest supported rate <= 96 kHz"));
    }

    if (info.sampleRates.isEmpty())
    {
        log (Log::info, Log::audio, "Could not query device rates, defaulting to 96000 Hz");
        return 96000.0;
    }
    double highest = 0.0;
    // The extra 0.5 Hz admits a rate reported a little above 96000. From 44100, 48000, 96000 and
    // 192000 the choice is 96000.
    for (const auto rate : info.sampleRates)
        if (rate > 0.0 && rate <= 96000.5)
            highest = std::max (highest, rate);
    // Happens when the list holds nothing but rates such as 176400 and 192000; 96000 is then
    // requested although it is not listed.
    if (highest <= 0.0)
    {
        log (Log::info, Log::audio, "Device reports only rates above 96 kHz, defaulting to 96000 Hz");
        return 96000.0;
    }
    log (Log::info, Log::audio, "Device reports rates, choosing highest <= 96 kHz: " + juce::String (highest) + " Hz");
    return highest;
}

// Builds one setup, runs it through the buffer-size ladder, retries after a pause and at other
// rates where that makes sense, and reports success only after checking that a device is there and
// open. Every failed path leaves the state at NeedsRecovery, so the Changing set by the caller
// does not linger.
juce::String WizardAudioDeviceManager::openSingleDevice (const juce::String& inputName, const juce::String& outputName,
                                                         DeviceTopology topology, int inputChannels, int outputChannels,
                                                         double sampleRate,
                                                         const juce::AudioDeviceManager::AudioDeviceSetup& previous)
{
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.outputDeviceName = outputName;
    setup.inputDeviceName = inputName;
    setup.sampleRate = chooseSingleDeviceRate (inputName, outputName, topology, sampleRate, previous);

    const bool bothNames = inputName.isNotEmpty() && outputName.isNotEmpty();
    const bool oneDevice = topology == SingleDevice && bothNames;
    // Without an output name the input device becomes the main one; it then supplies the buffer
    // sizes and the name used in messages.
    const bool mainIsInput = outputName.isEmpty();
    const auto& mainName = mainIsInput ? inputName : outputName;
    const auto mainInfo = mainIsInput ? getInputEndpointInfo (mainName) : getOutputEndpointInfo (mainName);
    BufferSizeLadder::Attempt attempt;
    // The rate has to be settled before this point, because the sizes admitted to the ladder
    // depend on it.
    attempt.ladder = buildBufferSizeLadder (mainInfo.bufferSizes, false, ladder.reopenRungFor (mainName, mainIsInput),
                                            setup.sampleRate);
    attempt.mainName = mainName;
    attempt.mainIsInput = mainIsInput;
    attempt.inputName = inputName;
    attempt.outputName = outputName;
    attempt.oneDevice = oneDevice;
    attempt.availableSizes = mainInfo.bufferSizes;
    attempt.rate = setup.sampleRate; // the exhausted ladder's sentence judges the sizes at it
    attempt.subject = capitalizeFirst (oneDevice   ? namedDeviceText (mainName)
                                       : bothNames ? deviceRoleText (false, mainName)
                                                   : deviceRoleText (mainIsInput, mainName));

    // Ends the open before the driver is asked for anything. The text is marked as a whole
    // sentence, because it already explains the refusal.
    if (attempt.ladder.isEmpty())
    {
        log (Log::error, Log::gen,
             "Buffer-size ladder: \"" + mainName + "\" lists no size the admission rule takes at "
                 + juce::String (setup.sampleRate) + " Hz - not opened (owner ruling 2026-10-03: never its default)");
        deviceManager.closeAudioDevice();
        setDeviceState (NeedsRecovery);
        openErrorIsSentence = true;
        return noAdmittedBufferSizeText (attempt.subject, mainInfo.bufferSizes, false, setup.sampleRate);
    }
    setup.bufferSize = attempt.ladder.getFirst();
    log (Log::info, Log::audio, "Requesting buffer size: " + juce::String (setup.bufferSize)
                                    + " samples (the first ladder rung the device lists; verified after the open)");

    // Both counts must be positive to be used. With 2 inputs and -1 outputs, both sides get the
    // 64-channel mask.
    if (inputChannels > 0 && outputChannels > 0)
    {
        setup.inputChannels = firstChannels (inputChannels);
        setup.outputChannels = firstChannels (outputChannels);
    }
    else
    {
        log (Log::info, Log::audio, "Channel counts unknown - enabling all available channels");
        setup.inputChannels = setup.outputChannels = firstChannels (64);
    }
    // With these flags on, JUCE would replace the masks set above by its own default channels.
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
    log (Log::info, Log::audio,
         "setAudioDeviceSetup (first try): devices in=\"" + setup.inputDeviceName + "\" out=\"" + setup.outputDeviceName
             + "\" rate=" + juce::String (setup.sampleRate) + " Hz buffer=" + juce::String (setup.bufferSize)
             + " activeInBits=" + juce::String (setup.inputChannels.countNumberOfSetBits())
             + " activeOutBits=" + juce::String (setup.outputChannels.countNumberOfSetBits()));

    // Input comes first, and the sentence for the first held side is kept. The ladder is still run
    // with it, but a held device gets neither the retries nor the diagnosis further down.
    for (const bool isInput : { true, false })
    {
        juce::String heldName;
        if (endpointHeldElsewhere (isInput ? inputName : outputName, isInput, &heldName))
        {
            const auto subject = oneDevice ? (heldName.isEmpty() ? juce::String ("the device") : "the device (" + heldName + ")")
                                           : deviceRoleText (isInput, heldName);
            attempt.heldSentence = deviceInUseText (capitalizeFirst (subject));
            break;
        }
    }

    // An exception from the driver is turned into error text, so it travels like any other failure
    // and the retries can still run. setup is captured by reference, which means the attempt uses
    // whatever it holds at the time of the call.
    const auto firstTry = [this, &setup] () -> juce::String {
        try
        {
            return deviceManager.setAudioDeviceSetup (setup, true);
        }
        catch (const std::exception& e)
        {
            const auto text = juce::String ("Driver exception: ") + e.what();
            log (Log::error, Log::gen, text);
            return text;
        }
        catch (...)
        {
            const juce::String text = "Unknown driver exception during device setup";
            log (Log::error, Log::gen, text);
            return text;
        }
    };
    // Reads setup.sampleRate at the time of the call, so the loop below changes the rate by
    // writing to setup. It logs nothing itself, because the loop logs failures together with their
    // rate.
    const auto retry = [this, &setup] () -> juce::String {
        try
        {
            return deviceManager.setAudioDeviceSetup (setup, true);
        }
        catch (...)
        {
            return "Driver exception at " + juce::String (setup.sampleRate) + " Hz";
        }
    };

    auto outcome = ladder.attemptSingleDevice (attempt, deviceManagerLadder (deviceManager, setup, firstTry));
    const bool held = attempt.heldSentence.isNotEmpty();
    // An exhausted ladder and a held device are taken as final; only other failures are worth a
    // pause or another rate.
    if (outcome.failure.isNotEmpty() && ! outcome.exhausted && ! held)
    {
        // Kept apart because the loop overwrites setup.sampleRate, while the check for repeated
        // rates needs the first one.
        const auto attemptedRate = setup.sampleRate;
        log (Log::info, Log::audio,
             juce::String::fromUTF8 ("First device open failed \xe2\x80\x94 attempted rate=") + juce::String (attemptedRate)
                 + " Hz, preferredSampleRate=" + juce::String (sampleRate) + ", error: " + outcome.failure);
        // The first entry repeats the failed rate after the pause; the others are tried only when
        // no rate was requested. After a failure at 48000 the order is 48000, 96000, 88200, 44100,
        // since the second 48000 is skipped.
        const double candidates[] = { attemptedRate, 96000.0, 88200.0, 48000.0, 44100.0 };
        for (std::size_t i = 0; i < std::size (candidates); ++i)
        {
            const auto rate = candidates[i];
            if (i == 0)
            {
                log (Log::info, Log::audio,
                     "Waiting 400 ms for the driver to settle, then retrying " + juce::String (rate) + " Hz");
                // Whatever the failed try left open is closed before the wait. The pause is made
                // once, not before each rate.
                deviceManager.closeAudioDevice();
                settleWait (driverSettleTime);
            }
            else
            {
                if (sampleRate > 0.0)
                    break;
                if (std::abs (rate - attemptedRate) < 0.1)
                    continue;
                log (Log::info, Log::audio, "Retrying device open at " + juce::String (rate) + " Hz");
            }
            setup.sampleRate = rate;
            outcome = ladder.attemptSingleDevice (attempt, deviceManagerLadder (deviceManager, setup, retry));
            // No admitted size is left on this device, so the remaining rates are not tried and
            // the ladder's own message is reported.
            if (outcome.exhausted)
                break;
            if (outcome.failure.isEmpty())
            {
                log (Log::info, Log::audio, "Device opened successfully at " + juce::String (rate) + " Hz");
                break;
            }
            log (Log::info, Log::audio, "Retry at " + juce::String (rate) + " Hz failed: " + outcome.failure);
        }
    }

    if (outcome.failure.isNotEmpty())
    {
        openErrorIsSentence = outcome.openErrorIsSentence;
        auto result = outcome.failure;
        log (Log::error, Log::gen, "Failed to reinitialize audio: " + result);
        setDeviceState (NeedsRecovery);
        // The exhausted ladder and the held device bring their own explanation. For any other
        // error a diagnosis is asked for, and if there is one it replaces the driver's text.
        if (! outcome.exhausted && ! held)
        {
            const auto diagnosis = diagnoseOpenFailure (
                openFailureFacts, setup.inputDeviceName, setup.outputDeviceName, result, oneDevice,
                identity.endpointIdentifier (inputName, true), setup.sampleRate,
                identity.endpointIdentifier (outputName, false));
            if (diagnosis.isNotEmpty())
            {
                openErrorIsSentence = true;
                log (Log::error, Log::gen, "CoreAudio device diagnosis: " + diagnosis);
                result = diagnosis;
            }
        }
        if (result.contains ("Can't open the audio device"))
        {
            log (Log::error, Log::gen, "Device may be in use by another application or require exclusive access");
            log (Log::error, Log::gen, "Try closing other audio applications and retry");
        }
        return result;
    }

    // An empty error text does not prove that a device is open, so its presence and its open flag
    // are checked before the selection is accepted.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
    {
        log (Log::error, Log::gen, "No current audio device after setAudioDeviceSetup");
        deviceManager.closeAudioDevice();
        setDeviceState (NeedsRecovery);
        return "No audio device available after setup";
    }
    if (! device->isOpen())
    {
        log (Log::error, Log::gen,
             "Device is not open after setAudioDeviceSetup - driver may have failed silently; the device object is closed");
        deviceManager.closeAudioDevice();
        setDeviceState (NeedsRecovery);
        return "Device failed to open";
    }

    log (Log::info, Log::audio, "Successfully reinitialized audio system");
    deviceManager.addAudioCallback (masterCallback.get());
    // Lifted before the health check, which copies the setup into currentConfiguration only
    // without the latch. The state turns Initialized after the check, so a stream that has just
    // begun is not yet judged for playing.
    deadStreamLatched = false;
    // Forgets the name an earlier device was opened under; with it still stored, the health check
    // could keep an old name in the selection.
    identity.clearEndpointIdentity();
    checkDeviceHealth();
    // Needs the device open and the new topology in place, since the identifiers are asked of the
    // open device itself.
    refreshOpenEndpointIdentifiers();
    identity.refreshSelectedEndpointRecords();
    setDeviceState (Initialized);
    ++verifiedOpens;
    // The counters of the closed stream say nothing about this one, so the next liveness tick
    // begins with a new baseline.
    resetLivenessForOpen();
    startCountAtOpen = partnerChainStartCount();
    logActualConfiguration();
    return {};
}

// Stores an identifier only for a side with active channels; in a pair the input's comes from the
// owned capture device. A side left empty is later compared by name in
// openDeviceDiffersFromSelection.
void WizardAudioDeviceManager::refreshOpenEndpointIdentifiers()
{
    juce::String inputId, outputId;
    auto* device = deviceManager.getCurrentAudioDevice();
    auto* inputDevice = pairTopologyActive ? pairInputDevice.get() : device;
    if (auto* type = dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (chosenDeviceType()); type != nullptr)
    {
        if (inputDevice != nullptr && inputDevice->getActiveInputChannels().countNumberOfSetBits() > 0)
            inputId = type->openDeviceIdentifier (*inputDevice, true);
        if (device != nullptr && device->getActiveOutputChannels().countNumberOfSetBits() > 0)
            outputId = type->openDeviceIdentifier (*device, false);
    }
    identity.storeOpenIdentifiers (inputId, outputId);
}

// Follows the partners to the end of the chain and answers that callback's start count. Without a
// partner it is the master's own. The chain must not lead back to itself, or the loop would not
// end.
std::int32_t WizardAudioDeviceManager::partnerChainStartCount() const
{
    const WizardAudioCallback* callback = masterCallback.get();
    while (callback != nullptr && callback->getPartner() != nullptr)
        callback = callback->getPartner();
    return callback != nullptr ? callback->startCount() : 0;
}

void WizardAudioDeviceManager::logActualConfiguration()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;
    log (Log::info, Log::audio, "Actual configuration:");
    log (Log::info, Log::audio, "  Device: " + device->getName());
    log (Log::info, Log::audio, "  Sample rate: " + juce::String (device->getCurrentSampleRate()) + " Hz");
    log (Log::info, Log::audio, "  Buffer size: " + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
    log (Log::info, Log::audio, "  Active input channels: " + juce::String (device->getActiveInputChannels().countNumberOfSetBits()));
    log (Log::info, Log::audio, "  Active output channels: " + juce::String (device->getActiveOutputChannels().countNumberOfSetBits()));
    log (Log::info, Log::audio, juce::String ("  Device state: ") + (device->isOpen() ? "OPEN" : "CLOSED") + ", "
                                    + (device->isPlaying() ? "PLAYING" : "STOPPED"));
}

// Two-device pair ---------------------------------------------------------------------------------------

juce::String WizardAudioDeviceManager::openPair (const juce::String& inputName, const juce::String& outputName,
                                                 int inputChannels, int outputChannels, double sampleRate)
{
    // Set before the open, because name queries read currentConfiguration while a pair is active.
    // The new names therefore stand even when the open fails.
    currentConfiguration.inputDeviceName = inputName;
    currentConfiguration.outputDeviceName = outputName;
    identity.clearEndpointIdentity();
    log (Log::info, Log::audio, "Opening a TWO-STREAM pair: output \"" + outputName + "\" (device manager), input \""
                                    + inputName + "\" (owned capture stream)");
    pairOpenFailure = {};
    ladder.clearEndpointProblem();

    // Both sides are checked for an exclusive holder before either is opened. Side 2 is the input,
    // side 1 the output, and cause 1 stands for a held device.
    for (const bool isInput : { true, false })
    {
        juce::String heldName;
        if (endpointHeldElsewhere (isInput ? inputName : outputName, isInput, &heldName))
            return refusePairOpen (inputName, outputName, isInput ? 2 : 1, 1, heldName);
    }

    std::vector<double> candidates;
    // A requested rate is the only candidate, and the two devices are not asked for their lists.
    if (sampleRate > 0.0)
        candidates.push_back (sampleRate);
    else
    {
        const auto outputInfo = getOutputEndpointInfo (outputName);
        const auto inputInfo = getInputEndpointInfo (inputName);
        for (const bool isInput : { true, false })
        {
            const auto& info = isInput ? inputInfo : outputInfo;
            // A side without rates is refused by name only if the ladder remembers a problem with
            // it. Otherwise it leaves no common rate and ends in the mismatch below.
            if (! info.sampleRates.isEmpty())
                continue;
            if (const auto code = ladder.cachedEndpointProblem (isInput ? inputName : outputName, isInput); code != 0)
                return refusePairOpen (inputName, outputName, isInput ? 2 : 1, code, {});
        }
        candidates = collectCandidateRates (outputInfo.sampleRates.begin(), outputInfo.sampleRates.size(),
                                            inputInfo.sampleRates);
    }
    // Side 0 says that neither device alone is at fault. The text returned differs from the
    // message kept in pairOpenFailure.
    if (candidates.empty())
    {
        pairOpenFailure.failed = true;
        pairOpenFailure.side = 0;
        pairOpenFailure.rateMismatch = true;
        pairOpenFailure.message = "the two devices list no common sample rate";
        setDeviceState (NeedsRecovery);
        const juce::String result = "pair_rate_mismatch: no common sample rate";
        log (Log::error, Log::gen, result);
        return result;
    }

    juce::String failure;
    // Candidates run from the highest rate down. Only the first one gets a second try after the
    // pause, so a long list does not wait again and again.
    for (std::size_t i = 0; i < candidates.size(); ++i)
    {
        const auto rate = candidates[i];
        failure = openPairAtRate (inputName, outputName, inputChannels, outputChannels, rate);
        if (failure.isEmpty())
            return {};
        if (i == 0)
        {
            // A mismatch on the very first try ends the open at once, without the pause and
            // without trying other rates.
            if (pairOpenFailure.rateMismatch)
                return failure;
            log (Log::info, Log::audio, "Pair open failed at " + juce::String (rate)
                                            + " Hz - waiting 400 ms for the drivers to settle, then retrying once");
            settleWait (driverSettleTime);
            failure = openPairAtRate (inputName, outputName, inputChannels, outputChannels, rate);
            if (failure.isEmpty())
                return {};
        }
        // Causes 1 to 4 end the search whatever rates are left, and so does a failed requested
        // rate. A mismatch ends it from the second candidate on; one that shows up only in the
        // first candidate's second try does not.
        const bool causeEnds = pairOpenFailure.cause >= 1 && pairOpenFailure.cause <= 4;
        if (sampleRate > 0.0 || causeEnds || (i > 0 && pairOpenFailure.rateMismatch))
            break;
    }
    return failure;
}

// Keeps the rates up to 96 kHz that both devices list to within 0.5 Hz, highest first, in the
// first device's spelling. Lists of 44100, 48000, 192000 and of 44100, 48000, 96000 give 48000,
// 44100.
std::vector<double> WizardAudioDeviceManager::collectCandidateRates (const double* firstRates, int firstCount,
                                                                     const juce::Array<double>& second)
{
    std::vector<double> shared;
    for (int i = 0; i < firstCount; ++i)
    {
        const auto rate = firstRates[i];
        if (rate > 0.0 && rate <= 96000.5
            && std::any_of (second.begin(), second.end(), [rate] (double r) { return std::abs (r - rate) < 0.5; }))
            shared.push_back (rate);
    }
    std::sort (shared.begin(), shared.end(), std::greater<>());
    std::vector<double> rates;
    // After sorting, nearly equal rates are neighbours, so a comparison with the last one kept
    // removes repeats: 48000.2 and 48000 leave just 48000.2. Rates outside the measurable set drop
    // out here as well.
    for (const auto rate : shared)
        if ((rates.empty() || std::abs (rates.back() - rate) >= 0.5) && isMeasurableRate (rate))
            rates.push_back (rate);
    return rates;
}

// Records a refusal in two places, the ladder's memory of endpoint problems and pairOpenFailure,
// then sets the state and answers the sentence. It opens and closes nothing.
juce::String WizardAudioDeviceManager::refusePairOpen (const juce::String& inputName, const juce::String& outputName,
                                                       std::uint8_t side, std::int32_t cause,
                                                       const juce::String& displayName)
{
    const bool isInput = side == 2;
    const auto& sideName = isInput ? inputName : outputName;
    ladder.rememberEndpointProblem (sideName, isInput, cause);
    pairOpenFailure.failed = true;
    pairOpenFailure.side = side;
    pairOpenFailure.cause = cause;
    pairOpenFailure.held = cause == 1;
    // The given display name wins over the selected one; for a held device it may be the member
    // that is in use.
    const auto subject = capitalizeFirst (deviceRoleText (isInput, displayName.isNotEmpty() ? displayName : sideName));
    pairOpenFailure.message = deviceAccessDeniedText (cause, subject, {});
    // Not every cause needs to have an access text, so the general failure sentence keeps the
    // message from being empty.
    if (pairOpenFailure.message.isEmpty())
        pairOpenFailure.message = deviceOpenFailedText (subject, {});
    setDeviceState (NeedsRecovery);
    log (Log::error, Log::gen,
         juce::String ("Pair open refused before opening the ") + (isInput ? "INPUT" : "OUTPUT") + " side (cause "
             + pairOpenCauseLabel (cause) + "): " + pairOpenFailure.message);
    return pairOpenFailure.message;
}

// Device state ----------------------------------------------------------------------------------------

void WizardAudioDeviceManager::setDeviceState (DeviceState state)
{
    stateTracker.set (state);
}

void WizardAudioDeviceManager::DeviceListChangeDetector::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // The change is handled in a later message instead of inside JUCE's broadcast. The weak token
    // is tested before owner is used, so a call still queued when the detector is gone does
    // nothing.
    juce::MessageManager::callAsync ([owner = &manager, token = std::weak_ptr<int> (alive)] {
        if (token.lock() != nullptr)
            owner->handleDeviceManagerChange();
    });
}

void WizardAudioDeviceManager::handleDeviceManagerChange()
{
    // Dropped before the health check, which looks the selection up by name and would otherwise
    // search the old lists.
    deviceNamesCached.exchange (false);
    cachedInputNames.clear();
    cachedOutputNames.clear();
    const auto stateBefore = stateTracker.state();
    // A copy, since the health check writes to currentConfiguration; the change messages below
    // compare the two.
    const auto before = currentConfiguration;

    checkDeviceHealth();
    const auto stateAfterPass = stateTracker.state();
    // Meant for a stream whose device objects still exist but do not run, found by the health pass
    // itself. A latched loss is left out because its verdict has already been given.
    if (stateTracker.healthPassMarked() && selectionDevicesExist() && stateAfterPass != Uninitialized
        && stateAfterPass != Changing && ! deadStreamLatched && ! selectionDevicesRun())
    {
        // The stream may come back by itself: the liveness tick gives the verdict, three full ticks from now.
        log (Log::info, Log::device,
             "Liveness: the health check failed on a change message (not open or not playing) - the verdict is due after "
                 + juce::String (livenessVerdictTicks) + " full ticks");
        livenessDeadTicks = 0;
        takeLivenessSnapshot (livenessNowMs());
        // Starting a running timer again begins its interval anew, so a tick that was nearly due
        // does not count as a full one.
        if (livenessTimer != nullptr && livenessTimer->isTimerRunning())
            livenessTimer->startTimer (livenessTickMs);
    }
    if (! deadStreamLatched)
        identity.completeSelectedEndpointFacts();

    const auto stateNow = stateTracker.state();
    // Logged only when the state changes to recovery; a selection that was in recovery before and
    // still is adds no line.
    if (stateBefore == Initialized && stateNow == NeedsRecovery)
        log (Log::info, Log::device, "CRITICAL: Audio device was disconnected or entered error state");
    else if (stateBefore != NeedsRecovery && stateNow == NeedsRecovery)
        log (Log::info, Log::device, "Device entered error state - may need recovery");
    else if (stateNow == Initialized)
    {
        const auto& now = currentConfiguration;
        if (now.sampleRate != before.sampleRate && now.sampleRate > 0.0)
            log (Log::info, Log::device, "Sample rate changed: " + juce::String (before.sampleRate) + " Hz -> "
                                             + juce::String (now.sampleRate) + " Hz");
        const auto setupBuffer = deviceManager.getAudioDeviceSetup().bufferSize;
        // Compared with the size seen last. A setup size of 0 is taken as no information and
        // leaves the baseline alone.
        if (setupBuffer > 0 && setupBuffer != lastSetupBufferSize)
        {
            log (Log::info, Log::device, "Buffer size changed: " + juce::String (lastSetupBufferSize) + " -> "
                                             + juce::String (setupBuffer) + " samples");
            lastSetupBufferSize = setupBuffer;
        }
        if (now.inputChannels != before.inputChannels || now.outputChannels != before.outputChannels)
            log (Log::info, Log::device, "Channel configuration changed: " + juce::String (before.inputChannels) + "/"
                                             + juce::String (before.outputChannels) + " -> " + juce::String (now.inputChannels)
                                             + "/" + juce::String (now.outputChannels));
    }

    // Without a device type the two name queries below would each log an error and answer empty
    // lists.
    if (chosenDeviceType() == nullptr)
        return;
    const auto inputs = getInputDeviceNames();
    const auto outputs = getOutputDeviceNames();
    // The comparison stands before the listener test, so the tracker sees the new lists even when
    // nobody listens.
    if (stateTracker.deviceListsChanged (inputs, outputs) && onDeviceListChanged)
        onDeviceListChanged();
}

// Asks only whether the device objects are there, while selectionDevicesRun also wants them open
// and playing. Between the two lies a stream that has stopped but may come back.
bool WizardAudioDeviceManager::selectionDevicesExist()
{
    return deviceManager.getCurrentAudioDevice() != nullptr && (! pairTopologyActive || pairInputDevice != nullptr);
}

bool WizardAudioDeviceManager::selectionDevicesRun()
{
    auto* main = deviceManager.getCurrentAudioDevice();
    return main != nullptr && main->isOpen() && main->isPlaying()
           && (! pairTopologyActive || (pairInputDevice != nullptr && pairInputDevice->isOpen() && pairInputDevice->isPlaying()));
}

// Works in three stages: loss terms for a selection in use, a copy of the framework's setup into
// currentConfiguration, and the tests for listed and running devices. A loss goes to
// handleDeviceLoss and ends the pass. A failed test sets NeedsRecovery and marks it as found by a
// health pass, so that later passes look at the selection again.
void WizardAudioDeviceManager::checkDeviceHealth()
{
    if (deadStreamLatched && deadStreamClosePhase == 2)
    {
        log (Log::info, Log::device,
             "Device-list pass with a dead-stream close pending - closing now (JUCE may have opened another device meanwhile)");
        finishDeadStreamClose();
    }
    const auto setup = deviceManager.getAudioDeviceSetup();
    stateTracker.beginHealthPass();
    const auto state = stateTracker.state();
    // Only a recovery that a health pass itself declared is examined again; one left by a failed
    // open waits for the next open.
    const bool recovering = state == NeedsRecovery && stateTracker.isHealthPassRecovery();
    if (recovering && deadStreamLatched)
        return;
    if (state == Initialized || (recovering && selectionDevicesExist()))
    {
        const auto terms = collectLossTerms();
        // Ends the pass before the setup is copied, so the selection still names the devices that
        // were lost.
        if (terms.any())
        {
            handleDeviceLoss (terms);
            return;
        }
        if (state == Initialized)
        {
            adoptRelistedName (terms.inputPresence, true);
            adoptRelistedName (terms.outputPresence, false);
        }
    }

    auto& current = currentConfiguration;
    // Skipped for a latched loss: the framework may hold no device by now, or another one, and the
    // selection has to keep naming the lost one.
    if (! deadStreamLatched)
    {
        // The device manager knows only the output side of a pair. The names are therefore left
        // alone, and the input channels are counted on the capture device.
        if (pairTopologyActive)
        {
            current.outputChannels = setup.outputChannels.countNumberOfSetBits();
            if (setup.sampleRate > 0.0)
                current.sampleRate = setup.sampleRate;
            if (pairInputDevice != nullptr)
                current.inputChannels = pairInputDevice->getActiveInputChannels().countNumberOfSetBits();
        }
        else
        {
            // After a relisting the setup still holds the name the device was opened under, and
            // copying it would undo the adopted one. Opened as "Mic" and now listed as "Mic 2",
            // the setup says "Mic" and the selection keeps "Mic 2".
            const auto& openedIn = identity.openedUnderName (true);
            const auto& openedOut = identity.openedUnderName (false);
            if (openedIn.isEmpty() || openedIn != setup.inputDeviceName)
                current.inputDeviceName = setup.inputDeviceName;
            if (openedOut.isEmpty() || openedOut != setup.outputDeviceName)
                current.outputDeviceName = setup.outputDeviceName;
            current.inputChannels = setup.inputChannels.countNumberOfSetBits();
            current.outputChannels = setup.outputChannels.countNumberOfSetBits();
            current.sampleRate = setup.sampleRate;
        }
    }
    if (stateTracker.state() != Initialized)
        return;

    const bool bothEmpty = current.inputDeviceName.isEmpty() && current.outputDeviceName.isEmpty();
    // A side without a name is not in use and counts as listed; bothEmpty keeps a selection with
    // no names at all from passing.
    bool inputListed = current.inputDeviceName.isEmpty() || getInputDeviceNames().contains (current.inputDeviceName);
    bool outputListed = current.outputDeviceName.isEmpty() || getOutputDeviceNames().contains (current.outputDeviceName);
    auto* main = deviceManager.getCurrentAudioDevice();
    // If the open device can be asked itself, its answer replaces the search by name. A status of
    // 2 means that it is no longer listed.
    if (const auto presence = endpointPresence (pairTopologyActive ? pairInputDevice.get() : main, true, current.inputDeviceName))
        inputListed = presence->status != 2;
    if (const auto presence = endpointPresence (main, false, current.outputDeviceName))
        outputListed = presence->status != 2;

    if (! bothEmpty && inputListed && outputListed)
    {
        if (selectionDevicesRun())
            return;
        log (Log::error, Log::gen, "Device is not healthy (closed or stopped)");
    }
    else
        log (Log::error, Log::gen, "Current device is no longer available");
    // Reached when a name is gone, when both names are empty, and when the devices are listed but
    // do not run. The mark comes after the state, so that the next pass treats this as its own
    // finding.
    stateTracker.set (NeedsRecovery);
    stateTracker.markHealthPassRecovery();
}

// Lets the selection follow a device that the system now lists under another name, without
// touching the stream. No presence, an empty listed name or an unchanged one leaves everything as
// it is.
void WizardAudioDeviceManager::adoptRelistedName (const std::optional<EndpointPresence>& presence, bool isInput)
{
    auto& selected = isInput ? currentConfiguration.inputDeviceName : currentConfiguration.outputDeviceName;
    if (! presence || presence->listedName.isEmpty() || presence->listedName == selected)
        return;
    // A copy, because selected is a reference and is overwritten at the end.
    const auto old = selected;
    log (Log::info, Log::device,
         juce::String ("Open ") + (isInput ? "input" : "output") + " device relisted as \"" + presence->listedName
             + "\" (was \"" + old + "\", same device id) - name adopted, stream kept");
    // checkDeviceHealth compares this name with the setup's, and currentDeviceName answers from
    // the selection once it is set.
    identity.setOpenedUnderName (isInput, old);
    auto& requested = isInput ? requestedConfiguration.inputDeviceName : requestedConfiguration.outputDeviceName;
    // isSplitMode compares the two requested names, so they follow the new name too; a single
    // device renamed on one side only would look like a split. A request for some other name is
    // left alone.
    if (requested == old)
        requested = presence->listedName;
    selected = presence->listedName;
}

// Gathers the signs of a loss without acting on them. The presences are kept in the result,
// because the health check reuses them to adopt a new name.
WizardAudioDeviceManager::DeviceLossTerms WizardAudioDeviceManager::collectLossTerms()
{
    DeviceLossTerms terms;
    const auto moved = openDeviceDiffersFromSelection();
    // Bit 0 is the output and bit 8 the input, so 0x101 means that both moved.
    terms.outputMoved = (moved & 0x1) != 0;
    terms.inputMoved = (moved & 0x100) != 0;
    auto* main = deviceManager.getCurrentAudioDevice();
    const auto& input = currentConfiguration.inputDeviceName;
    const auto& output = currentConfiguration.outputDeviceName;

    terms.inputPresence = endpointPresence (pairTopologyActive ? pairInputDevice.get() : main, true, input);
    // A pair's input gets a term of its own, since the device manager does not hold it. The open
    // device's status decides; the list is searched by name only when there is no status.
    if (pairTopologyActive)
        terms.pairInputGone = terms.inputPresence ? terms.inputPresence->status == 2
                                                  : resolveListedEndpoints (input, {}).first.isNotEmpty();
    terms.outputPresence = endpointPresence (main, false, output);
    // For ASIO the output is not tested this way and the term keeps its default.
    if (! isAsioDeviceType())
        terms.selectedOutputGone = terms.outputPresence ? terms.outputPresence->status == 2
                                                        : resolveListedEndpoints ({}, output).first.isNotEmpty();
    return terms;
}

// Notices when the framework holds another device than the selected one. With a stored identifier
// the open device must still give the same one; without it, the selected name is compared with the
// setup's.
std::int32_t WizardAudioDeviceManager::openDeviceDiffersFromSelection()
{
    auto* main = deviceManager.getCurrentAudioDevice();
    auto* type = chosenDeviceType();
    const auto setup = deviceManager.getAudioDeviceSetup();
    const auto differs = [&] (bool isInput) {
        const auto& stored = identity.storedIdentifier (isInput);
        const auto& selected = isInput ? currentConfiguration.inputDeviceName : currentConfiguration.outputDeviceName;
        const auto& setupName = isInput ? setup.inputDeviceName : setup.outputDeviceName;
        const bool byName = selected.isNotEmpty() && selected != setupName;
        if (stored.isEmpty())
            return byName;
        // An identifier was stored at the open, so a device that is no longer there counts as
        // moved.
        if (main == nullptr)
            return true;
        if (type == nullptr)
            return byName;
        // Asked directly: a missing identifier here is a move, not a warning.
        auto* identified = dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (type);
        return identified == nullptr || identified->openDeviceIdentifier (*main, isInput) != stored;
    };
    std::int32_t result = differs (false) ? 0x1 : 0;
    // In a pair the device manager's device is the output alone, so the input bit stays clear
    // there.
    if (! pairTopologyActive && differs (true))
        result |= 0x100;
    return result;
}

std::optional<WizardAudioDeviceManager::EndpointPresence>
WizardAudioDeviceManager::endpointPresence (juce::AudioIODevice* device, bool isInput, const juce::String& name)
{
    auto* type = chosenDeviceType();
    // No value means that the device cannot be asked, which is not the same as gone. Callers then
    // search the list by name instead.
    if (type == nullptr || device == nullptr || name.isEmpty() || openDeviceIdentifier (*device, isInput).isEmpty())
        return std::nullopt;
    // Finds the open device itself in the list, whatever it is called now. A negative index is
    // answered as status 2, gone.
    const auto index = type->getIndexOfDevice (device, isInput);
    if (index < 0)
        return EndpointPresence { 2, {} };
    // The name is the one listed at that index now, which may differ from the one asked with. An
    // index outside the list gives an empty string, and adoptRelistedName ignores that.
    return EndpointPresence { 0, type->getDeviceNames (isInput)[index] };
}

juce::String WizardAudioDeviceManager::openDeviceIdentifier (juce::AudioIODevice& device, bool isInput)
{
    // Answers an empty string when the type cannot identify its devices, and the callers then fall
    // back to names.
    auto* type = chosenDeviceType();
    auto* identified = dynamic_cast<Platform::Audio::IdentifiedDeviceType*> (type);
    auto identifier = identified != nullptr ? identified->openDeviceIdentifier (device, isInput) : juce::String();
    if (identifier.isNotEmpty() || type == nullptr)
        return identifier;
    static const juce::StringArray warnedTypes { "Windows Audio", "Windows Audio (Exclusive Mode)",
                                                 "Windows Audio (Low Latency Mode)", "CoreAudio", "ALSA HW", "ASIO" };
    // The tracker is asked last, so it is consulted only when one of these types gave no
    // identifier. It gets the device and the number of opens to decide whether a warning is due.
    if (warnedTypes.contains (type->getTypeName()) && stateTracker.needsIdentifierWarning (&device, verifiedOpens))
        log (Log::error, Log::gen,
             "Device type \"" + type->getTypeName() + "\" answered no identifier for the open "
                 + (isInput ? "input" : "output") + " of \"" + device.getName()
                 + "\" (JUCE_LOCAL_PATCHES.md section 6: getDeviceIdentifierOf lost?) - by-name identity for it");
    return identifier;
}

bool WizardAudioDeviceManager::isAsioDeviceType()
{
    auto* type = chosenDeviceType();
    return type != nullptr && type->getTypeName() == "ASIO";
}

// Answers the missing name and its sentence, with the input going first if both are missing. Two
// empty strings mean that nothing is missing or that there is no device type; an empty name is not
// looked for.
std::pair<juce::String, juce::String> WizardAudioDeviceManager::resolveListedEndpoints (const juce::String& inputName,
                                                                                      const juce::String& outputName)
{
    if (chosenDeviceType() == nullptr)
        return {};
    const bool inputMissing = inputName.isNotEmpty() && ! getInputDeviceNames().contains (inputName);
    const bool outputMissing = outputName.isNotEmpty() && ! getOutputDeviceNames().contains (outputName);
    if (! inputMissing && ! outputMissing)
        return {};
    const auto& missing = inputMissing ? inputName : outputName;
    return { missing, deviceNotConnectedText (deviceSubjectText (inputName == outputName, inputMissing, missing)) };
}

// Searches like resolveListedEndpoints, but recognises the open device even if it is listed under
// a new name. Besides the missing name it answers the present names of both sides and whether one
// of them has changed.
WizardAudioDeviceManager::ListedEndpoints WizardAudioDeviceManager::identifyListedEndpoints (const juce::String& inputName,
                                                                                         const juce::String& outputName)
{
    ListedEndpoints result;
    if (chosenDeviceType() == nullptr)
        return result;
    auto* main = deviceManager.getCurrentAudioDevice();
    // Only a name the open device goes by is asked of the device itself (by its identifier).
    const auto presenceOf = [&] (bool isInput, const juce::String& name) -> std::optional<EndpointPresence> {
        const auto& selected = isInput ? currentConfiguration.inputDeviceName : currentConfiguration.outputDeviceName;
        if (name.isEmpty() || (name != selected && name != identity.openedUnderName (isInput)))
            return std::nullopt;
        return endpointPresence (isInput && pairTopologyActive ? pairInputDevice.get() : main, isInput, name);
    };
    const auto inputPresence = presenceOf (true, inputName);
    const auto outputPresence = presenceOf (false, outputName);
    // The open device's own status comes first; a name that does not belong to it is looked up in
    // the list.
    const bool inputListed = inputPresence ? inputPresence->status != 2 : getInputDeviceNames().contains (inputName);
    const bool outputListed = outputPresence ? outputPresence->status != 2 : getOutputDeviceNames().contains (outputName);

    const bool inputMissing = inputName.isNotEmpty() && ! inputListed;
    const bool outputMissing = outputName.isNotEmpty() && ! outputListed;
    if (inputMissing || outputMissing)
    {
        // One name is reported even if both are missing, and the input's is the one chosen.
        result.missingName = inputMissing ? inputName : outputName;
        result.missingText = deviceNotConnectedText (deviceSubjectText (inputName == outputName, inputMissing, result.missingName));
    }
    if (inputPresence)
        result.inputListedName = inputPresence->listedName;
    if (outputPresence)
        result.outputListedName = outputPresence->listedName;

    // The name asked about is the one the device was opened under, the device now goes by
    // another, and that is where it is listed.
    const auto renamed = [&] (bool isInput, const juce::String& name, const juce::String& listed) {
        const auto& openedUnder = identity.openedUnderName (isInput);
        const auto& selected = isInput ? currentConfiguration.inputDeviceName : currentConfiguration.outputDeviceName;
        return openedUnder.isNotEmpty() && name == openedUnder && name != selected && listed.isNotEmpty() && listed != name;
    };
    result.nameChanged = renamed (true, inputName, result.inputListedName) || renamed (false, outputName, result.outputListedName);
    return result;
}

// Timing epoch and clock series -----------------------------------------------------------------------------

StreamEpoch WizardAudioDeviceManager::currentEpoch() const
{
    StreamEpoch epoch;
    epoch.instanceId = instanceId;
    // The master's start count serves as the generation: after a restart the epoch differs, and
    // one that a caller kept no longer matches.
    epoch.generation = static_cast<std::uint32_t> (masterCallback->startCount());
    // One device: its stream is both sides, and the master's epoch may lag its generation after a pair.
    epoch.mainEpoch = pairTopologyActive ? masterCallback->streamEpoch() : epoch.generation;
    epoch.secondEpoch = pairTopologyActive ? pairInputCallback->streamEpoch() : epoch.generation;
    return epoch;
}

// Packs the epoch into text that changes with any of its parts. Instance 0x1a2b with a start count
// of 3 on a single device gives 00001a2b#3#3#3.
juce::String WizardAudioDeviceManager::timingEpochKey() const
{
    const auto epoch = currentEpoch();
    return juce::String::toHexString (static_cast<int> (epoch.instanceId)).paddedLeft ('0', 8) + "#"
           + juce::String (epoch.generation) + "#" + juce::String (epoch.mainEpoch) + "#" + juce::String (epoch.secondEpoch);
}

// Brings the series up to date and fits it from startNs to endNs. A single device has no second
// clock to compare with, so it is refused before anything is read.
std::optional<PairClockFit> WizardAudioDeviceManager::clockVerdict (const StreamEpoch& epoch, std::int64_t startNs,
                                                                    std::int64_t endNs)
{
    if (! pairRunning.load())
    {
        lastClockRefusal = "not_a_pair";
        return std::nullopt;
    }
    updateDeviceClockSeries();
    return fitPairClock (epoch, startNs, endNs);
}

std::optional<PairClockFit> WizardAudioDeviceManager::clockVerdictNow (const StreamEpoch& epoch, std::int64_t startNs)
{
    return clockVerdict (epoch, startNs, monotonicNowNs());
}

// Fits the series as it stands, so callers update it first. The refusal word is cleared on entry
// and set when the fit is refused, which lets it explain an empty result.
std::optional<PairClockFit> WizardAudioDeviceManager::fitPairClock (const StreamEpoch& epoch, std::int64_t startNs,
                                                                    std::int64_t endNs)
{
    lastClockRefusal = "";
    if (! pairRunning.load())
    {
        lastClockRefusal = "not_a_pair";
        return std::nullopt;
    }
    // The series holds the stamps of the current epoch; a fit for an earlier one would describe
    // another stream.
    if (! (epoch == currentEpoch()))
    {
        lastClockRefusal = "epoch_moved";
        return std::nullopt;
    }
    return fitSeriesPairClock (clockSeries, startNs, endNs, static_cast<std::int64_t> (pairInputCallback->stampRingOverflows()),
                               static_cast<std::int64_t> (masterCallback->stampRingOverflows()), lastClockRefusal);
}

// Updates the series before comparing epochs. An empty result means that no pair runs or that the
// epoch has moved; a side without a device contributes a block size of 0.
StreamCounters WizardAudioDeviceManager::streamOffsets (const StreamEpoch& epoch, std::int64_t sinceNs)
{
    if (! pairRunning.load())
        return {};
    updateDeviceClockSeries();
    if (! (epoch == currentEpoch()))
        return {};
    auto* main = deviceManager.getCurrentAudioDevice();
    const auto periodIn = pairInputDevice != nullptr ? pairInputDevice->getCurrentBufferSizeSamples() : 0;
    const auto periodOut = main != nullptr ? main->getCurrentBufferSizeSamples() : 0;
    return clockSeries.countersSince (sinceNs, periodIn, periodOut, getCurrentSampleRate());
}

std::optional<PairClockFit> WizardAudioDeviceManager::clockVerdictForCurrentEpoch (const StreamEpoch& epoch,
                                                                                   int* stepCount)
{
    if (stepCount != nullptr)
        *stepCount = 0;
    if (! pairRunning.load())
    {
        lastClockRefusal = "not_a_pair";
        return std::nullopt;
    }
    updateDeviceClockSeries();
    const auto now = monotonicNowNs();
    // In nanoseconds this is about 73 years, longer than any history kept, so in effect the series
    // itself sets the start. It stays well below the 64-bit limit, which leaves room for the
    // subtraction from now.
    constexpr std::int64_t wholeHistory = (std::int64_t (1) << 61) - 1;
    auto fit = fitPairClock (epoch, retainedWindowStart (clockSeries, now, wholeHistory), now);
    if (! fit)
        return fit;
    // Counts the steps of the whole history, also when the verdict returned covers only the time
    // since the last settled one.
    if (stepCount != nullptr)
        *stepCount = static_cast<int> (fit->steps.size());
    // A settled step moves the lines: the verdict covers the time since the last one.
    for (auto step = fit->steps.rbegin(); step != fit->steps.rend(); ++step)
        if (! step->provisional)
            return clockVerdict (epoch, step->hostTimeNs, monotonicNowNs());
    // Without a settled step the fit over the whole history stands. Provisional steps do not
    // shorten the window.
    return fit;
}

std::optional<StreamAnchor> WizardAudioDeviceManager::currentStreamAnchor()
{
    // Stays at none until an anchor is complete, so that a call that gives up on the way leaves
    // none for readTimingAnchor.
    lastAnchorMethod = "none";
    const auto epoch = currentEpoch();
    StreamAnchor anchor;
    anchor.generation = epoch.generation;
    anchor.sampleRate = getCurrentSampleRate();
    anchor.wallTimeMs = juce::Time::currentTimeMillis();
    if (pairRunning.load())
    {
        updateDeviceClockSeries();
        const auto now = monotonicNowNs();
        // Looks at the last 5 seconds only, so the anchor follows the recent relation of the two
        // clocks.
        constexpr std::int64_t anchorSpanNs = 5'000'000'000;
        const auto fit = fitPairClock (epoch, retainedWindowStart (clockSeries, now, anchorSpanNs), now);
        if (! fit)
            return std::nullopt;
        // Extends the fitted output line from its reference time to now. At 48000 Hz, 0.5 s after
        // the reference adds 24000 frames.
        const double output = double (monotonicNowNs() - fit->referenceTimeNs) * fit->outputRateHz * 1.0e-9
                              + fit->outputFramesAtReference;
        // Converts the output frames since the reference into input frames and takes the output
        // position away. With 24000 frames, a ratio of 1.0001 and both reference positions at 0,
        // the offset is 24002.4 - 24000 = 2.4 frames.
        const double offsetNow = (output - fit->outputFramesAtReference) * fit->rateRatio + fit->inputFramesAtReference - output;
        if (! std::isfinite (offsetNow))
            return std::nullopt;
        // A fit can give the offset now without knowing the latency. The value is then not a
        // number, so it cannot pass for a measured one.
        anchor.streamOffsetValid = fit->latencyFrames.has_value() && std::isfinite (*fit->latencyFrames);
        anchor.streamOffsetFrames = anchor.streamOffsetValid ? *fit->latencyFrames : std::numeric_limits<double>::quiet_NaN();
        // JUCE answers -1 for a device that does not count its overruns, and this is taken as 0.
        const auto inputXruns = pairInputDevice != nullptr ? std::max (0, pairInputDevice->getXRunCount()) : 0;
        anchor.overflowDelta = anchorMemory.pairOverflowDelta (epoch.generation, inputXruns);
        anchor.method = "clock";
        anchor.fitSteps = static_cast<std::int32_t> (fit->stepCount);
        anchor.qualityIn = fit->inputAllHardware;
        anchor.qualityOut = fit->outputAllHardware;
        anchor.fitPoints = static_cast<std::int32_t> (fit->pointCount);
        anchor.sigmaOffsetFrames = fit->sigmaOffsetFrames;
        anchor.pairOffsetNowFrames = offsetNow;
    }
    else
    {
        auto* main = deviceManager.getCurrentAudioDevice();
        if (main == nullptr)
            return std::nullopt;
        const auto snapshot = Platform::Audio::timingSnapshotOf (*main);
        if (! snapshot.present)
            return std::nullopt;
        // The memory hears of the generation first, and the counts are committed only once an
        // offset exists. A call that gives up in between commits nothing.
        const bool fresh = anchorMemory.beginSingle (epoch.generation);
        if (! (anchor.sampleRate > 0.0) || ! snapshot.valid)
            return std::nullopt;
        const auto offset = singleDeviceStreamOffset (snapshot.kind, snapshot.inputHostTimeNs, snapshot.inputSampleTime,
                                                      snapshot.outputHostTimeNs, snapshot.outputSampleTime, anchor.sampleRate);
        if (! offset)
            return std::nullopt;
        const auto deltas = anchorMemory.commitSingle (epoch.generation, fresh, snapshot.frontPads, snapshot.overflowCount);
        anchor.timingKind = snapshot.kind;
        anchor.frontPadDelta = deltas.frontPads;
        anchor.overflowDelta = deltas.overflows;
        // The word sets an aggregate apart from a plain device; a split that shares one device
        // goes as plain.
        anchor.method = isCurrentDeviceAggregate() && ! splitSharesOneDevice ? "aggregate_single_ioproc" : "clock";
        anchor.streamOffsetFrames = *offset;
        anchor.streamOffsetValid = true;
    }
    lastAnchorMethod = anchor.method;
    return anchor;
}

WizardAudioDeviceManager::TimingAnchor WizardAudioDeviceManager::readTimingAnchor()
{
    TimingAnchor out;
    const auto anchor = currentStreamAnchor();
    // Filled in even when there is no anchor, so the caller sees none while valid keeps its
    // default.
    out.method = lastAnchorMethod;
    if (! anchor)
        return out;
    out.valid = true;
    // An anchor can be valid without a usable stream offset: a pair whose latency is unknown gives
    // valid true and timingFit false.
    out.timingFit = anchor->streamOffsetValid;
    out.epoch = static_cast<int> (anchor->generation);
    // A pair's offset that moves with drift is its position difference now; one device's is
    // its input against its output.
    out.offset = pairRunning.load() ? anchor->pairOffsetNowFrames : anchor->streamOffsetFrames;
    out.frontPads = static_cast<int> (anchor->frontPadDelta);
    out.overflows = static_cast<int> (anchor->overflowDelta);
    out.position = masterCallback->streamPosition();
    return out;
}

void WizardAudioDeviceManager::endMeasurementSession()
{
    if (! measurementSessionActive)
        return;
    // From here on releaseDevice and closeDeviceKeepReservation close the device again when asked
    // to.
    measurementSessionActive = false;
    log (Log::info, Log::audio, "Measurement session (timing epoch) ended");
}

void WizardAudioDeviceManager::setClockHistorySeconds (double seconds)
{
    clockSeries.setHistorySeconds (seconds);
}

// Moves the stamps collected by the two callbacks into the series and adds one sample of the
// overrun counters. The clock queries call this before they fit, so the series grows only when
// somebody asks.
void WizardAudioDeviceManager::updateDeviceClockSeries()
{
    if (! pairRunning.load())
        return;
    // A series begun in another epoch is emptied first, so that stamps of two streams are not
    // joined into one line.
    if (! clockSeries.isFor (currentEpoch()))
        resetDeviceClockSeries();
    using Side = DeviceClockSeries::Side;
    // Counted before the stamps are drained, because followRenderAxis is told where those added by
    // this call begin.
    const auto outputArrivalsBefore = clockSeries.side (Side::output).arrivals.size();
    std::vector<BlockStamp> stamps;
    for (const auto side : { Side::output, Side::input })
    {
        // One vector serves both sides, so it is emptied in between; the output's stamps must not
        // be entered again as the input's.
        stamps.clear();
        (side == Side::output ? masterCallback : pairInputCallback)->drainStamps (stamps);
        for (const auto& stamp : stamps)
            clockSeries.addStamp (side, stamp.streamPosition, stamp.monotonicNs, stamp.hostTimeNs);
    }
    clockSeries.followRenderAxis (masterCallback->streamEpoch(), outputArrivalsBefore,
                                  clockSeries.side (Side::output).deviceClock.size());

    CallbackCounterSample sample;
    sample.timeNs = monotonicNowNs();
    sample.xrunsIn = pairInputDevice != nullptr ? std::max (0, pairInputDevice->getXRunCount()) : 0;
    auto* main = deviceManager.getCurrentAudioDevice();
    sample.xrunsOut = main != nullptr ? main->getXRunCount() : -1;
    clockSeries.addCounterSample (sample);
    // Trimmed last and by the time of the newest sample, so that what has just been added is
    // weighed as well.
    clockSeries.trim (sample.timeNs);
}

// Starts the series for the current epoch. The overflow counts of this moment go in as its
// baseline, while fitPairClock passes the counts of its own time.
void WizardAudioDeviceManager::resetDeviceClockSeries()
{
    clockSeries.reset (currentEpoch(), static_cast<std::int64_t> (pairInputCallback->stampRingOverflows()),
                       static_cast<std::int64_t> (masterCallback->stampRingOverflows()));
}

// What the page controller asks besides -------------------------------------------------------------------

void WizardAudioDeviceManager::startMeasurementSession()
{
    // A second call keeps the start position of the running session.
    if (measurementSessionActive)
        return;
    // The session's captures are placed on the stream clock from here; without a running stream that
    // clock restarts at the next open, which a later capture cannot tell.
    if (! hasCurrentDevice())
        log (Log::warning, Log::audio,
             "startMeasurementSession: audio device not open at measurement-phase entry (stream-clock epoch may be "
             "unreliable)");
    sessionStartPosition = masterCallback != nullptr ? masterCallback->streamPosition() : 0;
    measurementSessionActive = true;
    log (Log::info, Log::audio,
         "Measurement session (timing epoch) started at streamPos=" + juce::String (sessionStartPosition));
}

void WizardAudioDeviceManager::setLoopbackController (LoopbackController* controller)
{
    // A pair's input side reads its lead's engine, so the master callback carries it for both.
    masterCallback->setLoopbackController (controller);
}

std::optional<WizardAudioDeviceManager::OpenDeviceFacts> WizardAudioDeviceManager::openDeviceFacts() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return std::nullopt;
    OpenDeviceFacts facts;
    facts.typeName = device->getTypeName();
    // Taken from the selection, not from the device object, so that an adopted name and the input
    // side of a pair are reported too.
    facts.inputDeviceName = currentConfiguration.inputDeviceName;
    facts.outputDeviceName = currentConfiguration.outputDeviceName;
    facts.aggregate = pairTopologyActive;
    facts.bufferSize = device->getCurrentBufferSizeSamples();
    // The channels are bits, lowest first: with channels 1 and 2 active the value is 3.
    facts.activeInputChannels = static_cast<std::uint64_t> (device->getActiveInputChannels().toInt64());
    facts.activeOutputChannels = static_cast<std::uint64_t> (device->getActiveOutputChannels().toInt64());
    return facts;
}

// For a pair the running flag decides, because the device manager's device is just its output side
// and says nothing about the capture stream.
bool WizardAudioDeviceManager::hasCurrentDevice() const
{
    return pairTopologyActive ? pairRunning.load() : deviceManager.getCurrentAudioDevice() != nullptr;
}

// Goes by what was requested, not by what is open, so the answer stays the same when an open has
// failed or the device was lost. With one side empty it is not a split.
bool WizardAudioDeviceManager::isSplitMode() const
{
    const auto& asked = requestedConfiguration;
    return asked.inputDeviceName.isNotEmpty() && asked.outputDeviceName.isNotEmpty()
           && asked.inputDeviceName != asked.outputDeviceName;
}
} // namespace RezovErizo::Wizard

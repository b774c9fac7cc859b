#pragma once

#include "wizard/device_selection/device_selection_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <utility>

namespace juce
{
class AudioIODevice;
}

namespace RezovErizo::Platform::Audio
{
class IdentifiedDeviceType;
}

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class WizardDebugLogger;
struct WizardState;
struct DeviceState;
class SessionTiming;
struct PairReopenChain;

/** The device selection's own memory. */
struct SelectionState
{
    juce::String selectedDeviceToken;  // the last selection whose names resolved
    juce::String lastOpenedDeviceKey;  // identifier "|" token(s) of the last open; only replaced
    bool reportingVasqRefusal = false; // while a refusal of the desktop host is reported
    juce::String pendingLostDeviceName; // a lost-device report waiting for the next list
    juce::String pendingLostDeviceText;
};

/** The page's device lists and its choice of a device: the single-device and the split input and
    output selection through the desktop host's gate, what an open leaves in the wizard state (the
    selection record, the channel counts, the endpoints' identities, the microphone channels), the
    page's report of the open, and the selection record following what a reopen left open.

    Threads: every member belongs to the message thread; no lock. An open waits for the desktop
    host's gate and a list refresh for its hold; both hold this object weakly. The host, the device
    layer, the wizard state, the device state, the session's timing and the pair reopen chain
    outlive this object; the timing state's pair request changes through SessionTiming's
    operations. */
class DeviceSelection
{
public:
    using Host = DeviceSelectionHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    DeviceSelection (Host& host, WizardAudioDeviceManager& devices, WizardState& wizardState, DeviceState& device,
                     SessionTiming& timing, PairReopenChain& pairReopenChain, WizardDebugLogger* logger);
    ~DeviceSelection();

    SelectionState& state() noexcept { return selection; }
    const SelectionState& state() const noexcept { return selection; }

    // The page's calls.
    void nativeRefreshDevices (const juce::Array<juce::var>& args, Completion completion);
    void nativeRefreshSplitDevices (const juce::Array<juce::var>& args, Completion completion);
    void nativeSelectDevice (const juce::Array<juce::var>& args, Completion completion);
    void nativeRelatchChannelCounts (const juce::Array<juce::var>& args, Completion completion);
    void nativeSelectSplitDevices (const juce::Array<juce::var>& args, Completion completion);
    void nativeReleaseSplitDeviceHolds (const juce::Array<juce::var>& args, Completion completion);

    // The lists.
    /** Sends the single-name list ("onDevicesLoaded", or "onSelectedDeviceLost" while a lost-device
        report waits); while the desktop host's hold is pending it runs again once the hold is answered. */
    void refreshDevices();
    /** The same, reporting a lost device in this one list: the missing device's name and its sentence. */
    void refreshDevicesReportingLoss (const juce::String& missingName, const juce::String& missingText);
    void refreshSplitDevices();

    // The selection.
    /** The rate an open asks for: the session's, else a standard requested rate, else 0 (the layer's choice). */
    double openRateFor (double requestedHz) const;
    void selectDevice (const juce::String& token, double rateHz);
    void selectSplitDevices (const juce::String& inputToken, const juce::String& outputToken, double requestedHz);
    /** The split selection's report (an empty error: the open's result decides). */
    void reportSplitSelection (const juce::String& inputToken, const juce::String& outputToken, const juce::String& inputName,
                               const juce::String& outputName, const juce::String& identifier, bool sameHardware,
                               juce::String error);
    /** The selection record takes the names of what is open (an empty name keeps that side); logged with
        reason, listeners told, onSelectionFollowed sent. */
    void followSelection (const juce::String& inputName, const juce::String& outputName, const juce::String& reason,
                          const juce::String& inputId, const juce::String& outputId);

    // What an open leaves in the wizard state.
    /** A side that came up without channels is a failure: the device is closed and the user text returned
        (empty when both sides have channels). */
    juce::String checkOpenedChannels (int inputCount, int outputCount, const juce::String& inputName,
                                      const juce::String& outputName);
    /** Writes the open (or failed) devices' identities into the wizard state's device record. */
    void storeDeviceInfoInState (bool deviceOpen);
    /** Sends the recording device's input channels ("onMicChannels"). */
    void pushMicChannels();
    /** The channel counts of the record follow the open device (logged when they change). */
    void relatchChannelCountsFromDevice();

private:
    /** While the desktop host's hold is pending on page 14 or 16 of the entered flow: queues the refresh
        to run again once the hold is answered, and answers true (nothing is sent now). */
    bool deferRefreshWhileHoldPending (void (DeviceSelection::*refresh)());
    /** onSelectedDeviceLost while a lost-device report is pending, else onDevicesLoaded. */
    void pushDevicesLoaded (const juce::var& devices);
    /** The device manager's type of the preferred name; null when there is none. */
    Platform::Audio::IdentifiedDeviceType* preferredDeviceType();

    /** What a page token stands for; identifier stays empty (callers pass it on). */
    struct ResolvedToken
    {
        juce::String inputName;
        juce::String outputName;
        juce::String identifier;
        bool byIdentifier = false;
    };
    /** mode 0: one device for both sides, 1: the input side, 2: the output side. */
    ResolvedToken resolveDeviceToken (const juce::String& token, int mode);
    /** The name when the type lists it (mode 0 either side, 1 inputs, 2 outputs), else empty. */
    static juce::String listedDeviceName (const Platform::Audio::IdentifiedDeviceType* type, const juce::String& name, int mode);
    juce::String openDeviceForSelection (const juce::String& inputName, const juce::String& outputName,
                                         const juce::String& identifier, double rateHz);
    void recordDeviceSelection (const juce::String& inputName, const juce::String& outputName);
    void reportDeviceSelection (const juce::String& token, const juce::String& inputName, const juce::String& outputName,
                                const juce::String& identifier, juce::String error);
    /** What an open brought up: the output device's outputs and rate and the recording device's inputs. */
    struct OpenedCounts
    {
        int inputs = 0, outputs = 0;
        double rate = 0.0;
    };
    /** Adds outputChannels, inputChannels and sampleRate to result, stores the counts in the selection and,
        while error is empty, turns a side without channels into its failure (error then holds it). */
    OpenedCounts noteOpenedCounts (juce::DynamicObject& result, juce::AudioIODevice& open, juce::AudioIODevice& recorder,
                                   const juce::String& inputName, const juce::String& outputName, juce::String& error);
    void resetSpeakersOnDeviceChange (const juce::String& deviceKey);

    juce::String splitSideNotConnectedText (bool isInput) const;
    void pushSplitInputValidated (bool success, const juce::String& error, const juce::String& inputToken,
                                  const juce::String& inputName);
    /** The two tokens resolved now; both names go into the selection record when both resolve and differ from it. */
    std::pair<juce::String, juce::String> resolveSplitNames (const juce::String& inputToken, const juce::String& outputToken);

    Host& host;
    WizardAudioDeviceManager& devices;
    WizardState& wizardState;
    DeviceState& device;
    SessionTiming& timing;
    PairReopenChain& pairReopenChain;
    WizardDebugLogger* logger;
    SelectionState selection;

    JUCE_DECLARE_WEAK_REFERENCEABLE (DeviceSelection)
    JUCE_DECLARE_NON_COPYABLE (DeviceSelection)
};
} // namespace RezovErizo::Wizard

#pragma once

#include "common/diagnostics/wizard_debug_logger.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace RezovErizo::Wizard
{
/** The device manager's state of its selection, the marks its health pass leaves, the device lists the last
    change message saw, and which open device was last warned about for a missing identifier.

    Threads: message thread only, like the device manager that owns it; `healthPassRecovery` is an atomic
    written by exchange so that a reader elsewhere sees a whole value. Nothing is locked. */
class DeviceStateTracker
{
public:
    enum DeviceState : std::int32_t
    {
        Uninitialized = 0, // nothing selected or opened
        Initialized = 1,   // the selection is open and was last seen healthy
        NeedsRecovery = 2, // the selection is lost, unhealthy or failed to open
        Changing = 3,      // an open or close is in progress
    };
    static const char* nameOf (DeviceState state) noexcept;

    explicit DeviceStateTracker (WizardDebugLogger* logger) : logger (logger) {}

    DeviceState state() const noexcept { return current; }

    /** Moves to the state and logs it; the same state again does nothing at all. Answers whether it moved. */
    bool set (DeviceState state);

    /** The health pass raised NeedsRecovery: later passes re-check the loss terms until the state moves. */
    void markHealthPassRecovery();
    void clearHealthPassRecovery() { healthPassRecovery.exchange (false); }
    bool isHealthPassRecovery() const noexcept { return healthPassRecovery.load(); }
    /** Called at the start of each health pass; `healthPassMarked` then tells whether this pass marked. */
    void beginHealthPass() noexcept { marked = false; }
    bool healthPassMarked() const noexcept { return marked; }

    /** Keeps the lists and answers true on the first call and whenever they differ from the kept ones. */
    bool deviceListsChanged (const juce::StringArray& inputs, const juce::StringArray& outputs);
    const juce::StringArray& knownInputs() const noexcept { return knownInputNames; }
    const juce::StringArray& knownOutputs() const noexcept { return knownOutputNames; }

    /** Whether a missing identifier of this open device still needs its warning. A device is named by its
        address and the open that made it (an address alone may be reused by a later device); answering
        true remembers it. */
    bool needsIdentifierWarning (const void* device, std::uint64_t openNumber);

private:
    WizardDebugLogger* const logger; // may be null
    DeviceState current = Uninitialized;
    std::atomic<bool> healthPassRecovery { false };
    bool marked = false;
    juce::StringArray knownInputNames, knownOutputNames;
    bool knownNamesValid = false;
    const void* identifierWarnedDevice = nullptr; // compared, never dereferenced
    std::uint64_t identifierWarnedOpen = 0;
};
} // namespace RezovErizo::Wizard

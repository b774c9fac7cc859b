/*
 * Takes a snapshot of the page, the selected devices and the device inventory, and submits it with
 * an event to the process's telemetry. The send path gathers the wizard part from the host and the
 * device part from the device manager, with the inventory built on the way, and notes the event in
 * the session devices only if the submit succeeds. Strings and lists from drivers are mostly cut
 * to fixed lengths, and rates that are not finite become 0. The millisecond clock used for that
 * note is a steady one, separate from wall time.
 */
#include "wizard/device_selection/device_state_telemetry.h"

#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/telemetry/wizard_telemetry.h"

#include <chrono>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Caps the merged list of device names, not inputs and outputs separately.
constexpr int inventoryLimit = 32;
// Applies to the rates and to the buffer sizes of one entry, each on its own.
constexpr int listLimit = 32;

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

const char* deviceStateName (int state)
{
    // The numbers must match the device state enum that send casts to int: reordering that enum
    // would mislabel reports without an error, and a value added to it reads "unknown" until it
    // gets a case here.
    switch (state)
    {
        case 0: return "uninitialized";
        case 1: return "initialized";
        case 2: return "needs_recovery";
        case 3: return "changing";
        default: return "unknown";
    }
}

double finiteOrZero (double v)
{
    // JSON has no form for NaN or infinity, so such a rate is sent as 0.
    return std::isfinite (v) ? v : 0.0;
}

/** One inventory entry: the channel counts of the open device of that name (-1 when the
    name is listed but not open), its rates and buffer sizes. */
juce::var inventoryEntry (const juce::String& name, bool listedIn, bool listedOut, juce::AudioIODevice* open)
{
    auto entry = newObject();
    auto* o = entry.getDynamicObject();
    o->setProperty ("name", name.substring (0, 128));
    // Three meanings share this number: 0 when the name is not listed for this direction, -1 when
    // it is listed but not open, else the channel count. An open two-channel microphone listed
    // only as an input gives in 2 and out 0.
    o->setProperty ("in", listedIn ? (open != nullptr ? open->getInputChannelNames().size() : -1) : 0);
    o->setProperty ("out", listedOut ? (open != nullptr ? open->getOutputChannelNames().size() : -1) : 0);
    juce::Array<juce::var> rates, buffers;
    if (open != nullptr)
    {
        const auto r = open->getAvailableSampleRates();
        for (int i = 0; i < r.size() && i < listLimit; ++i)
            rates.add (finiteOrZero (r[i]));
        const auto b = open->getAvailableBufferSizes();
        for (int i = 0; i < b.size() && i < listLimit; ++i)
            buffers.add (b[i]);
    }
    o->setProperty ("rates", rates);
    o->setProperty ("buffers", buffers);
    return entry;
}
} // namespace

DeviceStateTelemetry::DeviceStateTelemetry (Host& hostToUse, WizardAudioDeviceManager& devicesToUse,
                                            const WizardState& wizardStateToUse, SessionDevices& sessionDevicesToUse)
    : host (hostToUse), devices (devicesToUse), wizardState (wizardStateToUse), sessionDevices (sessionDevicesToUse)
{
}

double DeviceStateTelemetry::nowMs()
{
    // The steady clock does not jump when the system time is changed, but its origin is arbitrary.
    // Compare these values only with each other, not with wall-clock times.
    return (double) std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

juce::var DeviceStateTelemetry::deviceInventory()
{
    juce::Array<juce::var> inventory;
    auto& juceManager = devices.getJuceDeviceManager();
    // With neither a current device type nor an available one, the inventory is empty and the name
    // lists are not asked for.
    if (juceManager.getCurrentDeviceTypeObject() == nullptr && juceManager.getAvailableDeviceTypes().isEmpty())
        return inventory;

    const auto inputs = devices.getInputDeviceNames();
    const auto outputs = devices.getOutputDeviceNames();
    // Inputs come first and outputs add only new names: inputs A, B and outputs B, C give A, B, C.
    // When the limit cuts the list, output-only names are therefore the first to go.
    juce::StringArray names = inputs;
    for (const auto& name : outputs)
        if (! names.contains (name)) // case-sensitive
            names.add (name);

    auto* current = juceManager.getCurrentAudioDevice();
    // The second device is asked for only while the pair topology is active; otherwise just the
    // current device can count as open.
    auto* pairInput = devices.isPairTopologyActive() ? devices.getPairInputDevice() : nullptr;
    for (const auto& name : names)
    {
        if (inventory.size() >= inventoryLimit)
            break;
        // Open devices are matched by exact name, and the current device wins if both carry the
        // same one. With no match the entry still goes out, with -1 counts and empty lists.
        juce::AudioIODevice* open = nullptr;
        if (current != nullptr && current->isOpen() && current->getName() == name)
            open = current;
        else if (pairInput != nullptr && pairInput->isOpen() && pairInput->getName() == name)
            open = pairInput;
        inventory.add (inventoryEntry (name, inputs.contains (name), outputs.contains (name), open));
    }
    return inventory;
}

void DeviceStateTelemetry::send (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                 const juce::var& extra, bool withSides)
{
    // The pointer is loaded once, so the null check and the submit below use the same object.
    // Without telemetry the function leaves before it queries any device.
    auto* telemetry = WizardTelemetry::current.load (std::memory_order_acquire);
    if (telemetry == nullptr)
        return;

    auto wizard = newObject();
    {
        auto* o = wizard.getDynamicObject();
        o->setProperty ("page", host.currentPage());
        o->setProperty ("two_device", devices.isPairTopologyActive());
        const auto id = host.measurementId().substring (0, 64);
        // An empty id is sent as a void value, so no measurement is distinct from an id.
        o->setProperty ("measurement_id", id.isEmpty() ? juce::var() : juce::var (id));
        o->setProperty ("device_state", deviceStateName ((int) devices.getDeviceState()));
    }

    auto devicePart = newObject();
    {
        auto* o = devicePart.getDynamicObject();
        o->setProperty ("driver", devices.currentDeviceTypeName().substring (0, 32));
        auto selected = newObject();
        auto* s = selected.getDynamicObject();
        s->setProperty ("input", wizardState.deviceSelection.inputDeviceName);
        s->setProperty ("output", wizardState.deviceSelection.outputDeviceName);
        auto* current = devices.getJuceDeviceManager().getCurrentAudioDevice();
        // Rate and buffer are read from an open device only; 0 in both means nothing is open, even
        // though the selected names are still reported.
        const bool open = current != nullptr && current->isOpen();
        s->setProperty ("rate_hz", open ? finiteOrZero (current->getCurrentSampleRate()) : 0.0);
        s->setProperty ("buffer", open ? current->getCurrentBufferSizeSamples() : 0);
        o->setProperty ("selected", selected);
        o->setProperty ("inventory", deviceInventory());
        if (withSides)
        {
            auto sides = newObject();
            // The side codes are 2 for the input and 1 for the output, so the order here is not
            // ascending.
            sides.getDynamicObject()->setProperty ("input", devices.describeClockSource (2).toVar());
            sides.getDynamicObject()->setProperty ("output", devices.describeClockSource (1).toVar());
            o->setProperty ("sides", sides);
        }
    }

    // An event that submit turns down leaves no note, so the session devices record only what was
    // accepted.
    if (telemetry->submit (event, phase, detail, extra, wizard, devicePart))
        sessionDevices.noteTelemetryQueued (event, phase, nowMs());
}
} // namespace RezovErizo::Wizard

#pragma once

#include "desktop/midi/midi_mapping.h"
#include "platform/midi/midi_input_system.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velko::vasq
{
/** The desktop host's known MIDI inputs: the table of devices (stored ones first, then the
    ones seen since), matched against the system's list at start and after each hot-plug,
    the opening and closing of the inputs that are enabled, present and wanted, and the queues
    that carry incoming messages from the MIDI thread to the message thread.

    Threads: everything on the message thread, except Receiver::handleIncomingMidiMessage,
    which runs on the back end's MIDI thread and touches only its receiver's ring (producer
    side), its atomic dropped count and triggerAsyncUpdate: no lock, no allocation. drain is
    the rings' only consumer. An entry's port is stopped and destroyed before its receiver,
    so the receiver outlives every call into it. */
class MidiInputHub : private juce::AsyncUpdater
{
public:
    /** One message as handed to the engine. */
    struct Message
    {
        std::uint8_t status = 0;
        std::uint8_t data1 = 0;
        std::uint8_t data2 = 0; // 0 for a two-byte message
        int entryId = 0;
        std::uint32_t timeMs = 0; // juce::Time::getMillisecondCounter at arrival
    };

    /** The message queue of one device: 1025 slots, so at most 1024 messages wait. */
    class Receiver final : public juce::MidiInputCallback
    {
    public:
        static constexpr int ringSlots = 1025;

        Receiver (MidiInputHub& hubToWake, int entryIdToTag) : hub (hubToWake), entryId (entryIdToTag) {}
        void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

        /** Message thread: appends every waiting message, in arrival order. */
        void takeAll (std::vector<Message>& into);
        int droppedCount() const noexcept { return dropped.load(); }

    private:
        struct Slot
        {
            std::uint8_t status, data1, data2;
            std::uint32_t timeMs;
        };
        MidiInputHub& hub;
        const int entryId;
        juce::AbstractFifo fifo { ringSlots };
        std::array<Slot, ringSlots> slots {};
        std::atomic<int> dropped { 0 }; // messages lost to a full ring
    };

    /** One known device. */
    struct DeviceEntry
    {
        int entryId = 0;
        juce::String identifier;
        juce::String name;
        int occurrence = 0;
        bool enabled = true;
        bool present = false;
        bool open = false;
        bool idle = false;
        juce::String lastError;
        std::unique_ptr<Receiver> receiver;
        std::unique_ptr<RezovErizo::Platform::Midi::MidiInputPort> input; // declared after receiver: goes first

        ~DeviceEntry() { input.reset(); }
        midi::DeviceSetting setting() const { return { identifier, name, occurrence, enabled }; }
    };

    static constexpr const char* openErrorText = "Could not open this MIDI device. Another application may be using it.";

    /** inputs: the system to list and open; null takes the process's (simulated or ALSA). */
    explicit MidiInputHub (std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> inputs = nullptr);
    ~MidiInputHub() override;

    void start (const std::vector<midi::DeviceSetting>& settings);
    void stop();
    void setActive (bool wanted);
    void rescan();
    bool reconcile (bool& openedAny);
    bool openInput (DeviceEntry& entry);
    void closeInput (DeviceEntry& entry, const juce::String& reason);
    void retryFailedOpens();
    void drain (const std::function<void (const Message&)>& handler);

    /** The stored form of the table, in table order. */
    std::vector<midi::DeviceSetting> settings() const;
    /** forgottenDropped plus every receiver's dropped count. */
    int droppedTotal() const;
    const DeviceEntry* findEntry (int entryId) const;

    std::function<void()> onMessages;
    std::function<void (bool openedAny, bool settingsChanged)> onChanged;
    /** The clock the receivers stamp with (tests give a scripted one); called on the MIDI thread. */
    std::uint32_t (*millisecondClock)() = &juce::Time::getMillisecondCounter;

    bool suspended = false;
    bool started = false;
    bool active = false;
    std::vector<std::unique_ptr<DeviceEntry>> entries;
    int nextEntryId = 1;
    int forgottenDropped = 0;

private:
    void handleAsyncUpdate() override;
    DeviceEntry& addEntry (const juce::String& identifier, const juce::String& name, int occurrence, bool enabled);
    static void log (const juce::String& message);

    std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> system;
    std::unique_ptr<RezovErizo::Platform::Midi::MidiListSubscription> deviceListConnection;
    std::atomic<bool> rescanPending { false };
    std::vector<Message> drainBuffer;
};

/** A device's name or identifier as a log line shows it: control characters escaped (\n, \t,
    \r, \xNN), so a name cannot forge a line. */
juce::String escapeForLog (const juce::String& text);
} // namespace velko::vasq

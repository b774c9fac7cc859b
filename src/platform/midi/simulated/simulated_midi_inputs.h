#pragma once

#include "platform/midi/midi_input_system.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace RezovErizo::Platform::Midi
{
/** A scripted set of MIDI inputs, for tests and demos: devices are plugged, unplugged,
    renamed and reordered by the script (the same name twice, an identifier handed to another
    device, a device whose opens fail), and a sender thread of its own plays raw bytes into
    the callbacks of the open, started ports, as the system's MIDI thread does.

    Threads: the script and MidiInputSystem calls from any thread, guarded by `lock`; list
    notifications are posted to the message thread (as JUCE's are), each guarded by its
    subscription's alive flag; the sender thread delivers under `deliveryLock`, which a port's
    stop and destruction take too, so no callback runs after they return. */
class SimulatedMidiInputs final : public MidiInputSystem
{
public:
    SimulatedMidiInputs();
    ~SimulatedMidiInputs() override;

    std::vector<MidiInputInfo> availableInputs() override;
    std::unique_ptr<MidiInputPort> open (const juce::String& identifier, juce::MidiInputCallback& callback) override;
    std::unique_ptr<MidiListSubscription> subscribe (std::function<void()> onChange) override;

    // The script. Each change of the list notifies the subscribers.

    /** Adds a device at the end of the list (or at position, when it is within the list). */
    void plug (const juce::String& identifier, const juce::String& name, int position = -1);
    /** Removes the device; its open ports receive nothing more. */
    void unplug (const juce::String& identifier);
    void rename (const juce::String& identifier, const juce::String& newName);
    /** Lists the devices in this order of identifiers; unnamed ones follow in their order. */
    void reorder (const juce::StringArray& identifiers);
    /** Opens of this identifier fail while set. */
    void setOpenFails (const juce::String& identifier, bool fails);
    /** Raw bytes that the device sends each time a port of it starts (a demo's traffic). */
    void setGreeting (const juce::String& identifier, std::vector<std::vector<std::uint8_t>> messages);

    /** Queues bytes sent by the device; the sender thread hands them, as one message, to the
        callback of every started port of that device that is still plugged in. */
    void send (const juce::String& identifier, std::vector<std::uint8_t> bytes);
    /** Waits until the sender thread has delivered everything queued before the call. */
    void waitUntilSent();

    /** Ports of the device that are open now, and how many opens succeeded in all. */
    int openPorts (const juce::String& identifier) const;
    int successfulOpens (const juce::String& identifier) const;

private:
    class Port;
    class Subscription;
    struct Device
    {
        juce::String identifier, name;
        bool openFails = false;
        std::vector<std::vector<std::uint8_t>> greeting;
    };
    struct Outgoing
    {
        juce::String identifier;
        std::vector<std::uint8_t> bytes;
    };

    void notifyListChanged();
    void senderLoop();
    void portStarted (Port& port);
    void forgetPort (Port& port);
    const Device* findDevice (const juce::String& identifier) const;

    mutable std::mutex lock;      // devices, ports, subscribers, queue, counters
    std::condition_variable wake; // the sender's queue or its end
    std::condition_variable idle; // the sender finished what was queued
    std::vector<Device> devices;  // in listing order
    std::vector<Port*> ports;     // open ports, any device
    std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::function<void()>>> subscribers;
    std::deque<Outgoing> queue;        // bytes waiting for the sender
    std::map<juce::String, int> opens; // successful opens per identifier
    bool delivering = false;           // the sender holds a message outside the queue
    bool quit = false;
    std::mutex deliveryLock; // held by the sender around each callback
    std::thread sender;
};

/** Reads a simulated MIDI file and makes its inputs:
    { "devices": [ { "id", "name", "failOpen" (bool), "greeting" (["B0 07 7F", ...]) } ] }.
    Null with error set when the file cannot be read or a device lacks an id or a name. */
std::shared_ptr<SimulatedMidiInputs> readSimulatedMidiFile (const juce::File& file, juce::String& error);
} // namespace RezovErizo::Platform::Midi

/*
 * Simulates MIDI inputs with a scripted device list and a sender thread. Messages from send and
 * from device greetings enter one queue; senderLoop takes them out in order and calls the matching
 * started ports. List edits happen under lock and are then announced on the message thread. lock
 * guards the devices, ports, subscribers and queue; deliveryLock guards the started flags and is
 * held during callbacks. Where both are held, deliveryLock is taken first. Ports and subscriptions
 * refer to the system without owning it, so they must be destroyed before it.
 */
#include "platform/midi/simulated/simulated_midi_inputs.h"

#include "common/files/outside_file.h"
#include "common/text/strict_json.h"

#include <algorithm>

namespace RezovErizo::Platform::Midi
{
class SimulatedMidiInputs::Port final : public MidiInputPort
{
public:
    Port (SimulatedMidiInputs& ownerToUse, const juce::String& id, juce::MidiInputCallback& cb)
        : owner (ownerToUse), identifier (id), callback (cb)
    {
    }
    ~Port() override
    {
        stop();
        owner.forgetPort (*this);
    }
    void start() override
    {
        {
            const std::lock_guard<std::mutex> guard (owner.deliveryLock);
            // Set before portStarted queues the greeting; in the other order the sender could
            // reach the greeting while started is still false and drop it.
            started = true;
        }
        owner.portStarted (*this);
    }
    // Must not be called from inside a port's callback: the sender holds deliveryLock there, and a
    // std::mutex cannot be locked twice by one thread.
    void stop() override
    {
        // Waits for a delivery in flight: after this no callback runs.
        const std::lock_guard<std::mutex> guard (owner.deliveryLock);
        started = false;
    }

    SimulatedMidiInputs& owner;
    const juce::String identifier;
    juce::MidiInputCallback& callback;
    bool started = false;   // under deliveryLock
    // Stays set once raised: plugging the same identifier in again does not revive this port, so a
    // new open is needed.
    bool unplugged = false; // under owner.lock: the device went away while open
};

class SimulatedMidiInputs::Subscription final : public MidiListSubscription
{
public:
    Subscription (SimulatedMidiInputs& ownerToUse, std::shared_ptr<std::atomic<bool>> aliveFlag)
        : owner (ownerToUse), alive (std::move (aliveFlag))
    {
    }
    ~Subscription() override
    {
        // Notifications run on the message thread, where this is destroyed: once the flag is
        // down none reaches the handler.
        alive->store (false);
        const std::lock_guard<std::mutex> guard (owner.lock);
        auto& list = owner.subscribers;
        list.erase (std::remove_if (list.begin(), list.end(), [this] (const auto& s) { return s.first == alive; }), list.end());
    }

private:
    SimulatedMidiInputs& owner;
    std::shared_ptr<std::atomic<bool>> alive;
};

// The thread may enter senderLoop at once, so the members it uses have to be initialised before
// sender.
SimulatedMidiInputs::SimulatedMidiInputs() : sender ([this] { senderLoop(); }) {}

SimulatedMidiInputs::~SimulatedMidiInputs()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        quit = true;
        // Notifications already posted can still run after this object is gone; the lowered flags
        // make them skip their handlers.
        for (auto& s : subscribers)
            s.first->store (false);
    }
    wake.notify_all();
    // The loop tests quit before the queue, so waiting messages are dropped and the join waits at
    // most for the delivery in progress.
    sender.join();
}

std::vector<MidiInputInfo> SimulatedMidiInputs::availableInputs()
{
    const std::lock_guard<std::mutex> guard (lock);
    std::vector<MidiInputInfo> list;
    for (const auto& d : devices)
        list.push_back ({ d.identifier, d.name });
    return list;
}

// The caller must hold lock, and may use the pointer only while holding it, since a list edit can
// move or erase the device. Among duplicate identifiers the first one wins.
const SimulatedMidiInputs::Device* SimulatedMidiInputs::findDevice (const juce::String& identifier) const
{
    for (const auto& d : devices)
        if (d.identifier == identifier)
            return &d;
    return nullptr;
}

std::unique_ptr<MidiInputPort> SimulatedMidiInputs::open (const juce::String& identifier, juce::MidiInputCallback& callback)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto* device = findDevice (identifier);
    if (device == nullptr || device->openFails)
        return nullptr;
    auto port = std::make_unique<Port> (*this, identifier, callback);
    // A plain pointer, because the caller owns the port; the port's destructor takes it out again
    // through forgetPort.
    ports.push_back (port.get());
    ++opens[identifier];
    return port;
}

std::unique_ptr<MidiListSubscription> SimulatedMidiInputs::subscribe (std::function<void()> onChange)
{
    auto alive = std::make_shared<std::atomic<bool>> (true);
    const std::lock_guard<std::mutex> guard (lock);
    subscribers.emplace_back (alive, std::move (onChange));
    return std::make_unique<Subscription> (*this, alive);
}

// Takes lock itself, so callers must have released it. They call this after their edit, which lets
// a handler that asks for availableInputs see the new list.
void SimulatedMidiInputs::notifyListChanged()
{
    decltype (subscribers) copy;
    {
        const std::lock_guard<std::mutex> guard (lock);
        copy = subscribers;
    }
    // Each posted call shares the flag and tests it when it runs, not when it is posted, so a
    // subscription dropped in between gets no call.
    for (auto& [alive, handler] : copy)
        juce::MessageManager::callAsync ([alive = alive, handler = handler] {
            if (alive->load())
                handler();
        });
}

void SimulatedMidiInputs::plug (const juce::String& identifier, const juce::String& name, int position)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        Device d;
        d.identifier = identifier;
        d.name = name;
        // With two devices, position 0 or 1 inserts before that device; a negative position, 2 or
        // more appends. Identifiers are not checked for duplicates.
        if (position >= 0 && position < (int) devices.size())
            devices.insert (devices.begin() + position, d);
        else
            devices.push_back (d);
    }
    notifyListChanged();
}

void SimulatedMidiInputs::unplug (const juce::String& identifier)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        devices.erase (std::remove_if (devices.begin(), devices.end(), [&] (const Device& d) { return d.identifier == identifier; }),
                       devices.end());
        // Open ports stay registered, and openPorts still counts them, until their owners destroy
        // them; the flag just stops deliveries.
        for (auto* p : ports)
            if (p->identifier == identifier)
                p->unplugged = true;
    }
    notifyListChanged();
}

void SimulatedMidiInputs::rename (const juce::String& identifier, const juce::String& newName)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        for (auto& d : devices)
            if (d.identifier == identifier)
                d.name = newName;
    }
    notifyListChanged();
}

void SimulatedMidiInputs::reorder (const juce::StringArray& identifiers)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Devices that are not named share the rank after the last named one, and the stable sort
        // keeps their order. For A, B, C and the identifiers C, A the ranks are 1, 2, 0, giving C,
        // A, B.
        std::stable_sort (devices.begin(), devices.end(), [&] (const Device& a, const Device& b) {
            auto rank = [&] (const Device& d) {
                const auto i = identifiers.indexOf (d.identifier);
                return i < 0 ? identifiers.size() : i;
            };
            return rank (a) < rank (b);
        });
    }
    notifyListChanged();
}

void SimulatedMidiInputs::setOpenFails (const juce::String& identifier, bool fails)
{
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& d : devices)
        if (d.identifier == identifier)
            d.openFails = fails;
}

void SimulatedMidiInputs::setGreeting (const juce::String& identifier, std::vector<std::vector<std::uint8_t>> messages)
{
    const std::lock_guard<std::mutex> guard (lock);
    for (auto& d : devices)
        if (d.identifier == identifier)
            d.greeting = messages;
}

void SimulatedMidiInputs::send (const juce::String& identifier, std::vector<std::uint8_t> bytes)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        // The identifier is not checked here: a message for which no open port matches is taken
        // from the queue and dropped.
        queue.push_back ({ identifier, std::move (bytes) });
    }
    wake.notify_all();
}

void SimulatedMidiInputs::waitUntilSent()
{
    std::unique_lock<std::mutex> guard (lock);
    // An empty queue is not enough, because the sender removes a message before delivering it;
    // delivering covers that gap.
    idle.wait (guard, [this] { return queue.empty() && ! delivering; });
}

int SimulatedMidiInputs::openPorts (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> guard (lock);
    return (int) std::count_if (ports.begin(), ports.end(), [&] (const Port* p) { return p->identifier == identifier; });
}

int SimulatedMidiInputs::successfulOpens (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto it = opens.find (identifier);
    // Counts opens over the whole lifetime, so closing a port does not lower it, unlike openPorts.
    return it == opens.end() ? 0 : it->second;
}

void SimulatedMidiInputs::portStarted (Port& port)
{
    // Copied first because send takes lock too. The greeting travels by identifier, so other
    // started ports on the same device receive it as well.
    std::vector<std::vector<std::uint8_t>> greeting;
    {
        const std::lock_guard<std::mutex> guard (lock);
        if (const auto* d = findDevice (port.identifier))
            greeting = d->greeting;
    }
    for (auto& bytes : greeting)
        send (port.identifier, std::move (bytes));
}

void SimulatedMidiInputs::forgetPort (Port& port)
{
    const std::lock_guard<std::mutex> guard (lock);
    ports.erase (std::remove (ports.begin(), ports.end(), &port), ports.end());
}

void SimulatedMidiInputs::senderLoop()
{
    std::unique_lock<std::mutex> guard (lock);
    for (;;)
    {
        wake.wait (guard, [this] { return quit || ! queue.empty(); });
        if (quit)
            return;
        auto next = std::move (queue.front());
        queue.pop_front();
        // Set under the same lock as the removal, so waitUntilSent cannot see an empty queue while
        // this message is still on its way.
        delivering = true;
        std::vector<Port*> targets;
        for (auto* p : ports)
            if (p->identifier == next.identifier && ! p->unplugged)
                targets.push_back (p);
        // deliveryLock must not be awaited while holding lock, since the order is the other way
        // round. Releasing it also lets callbacks call send or read the device list.
        guard.unlock();
        // A MidiMessage needs at least one byte; an empty message is skipped but still counts as
        // handled below.
        if (! next.bytes.empty())
        {
            // The counter is in milliseconds and the factor turns it into seconds, the unit of
            // JUCE's MIDI timestamps. Ports receiving this message share one time.
            const juce::MidiMessage message (next.bytes.data(), (int) next.bytes.size(), juce::Time::getMillisecondCounterHiRes() * 0.001);
            // A port destroyed meanwhile has left `ports` under `lock`, and its destructor waits
            // for deliveryLock: look it up again under both before the call.
            const std::lock_guard<std::mutex> delivery (deliveryLock);
            for (auto* p : targets)
            {
                bool stillOpen;
                {
                    const std::lock_guard<std::mutex> relock (lock);
                    stillOpen = std::find (ports.begin(), ports.end(), p) != ports.end() && ! p->unplugged;
                }
                // The callback gets a null source, as there is no juce::MidiInput behind a
                // simulated port, so it must not use that pointer.
                if (stillOpen && p->started && p->identifier == next.identifier)
                    p->callback.handleIncomingMidiMessage (nullptr, message);
            }
        }
        guard.lock();
        delivering = false;
        // Waiters are woken when the last queued message is done; messages sent during the
        // delivery keep them waiting.
        if (queue.empty())
            idle.notify_all();
    }
}

//==============================================================================
std::shared_ptr<SimulatedMidiInputs> readSimulatedMidiFile (const juce::File& file, juce::String& error)
{
    const juce::String setting (simulatedMidiSetting);
    juce::MemoryBlock bytes;
    if (const auto read = OutsideFile::readAll (file, 1 << 20, bytes); read.failed())
    {
        error = setting + ": cannot read " + file.getFullPathName() + " (" + read.getErrorMessage() + ")";
        return nullptr;
    }
    juce::var root;
    if (const auto parsed = parseStrictJson (bytes.getData(), bytes.getSize(), root, 1 << 20); parsed.failed())
    {
        error = setting + ": " + parsed.getErrorMessage();
        return nullptr;
    }
    // Indexing a var that is not an object gives a void value, whose getArray is null, so the
    // lookup can precede the isObject test.
    const auto* list = root["devices"].getArray();
    if (! root.isObject() || list == nullptr)
    {
        error = setting + ": the file needs a \"devices\" list";
        return nullptr;
    }
    auto inputs = std::make_shared<SimulatedMidiInputs>();
    for (const auto& d : *list)
    {
        const auto id = d["id"], name = d["name"];
        if (! id.isString() || ! name.isString() || id.toString().isEmpty() || name.toString().isEmpty())
        {
            // One bad entry rejects the whole file; the devices added so far go away with inputs.
            error = setting + ": every device needs a text \"id\" and \"name\"";
            return nullptr;
        }
        inputs->plug (id.toString(), name.toString());
        // Needs the device in the list already, hence after plug. A "failOpen" that is not a JSON
        // boolean counts as false.
        inputs->setOpenFails (id.toString(), d["failOpen"].isBool() && (bool) d["failOpen"]);
        std::vector<std::vector<std::uint8_t>> greeting;
        if (const auto* messages = d["greeting"].getArray())
            for (const auto& m : *messages)
            {
                std::vector<std::uint8_t> raw;
                // Each message is a text of hexadecimal bytes: "90 3c 7f" becomes 144, 60, 127.
                // Repeated spaces give empty tokens, which are skipped.
                for (const auto& hex : juce::StringArray::fromTokens (m.toString(), " ", ""))
                    if (hex.isNotEmpty())
                        raw.push_back ((std::uint8_t) hex.getHexValue32());
                if (! raw.empty())
                    greeting.push_back (raw);
            }
        inputs->setGreeting (id.toString(), greeting);
    }
    return inputs;
}
} // namespace RezovErizo::Platform::Midi

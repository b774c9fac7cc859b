/*
 * Keeps the table of MIDI inputs in step with the system's list and carries their messages to the
 * message thread. A receiver puts each message in its ring and triggers the async update;
 * handleAsyncUpdate then calls onMessages, whose listener is expected to empty the rings through
 * drain. A hot-plug sets rescanPending and uses the same wake-up. rescan matches the system's
 * devices to the table, and reconcile then opens or closes ports by whether an entry is enabled
 * and present and the hub is active. onChanged reports the outcome, with separate flags for newly
 * opened ports and for changes worth storing.
 */
#include "desktop/midi/midi_input_hub.h"

#include "desktop/shell/host_log.h"

#include <algorithm>

namespace velko::vasq
{
juce::String escapeForLog (const juce::String& text)
{
    juce::String out;
    // Goes by character, not by byte, so letters outside ASCII stay whole. Character 0x1b comes
    // out as \x1b.
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '\n')
            out << "\\n";
        else if (c == '\r')
            out << "\\r";
        else if (c == '\t')
            out << "\\t";
        else if (c < 0x20 || c == 0x7f)
            out << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        else
            out << juce::String::charToString (c);
    }
    return out;
}

namespace
{
juce::String deviceLabel (const MidiInputHub::DeviceEntry& e)
{
    return escapeForLog (e.name) + " [" + escapeForLog (e.identifier) + "]";
}
} // namespace

//==============================================================================
void MidiInputHub::Receiver::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto size = message.getRawDataSize();
    if (size < 2)
        return;
    const auto* raw = message.getRawData();
    const auto status = raw[0];
    // The mask ignores the bit that separates note-off from note-on as well as the channel: 0x93 &
    // 0xE0 is 0x80.
    const bool noteOnOrOff = (status & 0xE0) == 0x80;
    const auto high = status & 0xF0;
    if (! noteOnOrOff && high != 0xB0 && high != 0xE0)
        return; // program change, aftertouch, system and SysEx messages are not ours
    // Stamped on arrival, not when drained, so the time between two messages does not depend on
    // how busy the message thread is.
    const auto now = hub.millisecondClock();
    {
        const auto scope = fifo.write (1);
        // No room in the ring: the new message is counted and dropped, and those already waiting
        // are kept.
        if (scope.blockSize1 + scope.blockSize2 == 0)
        {
            dropped.fetch_add (1);
            return;
        }
        // A write of one item has a single block, which is the second one when the first is empty.
        auto& slot = slots[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
        slot = { status, raw[1], size > 2 ? raw[2] : (std::uint8_t) 0, now };
    } // the scope publishes the slot as it ends, before the wake-up
    hub.triggerAsyncUpdate();
}

void MidiInputHub::Receiver::takeAll (std::vector<Message>& into)
{
    // Takes what is ready now; a message that arrives meanwhile waits for the next drain. The
    // slots are given back when the scope ends, after they have been copied.
    const auto scope = fifo.read (fifo.getNumReady());
    scope.forEach ([&] (int index) {
        const auto& s = slots[(size_t) index];
        into.push_back ({ s.status, s.data1, s.data2, entryId, s.timeMs });
    });
}

//==============================================================================
MidiInputHub::MidiInputHub (std::shared_ptr<RezovErizo::Platform::Midi::MidiInputSystem> inputs)
    : system (inputs != nullptr ? std::move (inputs) : RezovErizo::Platform::Midi::processMidiInputs())
{
    drainBuffer.reserve (1024);
}

MidiInputHub::~MidiInputHub()
{
    // The ports close first, because an open one could trigger a new update right after the
    // pending one was cancelled.
    stop();
    cancelPendingUpdate();
    deviceListConnection.reset();
    entries.clear(); // each entry destroys its input before its receiver
}

void MidiInputHub::log (const juce::String& message)
{
    HostLog::log ("midi", message);
}

MidiInputHub::DeviceEntry& MidiInputHub::addEntry (const juce::String& identifier, const juce::String& name, int occurrence, bool enabled)
{
    auto entry = std::make_unique<DeviceEntry>();
    // Ids are not reused, not even after a new start, so an id kept elsewhere never comes to mean
    // another device.
    entry->entryId = nextEntryId++;
    entry->identifier = identifier;
    entry->name = name;
    entry->occurrence = occurrence;
    entry->enabled = enabled;
    entry->receiver = std::make_unique<Receiver> (*this, entry->entryId);
    entries.push_back (std::move (entry));
    // The reference stays good when the vector grows, since the entries live on the heap.
    return *entries.back();
}

void MidiInputHub::start (const std::vector<midi::DeviceSetting>& settings)
{
    if (started)
        return;
    started = true;
    entries.clear();
    for (const auto& s : settings)
        addEntry (s.id, s.name, s.occurrence, s.enabled);
    // While suspended the table is loaded but nothing is listed or opened, so settings() still
    // returns the stored devices.
    if (suspended)
        return;
    // The callback only sets the flag and wakes the message thread, where the rescan then runs.
    // Subscribing before the first rescan means a device plugged in between is not missed.
    deviceListConnection = system->subscribe ([this] {
        log ("device list changed (hot-plug notification)");
        rescanPending = true;
        triggerAsyncUpdate();
    });
    rescan();
}

// Closes the ports but keeps the table, so settings() still works afterwards. It does not call
// onChanged.
void MidiInputHub::stop()
{
    if (! started)
        return;
    started = false;
    deviceListConnection.reset();
    rescanPending = false;
    for (auto& e : entries)
    {
        closeInput (*e, "closed (stop)");
        e->present = false;
        e->idle = false;
    }
}

void MidiInputHub::setActive (bool wanted)
{
    if (wanted == active)
        return;
    // Recorded even when not started, so the rescan in start already follows it.
    active = wanted;
    if (! started || suspended)
        return;
    bool openedAny = false;
    if (reconcile (openedAny) && onChanged)
        onChanged (openedAny, false);
}

// Matches entries to listed devices in three passes, from strict to loose. Each pass covers all
// entries before the next begins, so a loose match cannot take a device that another entry fits
// exactly.
void MidiInputHub::rescan()
{
    if (! started || suspended)
        return;

    struct Live
    {
        juce::String identifier, name;
        int occurrence = 0;
        bool free = true;
    };
    std::vector<Live> live;
    for (const auto& info : system->availableInputs())
    {
        // Counts the devices of the same name listed earlier: two called Keys get occurrences 0
        // and 1.
        const auto sameName = std::count_if (live.begin(), live.end(), [&] (const Live& l) { return l.name == info.name; });
        live.push_back ({ info.identifier, info.name, (int) sameName, true });
    }

    std::vector<int> match (entries.size(), -1);
    // Gives entry i the first free device that fits and marks it taken, so no device serves two
    // entries.
    auto takeFirst = [&] (size_t i, auto&& fits) {
        for (size_t j = 0; j < live.size(); ++j)
            if (live[j].free && fits (live[j]))
            {
                live[j].free = false;
                match[i] = (int) j;
                return;
            }
    };
    // Pass 1: same identifier and name.
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i]->identifier.isNotEmpty())
            takeFirst (i, [&] (const Live& l) { return l.identifier == entries[i]->identifier && l.name == entries[i]->name; });
    // Pass 2: a name the system lists once.
    for (size_t i = 0; i < entries.size(); ++i)
        if (match[i] < 0
            && std::count_if (live.begin(), live.end(), [&] (const Live& l) { return l.name == entries[i]->name; }) == 1)
            takeFirst (i, [&] (const Live& l) { return l.name == entries[i]->name; });
    // Pass 3: name and occurrence.
    for (size_t i = 0; i < entries.size(); ++i)
        if (match[i] < 0)
            takeFirst (i, [&] (const Live& l) { return l.name == entries[i]->name && l.occurrence == entries[i]->occurrence; });

    bool changed = false, settingsChanged = false;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        auto& e = *entries[i];
        if (match[i] < 0)
        {
            // A missing device keeps its row and its enabled setting for when it returns. Its
            // error is cleared, so it is not retried.
            if (e.present || e.input != nullptr)
            {
                closeInput (e, "closed (missing)");
                e.present = false;
                e.lastError = {};
                log ("device missing: " + escapeForLog (e.name));
                changed = true;
            }
            continue;
        }
        const auto& l = live[(size_t) match[i]];
        // The port was opened under the old identifier. It is closed before the row is updated, so
        // the log line names the old one, and reconcile opens it again under the new.
        if (l.identifier != e.identifier && e.open)
            closeInput (e, "closed (id moved)");
        if (l.identifier != e.identifier || l.name != e.name || l.occurrence != e.occurrence)
        {
            e.identifier = l.identifier;
            e.name = l.name;
            e.occurrence = l.occurrence;
            changed = settingsChanged = true;
        }
        if (! e.present)
        {
            e.present = true;
            changed = true;
        }
    }

    // An unmatched entry whose identifier another device carries now gets a fresh one.
    for (size_t i = 0; i < entries.size(); ++i)
    {
        auto& e = *entries[i];
        if (match[i] >= 0 || ! std::any_of (live.begin(), live.end(), [&] (const Live& l) { return l.identifier == e.identifier; }))
            continue;
        // The row's own old identifier is among the taken ones too. For "a" and "Keys" the first
        // candidate is "a~Keys", then "a~Keys~2". This runs before the leftover devices are added,
        // so a new row can use the identifier given up here.
        juce::StringArray taken;
        for (const auto& l : live)
            taken.add (l.identifier);
        for (const auto& other : entries)
            taken.add (other->identifier);
        const auto base = e.identifier + "~" + e.name;
        auto candidate = base;
        for (int n = 2; taken.contains (candidate); ++n)
            candidate = base + "~" + juce::String (n);
        log ("device id reused by another device: " + escapeForLog (e.name) + " [" + escapeForLog (e.identifier) + "] -> ["
             + escapeForLog (candidate) + "]");
        e.identifier = candidate;
        changed = settingsChanged = true;
    }

    for (const auto& l : live)
        if (l.free)
        {
            // Devices not seen before start enabled, so the reconcile below opens them if the hub
            // is active.
            auto& e = addEntry (l.identifier, l.name, l.occurrence, true);
            e.present = true;
            log ("device seen: " + deviceLabel (e));
            changed = settingsChanged = true;
        }

    bool openedAny = false;
    // reconcile stands first in the condition because it must run every time; after a true flag it
    // would be skipped and no port opened.
    if ((reconcile (openedAny) || changed || settingsChanged) && onChanged)
        onChanged (openedAny, settingsChanged);
}

// Brings every port in line with its entry's flags and returns whether anything visible changed.
// openedAny is only ever set to true here, so the caller must start it at false.
bool MidiInputHub::reconcile (bool& openedAny)
{
    bool changed = false;
    for (auto& ep : entries)
    {
        auto& e = *ep;
        const bool wanted = e.enabled && e.present;
        // Idle means the entry would be open if the hub were active.
        const bool idleNow = wanted && ! active;
        if (idleNow != e.idle)
        {
            e.idle = idleNow;
            changed = true;
        }
        if (wanted && active)
        {
            if (e.input != nullptr)
                continue;
            // A repeated failure with the same error is not a change, so listeners are not called
            // again for it.
            const auto before = e.lastError;
            if (openInput (e))
            {
                openedAny = true;
                changed = true;
            }
            else if (e.lastError != before)
                changed = true;
            continue;
        }
        if (e.input != nullptr)
        {
            closeInput (e, ! e.present ? "closed (missing)" : e.enabled ? "closed (idle)"
                                                                        : "closed (disabled)");
            changed = true;
        }
        // An input that is not wanted keeps no error, which also takes it out of the retries.
        if (e.lastError.isNotEmpty())
        {
            e.lastError = {};
            changed = true;
        }
    }
    return changed;
}

bool MidiInputHub::openInput (DeviceEntry& e)
{
    if (e.input != nullptr)
        return true;
    auto port = system->open (e.identifier, *e.receiver);
    if (port == nullptr)
    {
        const juce::String error (openErrorText);
        // Logged only when the error is new, so regular retries do not fill the log.
        if (error != e.lastError)
            log ("open error: " + deviceLabel (e) + ": " + error);
        e.open = false;
        e.lastError = error;
        return false;
    }
    port->start();
    e.input = std::move (port);
    e.open = true;
    e.lastError = {};
    log ("device opened: " + deviceLabel (e));
    return true;
}

// Stops the port before destroying it. With no port it only clears the open flag, so it can be
// called on any entry.
void MidiInputHub::closeInput (DeviceEntry& e, const juce::String& reason)
{
    if (e.input != nullptr)
    {
        e.input->stop();
        e.input.reset();
        log ("device " + reason + ": " + deviceLabel (e));
    }
    e.open = false;
}

void MidiInputHub::retryFailedOpens()
{
    if (! started || suspended || ! active)
        return;
    bool opened = false, changed = false;
    for (auto& ep : entries)
    {
        auto& e = *ep;
        // Only entries that failed before and are still wanted are tried; the rest is left to
        // reconcile.
        if (e.lastError.isEmpty() || e.input != nullptr || ! e.present || ! e.enabled)
            continue;
        const auto before = e.lastError;
        if (openInput (e))
            opened = changed = true;
        else if (e.lastError != before)
            changed = true;
    }
    if (changed && onChanged)
        onChanged (opened, false);
}

// Copies all rings into one buffer first and calls the handler after that. Order is kept within a
// device, but devices follow each other in table order, not by time. The handler must not call
// drain, which would clear the buffer being walked.
void MidiInputHub::drain (const std::function<void (const Message&)>& handler)
{
    drainBuffer.clear();
    for (auto& e : entries)
        e->receiver->takeAll (drainBuffer);
    for (const auto& m : drainBuffer)
        handler (m);
}

std::vector<midi::DeviceSetting> MidiInputHub::settings() const
{
    std::vector<midi::DeviceSetting> out;
    for (const auto& e : entries)
        out.push_back (e->setting());
    return out;
}

int MidiInputHub::droppedTotal() const
{
    int total = forgottenDropped;
    for (const auto& e : entries)
        total += e->receiver->droppedCount();
    return total;
}

// Returns null for an unknown id. The pointer holds until the table is cleared by start or the
// destructor.
const MidiInputHub::DeviceEntry* MidiInputHub::findEntry (int entryId) const
{
    for (const auto& e : entries)
        if (e->entryId == entryId)
            return e.get();
    return nullptr;
}

void MidiInputHub::handleAsyncUpdate()
{
    // The flag is cleared before the rescan, so a notification during it leads to another one.
    // Several triggers may end in a single call, so onMessages is called every time and its
    // listener has to take everything that waits.
    if (rescanPending.exchange (false))
        rescan();
    if (onMessages)
        onMessages();
}
} // namespace velko::vasq

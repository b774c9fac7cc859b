/*
 * Turns audio-system notifications into a short history for diagnostics, with a smaller one for
 * sleep and wake. OsEventWatch registers one static listener whose client value carries the side
 * code; the listener maps selectors to event kinds, reads the new value where one is useful and
 * writes to the process's OsEventRing. Overloads take a separate path through atomics and reach
 * the ring when entries() folds them. Both histories overwrite their oldest entry when full and
 * merge a repeat into the newest one.
 */
#include "wizard/audio/devices/os_event_ring.h"

#include "platform/host_clock.h"
#include "wizard/audio/devices/property_reads.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace RezovErizo::Wizard
{
namespace Audio = Platform::Audio;
using Audio::Selector;

namespace
{
constexpr std::int32_t countLimit = std::numeric_limits<std::int32_t>::max();

// Adds in 64 bits before clamping: a count of 2147483647 plus 1 stays 2147483647, where a 32-bit
// signed sum would overflow.
std::int32_t addSaturating (std::int32_t count, std::int64_t more) noexcept
{
    return static_cast<std::int32_t> (std::min<std::int64_t> (static_cast<std::int64_t> (count) + more, countLimit));
}

// Whole milliseconds with the fraction dropped: 1500.9 against 1000.0 gives 500. A thenMs at or
// after nowMs gives 0, so a report shows no negative age.
juce::int64 ageOf (double nowMs, double thenMs) noexcept
{
    const auto age = nowMs - thenMs;
    return age > 0.0 ? static_cast<juce::int64> (age) : 0;
}

/** The overload slot of a side: output (and system) 0, input 1, both 2. */
int overloadSlotOf (std::int32_t side) noexcept
{
    return side == inputSide ? 1 : side == bothSides ? 2 : 0;
}

// The device notifications of one armed slot, in registration order.
constexpr std::array<Selector, 5> deviceSelectors { Selector::deviceIsAlive, Selector::deviceHasChanged,
                                                     Selector::nominalSampleRate, Selector::processorOverload,
                                                     Selector::hogMode };
// Registered once per watch on the system object and left in place when arm() changes devices.
constexpr std::array<Selector, 5> systemSelectors { Selector::devices, Selector::defaultInputDevice,
                                                     Selector::defaultOutputDevice, Selector::defaultSystemOutputDevice,
                                                     Selector::serviceRestarted };

// Packs the side code into the pointer itself, so nothing has to be allocated or outlive the
// registration. The listener casts it back and does not dereference it.
void* clientValueOf (std::int32_t side) noexcept
{
    return reinterpret_cast<void*> (static_cast<std::intptr_t> (side));
}

/** A fixed-size global property of the notifying object, through the process's service. */
template <typename T>
std::optional<T> readGlobal (Audio::AudioObjectId object, Selector selector)
{
    const auto service = Audio::audioPropertyService();
    if (service == nullptr)
        return std::nullopt;
    return PropertyReads::readValue<T> (*service, object, { selector, Audio::Scope::global });
}
} // namespace

double continuousNowMs() noexcept
{
    return static_cast<double> (Platform::continuousClockNanos()) * 1.0e-6;
}

// A code outside the enum gives "unknown", since record() stores its kind unchecked.
const char* osEventKindName (std::int32_t kind) noexcept
{
    switch (kind)
    {
        case devicesChanged: return "devices_changed";
        case defaultInputChanged: return "default_input_changed";
        case defaultOutputChanged: return "default_output_changed";
        case defaultSystemOutputChanged: return "default_system_output_changed";
        case serviceRestarted: return "service_restarted";
        case deviceIsAlive: return "device_is_alive";
        case deviceHasChanged: return "device_has_changed";
        case nominalSampleRate: return "nominal_sample_rate";
        case processorOverload: return "processor_overload";
        case hogMode: return "hog_mode";
        case streamConfiguration: return "stream_configuration";
        default: return "unknown";
    }
}

const char* osEventSideName (std::int32_t side) noexcept
{
    switch (side)
    {
        case outputSide: return "out";
        case inputSide: return "in";
        case bothSides: return "both";
        default: return "system";
    }
}

// OsEventRing ----------------------------------------------------------------------------

OsEventRing& OsEventRing::process()
{
    static auto* ring = new OsEventRing(); // never freed: listeners may still call at exit
    return *ring;
}

// writeIndex is the place of the next entry, so the newest is one behind it. Adding capacity first
// keeps the index from going negative: writeIndex 0 gives 63. Use the pointer only while holding
// the lock, because a later append can overwrite its target.
OsEvent* OsEventRing::latest() noexcept
{
    return size > 0 ? &ring[static_cast<std::size_t> ((writeIndex + capacity - 1) % capacity)] : nullptr;
}

void OsEventRing::append (const OsEvent& event) noexcept
{
    // Once 64 entries are in, writeIndex stands on the oldest one, which is overwritten here, and
    // size stays at 64.
    ring[static_cast<std::size_t> (writeIndex)] = event;
    writeIndex = (writeIndex + 1) % capacity;
    size = std::min (size + 1, capacity);
}

// Folds into the newest entry only, not into an earlier match: alive 1, alive 0, alive 1 stays
// three entries, so the order of changes survives, while three device-list changes in a row become
// one entry with count 3. Without a value, the value argument is ignored in the comparison and
// stored as 0.
void OsEventRing::record (std::int32_t kind, std::int32_t side, bool hasValue, std::int32_t value)
{
    const auto at = now();
    const juce::SpinLock::ScopedLockType scoped (lock);
    if (auto* last = latest(); last != nullptr && last->kind == kind && last->side == side && last->hasValue == hasValue
                               && (! hasValue || last->value == value))
    {
        last->count = addSaturating (last->count, 1);
        // The clock is read before the lock is taken, so two threads can get here in the opposite
        // order to their times; max keeps lastMs from moving backwards.
        last->lastMs = std::max (last->lastMs, at);
        return;
    }
    append ({ kind, side, hasValue, hasValue ? value : 0, at, at, 1 });
}

void OsEventRing::recordOverload (std::int32_t side) noexcept
{
    auto& slot = overloads[static_cast<std::size_t> (overloadSlotOf (side))];
    const auto at = now();
    double unset = 0.0;
    // Succeeds only while the first time is still 0, so later overloads of a burst leave it alone.
    // The count goes up last, so a fold that sees the new count also finds a last time stored.
    slot.pendingFirstMs.compare_exchange_strong (unset, at);
    slot.pendingLastMs.store (at);
    slot.pendingCount.fetch_add (1);
}

// Drains one slot into the ring. Three output overloads since the last read become one entry with
// count 3 and their first and last times, or add 3 to the newest entry when that is already an
// overload of the same side.
void OsEventRing::foldPendingOverloads (int slotIndex)
{
    auto& slot = overloads[static_cast<std::size_t> (slotIndex)];
    const auto taken = slot.pendingCount.exchange (0);
    if (taken <= 0)
        return;
    const auto lastMs = slot.pendingLastMs.load();
    auto firstMs = slot.pendingFirstMs.exchange (0.0);
    // The three atomics are not taken as one unit: an overload counted just after the drain can
    // find its first time already cleared, and two recording threads can store their times
    // crosswise. In both cases the last time stands in for the first, so a new entry does not end
    // before it starts.
    if (firstMs > lastMs || firstMs <= 0.0)
        firstMs = lastMs;

    // Slots 0, 1 and 2 become sides 1 (output), 2 (input) and 3 (both).
    const auto side = slotIndex + 1;
    const juce::SpinLock::ScopedLockType scoped (lock);
    if (auto* last = latest(); last != nullptr && last->kind == processorOverload && last->side == side && ! last->hasValue)
    {
        last->count = addSaturating (last->count, taken);
        last->lastMs = std::max (last->lastMs, lastMs);
        return;
    }
    append ({ processorOverload, side, false, 0, firstMs, lastMs, taken });
}

std::vector<OsEvent> OsEventRing::entries()
{
    // Folding has to finish before the lock below is taken, because foldPendingOverloads takes the
    // same lock and juce::SpinLock is not re-entrant.
    for (int slot = 0; slot < static_cast<int> (overloads.size()); ++slot)
        foldPendingOverloads (slot);
    std::vector<OsEvent> copy;
    // Reserving all 64 places here means that the copy loop does not allocate while other threads
    // spin on the lock.
    copy.reserve (capacity);
    const juce::SpinLock::ScopedLockType scoped (lock);
    // Starts size places behind writeIndex: with writeIndex 3 and size 3 the first index is 0;
    // with a full ring and writeIndex 3 it is 3, the oldest survivor.
    for (int i = 0; i < size; ++i)
        copy.push_back (ring[static_cast<std::size_t> ((writeIndex - size + i + capacity) % capacity)]);
    return copy;
}

juce::var OsEventRing::toJson()
{
    auto events = entries();
    const auto at = now();
    // Overloads enter the ring when it is read, possibly behind events that happened after them,
    // so ring order is not time order. Sorting by first time restores it, and equal times keep
    // their ring order.
    std::stable_sort (events.begin(), events.end(),
                      [] (const OsEvent& a, const OsEvent& b) { return a.firstMs < b.firstMs; });

    juce::Array<juce::var> list;
    for (const auto& event : events)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("src", "coreaudio");
        object->setProperty ("kind", osEventKindName (event.kind));
        object->setProperty ("side", osEventSideName (event.side));
        if (event.hasValue)
            object->setProperty ("value", event.value);
        object->setProperty ("age_ms", ageOf (at, event.firstMs));
        object->setProperty ("count", event.count);
        if (event.count > 1)
            object->setProperty ("last_age_ms", ageOf (at, event.lastMs));
        list.add (juce::var (object));
    }
    return list;
}

void recordOsEvent (std::int32_t kind, std::int32_t side, bool hasValue, std::int32_t value)
{
    OsEventRing::process().record (kind, side, hasValue, value);
}

juce::var osEventsToJson()
{
    return OsEventRing::process().toJson();
}

// PowerHistory ---------------------------------------------------------------------------

PowerHistory& PowerHistory::process()
{
    static auto* history = new PowerHistory(); // never freed, like the ring
    return *history;
}

// Folds like the event ring, but on the code alone: sleep, sleep, wake gives two entries, the
// first with count 2.
void PowerHistory::record (std::int32_t code)
{
    const auto at = now();
    const juce::SpinLock::ScopedLockType scoped (lock);
    // On an empty history this refers to slot 15, a default entry whose code is already willSleep.
    // The size check below is what keeps the very first sleep from being folded into it and lost.
    auto& last = history[static_cast<std::size_t> ((writeIndex + capacity - 1) % capacity)];
    if (size > 0 && last.code == code)
    {
        last.count = addSaturating (last.count, 1);
        last.lastMs = std::max (last.lastMs, at);
        return;
    }
    history[static_cast<std::size_t> (writeIndex)] = { code, at, at, 1 };
    writeIndex = (writeIndex + 1) % capacity;
    size = std::min (size + 1, capacity);
}

std::vector<PowerHistory::PowerEvent> PowerHistory::entries() const
{
    std::vector<PowerEvent> copy;
    const juce::SpinLock::ScopedLockType scoped (lock);
    for (int i = 0; i < size; ++i)
        copy.push_back (history[static_cast<std::size_t> ((writeIndex - size + i + capacity) % capacity)]);
    return copy;
}

// Compares the last time, so a sleep folded into an older entry still counts: with sinceMs 5000, a
// sleep entry running from 4000 to 6000 gives true. Wakes are ignored, and a sleep at exactly
// sinceMs does not qualify.
bool PowerHistory::hasRecentDeviceEvent (double sinceMs) const
{
    const juce::SpinLock::ScopedLockType scoped (lock);
    for (int i = 0; i < size; ++i)
    {
        const auto& entry = history[static_cast<std::size_t> ((writeIndex - size + i + capacity) % capacity)];
        if (entry.code == willSleep && entry.lastMs > sinceMs)
            return true;
    }
    return false;
}

// OsEventWatch ---------------------------------------------------------------------------

OsEventWatch::OsEventWatch (std::shared_ptr<Service> serviceToUse) : service (std::move (serviceToUse)) {}

// One call can carry several addresses, each recorded in turn. Values are read from the notifying
// object here, so they describe its state when the notification is handled, which may be later
// than the change itself.
void OsEventWatch::coreAudioPropertyListener (ObjectId object, std::uint32_t addressCount,
                                              const Audio::PropertyAddress* addresses, void* clientValue)
{
    const auto client = reinterpret_cast<std::intptr_t> (clientValue);
    // The range is checked at pointer width, before the narrowing cast, so a large value cannot be
    // cut down to a valid-looking side code.
    if (client < systemSide || client > bothSides || addresses == nullptr || addressCount == 0)
        return;
    const auto side = static_cast<std::int32_t> (client);
    auto& ring = OsEventRing::process();

    for (std::uint32_t i = 0; i < addressCount; ++i)
    {
        switch (addresses[i].selector)
        {
            case Selector::devices: ring.record (devicesChanged, side, false, 0); break;
            case Selector::defaultInputDevice: ring.record (defaultInputChanged, side, false, 0); break;
            case Selector::defaultOutputDevice: ring.record (defaultOutputChanged, side, false, 0); break;
            case Selector::defaultSystemOutputDevice: ring.record (defaultSystemOutputChanged, side, false, 0); break;
            case Selector::serviceRestarted: ring.record (serviceRestarted, side, false, 0); break;
            case Selector::deviceHasChanged: ring.record (deviceHasChanged, side, false, 0); break;
            case Selector::streamConfiguration: ring.record (streamConfiguration, side, false, 0); break;
            case Selector::processorOverload: ring.recordOverload (side); break;
            case Selector::deviceIsAlive:
            {
                const auto alive = readGlobal<std::uint32_t> (object, Selector::deviceIsAlive);
                // An unreadable property is still recorded, without a value, so the event itself
                // stays in the history.
                ring.record (deviceIsAlive, side, alive.has_value(), alive.value_or (0) != 0 ? 1 : 0);
                break;
            }
            case Selector::nominalSampleRate:
            {
                const auto rate = readGlobal<double> (object, Selector::nominalSampleRate);
                // The bounds keep the conversion to a 32-bit integer in range and also reject
                // not-a-number, which fails both comparisons. A rate of 44099.6 is stored as
                // 44100.
                const auto usable = rate.has_value() && *rate > 0.0 && *rate < 1.0e7;
                ring.record (nominalSampleRate, side, usable, usable ? static_cast<std::int32_t> (*rate + 0.5) : 0);
                break;
            }
            case Selector::hogMode:
            {
                const auto owner = readGlobal<std::int32_t> (object, Selector::hogMode);
                // An owner of -1 means that no process holds the device and gives 0; a process id
                // such as 512 gives 1.
                ring.record (hogMode, side, owner.has_value(), owner.value_or (-1) != -1 ? 1 : 0);
                break;
            }
            default: break;
        }
    }
}

// Uses service without a check, so the caller must have ruled out null, as arm() does.
void OsEventWatch::installSystemListeners()
{
    for (const auto selector : systemSelectors)
        service->addPropertyListener (Audio::systemObject, { selector, Audio::Scope::global }, coreAudioPropertyListener,
                                      clientValueOf (systemSide));
    systemInstalled = true;
}

void OsEventWatch::arm (const juce::String& outputUid, const juce::String& inputUid)
{
    if (service == nullptr)
        return;
    if (! systemInstalled)
        installSystemListeners();
    // Both slots are emptied before either is filled, so a device that moves from one side to the
    // other does not keep its old registration.
    removeCoreAudioListener (outputSlot);
    removeCoreAudioListener (inputSlot);

    const auto deviceOf = [this] (const juce::String& uid)
    { return uid.isEmpty() ? Audio::noObject : PropertyReads::deviceWithUid (*service, uid); };
    const auto outputId = deviceOf (outputUid);
    const auto inputId = deviceOf (inputUid);
    // A device serving both sides must report its device events once. If both ids are 40, the
    // output slot registers the five device listeners as side 3 and the input slot adds just its
    // stream configuration; with 40 and 41, each slot registers its own five and its stream
    // configuration.
    if (outputId != Audio::noObject)
        addCoreAudioListener (outputSlot, outputId, true, outputId == inputId);
    if (inputId != Audio::noObject)
        addCoreAudioListener (inputSlot, inputId, outputId != inputId, false);
}

// Stream configuration is registered per direction, so two slots on one device still listen at
// different addresses.
Audio::Scope OsEventWatch::streamScopeOf (int slot)
{
    return slot == inputSlot ? Audio::Scope::input : Audio::Scope::output;
}

// Expects an emptied slot: it overwrites the stored object and flags without removing earlier
// listeners, so removeCoreAudioListener has to run first.
void OsEventWatch::addCoreAudioListener (int slotNumber, ObjectId objectId, bool registerDeviceListeners,
                                         bool sameDeviceBothSides)
{
    if (service == nullptr || (slotNumber != outputSlot && slotNumber != inputSlot))
        return;
    auto& slot = slots[static_cast<std::size_t> (slotNumber)];
    slot.objectId = objectId;
    if (registerDeviceListeners)
    {
        slot.clientValue = sameDeviceBothSides ? bothSides : slotNumber;
        for (std::size_t i = 0; i < deviceSelectors.size(); ++i)
            slot.registered[i] = service->addPropertyListener (objectId, { deviceSelectors[i], Audio::Scope::global },
                                                               coreAudioPropertyListener, clientValueOf (slot.clientValue))
                                 == Audio::Status::ok;
    }
    // Registered under the slot's own number even for a shared device, so input and output layout
    // changes stay distinguishable.
    slot.streamConfigurationRegistered
        = service->addPropertyListener (objectId, { Selector::streamConfiguration, streamScopeOf (slotNumber) },
                                        coreAudioPropertyListener, clientValueOf (slotNumber))
          == Audio::Status::ok;
}

// Removal names the same object, address, function and client value as the registration, which is
// why the value comes from the slot: it may be 3 rather than the slot number. Listeners whose
// registration failed are skipped.
void OsEventWatch::removeCoreAudioListener (int slotNumber)
{
    if (slotNumber != outputSlot && slotNumber != inputSlot)
        return;
    auto& slot = slots[static_cast<std::size_t> (slotNumber)];
    if (slot.objectId != Audio::noObject && service != nullptr)
    {
        for (std::size_t i = 0; i < deviceSelectors.size(); ++i)
            if (slot.registered[i])
                service->removePropertyListener (slot.objectId, { deviceSelectors[i], Audio::Scope::global },
                                                 coreAudioPropertyListener, clientValueOf (slot.clientValue));
        if (slot.streamConfigurationRegistered)
            service->removePropertyListener (slot.objectId, { Selector::streamConfiguration, streamScopeOf (slotNumber) },
                                             coreAudioPropertyListener, clientValueOf (slotNumber));
    }
    // Forgets the device and its flags, so a repeated call makes no service calls.
    slot = {};
}
} // namespace RezovErizo::Wizard

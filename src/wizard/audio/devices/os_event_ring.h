#pragma once

#include "platform/audio/audio_property_service.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** Milliseconds of the host's continuous clock, which keeps counting while the machine
    sleeps. Any thread. */
double continuousNowMs() noexcept;

/** What an OS event says; the JSON name is osEventKindName's. */
enum OsEventKind : std::int32_t
{
    devicesChanged = 0,
    defaultInputChanged = 1,
    defaultOutputChanged = 2,
    defaultSystemOutputChanged = 3,
    serviceRestarted = 4,
    deviceIsAlive = 5,       // value 1 alive, 0 not alive
    deviceHasChanged = 6,
    nominalSampleRate = 7,   // value: the new rate in Hz, rounded
    processorOverload = 8,
    hogMode = 9,             // value 1 while some process holds the device
    streamConfiguration = 10,
};

/** Whose event: also the client value its listener was registered with. */
enum OsEventSide : std::int32_t
{
    systemSide = 0,
    outputSide = 1,
    inputSide = 2,
    bothSides = 3, // one device serves input and output
};

const char* osEventKindName (std::int32_t kind) noexcept;
const char* osEventSideName (std::int32_t side) noexcept;

struct OsEvent
{
    std::int32_t kind = 0;
    std::int32_t side = 0;
    bool hasValue = false;
    std::int32_t value = 0; // 0 without a value
    double firstMs = 0.0;
    double lastMs = 0.0;
    std::int32_t count = 0; // occurrences folded in, saturating
};

/** The last 64 audio-system notifications, a repeat of the latest entry folded into it
    (count, last time), for the device-restart and device-loss reports. Processor
    overloads, which may arrive in bursts, go to lock-free accumulators per side and are
    folded into the ring when it is read.

    Threads: every member on any thread. lock guards the entries and indices and is held
    only for a few field updates and the copy; the overload slots are atomics. The
    process's ring lives until the process ends. */
class OsEventRing
{
public:
    static constexpr int capacity = 64;
    using Clock = double (*)() noexcept;

    explicit OsEventRing (Clock clock = continuousNowMs) : now (clock) {}

    /** The process's ring, made on first use. */
    static OsEventRing& process();

    void record (std::int32_t kind, std::int32_t side, bool hasValue, std::int32_t value);
    /** Lock-free: counts an overload of the side (system counts as output). */
    void recordOverload (std::int32_t side) noexcept;
    /** Moves the overloads counted for slot (0 output, 1 input, 2 both) into the ring. */
    void foldPendingOverloads (int slot);

    /** The entries, oldest first, after folding the overloads. */
    std::vector<OsEvent> entries();

    /** The entries as diagnostic objects, sorted by first time: "src", "kind", "side",
        "value" (with a value only), "age_ms", "count", "last_age_ms" (count above 1 only). */
    juce::var toJson();

private:
    struct OverloadSlot
    {
        std::atomic<std::int32_t> pendingCount { 0 };
        std::atomic<double> pendingFirstMs { 0.0 }; // 0: unset
        std::atomic<double> pendingLastMs { 0.0 };
    };

    /** Under lock: the entry the next new one folds into, or null. */
    OsEvent* latest() noexcept;
    /** Under lock. */
    void append (const OsEvent& event) noexcept;

    const Clock now;
    juce::SpinLock lock;
    std::array<OsEvent, capacity> ring {}; // guarded by lock
    int writeIndex = 0;                     // guarded by lock
    int size = 0;                           // guarded by lock
    std::array<OverloadSlot, 3> overloads;
};

/** Records into the process's ring; any thread. */
void recordOsEvent (std::int32_t kind, std::int32_t side, bool hasValue, std::int32_t value);
/** The process's ring as diagnostic objects; any thread. */
juce::var osEventsToJson();

/** The last 16 sleep and wake notifications, a repeat folded into the latest entry.

    Threads: any; lock guards everything. The process's history lives until the process
    ends; the power diagnostics copy it oldest first. */
class PowerHistory
{
public:
    static constexpr int capacity = 16;
    static constexpr std::int32_t willSleep = 1;
    static constexpr std::int32_t didWake = 2;
    using Clock = OsEventRing::Clock;

    struct PowerEvent
    {
        std::int32_t code = willSleep;
        double firstMs = 0.0;
        double lastMs = 0.0;
        std::int32_t count = 0;
    };

    explicit PowerHistory (Clock clock = continuousNowMs) : now (clock) {}

    static PowerHistory& process();

    void record (std::int32_t code);
    /** The machine went to sleep after sinceMs (a continuousNowMs time). */
    bool hasRecentDeviceEvent (double sinceMs) const;
    std::vector<PowerEvent> entries() const;

private:
    const Clock now;
    mutable juce::SpinLock lock;
    std::array<PowerEvent, capacity> history {}; // guarded by lock
    int writeIndex = 0;                           // guarded by lock
    int size = 0;                                 // guarded by lock
};

/** Both sleep and wake observers are installed: the power section says "events", else "none". */
inline std::atomic<bool> powerEventsAvailable { false };

/** The audio-system listeners that feed the process's ring: once, on the system object,
    the device-list, default-device and service-restart notifications; per arming, the
    watched output and input devices' liveness, configuration, rate, overload and hog-mode
    notifications (once, as "both", when one device serves both sides) and each side's
    stream configuration.

    Threads: the arming calls on the message thread only (the listener table has no
    lock); the listener runs on the property service's notifier thread and reads the
    notifying device through the process's service. */
class OsEventWatch
{
public:
    using Service = Platform::Audio::AudioPropertyService;
    using ObjectId = Platform::Audio::AudioObjectId;

    static constexpr int outputSlot = 1;
    static constexpr int inputSlot = 2;

    /** The service the listeners are registered with (the process's for the application). */
    explicit OsEventWatch (std::shared_ptr<Service> service);

    /** Installs the system listeners the first time, then re-arms both device slots for
        the devices of these identifiers (an empty or unknown identifier leaves its side
        unwatched). */
    void arm (const juce::String& outputUid, const juce::String& inputUid);

    void addCoreAudioListener (int slot, ObjectId objectId, bool registerDeviceListeners, bool sameDeviceBothSides);
    void removeCoreAudioListener (int slot);

    bool systemListenersInstalled() const noexcept { return systemInstalled; }

    /** The listener registered for every notification; clientValue is the side code. */
    static void coreAudioPropertyListener (ObjectId object, std::uint32_t addressCount,
                                           const Platform::Audio::PropertyAddress* addresses, void* clientValue);

private:
    static constexpr int deviceSelectorCount = 5;
    struct Slot
    {
        ObjectId objectId = Platform::Audio::noObject;
        std::array<bool, deviceSelectorCount> registered {};
        std::int32_t clientValue = 0;
        bool streamConfigurationRegistered = false;
    };

    void installSystemListeners();
    static Platform::Audio::Scope streamScopeOf (int slot);

    const std::shared_ptr<Service> service;
    bool systemInstalled = false;
    std::array<Slot, 3> slots {}; // index 1 output, 2 input
};
} // namespace RezovErizo::Wizard

#pragma once

#include "plugin/knob/knob_client.h"
#include "plugin/knob/knob_state.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace RezovErizo::KnobPlugin
{
class KnobParameterControl;
class TilmetStart;

/** The instance's parameters as L_PUBLISH reports them. */
struct KnobPublishInputs
{
    double volumeGain = 1.0;
    bool gainLimitOn = false;
    float dimAmountDb = 0.0f;
    bool dimOn = false;
    bool bypassOn = false;
    bool muted = false;
};

/** The shared snapshot slots 0-9 as the knob lists them. */
struct KnobSnapshotList
{
    static constexpr int slots = 10;

    /** The store is reloading its folder: the list waits. */
    bool unavailable = false;
    std::array<bool, slots> filled {};
    std::array<juce::String, slots> names;
    /** The active slot; outside 0-9 for none. */
    int activeSlot = -1;
};

/** The knob tick of one plug-in instance: owns the instance's KnobClient once started,
    drains its events into the KnobPanelState, applies turns and presses through the
    KnobParameterControl, steps the Tilmet start decision, and, while the knob drives
    this instance, publishes its state and snapshot list to Tilmet. It also re-asks for
    a knob list that stays incomplete, gives up on an unanswered radio pairing, drops a
    channel gone silent, sets its own period, and rewrites the crash-report context and
    pushes the page state when something the user sees changed.

    Threads: the message thread for everything but wake (any thread: off the message
    thread it posts itself, holding a weak reference). The client's events, frames and
    counters are reached through its own locks and atomics; panel state is message
    thread only. */
class KnobTick
{
public:
    static constexpr int kFastPeriodMs = 20;
    static constexpr int kSlowPeriodMs = 500;
    static constexpr std::int64_t kSilenceMs = 10001;
    static constexpr std::int64_t kListAgainMs = 1000;
    static constexpr int kNameBytes = 22;
    /** L_PUBLISH payload, and the snapshot list record: L_SNAPSHOTS' first four bytes
        and the ten names. */
    static constexpr size_t kPublishBytes = 16;
    static constexpr size_t kSnapshotRecordBytes = 4 + KnobSnapshotList::slots * kNameBytes;

    /** The instance as the tick reads and tells it. Message thread. */
    class Host
    {
    public:
        virtual ~Host() = default;
        /** The monotonic milliseconds the knob client's lastInboundMs uses. */
        virtual std::int64_t nowMs() = 0;
        virtual KnobPublishInputs publishInputs() = 0;
        /** A copy of the shared slot table's slots 0-9 and the active slot. */
        virtual KnobSnapshotList snapshotList() = 0;
        /** Takes and clears the instance's own mark that its slots or its current slot
            changed (set by whatever changes them, a host's state restore included); the
            tick is its only reader. */
        virtual bool takeSnapshotsChanged() { return false; }
        /** Runs fn as a change on the user's behalf (the user-action scope raised). */
        virtual void asUserAction (const std::function<void()>& fn) = 0;
        virtual void setCrashContext (const char* text) = 0;
        /** The page's state changed; pushed when an editor is open. */
        virtual void pushPageState() = 0;
    };

    /** Runs the tick periodically. Message thread. */
    class Pacer
    {
    public:
        virtual ~Pacer() = default;
        /** Runs at this period, restarting only when it differs; 0 stops. */
        virtual void runEvery (int periodMs) = 0;
        /** 0 while stopped. */
        virtual int period() const = 0;
    };

    /** pacer: null for a juce::Timer that runs this tick. */
    KnobTick (Host& host, KnobParameterControl& knob, TilmetStart& start, std::unique_ptr<Pacer> pacer = nullptr);
    ~KnobTick();

    /** Makes the knob client once (name: the host's description; the plug-in keeps no
        log), with this tick's wantsKnob, starts it and ticks once; returns it. */
    KnobClient& startClient (const juce::String& name, KnobClient::LogSink logSink = {},
                             std::unique_ptr<KnobClient::Timing> timing = KnobClient::systemTiming());
    KnobClient* client() const noexcept { return knobClient.get(); }

    /** One tick; does nothing before the client exists. */
    void tick();
    /** The client reported something or a launch runs: the tick runs again at the fast
        period when it was stopped. Any thread. */
    void wake();
    /** wake's message-thread half. */
    void wakeHere();
    /** The snapshot slots or the active slot changed: the list is looked at on the next
        tick. Any thread. */
    void markSnapshotsChanged() noexcept { snapshotsDirty = true; }
    /** Stops the pacer for good (teardown, before the launcher and the client go). */
    void stop();

    KnobPanelState& panel() noexcept { return state; }
    const KnobPanelState& panel() const noexcept { return state; }
    int period() const { return pacer != nullptr ? pacer->period() : 0; }

    /** The first bytes of a UTF-8 name, at most maxBytes, never ending inside a character. */
    static std::string cutName (const char* utf8, int maxBytes);
    /** The crash-report context of a panel state. */
    static std::string crashContext (const KnobPanelState& state);
    static std::array<std::uint8_t, kPublishBytes> publishPayload (const KnobPublishInputs& inputs, bool echoValid, std::uint16_t echo);

private:
    class TimerPacer;

    bool apply (const KnobEvent& event, std::int64_t now);
    bool applyRow (const KnobEvent& event, std::int64_t now);
    bool applyNote (const KnobEvent& event);
    void channelDown();
    void invalidatePublished();
    void publishState();
    void publishSnapshots();
    int choosePeriod() const;

    Host& host;
    KnobParameterControl& knob;
    TilmetStart& start;
    std::unique_ptr<Pacer> pacer;
    std::shared_ptr<KnobTick*> self; // wake's weak reference to this object
    std::unique_ptr<KnobClient> knobClient;

    KnobPanelState state;
    std::array<std::uint8_t, kPublishBytes> publishedState {};
    bool publishedStateValid = false;
    std::array<std::uint8_t, kSnapshotRecordBytes> publishedSnapshots {};
    bool publishedSnapshotsValid = false;
    std::atomic<bool> snapshotsDirty { true };
    bool stopped = false;
};
} // namespace RezovErizo::KnobPlugin

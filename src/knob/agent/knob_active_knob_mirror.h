#pragma once

#include "knob/agent/knob_session.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** What the driven instance last published and its snapshots, as kept for the knob. */
struct KnobFacingState
{
    std::array<uint8_t, 16> published {};
    bool statePublished = false;
    uint64_t snapshotWord = 0xFF0000; // mask bits 0-15, selected slot 16-23, count 24-31
    bool snapshotsPublished = false;
    std::array<std::array<uint8_t, 22>, 10> snapshotNames {};
    uint32_t ignoredStates = 0;    // L_PUBLISH from an instance that is not driven
    uint32_t ignoredSnapshots = 0; // L_SNAPSHOTS or L_SNAPNAME from one that is not driven
};

/** What the active knob's mirror reaches of the engine; engine thread only. */
class KnobActiveKnobMirrorHost
{
public:
    virtual ~KnobActiveKnobMirrorHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    /** The instance the knob drives (0 for none), and whether any is registered. */
    virtual uint32_t drivenInstance() const = 0;
    virtual bool hasInstances() const = 0;
    /** The input sequence ids relayed to the driven instance, oldest first. */
    virtual std::vector<uint16_t> relayedInputIds() const = 0;
    /** The active knob's Bluetooth address is among the ones the child sees now. */
    virtual bool activeKnobInSight() const = 0;
    /** The session of the active knob on its current transport; null when none. */
    virtual KnobHost::Session* activeKnobSession() const = 0;
    /** This computer claims the knob on that link now. */
    virtual void noteClaim (uint16_t link, int64_t now) = 0;
    virtual void onSessionOutput (const KnobHost::Out& out, int64_t now) = 0;
};

/** What the active knob is kept told of, and what the driven instance published for it
    (KnobFacingState, which this class keeps and the instances' frames write): the device
    state (the driven instance's published state, or the defaults, with the target mode
    and the echoed input id) sent
    as STATE when it changes, at most every 34 ms, and again every 500 ms; and the snapshot
    mask and names sent as a burst of SNAPSHOTS and SNAPNAME frames, one per pass, when
    they change.

    Threads: the engine thread calls everything. No lock: only that thread touches it. */
class KnobActiveKnobMirror
{
public:
    /** The device state mirrored to the active knob, and what it counted. */
    struct DeviceState
    {
        std::array<uint8_t, 16> lastBody {};
        bool sentOnce = false;
        bool changePending = false;
        int64_t lastSentAt = 0;
        uint32_t sequence = 0;
        uint32_t sent = 0, suppressed = 0, ackEchoed = 0, ackUnmatched = 0;
    };

    explicit KnobActiveKnobMirror (KnobActiveKnobMirrorHost& host) : host (host) {}

    /** The tick's parts: the device state, then the next snapshot frame. */
    void tickDeviceState (int64_t now);
    void tickSnapshots (int64_t now);
    /** The earliest time either has something to do while a knob is active. */
    int64_t earliestDeadline (int64_t now) const;
    /** The device state and the snapshot mirror start again (another knob or instance). */
    void restart();

    const DeviceState& deviceState() const noexcept { return stateMirror; }
    /** What the driven instance last published and its snapshots. */
    KnobFacingState& facingState() noexcept { return facing; }
    const KnobFacingState& facingState() const noexcept { return facing; }
    /** Snapshot frames sent to the active knob (SNAPSHOTS and SNAPNAME). */
    uint32_t snapshotFramesSent() const noexcept { return snapshotFrames; }
    /** Snapshot frames queued and not sent yet. */
    size_t snapshotFramesPending() const noexcept { return burstQueue.size() - std::min (burstCursor, burstQueue.size()); }

private:
    KnobActiveKnobMirrorHost& host;
    KnobFacingState facing;
    DeviceState stateMirror;
    uint32_t snapshotFrames = 0;
    std::vector<std::array<uint8_t, 26>> burstQueue;
    size_t burstCursor = 0;
    std::array<uint8_t, 8> burstMask {};
    bool maskSent = false;
    std::array<uint8_t, 8> lastMaskSent {};
    std::array<std::array<uint8_t, 22>, 10> lastNamesSent {};
};
} // namespace RezovErizo

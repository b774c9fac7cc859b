#pragma once

#include "plugin/knob/delta_applier.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace RezovErizo::KnobPlugin
{
/** The knob's turns and presses on one plug-in instance's parameters: a turn moves the
    volume (DeltaApplier) inside a host change gesture that renews itself every
    kGestureRenewMs of continuous turning and closes after kGestureIdleMs without a turn;
    a press toggles mute, dim or bypass, commits the dim into the volume, or recalls a
    snapshot slot. Times are the caller's monotonic milliseconds.

    Threads: the message thread (the knob tick), except endGestureFromAnyThread, which
    only posts through the host. Presses run inside the caller's user-action scope (the
    tick raises it per event); a turn's publish raises it once more (Host::publishVolume). */
class KnobParameterControl
{
public:
    static constexpr std::int64_t kGestureRenewMs = 5000;
    static constexpr std::int64_t kGestureIdleMs = 200;

    /** Press action codes. */
    static constexpr std::uint8_t kPressMute = 1;
    static constexpr std::uint8_t kPressDim = 2;
    static constexpr std::uint8_t kPressBypass = 3;
    static constexpr std::uint8_t kPressDimCommit = 7;
    static constexpr std::uint8_t kPressFirstRecall = 16;
    static constexpr int kRecallSlots = 10;
    /** The only press kind acted on. */
    static constexpr std::uint8_t kPressKindActed = 2;

    /** The instance as the knob changes it. Message thread (post: any thread). */
    class Host
    {
    public:
        virtual ~Host() = default;

        /** The volume parameter as gains. */
        virtual GainParam& volume() = 0;
        virtual void beginVolumeGesture() = 0;
        virtual void endVolumeGesture() = 0;
        virtual bool gainLimitOn() const = 0;
        /** The linear gain of the dim. */
        virtual float dimFactor() const = 0;
        virtual bool dimOn() const = 0;
        virtual bool bypassOn() const = 0;
        /** Flips the mute switch, reports "mute" as changed and publishes it linked. */
        virtual void toggleMute() = 0;
        /** Each in a host gesture of its own, reported and published linked. */
        virtual void setDimWithGesture (bool on) = 0;
        virtual void setBypassWithGesture (bool on) = 0;
        /** The instance's set-volume: a linear gain, held at unity with the gain limit
            on; inside its own host gesture unless withinOpenGesture. */
        virtual void setVolumeGain (float gain, bool withinOpenGesture) = 0;
        /** Starts recalling a snapshot slot; true when a recall started. */
        virtual bool beginRecall (int slot) = 0;
        /** Publishes the volume to the linked instances, inside a user-action scope
            raised for the call. */
        virtual void publishVolume() = 0;
        /** The parameter-touched callback with a parameter id; may do nothing. */
        virtual void touched (const juce::String& id) = 0;
        /** Runs the task on the message thread while the instance exists. Any thread. */
        virtual void post (std::function<void()> task) = 0;
    };

    explicit KnobParameterControl (Host& hostToUse) noexcept : host (hostToUse) {}

    /** One turn: delta in hundredths of a dB; hasId and id: the turn's echo id. */
    void applyTurn (std::int32_t delta, bool hasId, std::uint16_t id, std::int64_t nowMs);
    /** The delta callback a turn uses: the delta on the volume (the only DeltaId). */
    void applyKnobDeltaCb (std::int32_t delta, DeltaApplier::DeltaId which);
    /** One press; true when it changed something. kind: only kPressKindActed acts. */
    bool applyPress (std::uint8_t code, std::uint8_t kind);

    /** Closes the gesture when it has been idle kGestureIdleMs or more (after each drain). */
    void endGestureIfIdle (std::int64_t nowMs);
    /** Closes an open gesture (losing the knob, the channel going down). */
    void endGesture();
    /** Posts endGesture to the message thread (the instance stops playing). Any thread. */
    void endGestureFromAnyThread();

    /** Forgets the volume cache and the echo (registration, target change, channel loss). */
    void invalidateVolumeCache() noexcept { deltas.invalidate(); }
    void invalidateEcho() noexcept { echoValid = false; }

    bool hasEcho() const noexcept { return echoValid; }
    std::uint16_t echo() const noexcept { return echoId; }
    bool isGestureOpen() const noexcept { return gestureActive; }

private:
    bool commitDim();

    Host& host;
    DeltaApplier deltas;
    bool echoValid = false;     // the last turn carried an id
    std::uint16_t echoId = 0;   // that id, echoed back to Tilmet
    bool gestureActive = false; // a host gesture on the volume is open for the knob
    std::int64_t gestureStartMs = 0;
    std::int64_t lastDeltaMs = 0; // the last turn inside the open gesture
};
} // namespace RezovErizo::KnobPlugin

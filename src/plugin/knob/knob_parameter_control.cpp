/*
 * Applies knob turns and presses to one instance through its Host. Turns open a volume gesture or
 * keep it going, and endGestureIfIdle, called regularly, closes it again. Presses use
 * gestureActive as well, so that a dim commit during a turn does not nest gestures.
 */
#include "plugin/knob/knob_parameter_control.h"

namespace RezovErizo::KnobPlugin
{
void KnobParameterControl::applyTurn (std::int32_t delta, bool hasId, std::uint16_t id, std::int64_t nowMs)
{
    if (! gestureActive)
    {
        gestureActive = true;
        gestureStartMs = nowMs;
        host.beginVolumeGesture();
    }
    else if (nowMs - gestureStartMs >= kGestureRenewMs)
    {
        // A long continuous turn reaches the host as a series of gestures.
        host.endVolumeGesture();
        host.beginVolumeGesture();
        gestureStartMs = nowMs;
    }
    // Restarts the idle wait: after a turn at 1000 ms the gesture may close from 1200 ms on.
    lastDeltaMs = nowMs;

    applyKnobDeltaCb (delta, DeltaApplier::DeltaId::volume);

    // A turn without an id leaves the earlier echo in place.
    if (hasId)
    {
        echoId = id;
        echoValid = true;
    }
    host.publishVolume();
    host.touched ("volume");
}

void KnobParameterControl::applyKnobDeltaCb (std::int32_t delta, DeltaApplier::DeltaId)
{
    deltas.apply (delta, host.volume(), host.gainLimitOn());
}

bool KnobParameterControl::applyPress (std::uint8_t code, std::uint8_t kind)
{
    if (kind != kPressKindActed)
        return false;

    switch (code)
    {
        case kPressMute:
            host.toggleMute();
            host.touched ("mute");
            return true;
        case kPressDim:
            host.setDimWithGesture (! host.dimOn());
            host.touched ("dim");
            return true;
        case kPressBypass:
            host.setBypassWithGesture (! host.bypassOn());
            host.touched ("bypass");
            return true;
        case kPressDimCommit:
            if (! host.dimOn())
                return false;
            return commitDim();
        default:
            break;
    }

    // Codes 16 to 25 map to slots 0 to 9, but the reported name counts from one: code 16 reports
    // "snapshot.1".
    if (code >= kPressFirstRecall && code < kPressFirstRecall + kRecallSlots)
    {
        const int slot = code - kPressFirstRecall;
        if (host.beginRecall (slot))
            host.touched ("snapshot." + juce::String (slot + 1));
        return true; // whether or not the recall started
    }
    return false;
}

bool KnobParameterControl::commitDim()
{
    // The audible level stays: the dimmed gain becomes the volume and the dim goes off.
    float base = host.volume().value();
    // Limits before dimming: gain 2.0 at dim factor 0.1 commits 0.1, not 0.2.
    if (host.gainLimitOn() && base > 1.0f)
        base = 1.0f;
    const float dimmed = base * host.dimFactor();
    // Written as a negation so that NaN is refused along with zero; nothing has been changed yet.
    if (! (dimmed > 0.0f) || DeltaApplier::levelOfGain (dimmed) < DeltaApplier::kFloorLevel)
        return false;

    auto& volume = host.volume();
    // Tells the host whether the turn's gesture is already open.
    host.setVolumeGain (juce::jlimit (volume.minimum(), volume.maximum(), dimmed), gestureActive);
    host.setDimWithGesture (false);
    host.touched ("volume");
    return true;
}

void KnobParameterControl::endGestureIfIdle (std::int64_t nowMs)
{
    if (gestureActive && nowMs - lastDeltaMs >= kGestureIdleMs)
        endGesture();
}

void KnobParameterControl::endGesture()
{
    if (! gestureActive)
        return;
    // Cleared first, so a nested call returns early.
    gestureActive = false;
    host.endVolumeGesture();
}

void KnobParameterControl::endGestureFromAnyThread()
{
    host.post ([this] { endGesture(); });
}
} // namespace RezovErizo::KnobPlugin

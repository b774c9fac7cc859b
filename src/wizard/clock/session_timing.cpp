/*
 * Keeps a session's timing state consistent: the canonical reference, the left fiducial, the
 * offset from another session, loopback recovery and a held start-offset result. The methods
 * change fields that belong together in one call, so no half-reset state is left behind.
 * holdStartOffsetResult stores a result that sweepNoticeDelivered hands out after its countdown,
 * each moving it out so that it is delivered once.
 */
#include "wizard/clock/session_timing.h"

#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
bool hasPlainProperty (const juce::var& object, const char* name)
{
    return object.hasProperty (name) && ! object[name].isMethod();
}
} // namespace

bool SessionTiming::readTimingReference (double& value, juce::String& mode) const
{
    return readCanonicalTimingReference (timing.canonicalTimingReference, value, mode);
}

bool readCanonicalTimingReference (const juce::var& record, double& value, juce::String& mode)
{
    // value and mode are written just before a true return; on false both keep what the caller put
    // in.
    if (! record.isObject())
        return false;
    const auto canonical = record["canonical"];
    if (canonical.isObject() && hasPlainProperty (canonical, "reference") && hasPlainProperty (canonical, "mode"))
    {
        value = (double) canonical["reference"];
        mode = canonical["mode"].toString();
        return true;
    }
    const auto olderMode = record["mode"].toString();
    // Records without a usable "canonical" object keep the value in a property that depends on the
    // mode, so mode and property must match.
    if (olderMode == "nearfield_left" && hasPlainProperty (record, "fiducial_arrival"))
    {
        value = (double) record["fiducial_arrival"];
        mode = olderMode;
        return true;
    }
    if (olderMode == "loopback" && hasPlainProperty (record, "loopback_latency"))
    {
        value = (double) record["loopback_latency"];
        mode = olderMode;
        return true;
    }
    return false;
}

void SessionTiming::failStartOffsetCapture (int kind, const juce::String& detail)
{
    offsetCapture.outcomeKind = kind;
    offsetCapture.detail = detail;
}

void SessionTiming::adoptStoredReference (const juce::var& record)
{
    timing.canonicalTimingReference = record;
    // The record comes from storage, so everything that would tie the reference to a running
    // stream is reset with it.
    timing.canonicalLeftReferenceHeld = false;
    timing.timingReferenceSet = false;
    timing.timingReferenceStreamEpoch = -1;
    timing.timingReferenceEpochKey.clear();
}

void SessionTiming::forgetLoopbackPositions()
{
    timing.loopbackPositionResults.clear();
    timing.loopbackRecoveryArmed = false;
    timing.loopbackRecoveryTicks = 0;
    timing.loopbackRecoverySid = -1;
}

void SessionTiming::armStopRecovery (int positionSid) noexcept
{
    timing.loopbackRecoverySid = positionSid;
    timing.loopbackRecoveryArmed = true;
    timing.loopbackRecoveryTicks = 0;
}

void SessionTiming::forgetCanonicalReference()
{
    timing.canonicalTimingReference = juce::var();
    timing.canonicalLeftReferenceHeld = false;
}

bool SessionTiming::forgetLeftFiducialAt (int channel)
{
    // A different channel leaves all state untouched.
    if (! timing.leftFiducialEstablished || timing.leftReferenceChannel != channel)
        return false;
    timing.leftFiducialEstablished = false;
    // A mode set by another kind of reference stays. NaN then marks the three fiducial values as
    // absent.
    if (timing.timingReferenceMode == "nearfield_left")
        timing.timingReferenceMode.clear();
    timing.leftFiducial = timing.leftFiducialArrival = timing.leftFiducialSnrDb = std::numeric_limits<double>::quiet_NaN();
    // The applied offset goes with the fiducial. Unlike clearCrossSessionOffset, this leaves
    // capturesSinceOffset and the refusal as they are.
    timing.crossSessionOffsetApplied = false;
    timing.crossSessionOffset = 0.0;
    timing.crossSessionOffsetSource.clear();
    return true;
}

bool SessionTiming::rememberPairRequest (const juce::String& inputToken, const juce::String& outputToken, double requestedHz)
{
    // Compared before the names are overwritten. A new rate alone is stored but does not count as
    // a change.
    const bool changed = inputToken != timing.lastSplitInputName || outputToken != timing.lastSplitOutputName;
    timing.lastSplitInputName = inputToken;
    timing.lastSplitOutputName = outputToken;
    timing.lastSplitRateHz = requestedHz;
    return changed;
}

void SessionTiming::clearCrossSessionOffset()
{
    timing.crossSessionOffsetApplied = false;
    timing.crossSessionOffset = 0.0;
    timing.crossSessionOffsetSource.clear();
    timing.capturesSinceOffset = 0;
    timing.crossSessionOffsetRefusal.clear();
}

std::optional<StartOffsetState::Pending> SessionTiming::holdStartOffsetResult (int kind, const juce::String& message,
                                                                               const juce::String& detail, int countdown)
{
    auto& pending = offsetCapture.pending;
    std::optional<StartOffsetState::Pending> older;
    // A result still waiting is handed back to the caller instead of being lost when the new one
    // takes its place.
    if (pending.present)
        older = std::exchange (pending, StartOffsetState::Pending {});
    pending = { true, countdown, kind, message, detail };
    return older;
}

std::optional<StartOffsetState::Pending> SessionTiming::sweepNoticeDelivered()
{
    auto& pending = offsetCapture.pending;
    if (! pending.present)
        return std::nullopt;
    // With a countdown of 2, two calls return nothing and the third returns the result; with 0 the
    // first call does. The exchange empties the slot.
    if (pending.countdown > 0)
    {
        --pending.countdown;
        return std::nullopt;
    }
    return std::exchange (pending, StartOffsetState::Pending {});
}
} // namespace RezovErizo::Wizard

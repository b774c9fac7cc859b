/*
 * Decides in two steps what follows a capture: a certified result without objection commits at
 * once, and the rest is swept again until the take cap forces a commit with its reasons spelled
 * out.
 */
#include "wizard/capture_processing/multi_take_decision.h"

#include "wizard/capture_processing/channel_capture_record.h"

namespace RezovErizo::Wizard
{
MultiTakeVerdict decideMultiTakeCapture (const MultiTakeVerdictInputs& in)
{
    MultiTakeVerdict out;
    // A gate class counts as a refusal only when the response was analysed and its refusal
    // evaluated; otherwise the class is ignored.
    const bool refused = in.gateValid && in.gateComputed
                         && (in.gateClass == ArrivalRefusal::dead || in.gateClass == ArrivalRefusal::unreliable);
    if (in.certified && ! in.k2Asked && ! refused)
        return out;

    if (in.takesSoFar < multiTakeTakeCap)
    {
        out.action = MultiTakeVerdict::Action::retry;
        // The first match wins, so a dropped capture is reported as "clock_step" even when the
        // pair is also uncertified. With 5 takes this still retries; with 6 the cap applies.
        out.reason = in.latestCaptureDropped ? "clock_step" : ! in.certified ? "uncertified" : in.k2Asked ? "k2_patch" : "refusal";
        return out;
    }

    out.action = MultiTakeVerdict::Action::commitAtCap;
    juce::StringArray reasons;
    if (! in.certified)
        reasons.add ("without a certified pair");
    if (in.certified && in.k2Asked)
        reasons.add ("with a certified pair the K=2 repair had asked to arbitrate");
    if (in.certified && refused)
        reasons.add ("with a certified pair the refusal rule refused (" + juce::String (refusalClassName (in.gateClass)) + ")");
    if (reasons.isEmpty())
        reasons.add ("with a certified pair");
    out.capReasons = reasons.joinIntoString (", and ");
    out.capSuffix = in.gateValid ? juce::String() : in.hasProfile ? " (gate not consulted)" : " (no gate)";
    return out;
}
} // namespace RezovErizo::Wizard

#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What a multi-take channel's combine and its check said, as the commit weighs them. */
struct MultiTakeVerdictInputs
{
    int takesSoFar = 0;          // admitted plus dropped takes of the channel
    bool certified = false;
    bool k2Asked = false;        // the K=2 repair asked to arbitrate (the combine's escalation hint)
    bool gateValid = false;      // the combined response was analysed
    bool gateComputed = false;   // the analysis evaluated its refusal
    int gateClass = 3;           // its refusal class
    bool latestCaptureDropped = false; // the latest capture lost takes to a clock step
    bool hasProfile = false;     // the rate has a sweep profile to analyse with
};

/** Commit now, sweep again with a reason, or commit at the take cap with the log text. */
struct MultiTakeVerdict
{
    enum class Action
    {
        commit,
        retry,
        commitAtCap,
    };
    Action action = Action::commit;
    const char* reason = nullptr; // retry: "clock_step", "k2_patch", "refusal" or "uncertified"
    juce::String capReasons;      // commitAtCap: the reasons joined with ", and "
    juce::String capSuffix;       // commitAtCap: "", " (no gate)" or " (gate not consulted)"
};

inline constexpr int multiTakeTakeCap = 6;

/** The commit's decision for one capture of a channel. Pure. */
MultiTakeVerdict decideMultiTakeCapture (const MultiTakeVerdictInputs& in);
} // namespace RezovErizo::Wizard

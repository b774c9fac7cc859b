#pragma once

#include <juce_core/juce_core.h>

#include <memory>

class RezovErizoProcessor;

namespace RezovErizo
{
struct NPZConfigLoader;
}

namespace velko::vasq
{
/** Why the hosted correction plays or is silent, in the words the page's engine line and the
    host log use. The correction processor keeps its output silent while it has no calibration
    or no ready engine; the desktop host holds the system's output, so it says so with the file,
    the reason and the way out (load another calibration, or switch the correction off, which
    passes the sound dry).

    A value object: read is called on the message thread with the hosted processor. */
struct CorrectionStatus
{
    enum class State
    {
        plays,    // the correction processes the sound
        loading,  // silent for the few seconds its calibration takes to load
        silent,   // silent: no calibration, one that did not load, or no engine for this output
        notHosted // no correction processor (a test's own processor), or the correction is off
    };

    State state = State::notHosted;
    juce::String file;   // the calibration concerned; empty when there is none
    juce::String reason; // why it is silent, in words
    juce::String text;   // the sentence the page shows after "Running · "

    bool isSilent() const noexcept { return state == State::silent || state == State::loading; }
    /** The page's object: {"state", "silent", "file", "reason", "text"}. */
    juce::var toVar() const;

    /** The last calibration file the processor's own search passed over, and why. */
    struct LastFailure
    {
        juce::String file, reason;
    };

    /** The correction's state now: processor may be null; enabled is the host's correction
        switch (off passes the sound dry, so nothing is silent). */
    static CorrectionStatus read (const RezovErizoProcessor* processor, bool enabled, const LastFailure& lastFailure);

    /** One line per stage of the configuration that a value that is not a finite number turned
        into a neutral stage (or, for an impulse response, whose samples count as silence),
        naming the route and the stage, at most maxLines of them and then a count of the rest. */
    static juce::StringArray neutralStages (const RezovErizo::NPZConfigLoader& configuration, int maxLines = 8);

    static constexpr const char* wayOut =
        "Load another calibration in the Tessaly tab, or switch Correction off to hear the sound uncorrected.";
    static constexpr const char* wayIn =
        "Load a calibration in the Tessaly tab, or switch Correction off to hear the sound uncorrected.";
};
} // namespace velko::vasq

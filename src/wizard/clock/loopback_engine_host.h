#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class LoopbackController;

/** What the loopback engine's set-up (LoopbackEngineSetup) reaches of the rest of the wizard: the
    log, the engine itself once the measurement stack made it, and the poll timer that meters the
    test tone. The page controller implements it. Every member is called on the message thread
    only. */
class LoopbackEngineHost
{
public:
    virtual ~LoopbackEngineHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The loopback engine; null until the measurement stack made it. */
    virtual LoopbackController* loopback() const = 0;
    /** Starts the poll, restarting its count when it already runs. */
    virtual void startPoll() = 0;
    /** The poll stops when nothing needs it any more. */
    virtual void stopTimerIfIdle() = 0;
};
} // namespace RezovErizo::Wizard

#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class LoopbackController;

/** What the timing reference's page functions (TimingReferences) reach of the rest of the wizard:
    the log, the loopback engine once the measurement stack made it, the captures of the session
    and their kind, the pair, the session-rate state on the page and the poll timer. The page controller implements
    it. Every member is called on the message thread only. */
class TimingReferencesHost
{
public:
    virtual ~TimingReferencesHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The loopback engine; null until the measurement stack made it. */
    virtual LoopbackController* loopback() const = 0;
    /** A listening position or a geometry row was recorded in this session. */
    virtual bool hasSessionCaptures() const = 0;
    /** Whether every nearfield capture of the session was recorded under this timing epoch key
        (true when there is none). */
    virtual bool nearfieldCapturesOnEpoch (const juce::String& epochKey) const = 0;
    /** Multi-take captures; false for the single-take captures of an adopted older session. */
    virtual bool multiTakeSession() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool isTwoDevicePair() const = 0;
    /** Tells the page the session-rate state (force: even when it did not change). */
    virtual void pushSessionRateState (bool force) = 0;
    /** The poll stops when nothing needs it any more. */
    virtual void stopTimerIfIdle() = 0;
};
} // namespace RezovErizo::Wizard

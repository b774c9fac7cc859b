#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class VasqHandshakeSession;

/** What the measurement flow's hold of the desktop host and the fresh measurement session
    (MeasurementFlowHold) reach of the rest of the wizard: the log, the screen, the hold's entry and
    its state on the page, the desktop host's session, the lost-device reopen, and the captures,
    takes, speaker bookkeeping, timing references, session rate and arrivals hydration that a fresh
    session resets. The page controller implements it. Every member is called on the message thread
    only. */
class MeasurementFlowHoldHost
{
public:
    virtual ~MeasurementFlowHoldHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;

    /** The release handshake with the desktop host. */
    virtual VasqHandshakeSession& handshakeSession() = 0;
    /** Enters the measurement flow from that screen and asks for the desktop host's hold. */
    virtual void enterFlow (int entryPage) = 0;
    /** Sends "onVasqHoldState" with the state word and message. */
    virtual void pushHoldState (const char* state, const juce::String& message) = 0;
    /** Ends a lost-device reopen that found no device (logged with reason, the page told). */
    virtual void endLostDeviceReopenUnopened (const juce::String& reason) = 0;

    // The fresh measurement session's steps, in the order it takes them.
    /** Multi-take capture again, without the SPL anchor and without a profile frozen by a resume. */
    virtual void resetCaptureModeForFreshSession() = 0;
    virtual void clearStoredSpeakerBookkeeping() = 0;
    virtual void discardPendingTakes() = 0;
    virtual void freeCaptureScratchWhenIdle() = 0;
    virtual void clearCrossSessionOffset() = 0;
    virtual void invalidateLeftTimingReference (const juce::String& reason) = 0;
    virtual void dropPreviousMeasurementCaptures() = 0;
    virtual void clearSessionSampleRate (const char* reason) = 0;
    virtual void cancelArrivalsHydration() = 0;
    /** The next capture writes the envelopes and arrivals sidecars again. */
    virtual void rewriteSidecarsWithNextCapture() = 0;
    virtual void pushSessionRateState() = 0;
};
} // namespace RezovErizo::Wizard

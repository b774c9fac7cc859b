#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct MultiTakeProfile;

/** What a session's adoption from a stored measurement and the flow's reset (SessionAdoption)
    reach of the rest of the wizard: the page and the log, the measurement manager's session
    format, the previous session's captures, takes and diagnostic records, the session rate, the
    Left reference, the speaker map and groups, and the stored sidecars' downloads. The page
    controller implements it (adoption_hooks.cpp). Every member is called on the message thread
    only. */
class SessionAdoptionHost
{
public:
    virtual ~SessionAdoptionHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    // The measurement manager's session format; nothing without a manager.
    virtual void setMultiTakeSessionMode (bool multiTake) = 0;
    /** profile: null for none. */
    virtual void freezeMultiTakeProfile (const MultiTakeProfile* profile) = 0;

    // What the previous session leaves.
    /** Positions, nearfield captures, the local upload session (the server measurement stays) and their bookkeeping. */
    virtual void dropPreviousMeasurementCaptures() = 0;
    /** Takes held for a commit. */
    virtual void discardPendingTakes() = 0;
    virtual void freeCaptureScratchWhenIdle() = 0;
    /** A measurement create still in flight lands stale. */
    virtual void bumpCaptureSessionGeneration() = 0;
    /** The held diagnostic records are made final: listening ones as a position's abort, the rest accepted. */
    virtual void archiveHeldDiagnosticRecords() = 0;

    /** Forgets the latched session rate and its facts; the remembered rate is not kept. */
    virtual void clearSessionSampleRate (const char* reason) = 0;
    virtual void pushSessionRateState() = 0;
    /** The Left nearfield reference and the cross-session offset are dropped, logged with the reason. */
    virtual void invalidateLeftTimingReference (const juce::String& reason) = 0;

    // The speakers.
    /** Loads the stored speakers, groups, microphone facts, OS input level record and headroom. */
    virtual void loadSpeakerMapFromMeta (const juce::var& meta, const juce::String& context,
                                         const juce::Array<int>& fallbackChannels) = 0;
    /** The speaker removal's bookkeeping is cleared. */
    virtual void clearStoredSpeakerBookkeeping() = 0;
    virtual void resetSpeakerGroups() = 0;

    // The stored measurement's sidecars.
    virtual void hydrateEnvelopeSidecar (const juce::String& measurementId) = 0;
    virtual void cancelArrivalsHydration() = 0;
    /** Starts the arrivals layout's download for that measurement, its reopen poll on. */
    virtual void hydrateArrivals (const juce::String& measurementId) = 0;
};
} // namespace RezovErizo::Wizard

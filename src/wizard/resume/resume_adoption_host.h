#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct StoredSweepProfile;

/** What the start, the adoption and the endings of a resume or fork (ResumeAdoption) reach
    of the rest of the wizard: the page and the log, the sign-in with the service's address,
    the session set up from an adopted measurement, and the flow's reset. The page controller
    implements it (adoption_hooks.cpp). Every member is called on the message thread only. */
class ResumeAdoptionHost
{
public:
    virtual ~ResumeAdoptionHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    virtual bool isSignedIn() const = 0;
    /** The current access token after a refresh when needed; empty when none is usable. */
    virtual juce::String signInToken() = 0;
    /** The service's base address. */
    virtual juce::String serviceBaseAddress() const = 0;

    /** Makes the stored measurement of the record the live session; its sweep (read from the
        record's meta) can be recorded again and its id is safe. */
    virtual void adoptMeasurementSession (const juce::var& record, const juce::String& mode,
                                          const juce::String& originalMeasurementId, const StoredSweepProfile& sweep) = 0;
    /** The controller returns to a fresh measurement; the server is not touched. */
    virtual void resetResumeOrForkFlow() = 0;
};
} // namespace RezovErizo::Wizard

#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the measurement library (MeasurementLibrary) reaches of the rest of the wizard: the
    page, the log, the sign-in wait and the speaker layout a chosen measurement brings. The
    page controller implements it. Every member is called on the message thread only. */
class MeasurementLibraryHost
{
public:
    virtual ~MeasurementLibraryHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Raises the event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;
    virtual void log (int level, const juce::String& message) = 0;
    /** A request was refused with HTTP 401: a sign-in is awaited. */
    virtual void noteSignInRequired() = 0;
    /** Takes the speakers (and with loadGroups the groups) from a stored measurement's meta. */
    virtual void loadSpeakerMap (const juce::var& meta, const juce::String& measurementId, bool loadGroups) = 0;
};
} // namespace RezovErizo::Wizard

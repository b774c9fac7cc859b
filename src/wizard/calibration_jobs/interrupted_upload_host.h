#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct ResumeMicCalParse;

/** What the interrupted upload (InterruptedUpload) reaches of the rest of the wizard: the
    page, the log, the job's error report, the resume and fork flow's release and the capture
    flow's mic-cal parse request, which a resumed submit opens. The page controller implements
    it. Every member is called on the message thread only. */
class InterruptedUploadHost
{
public:
    virtual ~InterruptedUploadHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Raises the event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;
    virtual void log (int level, const juce::String& message) = 0;
    /** "onJobUpdate" with the error; with authRequired a sign-in is awaited. */
    virtual void pushJobUpdate (const juce::String& error, bool authRequired) = 0;
    /** The resume and fork flow's own bookkeeping back to none. */
    virtual void resetResumeOrForkFlow() = 0;
    /** The page's parse of a resumed submit's stored mic-cal texts. */
    virtual ResumeMicCalParse& micCalParse() = 0;
};
} // namespace RezovErizo::Wizard

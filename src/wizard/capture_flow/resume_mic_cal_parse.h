#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** A resumed submit's request that the page parse the stored microphone calibration texts
    again, and the attempt it belongs to. The request is open while pendingSlots is not
    empty; every ending (answer, cancel, time-out) raises parseGeneration, so at most one
    answer is ever applied. Message thread. */
struct ResumeMicCalParse
{
    juce::StringArray pendingSlots; // slot words the page was asked to parse; also known as resumeMicCalPendingSlots
    int parseGeneration = 0;        // the open request's gen; also known as resumeMicCalParseGen
    int submitAttempt = 0;          // changes when a resumed submit is cancelled or superseded; also known as resumeSubmitAttempt
    int parseAttempt = 0;           // submitAttempt when the parse was asked for; also known as resumeMicCalParseAttempt
    juce::var submitMeta;           // the metadata the resumed submit sends (an object); also known as resumeSubmitMeta

    /** Ends the request: nothing pending, the generation moved on. */
    void end()
    {
        pendingSlots.clear();
        ++parseGeneration;
    }
};
} // namespace RezovErizo::Wizard

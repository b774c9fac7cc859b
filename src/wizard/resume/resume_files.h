#pragma once

#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo::Wizard
{
/** The small rules of a resumed measurement's stored recordings: their cache names, the
    level they are played back at, and how the service's numbers and refusals are read.
    Plain functions, any thread. */

/** A value from the service used as exactly one file name: its last component after any
    "/" or "\\"; empty (refused) when that is empty, "." or "..". */
juce::String cacheNameComponent (const juce::String& value);

/** A text as one segment of a URL path: every byte of its UTF-8 outside A-Z, a-z, 0-9,
    ".", "_", "-" and "~" percent-encoded ("/" included). */
juce::String urlPathSegment (const juce::String& text);

/** The nearest integer, a tie going to the even neighbour; none for NaN, infinities and
    values outside the 32-bit range. */
std::optional<int> intHalfToEven (double value);

/** A JSON number as a 32-bit integer: whole numbers as they are, fractions rounded half to
    even; 0 for anything else and for numbers outside the range. */
int wholeNumberOrZero (const juce::var& value);

/** The gain a stored recording is played at: headroom x 0.25 / RMS, lowered so that the
    peak stays at or below full scale; 1 for a recording of (almost) no level. */
float resumePlaybackGain (float rms, float peak, float headroom);

/** The error text of a failed recovery request: the transport's error text, else the
    body's "detail" when it is a text, else "HTTP " + status; trimmed and passed through
    userMessageForServerError. */
juce::String recoveryErrorText (const NetworkHelper::Response& response);

/** "remaining_wav_filenames" of a trim answer: the text of each element, in order (empty
    ones and duplicates kept); none when it is not an array. */
juce::StringArray remainingWavNames (const juce::var& answer);
} // namespace RezovErizo::Wizard

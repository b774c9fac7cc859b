/*
 * Holds the stateless rules by which values from the service become file names, URL segments,
 * integers, playback gains and error texts. Bad input is answered with a plain fallback (empty
 * text, no value, 0 or a gain of 1), so callers test the result instead of catching errors.
 */
#include "wizard/resume/resume_files.h"

#include "common/text/strict_json.h"
#include "wizard/calibration_jobs/server_error_messages.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
juce::String cacheNameComponent (const juce::String& value)
{
    // With neither separator both searches give -1, so the text is kept from index 0. In
    // "a/b\c.wav" the later one is at 3, which leaves "c.wav".
    const int cut = juce::jmax (value.lastIndexOfChar ('/'), value.lastIndexOfChar ('\\'));
    const auto last = value.substring (cut + 1);
    if (last.isEmpty() || last == "." || last == "..")
        return {};
    return last;
}

juce::String urlPathSegment (const juce::String& text)
{
    juce::String segment;
    for (const auto* byte = text.toRawUTF8(); *byte != 0; ++byte)
    {
        // Unsigned, so that bytes from 0x80 up do not turn negative before the hex conversion: "é"
        // is the bytes C3 A9 and becomes "%C3%A9".
        const auto c = static_cast<unsigned char> (*byte);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
                           || c == '-' || c == '~';
        segment << (plain ? juce::String::charToString (static_cast<juce::juce_wchar> (c)) : "%" + juce::String::toHexString (c).paddedLeft ('0', 2).toUpperCase());
    }
    return segment;
}

std::optional<int> intHalfToEven (double value)
{
    if (! std::isfinite (value))
        return std::nullopt;
    // 2.5 gives 2 and 3.5 gives 4. The range is tested after rounding, so 2147483647.4 still fits
    // while 2147483647.5 rounds up to 2147483648 and is refused.
    const double rounded = std::nearbyint (value); // the default rounding mode: ties to even
    if (rounded < static_cast<double> (std::numeric_limits<int>::min())
        || rounded > static_cast<double> (std::numeric_limits<int>::max()))
        return std::nullopt;
    return static_cast<int> (rounded);
}

int wholeNumberOrZero (const juce::var& value)
{
    if (value.isInt())
        return static_cast<int> (value);
    if (value.isInt64())
    {
        const auto wide = static_cast<juce::int64> (value);
        return wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max() ? static_cast<int> (wide) : 0;
    }
    if (value.isDouble())
        return intHalfToEven (static_cast<double> (value)).value_or (0);
    return 0;
}

float resumePlaybackGain (float rms, float peak, float headroom)
{
    // Written as a negated comparison so that a NaN level also gets the gain of 1.
    if (! (rms > 0.000001f))
        return 1.0f;
    // With headroom 1, RMS 0.1 and peak 0.5 the gain is first 2.5; the peak would reach 1.25, so
    // it is lowered to 2.
    float gain = headroom * 0.25f / rms;
    if (peak * gain > 1.0f)
        gain = 1.0f / peak;
    return gain;
}

juce::String recoveryErrorText (const NetworkHelper::Response& response)
{
    // No answer: the transport's own words (or "HTTP 0") tell a person nothing to do.
    if (response.statusCode == 0)
        return unreachableServiceMessage ({});
    auto text = response.error;
    if (text.isEmpty())
    {
        const auto body = parseStrictJsonOrVoid (response.body);
        if (body.isObject() && body["detail"].isString())
            text = body["detail"].toString();
    }
    if (text.isEmpty())
        text = "HTTP " + juce::String (response.statusCode);
    return userMessageForServerError (response.statusCode, text.trim());
}

juce::StringArray remainingWavNames (const juce::var& answer)
{
    juce::StringArray names;
    // A null list skips the loop, which leaves the result empty.
    if (const auto* list = answer.isObject() ? answer["remaining_wav_filenames"].getArray() : nullptr)
        for (const auto& name : *list)
            names.add (name.toString());
    return names;
}
} // namespace RezovErizo::Wizard

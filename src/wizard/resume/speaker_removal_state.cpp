/*
 * Works out speaker positions and counts, and judges from a stored layout whether a speaker is
 * still there. The counting functions build on one rule for what counts as a measured speaker, and
 * the layout functions prefer the stored channel list, falling back to counts when it is missing.
 * The functions keep no state, so results depend on the arguments alone.
 */
#include "wizard/resume/speaker_removal_state.h"

#include "common/text/strict_json.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/resume/stored_meta_values.h"

namespace RezovErizo::Wizard
{
namespace
{
// The pointer leads into the layout's own array, so it must not outlive or be used after a change
// to that layout. Null when there is no name array.
const juce::Array<juce::var>* layoutNames (const juce::var& layout)
{
    return layout.isObject() ? layout["speaker_names"].getArray() : nullptr;
}

/** The layout's valid channel list; empty when it has none. */
juce::Array<int> layoutChannels (const juce::var& layout)
{
    const auto* names = layoutNames (layout);
    return names != nullptr ? varArrayToIntArray (layout["speaker_channels"], names->size()) : juce::Array<int>();
}

/** Takes "error" or "detail"; true when it was there and left a non-empty text. */
bool takeRefusalPart (const juce::var& body, const char* key, juce::String& code, juce::String& text)
{
    auto* object = body.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (key))
        return false;
    const auto& part = object->getProperty (key);
    if (part.isObject())
    {
        // The code is kept even when the message is empty, and then also serves as the text.
        code = part["code"].toString();
        const auto message = part["message"].toString();
        text = message.isNotEmpty() ? message : code;
    }
    else if (const auto plain = part.toString(); plain.isNotEmpty())
    {
        text = plain;
    }
    return text.isNotEmpty();
}
} // namespace

bool countsAsMeasuredSpeaker (const MeasuredSpeakerFacts& facts, int channel, int removing)
{
    // The range test comes first, so a channel outside the table reads as not enabled; it can
    // still count through the other two conditions.
    const bool enabled = channel >= 0 && static_cast<std::size_t> (channel) < facts.enabled.size()
                         && facts.enabled[static_cast<std::size_t> (channel)];
    return enabled || facts.disabledSpeakerChannels.contains (channel) || channel == removing;
}

int compactSpeakerIndex (const MeasuredSpeakerFacts& facts, int channel, int removing)
{
    int index = 0;
    // With outputs 0, 2 and 3 enabled, output 1 switched off in this session and channel 3,
    // outputs 0 to 2 all count and the index is 3.
    for (int c = 0; c < channel && static_cast<std::size_t> (c) < facts.enabled.size(); ++c)
        index += countsAsMeasuredSpeaker (facts, c, removing) ? 1 : 0;
    return index;
}

int measuredSpeakerCount (const MeasuredSpeakerFacts& facts, int removing)
{
    return compactSpeakerIndex (facts, static_cast<int> (facts.enabled.size()), removing);
}

bool speakerNameFromLayout (const juce::var& layout, int channel, juce::String& name)
{
    name.clear();
    const auto* names = layoutNames (layout);
    if (names == nullptr)
        return false;
    // Names and channels run in parallel: with channels 0, 2, 5, channel 5 takes the third name.
    const int index = layoutChannels (layout).indexOf (channel);
    if (index < 0)
        return false;
    name = names->getReference (index).toString();
    return true;
}

int storedSpeakerCount (const juce::var& layout, const MeasuredSpeakerFacts& facts)
{
    if (const auto channels = layoutChannels (layout); ! channels.isEmpty())
        return channels.size();
    int count = 0;
    // The -1 matches no output, as c starts at 0.
    for (int c = 0; static_cast<std::size_t> (c) < facts.enabled.size(); ++c)
        count += countsAsMeasuredSpeaker (facts, c, -1) || facts.unconfirmedSpeakerRemovals.contains (c) ? 1 : 0;
    return count;
}

StoredSpeakerVerdict judgeStoredSpeakerLayout (const juce::var& layout, int channel, int previousCount)
{
    const auto* names = layoutNames (layout);
    if (names == nullptr || names->isEmpty())
        return StoredSpeakerVerdict::unknown;
    if (const auto channels = layoutChannels (layout); ! channels.isEmpty())
        return channels.contains (channel) ? StoredSpeakerVerdict::present : StoredSpeakerVerdict::gone;
    // Reached without a valid channel list. With 6 speakers before, 5 names mean gone, 6 mean
    // present and 4 stay unknown.
    if (previousCount == names->size() + 1)
        return StoredSpeakerVerdict::gone;
    return previousCount == names->size() ? StoredSpeakerVerdict::present : StoredSpeakerVerdict::unknown;
}

StoredSpeakerVerdict trustedStoredVerdict (StoredSpeakerVerdict verdict, const juce::String& code)
{
    const bool layoutCode = code == "speaker_count_mismatch" || code == "speaker_mismatch" || code == "invalid_metadata_result"
                            || code == "stored_metadata_inconsistent";
    // Present is the one verdict that can be downgraded; gone stands whatever the code.
    return verdict == StoredSpeakerVerdict::present && ! layoutCode ? StoredSpeakerVerdict::unknown : verdict;
}

ServerRefusal readServerRefusal (const NetworkHelper::Response& response)
{
    ServerRefusal refusal;
    juce::String text = response.error;
    const auto body = parseStrictJsonOrVoid (response.body);
    // The detail part is tried when the error part is missing or leaves no text. A body that is
    // not a JSON object leaves the response's own error text in place.
    if (body.isObject() && ! takeRefusalPart (body, "error", refusal.code, text))
        takeRefusalPart (body, "detail", refusal.code, text);
    refusal.userMessage = userMessageForServerError (response.statusCode, text.trim());
    return refusal;
}
} // namespace RezovErizo::Wizard

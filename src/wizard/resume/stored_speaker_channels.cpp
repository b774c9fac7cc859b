/*
 * Tests the nearfield list in stages: its shape and values, its reach against the recorded
 * outputs, then each speaker's stored name against the output it would get. A failure in the first
 * stage gives no reason, one in the later two fills refusal. Channels are added only after every
 * speaker has passed, so a refused list leaves none behind.
 */
#include "wizard/resume/stored_speaker_channels.h"

#include "wizard/resume/stored_meta_values.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
namespace
{
// With the prefix "Speaker ", "Speaker 12" is auto-named, but "Speaker " and "Speaker 12b" are
// not.
bool isAutoNamed (const juce::String& name, const juce::String& speakerPrefix, const juce::String& subPrefix)
{
    for (const auto& prefix : { speakerPrefix, subPrefix })
        if (name.startsWith (prefix))
        {
            const auto rest = name.substring (prefix.length());
            return rest.isNotEmpty() && rest.containsOnly ("0123456789");
        }
    return false;
}
} // namespace

HealedSpeakerChannels healSpeakerChannels (const juce::var& speakerNames, const juce::var& geoMeasuredChannels,
                                           int expectedOutputCount,
                                           const std::function<juce::String (int output, bool asSub)>& defaultName)
{
    HealedSpeakerChannels healed;
    const auto* names = speakerNames.getArray();
    const int count = names != nullptr ? names->size() : 0;
    const auto* listed = geoMeasuredChannels.getArray();
    // An empty list ends here, so front() and back() below have an element to read.
    if (count == 0 || listed == nullptr || listed->size() != count)
        return healed;

    std::vector<int> candidates;
    for (const auto& value : *listed)
    {
        int channel = 0;
        if (! readWholeInteger (value, channel))
            return healed;
        candidates.push_back (channel);
    }
    // Sorting brings duplicates together for adjacent_find and sets the pairing: 5, 0, 2 gives the
    // first speaker output 0 and the third output 5.
    std::sort (candidates.begin(), candidates.end());
    if (candidates.front() < 0 || candidates.back() >= 1000
        || std::adjacent_find (candidates.begin(), candidates.end()) != candidates.end())
        return healed;

    const int largest = candidates.back();
    // Outputs count from 0, so with 4 recorded outputs channel 3 passes and channel 4 is refused.
    // An expected count of 0 or less skips the test.
    if (expectedOutputCount > 0 && largest >= expectedOutputCount)
    {
        healed.refusal = "it reaches output channel " + juce::String (largest) + " but the original session recorded only "
                         + juce::String (expectedOutputCount) + " output(s)";
        return healed;
    }
    const auto speakerZero = defaultName (0, false);
    // The prefixes are cut from defaultName's own text, space included, so they follow whatever
    // wording it gives.
    const auto speakerPrefix = speakerZero.upToFirstOccurrenceOf (" ", true, false);
    const auto subPrefix = defaultName (0, true).upToFirstOccurrenceOf (" ", true, false);
    for (int i = 0; i < count; ++i)
    {
        const auto name = names->getReference (i).toString().trim();
        const int channel = candidates[static_cast<std::size_t> (i)];
        // Custom and empty names pass on every channel. If defaultName (2, false) is "Speaker 3",
        // that name passes on channel 2, while on channel 4 it refuses the whole list.
        const bool passes = name.isEmpty() || name == defaultName (channel, false) || name == defaultName (channel, true)
                            || ! isAutoNamed (name, speakerPrefix, subPrefix);
        if (! passes)
        {
            healed.refusal = "speaker " + juce::String (i + 1) + " is still auto-named \"" + name
                             + "\", which names a different output channel than the nearfield list's " + juce::String (channel);
            return healed;
        }
    }
    for (const int channel : candidates)
        healed.channels.add (channel);
    return healed;
}
} // namespace RezovErizo::Wizard

#include "wizard/clock/timing_reference_state.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace RezovErizo::Wizard
{
// What the timing references read of a capture's clock map and of a channel's name.
namespace
{
template <size_t N>
bool isOneOf (const juce::String& token, const std::array<const char*, N>& words)
{
    return std::any_of (words.begin(), words.end(), [&] (const char* word) { return token == word; });
}

constexpr std::array<const char*, 4> leftTokens { "left", "l", "fl", "lf" };
constexpr std::array<const char*, 8> neutralTokens { "front", "main", "bed", "fronts", "speaker", "spk", "channel", "ch" };
// Every other token disqualifies: another place ("surround", "rear", "height", ...), a Left
// surround or height abbreviation ("ls", "lrs", "lh", ...) or a word of unknown meaning.
} // namespace

bool captureClockMapHasEpoch (const juce::var& capture, const juce::String& epochKey)
{
    const auto* map = capture["clock_map"].getArray();
    if (map == nullptr)
        return false;
    return std::any_of (map->begin(), map->end(), [&] (const juce::var& entry) { return entry["epoch_key"].toString() == epochKey; });
}

bool isLeftSpeakerName (const juce::String& name)
{
    const auto lower = name.trim().toLowerCase();
    bool left = false;
    juce::String token;
    bool known = true;
    const auto classify = [&] {
        if (token.isEmpty())
            return;
        if (isOneOf (token, leftTokens))
            left = true;
        else if (! isOneOf (token, neutralTokens))
            known = false;
        token.clear();
    };
    for (auto p = lower.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if (juce::CharacterFunctions::isLetterOrDigit (*p))
            token << juce::String::charToString (*p);
        else
            classify();
    }
    classify();
    return left && known;
}
} // namespace RezovErizo::Wizard

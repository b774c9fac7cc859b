// The physical speaker map healed from the service's nearfield channel list.

#include "wizard/resume/stored_speaker_channels.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Wizard;

namespace
{
// Turns a zero-based output into its one-based label: output 4 becomes "Speaker 5", or "Sub 5" for
// a sub. The healing gets this function as its last argument, so the names in the table are judged
// against exactly this spelling.
juce::String defaultName (int output, bool asSub) { return (asSub ? "Sub " : "Speaker ") + juce::String (output + 1); }
} // namespace

TEST (StoredSpeakerChannels, TheNearfieldListHealsTheMapOnlyWhenNothingContradictsIt)
{
    // An empty refusal goes with a healed map and with a silent no alike, so channels tells the
    // two apart. In the auto-name case "Speaker 2" belongs to channel 2, whose own label would be
    // "Speaker 3"; "Sub 5" on channel 4 fits, and so does an empty name.
    const struct
    {
        const char* name;
        const char* names;
        const char* geo;
        // Channels count from 0, so 4 outputs end at channel 3 and channel 4 is refused; with 0 or
        // -1 there is no limit to compare against.
        int outputs;
        std::vector<int> channels;
        const char* refusal;
    } cases[] {
        { "sorted", R"(["Front L", "Front R", "Centre"])", "[4, 0, 2]", 6, { 0, 2, 4 }, "" },
        { "no output count", R"(["Front L", "Front R", "Centre"])", "[4, 0, 2]", 0, { 0, 2, 4 }, "" },
        { "unknown output count", R"(["Front L", "Front R", "Centre"])", "[4, 0, 2]", -1, { 0, 2, 4 }, "" },
        { "beyond the recorded outputs", R"(["Front L", "Front R", "Centre"])", "[4, 0, 2]", 4, {},
          "it reaches output channel 4 but the original session recorded only 4 output(s)" },
        { "duplicates", R"(["A", "B", "C"])", "[0, 0, 2]", 6, {}, "" },
        { "wrong count", R"(["A", "B"])", "[0, 1, 2]", 6, {}, "" },
        { "not numbers", R"(["A", "B"])", R"([0, "1"])", 6, {}, "" },
        { "past 999", R"(["A", "B"])", "[0, 1000]", 0, {}, "" },
        { "an auto-name of another output", R"(["Speaker 1", "Speaker 2", "Speaker 3"])", "[0, 2, 4]", 6, {},
          "speaker 2 is still auto-named \"Speaker 2\", which names a different output channel than the nearfield list's 2" },
        { "names that pass", R"(["Front L", "", "Sub 5"])", "[0, 2, 4]", 6, { 0, 2, 4 }, "" },
        { "auto-names of their own outputs", R"(["Speaker 1", "Speaker 3"])", "[0, 2]", 6, { 0, 2 }, "" },
        { "no names", "[]", "[]", 6, {}, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto healed = healSpeakerChannels (juce::JSON::parse (c.names), juce::JSON::parse (c.geo), c.outputs, defaultName);
        EXPECT_EQ (std::vector<int> (healed.channels.begin(), healed.channels.end()), c.channels);
        EXPECT_EQ (healed.refusal, c.refusal);
    }
}

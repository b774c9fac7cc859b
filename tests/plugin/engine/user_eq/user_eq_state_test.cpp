/*
 * Checks how UserInputEQ turns JSON text into a stored document and a compiled snapshot, and when
 * it compiles. Tests feed text through setStateJsonIfChanged, directly or by makeEq, then read the
 * document back with getStateJson and the result with getSnapshot. The snapshot's generation
 * serves as the compile counter: an unchanged number means the text was skipped or refused. The
 * second argument of setStateJsonIfChanged separates a restore (true), which derives anew whether
 * the target tab runs, from a page edit (false), which keeps that decision. The last two tests
 * cover the change callback with and without a message loop.
 */
#include "message_loop_thread.h"
#include "user_eq_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace RezovErizo
{
namespace
{
using EQ = UserInputEQ;
using Testing::generationOf;
using Testing::makeEq;

constexpr double kPi = 3.14159265358979323846;

// Returns the names in the order the object holds them, so tests can compare key order as well as
// content. A value that is not an object gives an empty list.
std::vector<juce::String> keysOf (const juce::var& object)
{
    std::vector<juce::String> keys;
    if (const auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            keys.push_back (property.name.toString());
    return keys;
}

/** The text the JSON writer makes of the parsed text: what a faithful store returns. */
juce::String rewritten (const juce::String& text)
{
    // Parsing and writing again removes the spacing differences of the input. The formatting
    // arguments must be the same wherever stored text is compared, since the comparison is made on
    // plain strings.
    return juce::JSON::toString (juce::JSON::parse (text), false, 15);
}

/** The frequency a compiled pass or peak band was designed at. */
double designedFrequency (const EQ::Band& band, double fs = 48000.0)
{
    // Inverts the bilinear prewarping tan (pi * f / fs): 1000 Hz at 48 kHz is stored as about
    // 0.0655 and comes back as 1000. The rate must be the one the band was designed for; a 1000 Hz
    // band made for 96 kHz would read as 500 Hz with the default.
    return std::atan ((double) band.sections[0].g) * fs / kPi;
}

TEST (UserEqState, StartsWithTheDefaultDocumentInItsKeyOrder)
{
    EQ eq;
    const auto document = juce::JSON::parse (eq.getStateJson());
    EXPECT_EQ (keysOf (document), (std::vector<juce::String> { "all", "tabs", "activeTabId" }));
    const auto all = document["all"];
    EXPECT_EQ (keysOf (all), (std::vector<juce::String> { "bands", "masterDb", "lfeGainDb", "lfeMute", "safeHeadroom", "tabBypass" }));
    EXPECT_TRUE (all["bands"].isArray() && all["bands"].size() == 0);
    // The type is checked along with the value, because an integer 0 would compare equal to 0.0
    // and yet be written differently in the JSON text.
    EXPECT_TRUE (all["masterDb"].isDouble() && (double) all["masterDb"] == 0.0);
    EXPECT_TRUE (all["lfeGainDb"].isDouble() && (double) all["lfeGainDb"] == 0.0);
    EXPECT_TRUE (all["lfeMute"].isBool() && ! (bool) all["lfeMute"]);
    EXPECT_TRUE (all["safeHeadroom"].isBool() && (bool) all["safeHeadroom"]);
    EXPECT_TRUE (all["tabBypass"].isBool() && ! (bool) all["tabBypass"]);
    EXPECT_TRUE (document["tabs"].isArray() && document["tabs"].size() == 0);
    EXPECT_EQ (document["activeTabId"].toString(), "all");

    // Compiled from the start: a flat EQ with headroom gain 1.
    const auto snapshot = eq.getSnapshot();
    ASSERT_NE (snapshot, nullptr);
    // Generation 1 means that construction alone has compiled exactly once, before any text or
    // prepare call.
    EXPECT_EQ (snapshot->generation, 1);
    EXPECT_EQ (snapshot->headroomGain, 1.0f);
    EXPECT_EQ (snapshot->tabCount, 0);
    EXPECT_EQ (eq.getSampleRate(), 48000.0);
    EXPECT_EQ (eq.getChannelCount(), 2);
    EXPECT_FALSE (eq.isPresetTabEnabled());
}

TEST (UserEqState, DocumentRoundTripsWithoutThePresetFlag)
{
    // Mixes known keys with ones the EQ has no use for ("label", "extra", "pageOnly"), nested
    // nulls and a capitalised type, all of which must come back unchanged. The preset flag is the
    // one key that gets dropped.
    const juce::String text = R"({"all":{"bands":[{"type":"Peak","f":1234.5,"g":-3.25,"q":0.707,"on":true,"label":"x"}],"masterDb":-1.5,
        "safeHeadroom":false,"lfeGainDb":2,"lfeMute":true,"tabBypass":false,"extra":[1,2,{"deep":null}]},
        "presetTabEnabled":true,
        "tabs":[{"id":"target","name":"Preset","gainDb":0.1,"groups":[true,false],"bands":[]},{"id":"t2","tabBypass":true}],
        "activeTabId":"t2","pageOnly":"kept as written"})";

    EQ eq;
    eq.setStateJsonIfChanged (text, false);

    auto expected = juce::JSON::parse (text);
    // Edits the parsed document in place, as a var refers to its object rather than holding a
    // copy. The other keys keep their order, so the texts can be compared whole.
    expected.getDynamicObject()->removeProperty ("presetTabEnabled");
    EXPECT_EQ (eq.getStateJson(), juce::JSON::toString (expected, false, 15));
    EXPECT_FALSE (eq.getStateJson().contains ("presetTabEnabled"));

    // Reading the stored text back gives the same document again.
    EQ other;
    other.setStateJsonIfChanged (eq.getStateJson(), false);
    EXPECT_EQ (other.getStateJson(), eq.getStateJson());
}

TEST (UserEqState, PageCopyAddsTheCurrentPresetFlagLast)
{
    // The text claims the preset tab is off while its 3 dB peak makes a restore turn it on. A page
    // copy showing true therefore took the flag from the EQ, not from the text.
    const juce::String text = R"({"all":{},"tabs":[{"id":"target","groups":[true],"bands":[{"type":"peak","g":3}]}],"activeTabId":"target",
                                  "presetTabEnabled":false})";
    EQ eq;
    eq.setStateJsonIfChanged (text, true);
    ASSERT_TRUE (eq.isPresetTabEnabled());

    const auto page = juce::JSON::parse (eq.getPageStateJson());
    EXPECT_EQ (keysOf (page), (std::vector<juce::String> { "all", "tabs", "activeTabId", "presetTabEnabled" }));
    EXPECT_TRUE (page["presetTabEnabled"].isBool() && (bool) page["presetTabEnabled"]);
    // Building the page copy must add the flag to a separate object; adding it to the stored
    // document would show up here.
    EXPECT_FALSE (eq.getStateJson().contains ("presetTabEnabled"));
}

TEST (UserEqState, SameTextIsSkippedUnlessRederivingOrRecompiledSince)
{
    const juce::String text = R"({"all":{"bands":[{"g":2}]}})";
    auto eq = makeEq (text);
    const int first = generationOf (*eq);

    eq->setStateJsonIfChanged (text, false);
    EXPECT_EQ (generationOf (*eq), first);

    // Asking to rederive bypasses the comparison with the stored text, so identical text compiles
    // on each such call.
    eq->setStateJsonIfChanged (text, true);
    EXPECT_EQ (generationOf (*eq), first + 1);
    eq->setStateJsonIfChanged (text, true);
    EXPECT_EQ (generationOf (*eq), first + 2);

    // One way to recompile without new text, after which the same text must no longer count as
    // already applied.
    struct Step
    {
        const char* name;
        std::function<void (EQ&)> run;
    };
    // Captured by reference in the last step and used again after the loop, so it has to live as
    // long as both.
    const std::uint8_t lfe[] { 0, 1 };
    const std::vector<Step> steps {
        { "prepare", [] (EQ& e) { e.prepare (44100.0, 2); } },
        { "reset", [] (EQ& e) { e.reset(); } },
        { "LFE flags changed", [&lfe] (EQ& e) { e.setChannelLayout (lfe, 2); } },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.run (*eq);
        // Read after the step, so the step's own compile is not counted. The first repeat of the
        // text then adds exactly one, and the second repeat adds none.
        const int afterStep = generationOf (*eq);
        eq->setStateJsonIfChanged (text, false);
        EXPECT_EQ (generationOf (*eq), afterStep + 1) << "the same text compiles again";
        eq->setStateJsonIfChanged (text, false);
        EXPECT_EQ (generationOf (*eq), afterStep + 1);
    }

    // The same LFE flags again change nothing.
    const int before = generationOf (*eq);
    // The last step left these very flags in place, so setting them again must not compile.
    eq->setChannelLayout (lfe, 2);
    EXPECT_EQ (generationOf (*eq), before);
}

TEST (UserEqState, EmptyTextStoresAndCompilesTheDefaultDocument)
{
    auto eq = makeEq (R"({"all":{"masterDb":-3},"tabs":[{"gainDb":3}]})");
    const int before = generationOf (*eq);
    // Empty text means "back to the default", unlike malformed text, which leaves everything as it
    // was. The -3 dB master and the tab are gone afterwards.
    eq->setStateJsonIfChanged ({}, false);
    EXPECT_EQ (eq->getStateJson(), juce::JSON::toString (EQ::buildStateJson(), false, 15));
    EXPECT_EQ (generationOf (*eq), before + 1);
    EXPECT_EQ (eq->getSnapshot()->tabCount, 0);
}

TEST (UserEqState, TextThatIsNotAJsonObjectIsIgnored)
{
    const juce::String text = R"({"all":{"bands":[{"g":2}]},"activeTabId":"all"})";
    auto eq = makeEq (text);
    const int before = generationOf (*eq);
    // Text from a linked peer, a snapshot or a saved session: nesting deep enough to
    // exhaust a recursive parser's stack, and what only a lenient parser reads.
    const juce::String hostile[] = { "not json", "{\"all\":", "[1,2,3]", "42", "\"text\"", "null",
                                     juce::String::repeatedString ("[", 60000),
                                     "{\"all\":{\"bands\":[{'g':2}]},\"activeTabId\":\"all\"}" };
    // Each text is passed with rederiving on, so the skip for identical text cannot be the reason
    // for the unchanged generation; the text itself was refused.
    for (const auto& bad : hostile)
    {
        // Cut to 40 characters, as one of the texts is 60000 brackets long.
        SCOPED_TRACE (bad.substring (0, 40));
        eq->setStateJsonIfChanged (bad, true);
        EXPECT_EQ (generationOf (*eq), before);
        EXPECT_EQ (eq->getStateJson(), rewritten (text));
    }
}

TEST (UserEqState, DocumentWithoutAnAllObjectCompilesAsDefaultButIsKept)
{
    for (const char* text : { R"({"all":[1,2],"tabs":[{"gainDb":6,"groups":[true]}]})", R"({"tabs":[{"gainDb":6,"groups":[true]}]})",
                              R"({"all":"flat"})" })
    {
        SCOPED_TRACE (text);
        // Without a usable "all" object the whole document compiles as the default, including its
        // tabs: the 6 dB tab here leaves no trace in the snapshot, though the stored text still
        // has it.
        auto eq = makeEq (text);
        EXPECT_EQ (eq->getStateJson(), rewritten (text));
        const auto snapshot = eq->getSnapshot();
        EXPECT_EQ (snapshot->tabCount, 0);
        EXPECT_EQ (snapshot->headroomGain, 1.0f);
        EXPECT_EQ (snapshot->allGain, 1.0f);
    }
}

// Numbers that are missing, of the wrong type or out of range each have their own outcome: a
// neutral level, a clamp or silence.
TEST (UserEqState, LevelsAreReadAsTheDocumentSays)
{
    struct Case
    {
        const char* name;
        const char* document;
        float allGain, lfeGain, tabGain;
    };
    // -6 dB as a linear factor: 10^(-6 / 20) = 10^-0.3, about 0.501.
    const float minus6 = std::pow (10.0f, -0.3f);
    // With safe headroom on, which is also the default, masterDb has no part in allGain. At the
    // floor the gain is exactly 0 rather than a tiny number, and 1e300 gives unity instead of
    // overflowing. The LFE level stops at 12 dB either way, a factor of 10^0.6 or about 3.98
    // upwards, while a tab's 20 dB passes as a factor of 10.
    const Case cases[] {
        { "master without safe headroom", R"({"all":{"safeHeadroom":false,"masterDb":-6}})", minus6, 1.0f, 1.0f },
        { "master with safe headroom", R"({"all":{"safeHeadroom":true,"masterDb":-6}})", 1.0f, 1.0f, 1.0f },
        { "master with safe headroom by default", R"({"all":{"masterDb":-6}})", 1.0f, 1.0f, 1.0f },
        { "master at the floor", R"({"all":{"safeHeadroom":false,"masterDb":-240}})", 0.0f, 1.0f, 1.0f },
        { "master too large", R"({"all":{"safeHeadroom":false,"masterDb":1e300}})", 1.0f, 1.0f, 1.0f },
        { "master as text", R"({"all":{"safeHeadroom":false,"masterDb":"-6"}})", 1.0f, 1.0f, 1.0f },
        { "LFE +20 clamps to +12", R"({"all":{"lfeGainDb":20}})", 1.0f, std::pow (10.0f, 0.6f), 1.0f },
        { "LFE -20 clamps to -12", R"({"all":{"lfeGainDb":-20}})", 1.0f, std::pow (10.0f, -0.6f), 1.0f },
        { "tab gain is not clamped", R"({"all":{},"tabs":[{"gainDb":20}]})", 1.0f, 1.0f, 10.0f },
        { "tab gain at the floor", R"({"all":{},"tabs":[{"gainDb":-300}]})", 1.0f, 1.0f, 0.0f },
        { "tab gain as a bool", R"({"all":{},"tabs":[{"gainDb":true}]})", 1.0f, 1.0f, 1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto snapshot = makeEq (c.document)->getSnapshot();
        EXPECT_FLOAT_EQ (snapshot->allGain, c.allGain);
        EXPECT_FLOAT_EQ (snapshot->lfeGain, c.lfeGain);
        // Most cases have no tabs at all, so this also checks that an unused tab slot carries gain
        // 1.
        EXPECT_FLOAT_EQ (snapshot->tabs[0].gain, c.tabGain);
    }

    // Flags are read more loosely than levels: the number 1 and the text "true" both count as set,
    // whereas a level given as text or bool falls back to unity.
    const auto flags = makeEq (R"({"all":{"lfeMute":1,"tabBypass":"true"}})")->getSnapshot();
    EXPECT_TRUE (flags->lfeMute);
    EXPECT_TRUE (flags->allBypass);
}

TEST (UserEqState, TabsFillSlotsInOrderUpToEight)
{
    // Builds nine tab objects with gains of 0 to 8 dB, with a number in front and a string between
    // each pair. The elements that are not objects must take up no slot.
    juce::String tabs = "[1,";
    for (int t = 0; t < 9; ++t)
        tabs << (t > 0 ? ",\"skip\"," : "") << "{\"gainDb\":" << t << "}";
    tabs << "]";
    const auto snapshot = makeEq (R"({"all":{},"tabs":)" + tabs + "}")->getSnapshot();
    // The ninth tab is dropped. Slot t holds the tab of t dB, a factor of 10^(t / 20), so a
    // skipped element that used a slot would shift all gains after it.
    ASSERT_EQ (snapshot->tabCount, 8);
    for (int t = 0; t < 8; ++t)
        EXPECT_FLOAT_EQ (snapshot->tabs[(size_t) t].gain, std::pow (10.0f, 0.05f * t));

    // An array holding an object is no tab either, so the 6 dB tab comes first, with a factor of
    // 10^0.3.
    const auto one = makeEq (R"({"all":{},"tabs":[1,[{"gainDb":1}],{"gainDb":6}]})")->getSnapshot();
    EXPECT_EQ (one->tabCount, 1);
    EXPECT_FLOAT_EQ (one->tabs[0].gain, std::pow (10.0f, 0.3f));
}

TEST (UserEqState, GroupsChooseTheTabsChannels)
{
    // The position in "groups" is the channel. Entries are read as truth values, so 1 and 2.5
    // select channels 1 and 4 while 0, the empty string and null do not. Channels past the end of
    // the list, or all of them when it is missing, stay unselected.
    const auto snapshot = makeEq (R"({"all":{},"tabs":[{"groups":[true,false,true]},{},{"groups":[0,1,"",null,2.5]}]})")->getSnapshot();
    ASSERT_EQ (snapshot->tabCount, 3);
    for (int c = 0; c < EQ::kMaxChannels; ++c)
    {
        EXPECT_EQ (snapshot->tabs[0].channels[(size_t) c], c == 0 || c == 2) << c;
        EXPECT_FALSE (snapshot->tabs[1].channels[(size_t) c]) << c;
        EXPECT_EQ (snapshot->tabs[2].channels[(size_t) c], c == 1 || c == 4) << c;
    }
}

// Unlike tabs, a band that is not an object keeps its place: its slot is off and the later bands
// stay where the document put them.
TEST (UserEqState, BandsAreReadSlotBySlot)
{
    const auto snapshot = makeEq (R"({"all":{"bands":[{"f":2000},["not","a","band"],{"f":"2000"},{"on":false,"g":6},{"type":"HighPass","f":300},
                                      {"g":4,"f":500,"q":"2"},null,{},{"g":9,"f":100}]},
                                      "tabs":[{"bands":{"0":{"g":6}}},{"bands":[{"f":4000,"g":-2}]}]})")
                              ->getSnapshot();
    const auto& bands = snapshot->allBands;
    EXPECT_NEAR (designedFrequency (bands[0]), 2000.0, 0.01);
    EXPECT_TRUE (bands[1].off);
    EXPECT_NEAR (designedFrequency (bands[2]), 1000.0, 0.01) << "text never counts as a number";
    EXPECT_TRUE (bands[3].off);
    EXPECT_FALSE (bands[4].off);
    EXPECT_EQ (bands[4].sections[0].m0, 1.0f) << "a high-pass";
    EXPECT_EQ (bands[4].sections[0].m2, -1.0f);
    EXPECT_NEAR (designedFrequency (bands[4]), 300.0, 0.01);
    // With q at 1 the expected value is 10^(4 / 40), about 1.259. Had the text "2" been read as a
    // number, the result would be different.
    EXPECT_NEAR (1.0 / bands[5].sections[0].k, std::pow (10.0, 4.0 / 40.0), 1e-5) << "q as text gives the default 1";
    EXPECT_TRUE (bands[6].off);
    EXPECT_FALSE (bands[7].off) << "an empty object is a 0 dB peak at 1000 Hz";
    EXPECT_NEAR (designedFrequency (bands[7]), 1000.0, 0.01);
    // Only eight slots: the ninth element plays no part.
    for (float f : { 100.0f, 1000.0f, 10000.0f })
        EXPECT_NEAR (EQ::bandsResponseDb (bands, 48000.0, f),
                     EQ::bandsResponseDb ({ bands[0], {}, bands[2], {}, bands[4], bands[5], {}, bands[7] }, 48000.0, f), 1e-6f);

    // An object with the key "0" resembles a list but is not read as one, so each slot of the tab
    // stays off. The next tab is still read normally.
    for (const auto& band : snapshot->tabs[0].bands)
        EXPECT_TRUE (band.off) << "\"bands\" that is not an array";
    EXPECT_NEAR (designedFrequency (snapshot->tabs[1].bands[0]), 4000.0, 0.05);
}

TEST (UserEqState, BandsAreDesignedForThePreparedRate)
{
    auto eq = makeEq (R"({"all":{"bands":[{"f":1000,"g":3}]}})", 96000.0, 2);
    // The rate has to be passed here, as the helper assumes 48 kHz and would report 500 Hz.
    EXPECT_NEAR (designedFrequency (eq->getSnapshot()->allBands[0], 96000.0), 1000.0, 0.01);

    eq->prepare (0.0, 2); // no usable rate: the EQ designs for 48 kHz
    EXPECT_NEAR (designedFrequency (eq->getSnapshot()->allBands[0], 48000.0), 1000.0, 0.01);

    // A channel count beyond the maximum is cut down to it rather than rejected.
    eq->prepare (44100.0, 500);
    EXPECT_EQ (eq->getChannelCount(), EQ::kMaxChannels);
}

TEST (UserEqState, LfeFlagsComeFromTheChannelLayout)
{
    EQ eq;
    // Longer than the EQ's channel range, so the entry at 150 must be ignored without disturbing
    // the others. The 3 at index 127 shows that any nonzero value marks an LFE channel.
    std::vector<std::uint8_t> flags (200, 0);
    flags[5] = 1;
    flags[127] = 3;
    flags[150] = 1; // beyond the EQ's channels
    eq.setChannelLayout (flags.data(), (int) flags.size());
    auto snapshot = eq.getSnapshot();
    for (int c = 0; c < EQ::kMaxChannels; ++c)
        EXPECT_EQ (snapshot->lfeChannels[(size_t) c], c == 5 || c == 127) << c;

    // A shorter layout replaces the previous one completely: channel 127 loses its mark because it
    // is no longer covered, and channel 5 is the last one read.
    eq.setChannelLayout (flags.data(), 6);
    snapshot = eq.getSnapshot();
    EXPECT_TRUE (snapshot->lfeChannels[5]);
    EXPECT_FALSE (snapshot->lfeChannels[127]);

    // A null pointer, a zero count and a negative count each mean that no channel is an LFE. The
    // flag is set again before each of them, so that there is something to clear.
    for (const auto& clear : { std::pair<const std::uint8_t*, int> { nullptr, 10 }, { flags.data(), 0 }, { flags.data(), -4 } })
    {
        eq.setChannelLayout (flags.data(), 6);
        eq.setChannelLayout (clear.first, clear.second);
        snapshot = eq.getSnapshot();
        EXPECT_FALSE (snapshot->lfeChannels[5]);
    }
}

// A document for a restore and whether its target tab should run afterwards.
struct PresetCase
{
    const char* name;
    const char* document;
    bool enabled;
};

const char* kPeakTarget = R"({"all":{},"tabs":[{"id":"target","groups":[true],"bands":[{"type":"peak","g":3}]}]})";

// A restore turns the target tab on when the first tab whose id is exactly "target" is not
// bypassed and has a band that does something. A peak needs a gain other than 0 dB and must not be
// switched off; a pass filter counts even at 0 dB.
TEST (UserEqState, RestoreDerivesWhetherTheTargetTabRuns)
{
    const std::vector<PresetCase> cases {
        { "enabled peak", kPeakTarget, true },
        { "pass filter counts", R"({"all":{},"tabs":[{"id":"target","bands":[{"type":"lp","g":0}]}]})", true },
        { "peak of 0 dB", R"({"all":{},"tabs":[{"id":"target","bands":[{"type":"peak","g":0}]}]})", false },
        { "band switched off", R"({"all":{},"tabs":[{"id":"target","bands":[{"type":"peak","g":3,"on":false}]}]})", false },
        { "tab bypassed", R"({"all":{},"tabs":[{"id":"target","tabBypass":true,"bands":[{"g":3}]}]})", false },
        { "no target tab", R"({"all":{},"tabs":[{"id":"other","bands":[{"g":3}]}]})", false },
        { "id is case-sensitive", R"({"all":{},"tabs":[{"id":"Target","bands":[{"g":3}]}]})", false },
        { "first target decides", R"({"all":{},"tabs":[{"id":"target","bands":[{"g":3}]},{"id":"target","bands":[]}]})", true },
        { "first target decides, off", R"({"all":{},"tabs":[{"id":"target","bands":[]},{"id":"target","bands":[{"g":3}]}]})", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EQ eq;
        eq.setStateJsonIfChanged (c.document, true);
        EXPECT_EQ (eq.isPresetTabEnabled(), c.enabled);

        const auto snapshot = eq.getSnapshot();
        // The derived flag also reaches the compiled tabs: each target tab is bypassed while the
        // flag is off, even a second one, and tabs with other ids are left alone.
        for (int t = 0; t < snapshot->tabCount; ++t)
        {
            // The document index can be used as the slot index because each tab in these cases is
            // an object, so none is skipped.
            const auto tab = juce::JSON::parse (c.document)["tabs"][t];
            if (tab["id"].toString() == "target")
                EXPECT_EQ (snapshot->tabs[(size_t) t].bypass, ! c.enabled || (bool) tab["tabBypass"]) << "tab " << t;
            else
                EXPECT_FALSE (snapshot->tabs[(size_t) t].bypass) << "tab " << t;
        }
    }
}

TEST (UserEqState, PageEditsKeepThePresetFlagUntilTheNextRestore)
{
    EQ eq;
    // Page edits never enable the target tab on their own.
    eq.setStateJsonIfChanged (kPeakTarget, false);
    EXPECT_FALSE (eq.isPresetTabEnabled());
    EXPECT_TRUE (eq.getSnapshot()->tabs[0].bypass);

    // The text is the one already stored, so this also relies on a restore not being skipped as a
    // repeat.
    eq.setStateJsonIfChanged (kPeakTarget, true);
    EXPECT_TRUE (eq.isPresetTabEnabled());
    EXPECT_FALSE (eq.getSnapshot()->tabs[0].bypass);

    // From the page the flag stays, even when the edit would not derive it.
    eq.setStateJsonIfChanged (R"({"all":{},"tabs":[{"id":"target","groups":[true],"bands":[]}],"presetTabEnabled":false})", false);
    // The edit both removes the bands and states false, yet neither changes the flag. A tab that
    // the page empties and then fills again thus keeps running.
    EXPECT_TRUE (eq.isPresetTabEnabled());
    EXPECT_FALSE (eq.getSnapshot()->tabs[0].bypass);
    // Recompiling for a new rate must not derive the flag again: the tab has no bands now, so
    // doing so would turn it off.
    eq.prepare (44100.0, 2);
    EXPECT_TRUE (eq.isPresetTabEnabled());

    // A restore without a target tab turns it off; later target tabs stay bypassed.
    eq.setStateJsonIfChanged (R"({"all":{}})", true);
    EXPECT_FALSE (eq.isPresetTabEnabled());
    eq.setStateJsonIfChanged (kPeakTarget, false);
    EXPECT_TRUE (eq.getSnapshot()->tabs[0].bypass);
    EXPECT_TRUE (juce::JSON::parse (eq.getPageStateJson())["presetTabEnabled"].isBool());
    EXPECT_FALSE ((bool) juce::JSON::parse (eq.getPageStateJson())["presetTabEnabled"]);
}

TEST (UserEqState, ChangeCallbackIsPostedToTheMessageThreadAfterEveryCompile)
{
    // Declared before the EQ, so that a message thread exists when compiles post to it and is
    // still there when the EQ is destroyed. The counters captured by the callback also outlive the
    // EQ for the same reason.
    Testing::MessageLoopThread messageLoop;
    std::atomic<int> calls { 0 }, otherCalls { 0 };
    std::atomic<bool> onMessageThread { true };
    auto eq = std::make_unique<EQ>();
    eq->setOnChange ([&]
                     {
                         // Combined with the earlier result, so one call on a wrong thread is
                         // remembered even if later ones are right.
                         onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
                         ++calls;
                     });

    eq->setStateJsonIfChanged (R"({"all":{"bands":[{"g":1}]}})", false);
    eq->prepare (44100.0, 4);
    // The same text counts again because prepare compiled in between, which makes this the third
    // and last compile of the sequence.
    eq->setStateJsonIfChanged (R"({"all":{"bands":[{"g":1}]}})", false);
    eq->setStateJsonIfChanged (R"({"all":{"bands":[{"g":1}]}})", false); // skipped: no compile
    eq->setStateJsonIfChanged ("garbage", false);                       // ignored: no compile
    // The callbacks are posted, so the counters mean nothing until the loop has worked through its
    // queue.
    messageLoop.drain();
    // One call for each of the three compiles. The compile at construction came before setOnChange
    // and is not among them.
    EXPECT_EQ (calls.load(), 3);
    EXPECT_TRUE (onMessageThread.load());

    // Retired snapshots are released by the posted reclaim or by the next compile.
    EXPECT_EQ (eq->getRetiredSnapshotCount(), 0);

    // A replaced callback is the only one called.
    eq->setOnChange ([&] { ++otherCalls; });
    // A reset compiles without any text, which gives the new callback exactly one call.
    eq->reset();
    messageLoop.drain();
    EXPECT_EQ (calls.load(), 3);
    EXPECT_EQ (otherCalls.load(), 1);
}

TEST (UserEqState, WithoutAMessageLoopTheCallbackIsDropped)
{
    // Looks for a message manager without making one, as getInstance would. If one already
    // existed, the test would no longer cover the case without a loop.
    ASSERT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    EQ eq;
    int calls = 0;
    eq.setOnChange ([&calls] { ++calls; });
    // Each pass writes a different masterDb, so none is skipped and 50 snapshots are replaced one
    // after another.
    for (int i = 0; i < 50; ++i)
        eq.setStateJsonIfChanged ("{\"all\":{\"masterDb\":" + juce::String (i) + "}}", false);
    // The notification is lost rather than run directly on the calling thread.
    EXPECT_EQ (calls, 0);
    // Nothing reads the retired snapshots, so the compiles free them.
    EXPECT_EQ (eq.getRetiredSnapshotCount(), 0);
}
} // namespace
} // namespace RezovErizo

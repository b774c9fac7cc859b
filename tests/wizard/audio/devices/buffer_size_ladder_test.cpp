/*
 * Tests how a buffer size is chosen for an audio device and what the user is told when none works.
 * An admission rule on size and rate feeds a builder that turns a device's listed sizes into an
 * ascending ladder, and a climb opens the device at one rung after another until a block holds.
 * The sentence functions are checked against a table of device facts. Two fixtures then join the
 * pieces, first as whole attempts with a remembered problem probe and remembered rungs, later
 * through a juce::AudioDeviceManager over a simulated device. The scripted device and the fact
 * table record calls in order, so tests can pin the sequence as well as the result.
 */
#include "wizard/audio/devices/buffer_size_ladder.h"

#include "platform/audio/simulated/simulated_device_type.h"
#include "support/message_thread.h"
#include "wizard/device_selection/device_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace RezovErizo::Wizard
{
namespace
{
// Takes juce::String items so that an entry can be a concatenation, such as one built around
// `refused`; juce::StringArray's own initializer-list constructor takes only C string literals.
juce::StringArray strings (std::initializer_list<juce::String> items)
{
    juce::StringArray array;
    for (const auto& item : items)
        array.add (item);
    return array;
}

using ::testing::HasSubstr;

// Array iterators are plain pointers, which cannot become ints, so the braces pick vector's range
// constructor and not a list of two elements. The vector form lets gtest compare and print the
// sizes.
std::vector<int> asVector (const juce::Array<int>& sizes) { return { sizes.begin(), sizes.end() }; }

// The failure text that counts as a refusal of the size, so the climb goes on to the next rung.
// Other texts used below, such as "Device failed to open", stop the climb at once.
const juce::String refused = "Couldn't change buffer size (error 4)";

TEST (BufferSizeAdmission, LargestAdmittedSizePerRate)
{
    // The limit falls in proportion to the rate: from 48000 to 96000 it drops by 562 (7630 to
    // 7068), and over the next 96000 by 1124 (7068 to 5944). Testing each limit and the size one
    // above it fixes the exact boundary, so a change in rounding shows up here.
    const std::pair<double, int> cases[] = { { 44100, 7675 }, { 48000, 7630 }, { 96000, 7068 }, { 192000, 5944 } };
    for (const auto& [rate, largest] : cases)
    {
        SCOPED_TRACE (rate);
        EXPECT_TRUE (admitsBufferSize (largest, rate, false));
        EXPECT_FALSE (admitsBufferSize (largest + 1, rate, false));
        // At these rates the limit lies between 4096 and 8192, so 4096 is the largest power of two
        // that passes.
        EXPECT_TRUE (admitsBufferSize (4096, rate, false));
        EXPECT_FALSE (admitsBufferSize (8192, rate, false));
        EXPECT_TRUE (admitsBufferSize (1, rate, false));
    }
}

TEST (BufferSizeAdmission, EdgesOfTheRule)
{
    struct Case
    {
        int size;
        double rate;
        // `limited` is an extra restriction that depends on the rate: it turns 4096 away at 22050
        // but lets both 4096 and 7630 through at 48000.
        bool limited, admitted;
    };
    // Zero and negative sizes or rates are refused outright. A low rate does not lift the ceiling:
    // 8000 passes at 1000, yet 8192 fails even at 100. There is no lower bound on a positive size,
    // as 1 at rate 1 passes.
    const Case cases[] = {
        { 0, 48000, false, false },     { -256, 48000, false, false }, { 8193, 8000, false, false },
        { 8000, 1000, false, true },    { 512, 0, false, false },      { 512, -48000, false, false },
        { 4096, 22050, true, false },   { 2048, 22050, true, true },   { 4096, 22050, false, true },
        { 8192, 100, false, false },   { 4096, 48000, true, true },   // 8192 never fits the budget
        { 7630, 48000, true, true },    { 1, 1, false, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (admitsBufferSize (c.size, c.rate, c.limited), c.admitted)
            << c.size << " at " << c.rate << (c.limited ? " limited" : "");
}

// Up to 2048 only the rungs 512, 1024 and 2048 can enter, and only if listed; above 2048 a listed
// size enters as it is when the rate admits it. A device that lists nothing gets the three
// standard rungs, and one that lists a single size gets just that size if it is admitted.
TEST (BufferSizeLadderBuild, ListedSizesFloorsAndRates)
{
    const juce::Array<int> wide { 64, 128, 256, 512, 1024, 2048, 4096 };
    struct Case
    {
        const char* label;
        juce::Array<int> listed;
        // Smallest size the ladder may start from; 0 means no floor. It filters and is not itself
        // added, so a floor of 600 starts the ladder at 1024.
        int floor;
        double rate;
        bool limited;
        std::vector<int> ladder;
    };
    // Trace of { 6000, 4096, 2049, 4096, 8192 } at 48000: 8192 is over the 7630 limit and drops
    // out, the second 4096 is merged with the first, and sorting leaves 2049, 4096, 6000. At
    // 192000 the limit is 5944, so there 6000 is dropped and 4096 stays. The single-size exception
    // still obeys the floor: 256 alone under a floor of 512 leaves nothing.
    const Case cases[] = {
        { "64…4096, floor 0", wide, 0, 48000, false, { 512, 1024, 2048, 4096 } },
        { "64…4096, floor 1024", wide, 1024, 48000, false, { 1024, 2048, 4096 } },
        { "64…4096, floor 4096", wide, 4096, 48000, false, { 4096 } },
        { "64…4096, floor 600", wide, 600, 48000, false, { 1024, 2048, 4096 } },
        { "256, 512", { 256, 512 }, 0, 48000, false, { 512 } },
        { "none listed", {}, 0, 48000, false, { 512, 1024, 2048 } },
        { "none listed, floor 2048", {}, 2048, 48000, false, { 2048 } },
        { "256 alone", { 256 }, 0, 48000, false, { 256 } },
        { "256 alone under a floor", { 256 }, 512, 48000, false, {} },
        { "8192 alone", { 8192 }, 0, 48000, false, {} },
        { "480, 960", { 480, 960 }, 0, 48000, false, {} },
        { "1536 never enters", { 256, 1536, 3000 }, 0, 48000, false, { 3000 } },
        { "above 2048 ascending and once", { 6000, 4096, 2049, 4096, 8192 }, 0, 48000, false, { 2049, 4096, 6000 } },
        { "limited at 22050", wide, 0, 22050, true, { 512, 1024, 2048 } },
        { "no rate", wide, 0, 0, false, {} },
        { "no rate, one size", { 512 }, 0, 0, false, {} },
        { "192000 keeps 4096", { 512, 4096, 6000 }, 0, 192000, false, { 512, 4096 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (asVector (buildBufferSizeLadder (c.listed, c.limited, c.floor, c.rate)), c.ladder) << c.label;
}

/** A device that answers each asked size from a script: a refusal text, or the block it opens at (the asked
    size when the script has no entry). Records every call. */
struct ScriptedDevice
{
    std::map<int, juce::String> refusals;
    // Maps an asked size to the block the device really runs at, to play a driver that ignores the
    // request.
    std::map<int, int> opensAt;
    std::set<int> refusedByRate;  // opened blocks the open rate does not admit
    juce::StringArray calls;
    juce::StringArray logLines;
    // Block size of the last successful open. Neither a refusal nor a close resets it, so read it
    // together with `open`.
    int current = 0;
    bool open = false;

    // The lambdas are given by position: open a size, read the current block, ask whether the
    // opened rate admits a block, close. They capture `this`, so the ScriptedDevice must outlive
    // the LadderDevice it returns.
    LadderDevice device()
    {
        return { [this] (int size) {
                    calls.add ("open " + juce::String (size));
                    // A refusal returns before `current` and `open` are touched, so a failed open
                    // leaves the earlier state visible to the test.
                    if (const auto r = refusals.find (size); r != refusals.end())
                        return r->second;
                    const auto at = opensAt.find (size);
                    current = at == opensAt.end() ? size : at->second;
                    open = true;
                    // An empty string means the open succeeded, the same convention as
                    // juce::AudioDeviceManager::setAudioDeviceSetup.
                    return juce::String();
                },
                 [this] { return current; },
                 [this] (int size) { return ! refusedByRate.contains (size) && admitsBufferSize (size, 48000, false); },
                 [this] {
                     calls.add ("close");
                     open = false;
                 } };
    }

    std::function<void (const juce::String&)> log()
    {
        return [this] (const juce::String& line) { logLines.add (line); };
    }
};

TEST (BufferSizeLadderClimb, OpensAtTheFirstSizeThatHolds)
{
    ScriptedDevice scripted;
    // Starts at the opposite of the expected value, so the test fails if the climb leaves the flag
    // unwritten.
    bool exhausted = true;
    EXPECT_EQ (climbBufferSizeLadder ({ 512, 1024 }, scripted.device(), scripted.log(), exhausted), "");
    EXPECT_FALSE (exhausted);
    EXPECT_TRUE (scripted.open);
    EXPECT_EQ (scripted.calls, juce::StringArray ({ "open 512" }));
    EXPECT_TRUE (scripted.logLines.isEmpty());
}

// Two asks in a row that land on the same block show that the device ignores the request. Here 512
// and 1024 both give 256, so the climb closes the device, opens it at 256 and never asks for 2048.
// The block is accepted although 256 is not a rung.
TEST (BufferSizeLadderClimb, ABlockFixedAt256IsReopenedAtIt)
{
    ScriptedDevice scripted;
    scripted.opensAt = { { 512, 256 }, { 1024, 256 }, { 2048, 256 } };
    bool exhausted = true;
    EXPECT_EQ (climbBufferSizeLadder ({ 512, 1024, 2048 }, scripted.device(), scripted.log(), exhausted), "");
    EXPECT_FALSE (exhausted);
    EXPECT_TRUE (scripted.open);
    EXPECT_EQ (scripted.current, 256);
    EXPECT_EQ (scripted.calls, juce::StringArray ({ "open 512", "close", "open 1024", "close", "open 256" }));
    EXPECT_EQ (scripted.logLines,
               juce::StringArray ({ "asked for 512, the device opened at 256 - next size",
                                    "asked for 1024, the device opened at 256 again - its block is fixed at 256: "
                                    "opening at it" }));
}

// The climb can end in three ways: a block holds (empty result, not exhausted, left open), an
// unrelated failure is passed back as it came (not exhausted), or the rungs run out (empty result,
// exhausted). The result text alone therefore can't tell success from exhaustion; callers need the
// flag.
TEST (BufferSizeLadderClimb, EndingsOtherThanSuccess)
{
    struct Case
    {
        const char* label;
        std::map<int, juce::String> refusals;
        std::map<int, int> opensAt;
        std::set<int> refusedByRate;
        juce::String result;
        bool exhausted, leftOpen;
        juce::StringArray calls;
    };
    // A rung is closed before the next is tried, whether it was refused or opened at an unwanted
    // block. The reopen at a fixed block gets one try: a size refusal or another move, such as 256
    // opening at 128, exhausts the climb, while any other failure is returned. A block counts as
    // fixed only if it repeats, is not 0 and is admitted at the open rate, so 300 followed by 301
    // does not qualify.
    const Case cases[] = {
        { "every size refused", { { 512, refused }, { 1024, refused } }, {}, {}, "", true, false,
          { "open 512", "close", "open 1024", "close" } },
        { "another failure ends the climb", { { 512, refused }, { 1024, "Device failed to open" } }, {}, {},
          "Device failed to open", false, false, { "open 512", "close", "open 1024" } },
        { "the open rate refuses every block", {}, {}, { 512, 1024 }, "", true, false,
          { "open 512", "close", "open 1024", "close" } },
        { "the opened rate refuses one block", {}, {}, { 512 }, "", false, true,
          { "open 512", "close", "open 1024" } },
        { "every ask opens at other blocks", {}, { { 512, 300 }, { 1024, 301 } }, {}, "", true, false,
          { "open 512", "close", "open 1024", "close" } },
        { "the fixed block refuses its own size", { { 256, refused } }, { { 512, 256 }, { 1024, 256 } }, {}, "", true,
          false, { "open 512", "close", "open 1024", "close", "open 256" } },
        { "the fixed block fails otherwise", { { 256, "Driver exception: x" } }, { { 512, 256 }, { 1024, 256 } }, {},
          "Driver exception: x", false, false, { "open 512", "close", "open 1024", "close", "open 256" } },
        { "the fixed block moves on its reopen", {}, { { 512, 256 }, { 1024, 256 }, { 256, 128 } }, {}, "", true,
          false, { "open 512", "close", "open 1024", "close", "open 256", "close" } },
        { "a fixed block the rate refuses is not reopened", {}, { { 512, 256 }, { 1024, 256 } }, { 256 }, "", true,
          false, { "open 512", "close", "open 1024", "close" } },
        { "a block of 0 is never taken as fixed", {}, { { 512, 0 }, { 1024, 0 } }, {}, "", true, false,
          { "open 512", "close", "open 1024", "close" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        ScriptedDevice scripted;
        scripted.refusals = c.refusals;
        scripted.opensAt = c.opensAt;
        scripted.refusedByRate = c.refusedByRate;
        // Seeded with the wrong answer in each case, so the climb has to set the flag on every one
        // of these paths.
        bool exhausted = ! c.exhausted;
        EXPECT_EQ (climbBufferSizeLadder ({ 512, 1024 }, scripted.device(), scripted.log(), exhausted), c.result);
        EXPECT_EQ (exhausted, c.exhausted);
        EXPECT_EQ (scripted.open, c.leftOpen);
        EXPECT_EQ (scripted.calls, c.calls);
    }
}

// Each of the three reasons to move on has its own log line, in rung order: 512 is refused, 1024
// opens but the rate turns it down, and 2048 opens at 4096. The last one is rejected for differing
// from the request, since 4096 itself is admitted at 48000.
TEST (BufferSizeLadderClimb, LogsEachRefusalAndAnEmptyLadderOpensNothing)
{
    ScriptedDevice scripted;
    scripted.refusals = { { 512, refused } };
    scripted.refusedByRate = { 1024 };
    scripted.opensAt = { { 2048, 4096 } };
    bool exhausted = false;
    climbBufferSizeLadder ({ 512, 1024, 2048 }, scripted.device(), scripted.log(), exhausted);
    EXPECT_EQ (scripted.logLines,
               strings ({ "512 refused (" + refused + ") - next size",
                          "opened at 1024 but the opened rate does not admit it - next size",
                          "asked for 2048, the device opened at 4096 - next size" }));

    // With no rungs the climb reports exhaustion without touching the device, not even to close
    // it.
    ScriptedDevice untouched;
    exhausted = false;
    EXPECT_EQ (climbBufferSizeLadder ({}, untouched.device(), untouched.log(), exhausted), "");
    EXPECT_TRUE (exhausted);
    EXPECT_TRUE (untouched.calls.isEmpty());
}

/** The device facts the sentences ask, answered from a table by name. */
struct TableFacts final : OpenFailureFacts
{
    std::map<juce::String, Presence> presences;
    std::map<juce::String, Holder> holders;
    std::map<juce::String, int> missingMembers;
    std::map<juce::String, RateSupport> rates;
    // Questions in the order asked, with name and identifier, so tests can pin the order of the
    // checks and that each side's own identifier is passed along.
    juce::StringArray asked;

    Presence presence (const juce::String& name, const juce::String& identifier) override
    {
        asked.add ("presence " + name + " " + identifier);
        const auto found = presences.find (name);
        // A name missing from a table gets the harmless answer: connected, not held, no missing
        // members, rate support undetermined. A test therefore lists only the facts that should
        // trigger a rule.
        return found == presences.end() ? Presence::connected : found->second;
    }
    Holder hogModeHolder (const juce::String& name, bool isInput, const juce::String& identifier) override
    {
        asked.add (juce::String ("holder ") + (isInput ? "in " : "out ") + name + " " + identifier);
        const auto found = holders.find (name);
        return found == holders.end() ? Holder {} : found->second;
    }
    int missingAggregateMembers (const juce::String& name, const juce::String& identifier) override
    {
        asked.add ("members " + name + " " + identifier);
        const auto found = missingMembers.find (name);
        return found == missingMembers.end() ? 0 : found->second;
    }
    // Unlike the other answers this one is not added to `asked`, so the recorded sequences say
    // nothing about rate queries.
    RateSupport nominalRateSupport (const juce::String& name, const juce::String&, double) override
    {
        const auto found = rates.find (name);
        return found == rates.end() ? RateSupport::undetermined : found->second;
    }
};

// juce::String's plain char constructor expects ASCII, so texts with a dash written as UTF-8 bytes
// must be decoded explicitly.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

// Everything after the device's name in the control-panel sentence; the tests put the subject in
// front of it.
const juce::String setSizes = " is running at a buffer size the Ondrel does not support. Set it to 512, 1024 or 2048 "
                              "samples in its control panel, then try again.";

// Several listed sizes with none usable give the "not supported" sentence. A single listed size,
// an empty list or a list with a usable size gives the control-panel sentence instead.
TEST (BufferSizeTexts, NoAdmittedSizeSentences)
{
    struct Case
    {
        const char* label;
        juce::Array<int> listed;
        bool limited;
        double rate;
        juce::String text;
    };
    const juce::String unsupported = "Mixer is not supported. The Ondrel only supports devices that support buffer "
                                     "sizes of ";
    // The figure in the sentence is a power of two and not the exact limit: 4096 at 48000, where
    // up to 7630 is admitted, and 2048 for a limited device at 22050. Without a rate nothing is
    // admitted and the figure becomes 0.
    const Case cases[] = {
        { "480, 960", { 480, 960 }, false, 48000, unsupported + "4096 samples or smaller. Please use a different device." },
        { "8192 alone", { 8192 }, false, 48000, "Mixer" + setSizes },
        { "nothing listed", {}, false, 48000, "Mixer" + setSizes },
        { "usable sizes listed", { 256, 512 }, false, 48000, "Mixer" + setSizes },
        { "limited at 22050", { 4096, 8192 }, true, 22050,
          unsupported + "2048 samples or smaller. Please use a different device." },
        { "no rate", { 480, 960 }, false, 0, unsupported + "0 samples or smaller. Please use a different device." },
    };
    for (const auto& c : cases)
        EXPECT_EQ (noAdmittedBufferSizeText ("Mixer", c.listed, c.limited, c.rate), c.text) << c.label;

    EXPECT_EQ (setBufferSizeText ("The device (A)", { 4096 }),
               "The device (A) is running at a buffer size the Ondrel does not support. Set it to 4096 samples in its "
               "control panel, then try again.");
    EXPECT_EQ (namedDeviceText (""), "the device");
    EXPECT_EQ (namedDeviceText ("A"), "the device (A)");
}

// The input is asked before the output, and the first one with missing members is named. With both
// aggregates incomplete the sentence is about "Agg In".
TEST (BufferSizeTexts, MissingAggregateMembers)
{
    TableFacts facts;
    facts.missingMembers = { { "Agg In", 1 }, { "Agg Out", 2 } };
    const juce::String aggOut = "Your aggregate device \"Agg Out\" is missing one or more of its member devices. "
                                "Reconnect them in your system's sound settings, or pick the physical interfaces directly.";
    EXPECT_EQ (missingAggregateMemberText (facts, "Plain", "Agg Out", false, "p-id", "a-id"), aggOut);
    EXPECT_EQ (facts.asked, strings ({ "members Plain p-id", "members Agg Out a-id" }));
    // With the one-device flag set only the input name is asked about, so the members missing from
    // "Agg Out" go unnoticed here.
    EXPECT_EQ (missingAggregateMemberText (facts, "Plain", "Agg Out", true, "", ""), "");
    EXPECT_THAT (missingAggregateMemberText (facts, "Agg In", "Agg Out", false, "", "").toStdString(),
                 HasSubstr ("\"Agg In\""));
    EXPECT_EQ (missingAggregateMemberText (facts, "", "", false, "", ""), "");
}

// Presence is checked before holders, and holders before aggregate members; the first rule that
// matches decides the sentence. An empty result means that no rule matched and the caller has no
// sentence to show.
TEST (OpenFailureDiagnosis, FirstRuleThatAppliesGivesTheSentence)
{
    using Presence = OpenFailureFacts::Presence;
    using RateSupport = OpenFailureFacts::RateSupport;
    const juce::String rateRefusal = utf8 (" refused the requested sample rate \xe2\x80\x94 it may be locked to an "
                                           "external clock or in use by another app. Set its rate in your system's sound settings, "
                                           "then try again.");
    const juce::String noCommonRate = utf8 ("These two interfaces share no sample rate the wizard can use \xe2\x80\x94 "
                                            "pick a different pair, or set both to a common rate in your system's sound settings.");
    struct Case
    {
        const char* label;
        juce::String input, output, failure;
        bool oneDevice;
        std::map<juce::String, Presence> presences;
        std::map<juce::String, OpenFailureFacts::Holder> holders;
        std::map<juce::String, RateSupport> rates;
        juce::String sentence;
    };
    // Absent and held devices are reported whatever the failure text, hence the meaningless "x".
    // Rate and size sentences depend on the text. A rate refusal names one of two devices only
    // when that one is unsupported and the other is known to be supported; with "Mic" unsupported
    // and "Spk" undetermined it says "One of the selected devices". A size refusal names the
    // output, or the input when there is no output.
    const Case cases[] = {
        { "input gone", "Mic", "Spk", "x", false, { { "Mic", Presence::notConnected } }, {}, {},
          "The input device (Mic) is not connected. Check its connection, then try again." },
        { "output gone", "Mic", "Spk", "x", false, { { "Spk", Presence::notConnected } }, {}, {},
          "The output device (Spk) is not connected. Check its connection, then try again." },
        { "one device gone names the input", "Box", "Box", "x", true, { { "Box", Presence::notConnected } }, {}, {},
          "The device (Box) is not connected. Check its connection, then try again." },
        { "unreadable presence does not count", "Mic", "Spk", "x", false, { { "Mic", Presence::unknown } }, {}, {},
          "" },
        { "no common rate", "Mic", "Spk", "The input and output devices don't share a common sample rate!", false, {},
          {}, {}, noCommonRate },
        { "input held", "Mic", "Spk", "x", false, {}, { { "Mic", { true, "" } } }, {},
          "The input device (Mic) is in use by another application. Close other applications, then try again. If the "
          "problem persists, restart your computer." },
        { "held member named", "Mic", "Agg", "x", false, {}, { { "Agg", { true, "Member 2" } } }, {},
          "The output device (Member 2) is in use by another application. Close other applications, then try again. "
          "If the problem persists, restart your computer." },
        { "rate refused, one device", "Box", "Box", "Couldn't change sample rate", true, {}, {}, {},
          "\"Box\"" + rateRefusal },
        { "rate refused, input unsupported", "Mic", "Spk", "Couldn't change sample rate", false, {}, {},
          { { "Mic", RateSupport::unsupported }, { "Spk", RateSupport::supported } }, "\"Mic\"" + rateRefusal },
        { "rate refused, output unsupported", "Mic", "Spk", "Couldn't change sample rate", false, {}, {},
          { { "Mic", RateSupport::supported }, { "Spk", RateSupport::unsupported } }, "\"Spk\"" + rateRefusal },
        { "rate refused, neither known", "Mic", "Spk", "Couldn't change sample rate", false, {}, {},
          { { "Mic", RateSupport::unsupported } }, "One of the selected devices" + rateRefusal },
        { "size refused, one device", "Box", "Box", refused, true, {}, {}, {}, "The device (Box)" + setSizes },
        { "size refused, input only", "Mic", "", refused, false, {}, {}, {}, "The input device (Mic)" + setSizes },
        { "size refused, output", "Mic", "Spk", refused, false, {}, {}, {}, "The output device (Spk)" + setSizes },
        { "nothing applies", "Mic", "Spk", "Device failed to open", false, {}, {}, {}, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        TableFacts facts;
        facts.presences = c.presences;
        facts.holders = c.holders;
        facts.rates = c.rates;
        EXPECT_EQ (diagnoseOpenFailure (facts, c.input, c.output, c.failure, c.oneDevice, "in-id", 48000, "out-id"),
                   c.sentence);
    }

    // The failure is a size refusal, which alone would give the control-panel sentence for the
    // output. The missing member takes precedence, as its check runs first.
    TableFacts aggregate;
    aggregate.missingMembers = { { "Agg", 1 } };
    EXPECT_THAT (diagnoseOpenFailure (aggregate, "Mic", "Agg", refused, false, "in-id", 48000, "out-id").toStdString(),
                 HasSubstr ("Your aggregate device \"Agg\""));
    EXPECT_EQ (aggregate.asked, strings ({ "presence Mic in-id", "presence Agg out-id", "holder in Mic in-id",
                                               "holder out Agg out-id", "members Mic in-id", "members Agg out-id" }));
}

/** Plays the device manager around one ladder: its problem probe, its identifiers and a scripted device. */
struct AttemptFixture : ::testing::Test
{
    WizardDebugLogger logger;
    TableFacts facts;
    // Problem code by device name, returned by the probe below; a name not entered reads as 0,
    // meaning no problem.
    std::map<juce::String, int> problems;
    juce::StringArray probed;
    // Holds pointers to `logger` and `facts` and a probe that captures the fixture, so it is
    // declared after them and destroyed before them.
    BufferSizeLadder ladder { { &logger,
                                [this] (const juce::String& name, bool isInput) {
                                    // Recorded under the ladder's own key, side first, as in
                                    // "out|Box", so tests can see which side was probed and how
                                    // often.
                                    probed.add (BufferSizeLadder::endpointKey (name, isInput));
                                    return problems[name];
                                },
                                [] (const juce::String& name, bool isInput) {
                                    return name + (isInput ? "#in" : "#out");
                                },
                                &facts } };
    ScriptedDevice scripted;

    // Describes one device that serves as both input and output at 48000.
    BufferSizeLadder::Attempt attempt (juce::Array<int> listed = { 64, 128, 256, 512, 1024, 2048, 4096 })
    {
        BufferSizeLadder::Attempt a;
        a.availableSizes = listed;
        // The remembered rung acts as the floor and is read at this moment, so a test must call
        // setReopenRung before attempt() for it to have an effect.
        a.ladder = buildBufferSizeLadder (listed, false, ladder.reopenRungFor ("Box", false), 48000);
        a.mainName = "Box";
        a.inputName = "Box";
        a.outputName = "Box";
        a.oneDevice = true;
        a.subject = "The device (Box)";
        a.rate = 48000;
        return a;
    }

    // Flattens each entry to "level/channel message", so one string comparison covers all three.
    juce::StringArray loggedLines()
    {
        juce::StringArray lines;
        for (const auto& entry : logger.snapshot().lines)
            lines.add (juce::String (entry.level) + "/" + juce::String (entry.channel) + " " + entry.message);
        return lines;
    }
};

// 512 and 1024 both open at 256, so the attempt ends on the fixed block and counts as a success.
// The endpoint is not probed for problems on this path.
TEST_F (AttemptFixture, OpensOnTheLadderAndLogsItsSteps)
{
    scripted.opensAt = { { 512, 256 }, { 1024, 256 } };
    const auto outcome = ladder.attemptSingleDevice (attempt(), scripted.device());
    EXPECT_EQ (outcome.failure, "");
    EXPECT_FALSE (outcome.exhausted);
    EXPECT_FALSE (outcome.openErrorIsSentence);
    EXPECT_EQ (scripted.current, 256);
    EXPECT_TRUE (loggedLines().contains ("2/0 Buffer-size ladder: asked for 512, the device opened at 256 - next size"));
    EXPECT_TRUE (probed.isEmpty());
}

// When the rungs run out, the attempt probes the main endpoint, asks about aggregate members and
// then settles on the buffer-size sentence. `openErrorIsSentence` marks the failure as finished
// user text, not a raw driver message.
TEST_F (AttemptFixture, EverySizeRefusedGivesTheBufferSizeSentence)
{
    for (const int size : { 512, 1024, 2048, 4096 })
        scripted.refusals[size] = refused;
    const auto outcome = ladder.attemptSingleDevice (attempt(), scripted.device());
    EXPECT_TRUE (outcome.exhausted);
    EXPECT_TRUE (outcome.openErrorIsSentence);
    EXPECT_EQ (outcome.failure, "The device (Box)" + setSizes);
    EXPECT_FALSE (scripted.open);
    const auto lines = loggedLines();
    EXPECT_TRUE (lines.contains ("2/0 Buffer-size ladder: 4096 refused (" + refused + ") - next size"));
    EXPECT_TRUE (lines.contains ("0/4 Buffer-size ladder exhausted: \"Box\" opened none of its sizes"));
    EXPECT_EQ (probed, strings ({ "out|Box" }));
    // The one device serves both sides: only its input name is asked about members.
    EXPECT_EQ (facts.asked, strings ({ "members Box Box#in" }));
}

// A probe result of 1 after exhaustion replaces the buffer-size sentence with the in-use one.
TEST_F (AttemptFixture, HeldAndExhaustedGivesTheInUseSentence)
{
    problems["Box"] = 1;
    scripted.refusals = { { 512, refused }, { 1024, refused }, { 2048, refused }, { 4096, refused } };
    const auto outcome = ladder.attemptSingleDevice (attempt(), scripted.device());
    EXPECT_TRUE (outcome.exhausted);
    EXPECT_EQ (outcome.failure, deviceInUseText ("The device (Box)"));

    // Remembered until the next open clears it.
    ladder.attemptSingleDevice (attempt(), scripted.device());
    EXPECT_EQ (ladder.cachedEndpointProblem ("Box", false), 1);
    EXPECT_EQ (probed, strings ({ "out|Box" }));
    problems["Box"] = 2;
    // The new value 2 is seen because the input side has its own key, "in|Box", which has not been
    // probed yet. The answer stored for the output does not serve it.
    EXPECT_EQ (ladder.cachedEndpointProblem ("Box", true), 2);
    ladder.clearEndpointProblem();
    // The same question as before the clear, yet it adds a second "in|Box" to `probed`: clearing
    // forces a fresh probe.
    EXPECT_EQ (ladder.cachedEndpointProblem ("Box", true), 2);
    EXPECT_EQ (probed, strings ({ "out|Box", "in|Box", "in|Box" }));
}

// A sentence set beforehand ends the attempt before the first open. `exhausted` stays false
// because no rung was tried, so callers must not read it as a general failure flag.
TEST_F (AttemptFixture, AHeldPreCheckOpensNothing)
{
    auto a = attempt();
    a.heldSentence = deviceInUseText ("The device (Box)");
    const auto outcome = ladder.attemptSingleDevice (a, scripted.device());
    EXPECT_EQ (outcome.failure, a.heldSentence);
    EXPECT_TRUE (outcome.openErrorIsSentence);
    EXPECT_FALSE (outcome.exhausted);
    EXPECT_TRUE (scripted.calls.isEmpty());
}

// 480 and 960 give an empty ladder, which counts as exhausted even though the device was never
// opened.
TEST_F (AttemptFixture, AnEmptyLadderExplainsTheListedSizes)
{
    const auto outcome = ladder.attemptSingleDevice (attempt ({ 480, 960 }), scripted.device());
    EXPECT_TRUE (outcome.exhausted);
    EXPECT_TRUE (scripted.calls.isEmpty());
    EXPECT_EQ (outcome.failure, "The device (Box) is not supported. The Ondrel only supports devices that support "
                                "buffer sizes of 4096 samples or smaller. Please use a different device.");
}

TEST_F (AttemptFixture, AnAggregateMissingMembersIsNamed)
{
    facts.missingMembers = { { "Agg", 1 } };
    // 8192 is over the limit, so the ladder is empty and the attempt goes straight to choosing a
    // sentence. Without the missing member that would be the buffer-size one.
    auto a = attempt ({ 8192 });
    a.mainName = "Agg";
    a.inputName = "Mic";
    a.outputName = "Agg";
    a.oneDevice = false;
    const auto outcome = ladder.attemptSingleDevice (a, scripted.device());
    EXPECT_THAT (outcome.failure.toStdString(), HasSubstr ("Your aggregate device \"Agg\""));
    EXPECT_EQ (facts.asked, strings ({ "members Mic Mic#in", "members Agg Agg#out" }));

    facts.asked.clear();
    a.mainIsInput = true;
    a.mainName = "Mic";
    // An input-only attempt: an empty output name is skipped and not asked about, which is why a
    // single question is expected.
    a.outputName = "";
    facts.missingMembers = {};
    ladder.attemptSingleDevice (a, scripted.device());
    EXPECT_EQ (facts.asked, strings ({ "members Mic Mic#in" }));
}

// Rungs are keyed by exact name and side, so "Box" as input and "Box 2" keep the default 0, which
// puts no floor under the ladder.
TEST_F (AttemptFixture, ReopenRungsAreKeptPerSide)
{
    EXPECT_EQ (ladder.reopenRungFor ("Box", false), 0);
    ladder.setReopenRung ("Box", false, 1024);
    EXPECT_EQ (ladder.reopenRungFor ("Box", false), 1024);
    EXPECT_EQ (ladder.reopenRungFor ("Box", true), 0);
    EXPECT_EQ (ladder.reopenRungFor ("Box 2", false), 0);
    EXPECT_EQ (asVector (attempt().ladder), (std::vector<int> { 1024, 2048, 4096 }));
}
/** A JUCE device manager over a simulated device "Box" whose buffer sizes span `range`. */
struct DeviceManagerLadderFixture : ::testing::Test
{
    // Does the whole climb on the message thread and copies what the tests need into fields, so
    // that the test body need not touch the device from its own thread.
    void open (std::pair<double, double> range)
    {
        Platform::Audio::SimulatedDeviceDescription box;
        box.name = "Box";
        box.uid = "sim:box";
        box.bufferSizeRange = range;
        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::vector { box },
                                                                   Platform::Audio::RoomDescription {});
        Testing::runOnMessageThread ([this] {
            deviceManager = std::make_unique<juce::AudioDeviceManager>();
            deviceManager->addAudioDeviceType (std::make_unique<Platform::Audio::SimulatedDeviceType> (world));
            setup.inputDeviceName = setup.outputDeviceName = "Box";
            setup.sampleRate = 48000;
            setup.useDefaultInputChannels = setup.useDefaultOutputChannels = true;
            // A local that shadows the member of the same name, hence the explicit
            // `this->exhausted` after the climb.
            bool exhausted = true;
            // The open callback reads the fixture's `setup`, the same object handed to
            // deviceManagerLadder, so the size being tried reaches JUCE through it.
            failure = climbBufferSizeLadder (
                { 512, 1024, 2048 },
                deviceManagerLadder (*deviceManager, setup, [this] { return deviceManager->setAudioDeviceSetup (setup, true); }),
                [this] (const juce::String& line) { logLines.add (line); }, exhausted);
            this->exhausted = exhausted;
            // There may be no current device after a failed climb; both sizes then stay 0.
            if (auto* device = deviceManager->getCurrentAudioDevice())
            {
                openBlock = device->getCurrentBufferSizeSamples();
                smallestSize = device->getAvailableBufferSizes().getFirst();
            }
        });
    }

    // The device manager is destroyed on the message thread, where it was created, and not by the
    // member's own destructor on the test's thread. `world` is still alive at that point.
    ~DeviceManagerLadderFixture() override
    {
        Testing::runOnMessageThread ([this] { deviceManager.reset(); });
    }

    std::shared_ptr<Platform::Audio::SimulatedWorld> world;
    std::unique_ptr<juce::AudioDeviceManager> deviceManager;
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    juce::String failure;
    bool exhausted = true;
    int openBlock = 0, smallestSize = 0;
    juce::StringArray logLines;
};

TEST_F (DeviceManagerLadderFixture, ADeviceThatRunsAtTheAskedSizeOpensAtTheFirstRung)
{
    open ({ 64, 4096 });
    EXPECT_EQ (failure, "");
    EXPECT_FALSE (exhausted);
    EXPECT_EQ (openBlock, 512);
    EXPECT_TRUE (logLines.isEmpty());
}

TEST_F (DeviceManagerLadderFixture, ADeviceWithOnlySmallBlocksIsOpenedAtTheOneItKeepsChoosing)
{
    // JUCE opens at the device's default block when no listed size reaches the asked one.
    open ({ 64, 256 });
    EXPECT_EQ (failure, "");
    EXPECT_FALSE (exhausted);
    // Rules out a pass by accident: with no device open both values would be 0 and the next
    // comparison would hold.
    ASSERT_GT (smallestSize, 0);
    EXPECT_EQ (openBlock, smallestSize);
    // Exactly two lines: one for the first mismatch, one for the repeat that marks the block as
    // fixed. The 2048 rung is never asked for.
    ASSERT_EQ (logLines.size(), 2);
    EXPECT_TRUE (logLines[1].endsWith ("again - its block is fixed at " + juce::String (smallestSize) + ": opening at it"))
        << logLines[1];
}
} // namespace
} // namespace RezovErizo::Wizard

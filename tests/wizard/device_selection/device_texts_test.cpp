/*
 * Checks the wizard's small text and conversion helpers with tables of input and expected output,
 * since their results are shown to the user, reported or compared as exact strings. The device
 * texts build on one another: a subject such as "The device (Mixer)" is composed first and then
 * put into the sentence for the cause of a failed open. The name, hex and connection label helpers
 * are plain functions of their arguments, tested mainly at their edges: empty input, missing parts
 * and near misses. The last two tests tie the host clock's scale to the kernel's own clock, so
 * they depend on the machine and not on fixed values.
 */
#include "wizard/device_selection/connection_facts.h"
#include "wizard/device_selection/device_names.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/device_selection/host_timebase.h"
#include "platform/host_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace RezovErizo::Wizard
{
namespace
{
using DeviceIdentityRules::ConnectionFacts;

TEST (DeviceTexts, SubjectsNameTheRoleOrTheOneDevice)
{
    struct Case
    {
        bool oneDevice, isInput;
        const char* name;
        const char* role;
        const char* subject;
    };
    // `oneDevice` changes the subject but not the role: in the fourth row the role is still "the
    // input device" while the subject is just "The device". An empty name drops the brackets
    // together with the space before them.
    const Case cases[] = {
        { false, true, "Interface B", "the input device (Interface B)", "The input device (Interface B)" },
        { false, false, "Interface A", "the output device (Interface A)", "The output device (Interface A)" },
        { false, true, "", "the input device", "The input device" },
        { true, true, "Interface A", "the input device (Interface A)", "The device (Interface A)" },
        { true, false, "", "the output device", "The device" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.subject);
        EXPECT_EQ (deviceRoleText (c.isInput, c.name), c.role);
        EXPECT_EQ (deviceSubjectText (c.oneDevice, c.isInput, c.name), c.subject);
    }
}

TEST (DeviceTexts, CapitalizeFirstTouchesOnlyTheFirstCharacter)
{
    // The rest of the text keeps its case, so this is no title or sentence casing: "the dEVICE"
    // only gains its capital T. Empty text and a leading digit come back as they are.
    const std::pair<juce::String, juce::String> cases[] = {
        { "", "" },
        { "the device", "The device" },
        { "a", "A" },
        { "Already", "Already" },
        { "the dEVICE", "The dEVICE" },
        { "1 device", "1 device" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ (capitalizeFirst (text), expected) << text;
}

TEST (DeviceTexts, SentencesOfEachOpenCause)
{
    const juce::String subject = "The device (Mixer)";
    const juce::String inUse = "The device (Mixer) is in use by another application. Close other applications, then "
                               "try again. If the problem persists, restart your computer.";
    const juce::String notConnected = "The device (Mixer) is not connected. Check its connection, then try again.";
    EXPECT_EQ (deviceInUseText (subject), inUse);
    EXPECT_EQ (deviceNotConnectedText (subject), notConnected);

    // Causes 1 to 4 have fixed sentences and ignore the extra text. Cause 5 returns the extra text
    // as the whole sentence, without the subject. Other numbers, such as 0 and 99, give the
    // general sentence with the extra text as its error code; if that is empty, the sentence still
    // ends in "Error Code: " with its trailing space.
    const std::tuple<int, juce::String, juce::String> cases[] = {
        { 1, "ignored", inUse },
        { 2, "ignored", notConnected },
        { 3, "", "The device (Mixer) does not allow exclusive access. Enable exclusive mode for it in Windows sound "
                 "settings, then try again." },
        { 4, "", "The device (Mixer) could not be opened because the Ondrel lacks permission to use it. Check the "
                 "device's permissions, then try again." },
        { 5, "Already a sentence.", "Already a sentence." },
        { 0, "-50", "The device (Mixer) could not be opened. Restart your computer, then try again. If the problem "
                    "persists, please contact support. Error Code: -50" },
        { 99, "", "The device (Mixer) could not be opened. Restart your computer, then try again. If the problem "
                  "persists, please contact support. Error Code: " },
    };
    for (const auto& [cause, extra, expected] : cases)
        EXPECT_EQ (deviceAccessDeniedText (cause, subject, extra), expected) << cause;
    // 7 has no sentence of its own, so the general open failure has to read the same as an unknown
    // cause.
    EXPECT_EQ (deviceOpenFailedText (subject, ""), deviceAccessDeniedText (7, subject, ""));
}

TEST (DeviceTexts, JoinWithOr)
{
    // The last item is joined with " or " and those before it with ", ". Empty items are not
    // skipped: "a", "" and "c" give "a, " then nothing then " or c", which leaves two spaces in a
    // row.
    const std::pair<juce::StringArray, juce::String> cases[] = {
        { {}, "" },
        { { "512" }, "512" },
        { { "512", "1024" }, "512 or 1024" },
        { { "512", "1024", "2048" }, "512, 1024 or 2048" },
        { { "a", "", "c" }, "a,  or c" },
    };
    for (const auto& [items, expected] : cases)
        EXPECT_EQ (joinWithOr (items), expected) << expected;
}

TEST (DeviceTexts, LossReasonsKeepTheirOrder)
{
    EXPECT_EQ (deviceLossReasonText (false, false, false, false, false, false), "none");
    // With all six flags set the result shows the full order, which follows the order of the
    // parameters. "none" stands in only when no flag is set.
    EXPECT_EQ (deviceLossReasonText (true, true, true, true, true, true),
               "output_moved input_moved pair_input_gone selected_output_gone stream_stopped input_silent");
    const char* words[] = { "output_moved", "input_moved", "pair_input_gone",
                            "selected_output_gone", "stream_stopped", "input_silent" };
    // Sets one flag per round, so two swapped parameters or words would show up even though the
    // call with all flags looks right.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (deviceLossReasonText (i == 0, i == 1, i == 2, i == 3, i == 4, i == 5), words[i]);
    EXPECT_EQ (deviceLossReasonText (false, true, false, false, true, false), "input_moved stream_stopped");
}

TEST (DeviceNames, InstanceSuffixesAreStrippedOnlyWhenNumeric)
{
    // A suffix is removed if it stands at the very end, has a space before its bracket, holds
    // nothing but digits and leaves a name in front. Empty brackets count as numeric. One suffix
    // is taken per call, so "A (1) (2)" becomes "A (1)". "(2- USB Audio Device)" starts with a
    // digit but holds more than digits, so it stays.
    const std::pair<const char*, const char*> cases[] = {
        { "Speakers (2)", "Speakers" },
        { "Speakers ()", "Speakers" },
        { "Speakers (USB)", "Speakers (USB)" },
        { "(2)", "(2)" },
        { " (2)", " (2)" },  // the bracket's space starts the name
        { "x (12)", "x" },
        { "Speakers (2- USB Audio Device)", "Speakers (2- USB Audio Device)" },
        { "Speakers (USB Audio Device) (3)", "Speakers (USB Audio Device)" },
        { "Speakers (1) x", "Speakers (1) x" },
        { "Speakers(2)", "Speakers(2)" },
        { "A (1) (2)", "A (1)" },
        { "", "" },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ (stripInstanceSuffix (name), juce::String (expected)) << name;
}

TEST (DeviceNames, HexOfUtf8IsLowercaseOverTheBytes)
{
    EXPECT_EQ (hexOfUtf8 (""), "");
    EXPECT_EQ (hexOfUtf8 ("AppleUSB:1"), "4170706c655553423a31");
    // One character, two bytes: the result has four digits because the UTF-8 bytes are converted
    // and not the code point. `CharPointer_UTF8` makes JUCE read the literal as UTF-8.
    EXPECT_EQ (hexOfUtf8 (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9"))), "c3a9");
}

TEST (ConnectionFacts, KindLabels)
{
    const auto facts = [] (const char* transport, bool usb, const char* generation) {
        ConnectionFacts f;
        f.transport = transport;
        f.isUsb = usb;
        f.usbGeneration = generation;
        return f;
    };
    // The generation is added only for a USB connection with a transport, and "?" stands for an
    // unknown one. The flag decides, not the transport's text: the last row has a generation but
    // is not USB, so its label is the transport alone. The trailing space of "usb " is kept, hence
    // "usb /3".
    const std::pair<ConnectionFacts, const char*> cases[] = {
        { ConnectionFacts {}, "" },
        { facts ("", true, "3"), "" },
        { facts ("usb ", true, "3"), "usb /3" },
        { facts ("usb ", true, "2"), "usb /2" },
        { facts ("usb ", true, ""), "usb /?" },
        { facts ("hdmi", false, ""), "hdmi" },
        { facts ("00000001", false, "3"), "00000001" },
    };
    for (const auto& [f, expected] : cases)
        EXPECT_EQ (connectionKindLabel (f), expected) << expected;
}

TEST (ConnectionFacts, CopiesCarryEveryField)
{
    // Each field gets a value other than its default, so a field left out of the copy would differ
    // from the source. The separate checks of `modelUid` and `portBound` don't rely on the type's
    // own comparison.
    ConnectionFacts source { "usb ", true, "3", "a", "b", "{c}", "p", true, "model" };
    ConnectionFacts copy;
    copy = source;
    EXPECT_EQ (copy, source);
    EXPECT_EQ (copy.modelUid, "model");
    EXPECT_TRUE (copy.portBound);
    EXPECT_EQ (ConnectionFacts {}, (ConnectionFacts { "", false, "", "", "", "", "", false, "" }));
}

TEST (HostTimebase, RatioOfNumeratorAndDenominator)
{
    EXPECT_DOUBLE_EQ (timebaseRatio (1, 1), 1.0);
    EXPECT_DOUBLE_EQ (timebaseRatio (125, 3), 125.0 / 3.0);
    // A denominator of 0 gives the neutral ratio 1.0 instead of a division by zero.
    EXPECT_DOUBLE_EQ (timebaseRatio (5, 0), 1.0);
    // The host clock here counts nanoseconds.
    EXPECT_DOUBLE_EQ (machTimebaseRatio(), 1.0);
}

TEST (HostTimebase, TicksTimesTheRatioAreTheKernelsNanoseconds)
{
    // A continuous-clock reading scaled by the ratio lies between two readings of the
    // kernel's boot-time clock taken around it: a wrong ratio or clock falls outside.
    const auto kernelNanos = [] {
        // `CLOCK_BOOTTIME` also counts the time the system was suspended, which `CLOCK_MONOTONIC`
        // on Linux does not. The clock under test is expected to do the same.
        timespec now {};
        ::clock_gettime (CLOCK_BOOTTIME, &now);
        return double (now.tv_sec) * 1.0e9 + double (now.tv_nsec);
    };
    for (int i = 0; i < 3; ++i)
    {
        // The order of the three readings is the test: the scaled one is taken between the two
        // kernel ones, so no tolerance is needed however long the calls take. Equal readings are
        // allowed.
        const double before = kernelNanos();
        const double scaled = double (Platform::continuousClockNanos()) * machTimebaseRatio();
        const double after = kernelNanos();
        EXPECT_GE (scaled, before);
        EXPECT_LE (scaled, after);
    }
}
} // namespace
} // namespace RezovErizo::Wizard

// The host's command line: the CPU list grammar and its messages, the option readers, which
// launches run beside a running instance, and the start-up lines of the CPU options.

#include "desktop/shell/command_line.h"
#include "desktop/shell/cpu_list.h"

#include "common/wizard_channel/wizard_channel_names.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::commandline;

// Tables and single calls pin down how launch arguments become CPU lists, option values, launch
// decisions and printed lines. Text goes through tokenize first, and the readers then look options
// up in the tokens, while the CPU list parser works on one value and reports its errors by
// position. The expected messages are compared word for word, so a change of wording in the shell
// code has to be made here too. No test depends on another.
struct CpuListCase
{
    const char* text;
    // The number of logical CPUs assumed, so results do not depend on the machine running the
    // test; valid numbers are 0 to cpus - 1.
    int cpus;
    bool ok;
    const char* result; // the canonical text, or the error
};

TEST (CpuList, ParsesOrExplainsEveryForm)
{
    // Positions count from 1, and a missing number at the end is reported one past the text: "2-"
    // gives position 3. Spaces are skipped but tabs are not. A number may have seven digits,
    // leading zeros included, so "00000001" fails at its eighth. Accepted lists come out sorted
    // and without duplicates, with even two neighbours joined as a range: "6,7,0" becomes "0,6-7".
    const CpuListCase cases[] = {
        { "0-3,5, 7 - 8", 16, true, "0-3,5,7-8" },
        { "3,1,2,2", 8, true, "1-3" },
        { "  0 ", 8, true, "0" },
        { " \t0", 8, false, "malformed (expected a CPU number at position 2)" },
        { "0000001", 8, true, "1" },
        { "6,7,0", 8, true, "0,6-7" },
        { "", 8, false, "empty list" },
        { "  ", 8, false, "empty list" },
        { "1,,2", 8, false, "malformed (expected a CPU number at position 3)" },
        { "2-", 8, false, "malformed (expected a CPU number after '-' at position 3)" },
        { "5-2", 8, false, "descending range 5-2" },
        { "1;2", 8, false, "malformed (unexpected ';' at position 2)" },
        { "8", 8, false, "CPU 8 out of range (this machine has 8 logical CPUs, 0-7)" },
        { "0-8", 8, false, "CPU 8 out of range (this machine has 8 logical CPUs, 0-7)" },
        { "00000001", 8, false, "malformed (expected a CPU number at position 8)" },
        { "1\t2", 8, false, "malformed (unexpected '?' at position 2)" },
        { "1\x7f", 8, false, "malformed (unexpected '?' at position 2)" },
        { "-1", 8, false, "malformed (expected a CPU number at position 1)" },
    };
    for (const auto& c : cases)
    {
        // Both outputs start with leftovers, so the checks below show that success clears the
        // error and failure empties the list.
        std::vector<int> list { 99 };
        std::string error = "stale";
        const bool ok = parseCpuList (c.text, c.cpus, list, error);
        EXPECT_EQ (ok, c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ (formatCpuList (list), c.result) << c.text;
            EXPECT_TRUE (error.empty()) << c.text;
        }
        else
        {
            EXPECT_EQ (error, c.result) << c.text;
            EXPECT_TRUE (list.empty()) << c.text;
        }
    }
}

TEST (CpuList, CountsTheMachineWithinLimits)
{
    // The count is held between 1 and 1024, so an unknown count of 0 still leaves CPU 0 usable.
    EXPECT_EQ (cpuListCount (0), 1);
    EXPECT_EQ (cpuListCount (8), 8);
    EXPECT_EQ (cpuListCount (5000), 1024);
    EXPECT_EQ (formatCpuList ({}), "");
}

TEST (CpuList, DisplayFormKeepsWholeCharactersAndHidesControls)
{
    // Text of exactly 64 bytes is shown whole; from 65 on it is cut and "..." is added, so the
    // result can be 67 bytes long.
    const std::string seventy (70, '1');
    EXPECT_EQ (cpuOptionDisplayText (seventy), std::string (64, '1') + "...");
    EXPECT_EQ (cpuOptionDisplayText (std::string (64, '1')), std::string (64, '1'));
    EXPECT_EQ (cpuOptionDisplayText ("0\t1\x7f"), "0?1?");
    // An "é" across byte 64 is left out whole rather than cut in two.
    const auto split = std::string (63, '1') + "\xc3\xa9" + "22";
    // The two bytes of "é" are the 64th and 65th, so the cut moves back to 63 bytes.
    EXPECT_EQ (cpuOptionDisplayText (split), std::string (63, '1') + "...");
}

TEST (CommandLine, ReadsOptionsAsTheLaunchGivesThem)
{
    // The quotes keep the path with its space as one token and are dropped, and the tab separates
    // like a space, which makes six tokens.
    const auto tokens = tokenize ("--settings --selftest 30 --selftest-report \"/tmp/a b/r.json\"\t--x");
    ASSERT_EQ (tokens.size(), 6);
    EXPECT_EQ (tokens[4], "/tmp/a b/r.json");
    // Each option looks only at the token after its own first occurrence.
    EXPECT_EQ (tokenAfter (tokens, "--settings"), "--selftest");
    // The token "--selftest" serves twice: as the option read here and, below, as the file name
    // that follows --settings, resolved against the working directory.
    EXPECT_EQ (selfTestSeconds (tokens), 30);
    EXPECT_EQ (settingsFileFromArgs (tokens, juce::File ("/default/settings.json")),
               juce::File::getCurrentWorkingDirectory().getChildFile ("--selftest"));
    EXPECT_EQ (selfTestReportFile (tokens, juce::File ("/s/settings.json")), juce::File ("/tmp/a b/r.json"));
    // Without --selftest-report the report goes beside the settings file.
    EXPECT_EQ (selfTestReportFile (tokenize ("--selftest 3"), juce::File ("/s/settings.json")), juce::File ("/s/selftest.json"));
    EXPECT_EQ (tokenAfter (tokens, "--x"), "");
    EXPECT_EQ (selfTestSeconds (tokenize ("--selftest abc")), 0);
    EXPECT_EQ (settingsFileFromArgs (tokenize ("--settings"), juce::File ("/d/settings.json")), juce::File ("/d/settings.json"));
}

TEST (CommandLine, FindsCpuOptionsInBothForms)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* name;
        bool found;
        const char* value;
    };
    // Unlike tokenAfter, this lookup does not take a following option as the value: "--dsp-cpus
    // --other-cpus 1" finds --dsp-cpus with an empty value. The name must match whole, so
    // "--dsp-cpusx=1" is not found.
    const Case cases[] = {
        { { "--dsp-cpus=0-3" }, "--dsp-cpus", true, "0-3" },
        { { "--dsp-cpus", "0-3" }, "--dsp-cpus", true, "0-3" },
        { { "--dsp-cpus", "--other-cpus", "1" }, "--dsp-cpus", true, "" },
        { { "--dsp-cpus", "--other-cpus", "1" }, "--other-cpus", true, "1" },
        { { "--dsp-cpus=" }, "--dsp-cpus", true, "" },
        { { "--dsp-cpusx=1" }, "--dsp-cpus", false, "" },
        { { "--dsp-cpus" }, "--dsp-cpus", true, "" },
        { {}, "--dsp-cpus", false, "" },
    };
    for (const auto& c : cases)
    {
        // An option that is absent or has no value must overwrite this with an empty string.
        std::string value = "stale";
        EXPECT_EQ (findOptionValue (c.arguments, c.name, value), c.found) << c.name;
        EXPECT_EQ (value, c.value) << c.name;
    }
}

TEST (CommandLine, DecidesWhichLaunchesRunBesideTheInstance)
{
    const juce::File defaultFile ("/home/u/.config/RezovErizo/Vasq/settings.json");
    struct Case
    {
        const char* commandLine;
        bool allowed;
    };
    // A self-test may run beside the instance only with a settings file other than the default
    // one; naming the default path explicitly is refused just like leaving it out. Another
    // settings file without --selftest is not enough.
    const Case cases[] = {
        { "--insert", true },
        { "--version", true },
        { "--restore-audio-default", true },
        { "--uninstall-cleanup", true },
        { "--selftest 30 --settings /tmp/other.json", true },
        { "--selftest 30 --settings /home/u/.config/RezovErizo/Vasq/settings.json", false },
        { "--selftest 30", false },
        { "--settings /tmp/other.json", false },
        { "--background", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (moreThanOneInstanceAllowed (tokenize (c.commandLine), defaultFile), c.allowed) << c.commandLine;

    // A self-test of zero seconds still turns telemetry off, so the option's presence decides, not
    // its number.
    EXPECT_FALSE (telemetryWanted (tokenize ("--selftest 0")));
    EXPECT_FALSE (telemetryWanted (tokenize ("--version")));
    EXPECT_TRUE (telemetryWanted (tokenize ("--background --no-tray")));
}

TEST (CommandLine, CpuOptionLinesComeOverallLineFirst)
{
    // One option in each form, one valid and one not: the refused value shows as "none" in the
    // overall line and gets its own line with the reason after it.
    const auto lines = cpuOptionLines (utf8Tokens (tokenize ("--dsp-cpus 0-3 --other-cpus=1;2")), 8);
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], "cpu affinity: dsp=0-3, other=none -- CPU pinning is not applied on this system: nothing applied");
    EXPECT_EQ (lines[1], "cpu affinity: --other-cpus '1;2' ignored: malformed (unexpected ';' at position 2)");

    // The value is 70 characters long, so its display is cut to 64, yet the position refers to the
    // full value: the ones start at position 3, seven digits reach position 9, and the eighth is
    // refused at 10.
    const std::string longValue = "0," + std::string (68, '1');
    const auto refused = cpuOptionLines ({ "--dsp-cpus", longValue }, 8);
    ASSERT_EQ (refused.size(), 2);
    EXPECT_EQ (refused[0], "cpu affinity: dsp=none, other=none -- CPU pinning is not applied on this system: nothing applied");
    EXPECT_EQ (refused[1], juce::String ("cpu affinity: --dsp-cpus '") + longValue.substr (0, 64) + "...' ignored: "
                               + "malformed (expected a CPU number at position 10)");

    // Launches without a CPU option print nothing about affinity.
    EXPECT_TRUE (cpuOptionLines ({ "--selftest", "3" }, 8).isEmpty());
    EXPECT_TRUE (secondLaunchCpuLine (tokenize ("--background")).isEmpty());
    EXPECT_TRUE (secondLaunchCpuLine (tokenize ("--other-cpus=1")).startsWith ("cpu affinity: --dsp-cpus / --other-cpus on a second launch"));
}

TEST (TestTag, AcceptsOnlyShortLettersAndDigits)
{
    // The limit is 16 characters: the second row has exactly 16 and the third 17. Letters beyond
    // ASCII are refused as well.
    const std::pair<const char*, bool> cases[] = {
        { "T1", true },
        { "abcDEF0123456789", true },
        { "abcDEF01234567890", false },
        { "abc_1", false },
        { "a-b", false },
        { "", false },
        { "t 1", false },
        { "\xc3\xa9", false },
    };
    for (const auto& [tag, accepted] : cases)
    {
        // The socket check below leaves out the empty tag, so this test says nothing about the
        // path an empty tag gives.
        EXPECT_EQ (RezovErizo::isTestTag (juce::String::fromUTF8 (tag)), accepted) << tag;
        // A refused tag never names a socket.
        if (! accepted && tag[0] != 0)
            EXPECT_TRUE (RezovErizo::wizardSocketPath (juce::String::fromUTF8 (tag)).isEmpty()) << tag;
    }
}
} // namespace

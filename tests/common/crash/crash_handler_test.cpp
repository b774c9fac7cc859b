// The crash handler in child processes that crash on purpose (crash_child.cpp), each
// writing its reports into the Logs folder of a temporary home.

#include "common/crash/crash_folders.h"
#include "support/helper_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

using RezovErizo::Testing::HelperProcess;
using RezovErizo::Testing::TempHome;

namespace
{
constexpr const char* app = "CrashTest";
// A zone without daylight saving, off UTC by a part of an hour: a stamp in UTC or in a
// zone read wrongly cannot pass for local time.
constexpr const char* fixedZone = "RZV-05:45";

struct CrashRun
{
    int signal = 0;                // the signal that ended the child
    juce::String output;           // its standard output
    juce::String errors;           // its standard error
    std::time_t startedAt = 0;
    std::time_t endedAt = 0;
};

juce::String localStamp (std::time_t time)
{
    std::tm broken {};
    localtime_r (&time, &broken);
    char text[32];
    std::strftime (text, sizeof (text), "%Y-%m-%d_%H-%M-%S", &broken);
    return text;
}

/** The time stamp in a report's name "RezovErizo_<app>_<stamp>_<kind>.txt". */
juce::String stampOf (const juce::File& report)
{
    const auto name = report.getFileNameWithoutExtension();
    return name.fromFirstOccurrenceOf ("RezovErizo_" + juce::String (app) + "_", false, false).upToLastOccurrenceOf ("_", false, false);
}

/** Sets TZ for the test and its children, and puts the old value back. */
class ZoneScope
{
public:
    explicit ZoneScope (const char* zone)
    {
        if (const char* value = std::getenv ("TZ"))
            saved = value;
        ::setenv ("TZ", zone, 1);
        ::tzset();
    }

    ~ZoneScope()
    {
        if (saved)
            ::setenv ("TZ", saved->c_str(), 1);
        else
            ::unsetenv ("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved;
};

class CrashHandlerTest : public ::testing::Test
{
protected:
    CrashRun run (const juce::StringArray& arguments)
    {
        CrashRun result;
        result.startedAt = std::time (nullptr);
        HelperProcess child (CRASH_CHILD, arguments);
        EXPECT_TRUE (child.isRunning());
        EXPECT_EQ (child.finish (60000), -1) << "the child exits by a signal";
        result.endedAt = std::time (nullptr);
        result.signal = child.terminatingSignal();
        for (auto line = child.readLine (1000); line.isNotEmpty(); line = child.readLine (1000))
            result.output << line << "\n";
        result.errors = child.errorOutput();
        return result;
    }

    juce::Array<juce::File> reports (const juce::String& kind, const juce::String& appName = app) const
    {
        auto found = logs.findChildFiles (juce::File::findFiles, false, "RezovErizo_" + appName + "_*_" + kind + ".txt");
        found.sort();
        return found;
    }

    /** The one crash report of the run, with its header checked; an empty text when the
        run wrote none. */
    juce::String onlyCrashReport (const CrashRun& run)
    {
        const auto found = reports ("crash");
        EXPECT_LE (found.size(), 1);
        if (found.isEmpty())
            return {};
        expectHeader (found[0], run, "Velko Audio Crash Report\n" + juce::String::repeatedString ("=", 24) + "\n");
        return found[0].loadFileAsString();
    }

    /** The title, application, build and a time stamp that is the local time of the run,
        the same in the name and in the text; the file readable by its owner only. */
    void expectHeader (const juce::File& report, const CrashRun& run, const juce::String& title)
    {
        const auto stamp = stampOf (report);
        bool stampIsLocalTime = false;
        for (auto t = run.startedAt; t <= run.endedAt; ++t)
            stampIsLocalTime = stampIsLocalTime || stamp == localStamp (t);
        EXPECT_TRUE (stampIsLocalTime) << report.getFileName();

        const auto expected = title + "Application: " + app + "\nApp Build:   9.9.9\nTimestamp:   " + stamp + "\n";
        EXPECT_TRUE (report.loadFileAsString().startsWith (expected)) << report.loadFileAsString();

        struct stat info {};
        ASSERT_EQ (::stat (report.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0600u);
    }

    void expectNoMarkerLeft() const
    {
        EXPECT_TRUE (logs.findChildFiles (juce::File::findFiles, false, ".velko_crashwrite_*").isEmpty());
    }

    TempHome home;
    ZoneScope zone { fixedZone };
    juce::File logs = RezovErizo::crashLogsFolder();
};

struct CrashKind
{
    const char* kind;
    int signal;
    std::vector<const char*> present; // texts the report holds (none when there is no report)
    std::vector<const char*> absent;
};

TEST_F (CrashHandlerTest, EachKindOfCrashLeavesItsReportAndDiesByItsSignal)
{
    const CrashKind kinds[] = {
        { "null-call",
          SIGSEGV,
          { "Signal:      11 - SIGSEGV (Segmentation fault)\nFault address: 0x0\nSignal code:   1\n",
            "\nAttribution:   UNKNOWN (PC in no mapped code)\n\nStack trace:\n"
            "  (not captured: the PC is the fault address, in no mapped code)\n" },
          { "Faulting PC:", "  [" } },
        { "write-null",
          SIGSEGV,
          { "Signal:      11 - SIGSEGV (Segmentation fault)\nFault address: 0x0\nSignal code:   1\nFaulting PC:   0x",
            " (module: (main program), code @ 0x", ")\nAttribution:   SELF\n\nStack trace:\n  [ 0] ",
            "] (main program) + 0x" },
          { "not captured", "UNKNOWN" } },
        { "abort",
          SIGABRT,
          { "Signal:      6 - SIGABRT (Abort)\n", "\nAttribution:   SELF\n\nStack trace:\n  [ 0] ", "libc.so.6 + 0x" },
          { "Faulting PC:", "not captured" } },
        { "bus-error",
          SIGBUS,
          { "Signal:      7 - SIGBUS (Bus error)\n", "Signal code:   2\nFaulting PC:   0x", " (module: (main program), code @ 0x" },
          { "not captured" } },
        { "illegal-instruction",
          SIGILL,
          { "Signal:      4 - SIGILL (Illegal instruction)\n", "Faulting PC:   0x", " (module: (main program), code @ 0x" },
          {} },
        { "divide-by-zero",
          SIGFPE,
          { "Signal:      8 - SIGFPE (Floating-point exception)\n", "Signal code:   1\nFaulting PC:   0x" },
          {} },
        { "stack-overflow",
          SIGSEGV,
          { "Signal:      11 - SIGSEGV (Segmentation fault)\n", " (module: (main program), code @ 0x",
            "Attribution:   SELF\n", "\n  [63] " },
          { "[64]" } },
        // The C library's code is readable and not the maker's: its crash is not ours to report.
        { "libc-segv", SIGSEGV, {}, {} },
    };

    const std::regex frameLine (R"(  \[[ \d]\d\] (.+ \+ 0x[0-9a-f]+ \(0x[0-9a-f]+\)|0x[0-9a-f]+ \(module: unknown\)))");
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE (kind.kind);
        for (const auto& report : logs.findChildFiles (juce::File::findFiles, false, "*"))
            report.deleteFile();

        const auto crash = run ({ kind.kind });
        EXPECT_EQ (crash.signal, kind.signal) << crash.errors;
        const auto text = onlyCrashReport (crash);
        EXPECT_EQ (text.isNotEmpty(), ! kind.present.empty()) << text;
        for (const auto* fragment : kind.present)
            EXPECT_TRUE (text.contains (fragment)) << "missing \"" << fragment << "\" in:\n" << text;
        for (const auto* fragment : kind.absent)
            EXPECT_FALSE (text.contains (fragment)) << "unexpected \"" << fragment << "\" in:\n" << text;
        for (const auto& line : juce::StringArray::fromLines (text))
            if (line.startsWith ("  ["))
                EXPECT_TRUE (std::regex_match (line.toStdString(), frameLine)) << line;
        EXPECT_TRUE (reports ("terminate").isEmpty());
        EXPECT_FALSE (text.contains ("Context:"));
        expectNoMarkerLeft();
    }
}

TEST_F (CrashHandlerTest, UncaughtExceptionWritesATerminateReportAndThenTheCrashReportOfItsAbort)
{
    // Installed twice: had the second install saved our own terminate handler as the one
    // before, the standard library's would never run.
    const auto crash = run ({ "uncaught-exception", "--install-twice" });
    EXPECT_EQ (crash.signal, SIGABRT);
    EXPECT_TRUE (crash.errors.contains ("terminate called after throwing an instance of 'std::runtime_error'")) << crash.errors;

    const auto terminates = reports ("terminate");
    ASSERT_EQ (terminates.size(), 1);
    expectHeader (terminates[0], crash, "Velko Audio Crash Report (std::terminate)\n" + juce::String::repeatedString ("=", 42) + "\n");
    const auto terminateText = terminates[0].loadFileAsString();
    EXPECT_TRUE (terminateText.contains ("\nTimestamp:   " + stampOf (terminates[0])
                                         + "\nCause:       Uncaught C++ exception (std::terminate called)\n\nStack trace:\n  [ 0] "))
        << terminateText;

    // The abort that follows is reported by the same thread, which still holds the claim.
    const auto crashText = onlyCrashReport (crash);
    EXPECT_TRUE (crashText.contains ("Signal:      6 - SIGABRT (Abort)\n")) << crashText;
    expectNoMarkerLeft();
}

TEST_F (CrashHandlerTest, TheHandlerFoundAtInstallRunsAfterOursEvenWhenInstalledTwice)
{
    struct Case
    {
        const char* earlier; // how the earlier handler was installed
        const char* kind;
        int signal;
        bool reported;
    };
    const Case cases[] = {
        { "siginfo", "libc-segv", SIGSEGV, false },
        { "plain", "libc-segv", SIGSEGV, false },
        { "siginfo", "abort", SIGABRT, true },
        { "plain", "abort", SIGABRT, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.earlier) + " " + c.kind);
        for (const auto& report : reports ("crash"))
            report.deleteFile();

        const auto crash = run ({ c.kind, "--earlier", c.earlier, "--install-twice" });
        EXPECT_EQ (crash.signal, c.signal);
        EXPECT_EQ (crash.output, "earlier handler: " + juce::String (c.signal) + "\n");
        EXPECT_EQ (reports ("crash").size(), c.reported ? 1 : 0);
        expectNoMarkerLeft();
    }
}

// A library that puts its handlers over ours later (an OpenCL driver's compiler does) and
// returns from an abort sent to the process: a program that keeps its handlers first takes
// the signals back, and the abort leaves its report and ends the process; without that choice
// (a plug-in, in its host's process) the library's handler stays in front.
TEST_F (CrashHandlerTest, AProgramThatKeepsItsHandlersFirstTakesTheSignalsBack)
{
    struct Case
    {
        const char* name;
        juce::StringArray options;
        const char* output;
    };
    const Case cases[] = {
        { "kept first and reclaimed", { "--keep-first", "--later-library", "--reclaim" }, "" },
        { "reclaimed without the program's choice", { "--later-library", "--reclaim" }, "later handler: 6\n" },
        { "kept first, not yet reclaimed", { "--keep-first", "--later-library" }, "later handler: 6\n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (const auto& report : reports ("crash"))
            report.deleteFile();
        juce::StringArray arguments { "sent-abort" };
        arguments.addArray (c.options);
        const auto crash = run (arguments);
        // The library's handler puts ours back as it returns: the second abort is reported.
        EXPECT_EQ (crash.signal, SIGABRT);
        EXPECT_EQ (crash.output, c.output);
        EXPECT_TRUE (onlyCrashReport (crash).contains ("Signal:      6 - SIGABRT (Abort)\n"));
        expectNoMarkerLeft();
    }
}

TEST_F (CrashHandlerTest, AMarkerOfAnotherWriterStopsTheReportUntilItIsStale)
{
    const std::pair<int, bool> cases[] = { { 10, false }, { 40, true } };
    for (const auto& [age, reported] : cases)
    {
        SCOPED_TRACE (age);
        for (const auto& report : reports ("crash"))
            report.deleteFile();

        const auto crash = run ({ "abort", "--stale-marker", logs.getFullPathName(), juce::String (age) });
        EXPECT_EQ (crash.signal, SIGABRT);
        EXPECT_EQ (reports ("crash").size(), reported ? 1 : 0);
        expectNoMarkerLeft();
    }
}

juce::String contextOfLength (int length)
{
    juce::String text;
    for (int i = 0; i < length; ++i)
        text << juce::String::charToString (i % 64 == 63 ? '\n' : static_cast<char> ('a' + i % 26));
    return text;
}

TEST_F (CrashHandlerTest, ReportsCarryThePublishedContextBetweenTheHeaderAndTheSignal)
{
    const auto whole = contextOfLength (2047);
    const auto tooLong = contextOfLength (2048);
    const std::pair<juce::String, juce::String> cases[] = {
        { whole, "\nContext:\n" + whole + "\n\n" },
        { tooLong, "\nContext:\n" + tooLong.substring (0, 2026) + "\n[context truncated]\n\n" },
        { "knob: volume -12.00 dB", "\nContext:\nknob: volume -12.00 dB\n\n" },
        { "knob: muted\n", "\nContext:\nknob: muted\n\n" },
        { "", "" },
    };
    for (const auto& [context, block] : cases)
    {
        SCOPED_TRACE (context.length());
        for (const auto& report : reports ("crash"))
            report.deleteFile();

        juce::StringArray arguments { "abort" };
        if (context.isNotEmpty())
            arguments.addArray ({ "--context", context });
        const auto crash = run (arguments);
        const auto text = onlyCrashReport (crash);
        const auto found = reports ("crash");
        ASSERT_EQ (found.size(), 1);
        EXPECT_TRUE (text.contains ("\nTimestamp:   " + stampOf (found[0]) + "\n" + block + "Signal:      6 - SIGABRT (Abort)\n"))
            << text;
    }
}

TEST_F (CrashHandlerTest, NamesAndTimeStampsAreLocalTimeInZonesEitherSideOfUtc)
{
    for (const auto* zoneName : { "RZV-05:45", "RZV+09:30" })
    {
        SCOPED_TRACE (zoneName);
        const ZoneScope otherZone (zoneName);
        for (const auto& report : reports ("crash"))
            report.deleteFile();

        const auto crash = run ({ "abort" });
        // The header check compares name and text with strftime's local time of the run.
        EXPECT_TRUE (onlyCrashReport (crash).isNotEmpty());
    }
}

TEST_F (CrashHandlerTest, AnEarlierReportOfTheSameSecondIsKept)
{
    // Reports of this application for every second the run may take.
    const auto now = std::time (nullptr);
    juce::Array<juce::File> earlier;
    for (auto t = now - 2; t <= now + 120; ++t)
    {
        const auto file = logs.getChildFile ("RezovErizo_" + juce::String (app) + "_" + localStamp (t) + "_crash.txt");
        ASSERT_TRUE (file.replaceWithText ("earlier report"));
        earlier.add (file);
    }

    const auto crash = run ({ "abort" });
    EXPECT_EQ (crash.signal, SIGABRT);
    for (const auto& file : earlier)
        EXPECT_EQ (file.loadFileAsString(), "earlier report") << file.getFileName();

    juce::Array<juce::File> added;
    for (const auto& file : reports ("crash"))
        if (! earlier.contains (file))
            added.add (file);
    ASSERT_EQ (added.size(), 1);
    EXPECT_TRUE (added[0].getFileName().endsWith ("-2_crash.txt")) << added[0].getFileName();
    EXPECT_TRUE (added[0].loadFileAsString().contains ("Signal:      6 - SIGABRT (Abort)\n"));
}

TEST_F (CrashHandlerTest, EachLibraryCarryingTheHandlerChainsToTheOneInstalledBefore)
{
    struct Case
    {
        int crashIn;       // index of the library whose code crashes
        bool closeFirst;   // the first library is closed by its owner before the crash
        const char* reporter;
    };
    const Case cases[] = {
        // The second library's handler sees foreign code and passes on to the first's.
        { 0, false, "ProbeA" },
        // The first library stays mapped for the chain although its owner closed it.
        { 1, true, "ProbeB" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reporter);
        for (const auto& report : logs.findChildFiles (juce::File::findFiles, false, "RezovErizo_*"))
            report.deleteFile();

        juce::StringArray arguments { "library-segv", "--earlier", "siginfo", "--no-install",
                                      "--load-installing", CRASH_PROBE_A, "ProbeA",
                                      "--load-installing", CRASH_PROBE_B, "ProbeB",
                                      "--crash-in", juce::String (c.crashIn) };
        if (c.closeFirst)
            arguments.add ("--close-first");
        const auto crash = run (arguments);
        EXPECT_EQ (crash.signal, SIGSEGV);
        EXPECT_EQ (crash.output, "earlier handler: 11\n");

        const auto all = logs.findChildFiles (juce::File::findFiles, false, "RezovErizo_*_crash.txt");
        ASSERT_EQ (all.size(), 1);
        EXPECT_EQ (reports ("crash", c.reporter).size(), 1) << all[0].getFileName();
        EXPECT_TRUE (all[0].loadFileAsString().contains ("Application: " + juce::String (c.reporter) + "\nApp Build:   probe\n"));
        expectNoMarkerLeft();
    }
}

TEST_F (CrashHandlerTest, CrashesInTheMakersOtherImagesAreReportedAndInOthersNot)
{
    const std::pair<const char*, bool> cases[] = { { CRASH_PROBE_MAKER, true }, { CRASH_PROBE_A, false } };
    for (const auto& [library, reported] : cases)
    {
        SCOPED_TRACE (library);
        for (const auto& report : reports ("crash"))
            report.deleteFile();

        const auto crash = run ({ "library-segv", "--load", library });
        EXPECT_EQ (crash.signal, SIGSEGV);
        const auto text = onlyCrashReport (crash);
        EXPECT_EQ (text.isNotEmpty(), reported);
        if (reported)
            EXPECT_TRUE (text.contains (" (module: " + juce::String (library) + ", code @ 0x")) << text;
    }
}
TEST_F (CrashHandlerTest, AnAbortIsAlwaysReportedAndAttributedByItsFrames)
{
    // An abort's PC is not examined: wherever it comes from, it is reported. A thread that
    // runs only the C library's code and a foreign library's is FOREIGN; one that comes back
    // into one of the maker's images from outside is SELF.
    const std::pair<const char*, const char*> cases[] = { { CRASH_PROBE_A, "FOREIGN" }, { CRASH_PROBE_MAKER, "SELF" } };
    for (const auto& [library, attribution] : cases)
    {
        SCOPED_TRACE (library);
        for (const auto& report : reports ("crash"))
            report.deleteFile();

        const auto crash = run ({ "library-abort", "--load", library });
        EXPECT_EQ (crash.signal, SIGABRT);
        const auto text = onlyCrashReport (crash);
        EXPECT_TRUE (text.contains ("Signal:      6 - SIGABRT (Abort)\n")) << text;
        EXPECT_TRUE (text.contains ("\nAttribution:   " + juce::String (attribution) + "\n\nStack trace:\n  [ 0] ")) << text;
        EXPECT_FALSE (text.contains ("Faulting PC:")) << text;
    }
}
} // namespace

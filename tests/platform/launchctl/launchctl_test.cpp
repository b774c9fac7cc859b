// The launchd stand-in's launchctl as a real program, on a temporary home and runtime
// folder: loading agents from their autostart entries, starting one agent process behind
// its lock, and the answers and exit codes callers written for launchd rely on.

#include "platform/launchctl/agent_file.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
using RezovErizo::Platform::AgentFile;
using RezovErizo::Testing::waitUntil;

// The result of one run of the program. An exit code of -1 means it did not start, which no test
// expects.
struct Answer
{
    int exitCode = -1;
    juce::String output;
};

// Each test runs the real program on a temporary home of its own. The fake agent adds a line to
// the started file at each start, so that file gives both the number of starts and the process
// ids.
class Launchctl : public ::testing::Test
{
protected:
    // The agents outlive the launchctl call that started them, so they are ended here, while the
    // temporary home still exists and the file can be read. Ids of 0 are left out: kill with 0
    // would signal the test's own process group.
    void TearDown() override
    {
        for (const auto& line : juce::StringArray::fromLines (started.loadFileAsString()))
            if (const auto pid = line.getIntValue(); pid > 0)
                ::kill (pid, SIGKILL);
    }

    Answer run (const juce::StringArray& args)
    {
        juce::ChildProcess process;
        juce::StringArray command { LAUNCHCTL_STANDIN };
        command.addArray (args);
        Answer answer;
        if (! process.start (command))
            return answer;
        // The output is read to its end before waiting, since a process blocked on a full pipe
        // would not exit. ChildProcess captures standard output and standard error unless told
        // otherwise, so error messages arrive here too.
        answer.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (30000);
        answer.exitCode = static_cast<int> (process.getExitCode());
        return answer;
    }

    juce::File autostart() const { return home.home().getChildFile (".config/autostart"); }

    /** Writes an agent file whose agent appends its process id to started. */
    juce::File writeAgent (const juce::String& label, bool hidden = false)
    {
        autostart().createDirectory();
        const auto file = autostart().getChildFile (label + ".desktop");
        // The quotes keep a path with spaces in one word, and %U is a field code that must not
        // reach the agent. The last argument keeps plain \n line ends, where JUCE would write \r\n
        // by default; EnableTurnsAnAgentBackOnAndKeepsTheRestOfItsFile takes out a line by its
        // exact text.
        file.replaceWithText ("[Desktop Entry]\nType=Application\nName=Agent\n"
                              "Exec=\"" FAKE_AGENT "\" \""
                                  + started.getFullPathName() + "\" %U\n"
                                  + (hidden ? "Hidden=true\n" : ""),
                              false, false, "\n");
        return file;
    }

    /** How many times the agent started. */
    int countLines() const
    {
        // A file that does not exist yet reads as empty text, so the count is 0 before the first
        // start.
        auto lines = juce::StringArray::fromLines (started.loadFileAsString());
        lines.removeEmptyStrings();
        return lines.size();
    }

    // Must stand before started, whose initializer asks it for the folder.
    RezovErizo::Testing::TempHome home;
    // launchd's name for the login session of a user, here the one running the test.
    const juce::String domain = "gui/" + juce::String (::getuid());
    juce::File started = home.home().getChildFile ("started");
};

TEST_F (Launchctl, LoadsAnAgentOnceAndStartsOneInstanceOfIt)
{
    const auto agent = writeAgent ("com.example.agent");
    // The agent's file already lies in the autostart folder, but without a bootstrap its label is
    // unknown.
    EXPECT_EQ (run ({ "kickstart", domain + "/com.example.agent" }).exitCode, 113);

    EXPECT_EQ (run ({ "bootstrap", domain, agent.getFullPathName() }).exitCode, 0);
    const auto again = run ({ "bootstrap", domain, agent.getFullPathName() });
    EXPECT_EQ (again.exitCode, 5);
    EXPECT_TRUE (again.output.contains ("Bootstrap failed: 5")) << again.output;

    EXPECT_EQ (run ({ "kickstart", domain + "/com.example.agent" }).exitCode, 0);
    // The agent writes its line in its own time after kickstart has returned, so the count is
    // polled.
    ASSERT_TRUE (waitUntil ([this] { return countLines() == 1; }));
    // Asking for an agent that already runs is answered with success and starts no second one.
    EXPECT_EQ (run ({ "kickstart", domain + "/com.example.agent" }).exitCode, 0);
    EXPECT_EQ (countLines(), 1);

    // With a single start on record, the whole file is the process id.
    const auto pid = started.loadFileAsString().trim();
    const auto printed = run ({ "print", domain + "/com.example.agent" });
    EXPECT_EQ (printed.exitCode, 0);
    EXPECT_TRUE (printed.output.contains ("state = running")) << printed.output;
    EXPECT_TRUE (printed.output.contains ("pid = " + pid)) << printed.output;
    EXPECT_TRUE (printed.output.contains ("path = " + agent.getFullPathName())) << printed.output;
}

TEST_F (Launchctl, AnAgentThatEndedIsStartedAgain)
{
    const auto agent = writeAgent ("com.example.agent");
    ASSERT_EQ (run ({ "bootstrap", domain, agent.getFullPathName() }).exitCode, 0);
    ASSERT_EQ (run ({ "kickstart", domain + "/com.example.agent" }).exitCode, 0);
    ASSERT_TRUE (waitUntil ([this] { return countLines() == 1; }));

    const auto pid = started.loadFileAsString().trim().getIntValue();
    ASSERT_EQ (::kill (pid, SIGKILL), 0);
    // Ended, it frees its lock (reaped by whoever adopted it, or left a zombie).
    ASSERT_TRUE (waitUntil ([this] { return run ({ "print", domain + "/com.example.agent" }).output.contains ("state = not running"); }));

    EXPECT_EQ (run ({ "kickstart", domain + "/com.example.agent" }).exitCode, 0);
    // The file keeps the line of the killed instance, so the restart brings the count to 2.
    EXPECT_TRUE (waitUntil ([this] { return countLines() == 2; }));
}

TEST_F (Launchctl, KickstartMinusKEndsTheRunningInstanceBeforeStartingANewOne)
{
    const auto agent = writeAgent ("com.example.agent");
    ASSERT_EQ (run ({ "bootstrap", domain, agent.getFullPathName() }).exitCode, 0);
    // The -k option does not soften the check of the label: an agent that was not loaded is still
    // refused.
    EXPECT_EQ (run ({ "kickstart", "-k", domain + "/com.example.unknown" }).exitCode, 113);

    // Nothing runs yet: -k just starts it.
    ASSERT_EQ (run ({ "kickstart", "-k", domain + "/com.example.agent" }).exitCode, 0);
    ASSERT_TRUE (waitUntil ([this] { return countLines() == 1; }));
    const auto first = started.loadFileAsString().trim().getIntValue();

    ASSERT_EQ (run ({ "kickstart", "-k", domain + "/com.example.agent" }).exitCode, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
    // existing, so this waits until the old instance has also been reaped.
    EXPECT_TRUE (waitUntil ([first] { return ::kill (first, 0) != 0; }, 5000)) << "the old instance was ended";
    ASSERT_TRUE (waitUntil ([this] { return countLines() == 2; }));
    const auto lines = juce::StringArray::fromLines (started.loadFileAsString().trim());
    const auto second = lines[1].getIntValue();
    EXPECT_NE (second, first);
    EXPECT_TRUE (run ({ "print", domain + "/com.example.agent" }).output.contains ("pid = " + juce::String (second)));
}

TEST_F (Launchctl, AnAgentTurnedOffIsNotLoadedAndListedAsDisabled)
{
    const auto off = writeAgent ("com.example.off", true);
    writeAgent ("com.example.on");
    // Lies in the same folder but is no .desktop file; the exact listing below shows that it is
    // passed over.
    autostart().getChildFile ("notes.txt").replaceWithText ("not an agent");

    // Hidden=true in the entry is what turns an agent off; its bootstrap is refused with the same
    // code as loading an agent twice, and the label stays unknown.
    const auto bootstrap = run ({ "bootstrap", domain, off.getFullPathName() });
    EXPECT_EQ (bootstrap.exitCode, 5);
    EXPECT_EQ (run ({ "kickstart", domain + "/com.example.off" }).exitCode, 113);

    const auto listing = run ({ "print-disabled", domain });
    EXPECT_EQ (listing.exitCode, 0);
    // Despite its name the listing holds enabled agents too. Neither agent was loaded, so it comes
    // from the files in the autostart folder and not from the loaded state.
    EXPECT_EQ (listing.output, "disabled services = {\n\t\"com.example.off\" => disabled\n\t\"com.example.on\" => enabled\n}\n");
    EXPECT_EQ (countLines(), 0);
}

TEST_F (Launchctl, BootoutEndsTheRunningAgentAndForgetsIt)
{
    const auto agent = writeAgent ("com.example.agent");
    EXPECT_EQ (run ({ "bootout", domain + "/com.example.agent" }).exitCode, 113); // not loaded yet
    ASSERT_EQ (run ({ "bootstrap", domain, agent.getFullPathName() }).exitCode, 0);
    ASSERT_EQ (run ({ "kickstart", domain + "/com.example.agent" }).exitCode, 0);
    ASSERT_TRUE (waitUntil ([this] { return countLines() == 1; }));
    const auto pid = started.loadFileAsString().trim().getIntValue();

    EXPECT_EQ (run ({ "bootout", domain + "/com.example.agent" }).exitCode, 0);
    // Polled, because the process can still exist for a moment after bootout has answered.
    EXPECT_TRUE (waitUntil ([pid] { return ::kill (pid, 0) != 0; })) << "the instance was ended";
    EXPECT_EQ (run ({ "print", domain + "/com.example.agent" }).exitCode, 113);
    EXPECT_TRUE (agent.existsAsFile()); // the file is the caller's to delete

    // Loaded again, it is a fresh agent; one that does not run is just unloaded.
    ASSERT_EQ (run ({ "bootstrap", domain, agent.getFullPathName() }).exitCode, 0);
    EXPECT_EQ (run ({ "bootout", domain + "/com.example.agent" }).exitCode, 0);
    EXPECT_EQ (run ({ "print", domain + "/com.example.agent" }).exitCode, 113);
    // Still the one start from before: loading the agent again did not run it.
    EXPECT_EQ (countLines(), 1);
}

TEST_F (Launchctl, EnableTurnsAnAgentBackOnAndKeepsTheRestOfItsFile)
{
    const auto off = writeAgent ("com.example.off", true);
    const auto before = off.loadFileAsString();
    // The same call as after enable below: refused with 5 while the entry is hidden, accepted with
    // 0 once it is not.
    ASSERT_EQ (run ({ "bootstrap", domain, off.getFullPathName() }).exitCode, 5);

    EXPECT_EQ (run ({ "enable", domain + "/com.example.off" }).exitCode, 0);
    // Apart from the removed Hidden line the file must match its old text exactly, so entries
    // written by others survive.
    EXPECT_EQ (off.loadFileAsString(), before.replace ("Hidden=true\n", ""));
    EXPECT_EQ (run ({ "bootstrap", domain, off.getFullPathName() }).exitCode, 0);
    EXPECT_EQ (run ({ "print-disabled", domain }).output, "disabled services = {\n\t\"com.example.off\" => enabled\n}\n");

    // An agent without a file, or one already on, is left as it is.
    EXPECT_EQ (run ({ "enable", domain + "/com.example.none" }).exitCode, 0);
    // Success for an unknown label must not be bought by creating a file for it.
    EXPECT_FALSE (autostart().getChildFile ("com.example.none.desktop").exists());
    // One above the own user id gives a domain that belongs to somebody else, and the label is not
    // even looked at for its enabled state.
    EXPECT_EQ (run ({ "enable", "gui/" + juce::String (::getuid() + 1) + "/com.example.off" }).exitCode, 113);
}

TEST_F (Launchctl, RefusesWhatLaunchdWouldRefuse)
{
    const auto agent = writeAgent ("com.example.agent");
    struct Case
    {
        const char* name;
        juce::StringArray args;
        int exitCode;
    };
    // The callers tell failures apart by code: 113 for a label that is not loaded or a foreign
    // domain, 2 for a missing file, 22 for a path that is no agent file, 64 for a wrong command
    // line. The path for 22 is the autostart folder itself, which writeAgent has created.
    const Case cases[] = {
        { "unknown label", { "print", domain + "/com.example.none" }, 113 },
        { "another user's domain", { "kickstart", "gui/" + juce::String (::getuid() + 1) + "/com.example.agent" }, 113 },
        { "another user's bootstrap", { "bootstrap", "gui/" + juce::String (::getuid() + 1), agent.getFullPathName() }, 113 },
        { "missing agent file", { "bootstrap", domain, autostart().getChildFile ("com.example.gone.desktop").getFullPathName() }, 2 },
        { "not an agent file", { "bootstrap", domain, autostart().getFullPathName() }, 22 },
        { "unknown verb", { "load", agent.getFullPathName() }, 64 },
        { "missing argument", { "kickstart" }, 64 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (run (c.args).exitCode, c.exitCode) << c.name;
    EXPECT_EQ (countLines(), 0);
}

TEST (AgentFileCommand, IsSplitAsTheDesktopEntryRulesSay)
{
    struct Case
    {
        std::string exec;
        std::vector<std::string> words;
    };
    // Runs of spaces separate words without making empty ones, %U is dropped, and %% becomes a
    // single percent sign. Within quotes a backslash escapes the next character, so \$HOME stays
    // the literal text $HOME. A quote left open gives no words at all, not the part read so far.
    const Case cases[] = {
        { "/usr/bin/tilmet --background", { "/usr/bin/tilmet", "--background" } },
        { "\"/opt/Knob Helper/tilmet\"  -v", { "/opt/Knob Helper/tilmet", "-v" } },
        { "tilmet %U --level=100%%", { "tilmet", "--level=100%" } },
        { "tilmet \"say \\\"hi\\\" \\$HOME\"", { "tilmet", "say \"hi\" $HOME" } },
        { "tilmet \"unterminated", {} },
        { "", {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (AgentFile::splitCommand (c.exec), c.words) << c.exec;
}

TEST (AgentFileCommand, IsWrittenSoThatTheStandInReadsItBackWordForWord)
{
    struct Case
    {
        std::vector<std::string> command;
        std::string exec; // as it stands in the file
    };
    // Two layers of escaping apply. Quoting puts a backslash before a quote, backtick, dollar or
    // backslash, and the file's own string rules then double each backslash: a dollar ends up with
    // two in front, and one backslash becomes four. The program is quoted in each case, later
    // words only where needed, so --background stays bare.
    const Case cases[] = {
        { { "/usr/libexec/rezoverizo/Tilmet" }, "\"/usr/libexec/rezoverizo/Tilmet\"" },
        { { "/opt/room 100% suite/Tilmet", "--background" }, "\"/opt/room 100%% suite/Tilmet\" --background" },
        { { "/a\"b`c$d\\e", "two words" }, "\"/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e\" \"two words\"" },
    };
    RezovErizo::Testing::TempHome home;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.exec);
        EXPECT_EQ (AgentFile::execValue (c.command), c.exec);
        // The label is not written as a field of its own: read() takes it from the file name
        // without .desktop.
        const auto path = home.home().getChildFile ("com.example.agent.desktop").getFullPathName().toStdString();
        ASSERT_TRUE (juce::File (path).replaceWithText (AgentFile::entryText ("Agent", c.command)));
        AgentFile agent;
        int error = 0;
        ASSERT_TRUE (AgentFile::read (path, agent, error)) << error;
        // Closes the circle: what entryText wrote comes back as the same words, with escapes and
        // doubled percent signs undone.
        EXPECT_EQ (agent.command, c.command);
        EXPECT_EQ (agent.label, "com.example.agent");
    }
}

TEST (AgentFileLabel, IsOneSafeFileName)
{
    EXPECT_TRUE (AgentFile::isValidLabel ("com.rezoverizo.tilmet"));
    EXPECT_TRUE (AgentFile::isValidLabel ("a_b-c"));
    // A label becomes a file name in the autostart folder, so separators, a leading dot, spaces,
    // letters outside ASCII and empty text are refused.
    for (const char* bad : { "", ".hidden", "a/b", "..", "a b", "ä" })
        EXPECT_FALSE (AgentFile::isValidLabel (bad)) << bad;
}
} // namespace

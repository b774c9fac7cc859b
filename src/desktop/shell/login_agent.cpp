#include "desktop/shell/login_agent.h"

#include "common/files/atomic_file_writer.h"
#include "platform/folder_paths.h"
#include "platform/install_layout.h"
#include "platform/launchctl/agent_file.h"

#include <cstdlib>

#include <unistd.h>

namespace velko::vasq
{
namespace loginagent
{
juce::File agentFile()
{
    const auto folder = RezovErizo::Platform::autostartFolderPath();
    if (folder.empty())
        return {};
    return juce::File (juce::String::fromUTF8 (folder.c_str())).getChildFile (juce::String (label) + ".desktop");
}

juce::String execLine (const juce::String& program, const juce::StringArray& arguments)
{
    std::vector<std::string> command { program.toStdString() };
    for (const auto& a : arguments)
        command.push_back (a.toStdString());
    return juce::String::fromUTF8 (RezovErizo::Platform::AgentFile::execValue (command).c_str());
}

juce::String entryText (const juce::String& program)
{
    juce::String text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Tessaly Desktop\n"
         << "Exec=" << execLine (program, { "--background" }) << "\n"
         << "Icon=com.rezoverizo.TessalyDesktop\n" // the installed program's icon
         << "X-GNOME-Autostart-enabled=true\n";
    return text;
}

juce::String programOf (const juce::File& file)
{
    RezovErizo::Platform::AgentFile agent;
    int error = 0;
    if (! RezovErizo::Platform::AgentFile::read (file.getFullPathName().toStdString(), agent, error) || agent.command.empty())
        return {};
    return juce::String::fromUTF8 (agent.command.front().c_str());
}

juce::String launchctlPath()
{
    if (const char* value = std::getenv ("REZOVERIZO_LAUNCHCTL_PATH"); value != nullptr && value[0] == '/')
        return juce::String::fromUTF8 (value);
    namespace Layout = RezovErizo::Platform::InstallLayout;
    // Installed: the one of the same prefix; run from a build folder: the one that build made.
    auto found = Layout::installedProgram (Layout::launchctlProgram);
    if (found.empty())
        found = Layout::builtProgram (Layout::builtLaunchctlProgram);
    return found.empty() ? juce::String ("/usr/libexec/rezoverizo/launchctl") : juce::String::fromUTF8 (found.c_str());
}
} // namespace loginagent

namespace
{
juce::String userDomain() { return "gui/" + juce::String ((juce::int64)::getuid()); }

/** A line break, tab or other control character in the path would end or split the Exec value
    however it is quoted. */
bool hasControlCharacter (const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

/** The agent's process id from launchctl's print: the number after "pid = " on the first line
    that begins so and gives one that is not 0. */
juce::int64 printedPid (const juce::String& output)
{
    for (const auto& line : juce::StringArray::fromLines (output))
    {
        const auto trimmed = line.trim();
        if (! trimmed.startsWith ("pid = "))
            continue;
        const auto digits = trimmed.substring (6).initialSectionContainingOnly ("0123456789");
        if (const auto pid = digits.getLargeIntValue(); pid != 0)
            return pid;
    }
    return 0;
}
} // namespace

juce::String launchAgentTarget() { return userDomain() + "/" + loginagent::label; }

int runLaunchctl (const juce::StringArray& arguments, juce::String* output)
{
    juce::StringArray command { loginagent::launchctlPath() };
    for (const auto& a : arguments)
        if (a.isNotEmpty())
            command.add (a);

    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return -1;
    if (! process.waitForProcessToFinish (loginagent::runLimitMs))
    {
        process.kill();
        return -1;
    }
    const auto text = process.readAllProcessOutput();
    if (output != nullptr)
        *output = text;
    return (int) process.getExitCode();
}

bool loginAgentInstalled()
{
    if (! loginagent::agentFile().existsAsFile())
        return false;
    return runLaunchctl ({ "print", launchAgentTarget() }) == 0;
}

bool installLoginAgent (const juce::File& executable, juce::String& error)
{
    const auto path = executable.getFullPathName();
    if (path.contains ("/AppTranslocation/") || path.startsWith ("/private/var/folders/"))
    {
        error = "Move Tessaly Desktop to the Applications folder first (it is running from a temporary, translocated location).";
        return false;
    }

    const auto file = loginagent::agentFile();
    if (file == juce::File())
    {
        error = "no home folder for the autostart entry";
        return false;
    }
    if (! file.getParentDirectory().createDirectory())
    {
        error = "could not create " + file.getParentDirectory().getFullPathName();
        return false;
    }
    const auto text = loginagent::entryText (path);
    if (hasControlCharacter (path)
        || ! RezovErizo::AtomicFileWriter::replaceContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8(),
                                                           RezovErizo::AtomicFileWriter::Access::ownerOnly))
    {
        error = "could not write " + file.getFullPathName();
        return false;
    }

    const auto target = launchAgentTarget();
    if (runLaunchctl ({ "print", target }) == 0)
        return true; // already registered: the rewritten entry is all it needs
    runLaunchctl ({ "enable", target });
    juce::String said;
    if (runLaunchctl ({ "bootstrap", userDomain(), file.getFullPathName() }, &said) != 0)
    {
        // No half-installed entry stays behind.
        file.deleteFile();
        error = "Couldn't register the login item: " + said.trim();
        return false;
    }
    return true;
}

bool removeLoginAgent (juce::String& error)
{
    const auto file = loginagent::agentFile();
    if (file.existsAsFile() && ! file.deleteFile())
    {
        error = "could not delete the LaunchAgent";
        return false;
    }
    const auto target = launchAgentTarget();
    juce::String printed;
    if (runLaunchctl ({ "print", target }, &printed) == 0 && printedPid (printed) != (juce::int64)::getpid())
        runLaunchctl ({ "bootout", target }); // never the agent that is this very process
    return true;
}
} // namespace velko::vasq

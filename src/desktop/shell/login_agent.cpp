#include "desktop/shell/login_agent.h"

#include "common/files/atomic_file_writer.h"
#include "platform/folder_paths.h"
#include "platform/launchctl/agent_file.h"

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

namespace
{
juce::String quoteWord (const juce::String& word)
{
    // Inside double quotes the Exec rules escape ", `, $ and \ with a backslash; a literal "%"
    // is written "%%" so it is never a field code.
    juce::String out ("\"");
    for (auto c : word)
    {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out << '\\';
        if (c == '%')
            out << '%';
        out << juce::String::charToString (c);
    }
    return out + "\"";
}
} // namespace

juce::String execLine (const juce::String& program, const juce::StringArray& arguments)
{
    // The program is always quoted; a plain argument ("--background") needs no quotes.
    juce::StringArray words { quoteWord (program) };
    for (const auto& a : arguments)
        words.add (a.isNotEmpty() && a.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_=.,/") ? a : quoteWord (a));
    // The key file's own escape comes on top of the Exec rules: every backslash is doubled.
    return words.joinIntoString (" ").replace ("\\", "\\\\");
}

juce::String entryText (const juce::String& program)
{
    juce::String text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Tessaly Desktop\n"
         << "Exec=" << execLine (program, { "--background" }) << "\n"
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
} // namespace loginagent

bool loginAgentInstalled()
{
    const auto file = loginagent::agentFile();
    if (! file.existsAsFile())
        return false;
    RezovErizo::Platform::AgentFile agent;
    int error = 0;
    // An entry whose Exec cannot be read is still the user's login entry: it counts as present,
    // and the program check decides what to show.
    if (! RezovErizo::Platform::AgentFile::read (file.getFullPathName().toStdString(), agent, error))
        return error != ENOENT && error != EINVAL;
    return ! agent.hidden;
}

bool installLoginAgent (const juce::File& executable, juce::String& error)
{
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
    const auto text = loginagent::entryText (executable.getFullPathName());
    if (! RezovErizo::AtomicFileWriter::replaceContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8(),
                                                        RezovErizo::AtomicFileWriter::Access::ownerOnly))
    {
        error = "could not write " + file.getFullPathName();
        return false;
    }
    error.clear();
    return true;
}

bool removeLoginAgent (juce::String& error)
{
    const auto file = loginagent::agentFile();
    if (file.exists() && ! file.deleteFile())
    {
        error = "could not delete the LaunchAgent";
        return false;
    }
    return true;
}
} // namespace velko::vasq

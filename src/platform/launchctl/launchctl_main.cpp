// The launchd stand-in's launchctl: the few verbs the suite's programs use to start a
// per-user agent, with launchctl's exit codes, so that callers written for launchd work
// unchanged:
//
//   bootstrap gui/<uid> <agent file>   load an agent (0; 5 already loaded or turned off)
//   kickstart gui/<uid>/<label>        start a loaded agent unless it runs (0; 113 unknown)
//   kickstart -k gui/<uid>/<label>     end the running instance (SIGTERM, then SIGKILL
//                                      after 10 s), then start it again
//   print gui/<uid>/<label>            describe a loaded agent (0; 113 unknown)
//   print-disabled gui/<uid>           list the agent files and whether each is turned off
//   enable gui/<uid>/<label>           turn the agent back on (drops Hidden= from its file; 0)
//   bootout gui/<uid>/<label>          end the running instance as kickstart -k does, then
//                                      unload the agent (0; 113 unknown)
//
// Agent files are the desktop's autostart entries ($XDG_CONFIG_HOME/autostart/
// <label>.desktop, Exec= the command, Hidden=true turned off); loaded agents are kept in
// the runtime folder (see LoadedAgents).

#include "platform/folder_paths.h"
#include "platform/launchctl/agent_file.h"
#include "platform/launchctl/loaded_agents.h"
#include "platform/runtime_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace
{
using RezovErizo::Platform::AgentFile;
using RezovErizo::Platform::LoadedAgents;

constexpr int kOk = 0;
constexpr int kInputOutputError = 5; // launchd's answer to a bootstrap it will not do
constexpr int kUsage = 64;
constexpr int kNotFound = 113; // "Could not find specified service"

const std::string& ownDomain()
{
    static const std::string domain = "gui/" + std::to_string (::getuid());
    return domain;
}

int usage()
{
    std::fprintf (stderr, "Usage: launchctl bootstrap|kickstart [-k]|print|print-disabled|enable|bootout <domain-target> [agent file]\n");
    return kUsage;
}

int domainNotFound (const std::string& target)
{
    std::fprintf (stderr, "Could not find domain for %s\n", target.c_str());
    return kNotFound;
}

/** Splits "gui/<uid>/<label>"; false unless the domain is this user's. */
bool splitServiceTarget (const std::string& target, std::string& label)
{
    const auto& domain = ownDomain();
    if (target.size() <= domain.size() + 1 || target.compare (0, domain.size(), domain) != 0 || target[domain.size()] != '/')
        return false;
    label = target.substr (domain.size() + 1);
    return true;
}

int serviceNotFound (const std::string& label)
{
    std::fprintf (stderr, "Could not find service \"%s\" in domain for user gui: %u\n", label.c_str(), static_cast<unsigned> (::getuid()));
    return kNotFound;
}

int bootstrap (LoadedAgents& agents, const std::string& domain, const std::string& path)
{
    if (domain != ownDomain())
        return domainNotFound (domain);

    AgentFile agent;
    int error = 0;
    if (! AgentFile::read (path, agent, error))
    {
        std::fprintf (stderr, "Bootstrap failed: %d: %s\n", error, std::strerror (error));
        return error;
    }
    // Like launchd, one answer for an agent that is loaded already and one turned off.
    const int loaded = agent.hidden ? EEXIST : agents.load (agent.label, path);
    if (loaded == EEXIST)
    {
        std::fprintf (stderr, "Bootstrap failed: %d: %s\n", kInputOutputError, std::strerror (kInputOutputError));
        return kInputOutputError;
    }
    if (loaded != 0)
    {
        std::fprintf (stderr, "Bootstrap failed: %d: %s\n", loaded, std::strerror (loaded));
        return loaded;
    }
    return kOk;
}

/** The loaded agent a "gui/<uid>/<label>" target names: its label and agent file, or the
    exit code (with launchctl's message) when the domain or the service is unknown. */
int findLoadedAgent (const LoadedAgents& agents, const std::string& target, std::string& label, std::string& path)
{
    if (! splitServiceTarget (target, label))
        return domainNotFound (target);
    path = agents.agentPathOf (label);
    return path.empty() ? serviceNotFound (label) : kOk;
}

int kickstart (LoadedAgents& agents, const std::string& target, bool killRunning)
{
    std::string label, path;
    if (const int code = findLoadedAgent (agents, target, label, path); code != kOk)
        return code;

    if (killRunning)
    {
        // The caller may be the agent itself: a descriptor of its lock that reached us
        // would keep the lock held after the agent is gone.
        ::close_range (3, ~0u, 0);
        if (const int stopped = agents.stop (label, 10000); stopped != 0)
        {
            std::fprintf (stderr, "Could not stop %s: %s\n", label.c_str(), std::strerror (stopped));
            return std::clamp (stopped, 1, 255);
        }
    }

    AgentFile agent;
    int error = 0;
    if (! AgentFile::read (path, agent, error) || agent.label != label)
    {
        std::fprintf (stderr, "Could not read %s: %s\n", path.c_str(), std::strerror (error != 0 ? error : EINVAL));
        return kInputOutputError;
    }
    if (const int started = agents.start (agent); started != 0)
    {
        std::fprintf (stderr, "Could not start %s: %s\n", label.c_str(), std::strerror (started));
        return std::clamp (started, 1, 255);
    }
    return kOk;
}

int print (const LoadedAgents& agents, const std::string& target)
{
    std::string label, path;
    if (const int code = findLoadedAgent (agents, target, label, path); code != kOk)
        return code;

    const auto pid = agents.runningPid (label);
    std::printf ("%s = {\n\tpath = %s\n\tstate = %s\n", target.c_str(), path.c_str(), pid != 0 ? "running" : "not running");
    if (pid != 0)
        std::printf ("\tpid = %ld\n", static_cast<long> (pid));
    std::printf ("}\n");
    return kOk;
}

int printDisabled (const std::string& domain)
{
    if (domain != ownDomain())
        return domainNotFound (domain);

    std::vector<std::pair<std::string, bool>> entries;
    const auto folder = RezovErizo::Platform::autostartFolderPath();
    if (DIR* listing = folder.empty() ? nullptr : ::opendir (folder.c_str()))
    {
        while (const dirent* item = ::readdir (listing))
        {
            AgentFile agent;
            int error = 0;
            if (item->d_name[0] != '.' && AgentFile::read (folder + "/" + item->d_name, agent, error))
                entries.emplace_back (agent.label, agent.hidden);
        }
        ::closedir (listing);
    }
    std::sort (entries.begin(), entries.end());

    std::printf ("disabled services = {\n");
    for (const auto& [label, hidden] : entries)
        std::printf ("\t\"%s\" => %s\n", label.c_str(), hidden ? "disabled" : "enabled");
    std::printf ("}\n");
    return kOk;
}
/** Whether a key file line sets the Hidden key (white space around "=" allowed). */
bool setsHidden (const std::string& line)
{
    if (line.compare (0, 6, "Hidden") != 0)
        return false;
    const auto rest = line.find_first_not_of (" \t", 6);
    return rest != std::string::npos && line[rest] == '=';
}

int enable (const std::string& target)
{
    std::string label;
    if (! splitServiceTarget (target, label) || ! AgentFile::isValidLabel (label))
        return domainNotFound (target);

    // Like launchd, enabling an agent that has no file yet is not an error.
    const auto folder = RezovErizo::Platform::autostartFolderPath();
    if (folder.empty())
        return kOk;
    const auto path = folder + "/" + label + ".desktop";
    AgentFile agent;
    int error = 0;
    if (! AgentFile::read (path, agent, error) || ! agent.hidden)
        return kOk;

    std::FILE* in = std::fopen (path.c_str(), "re");
    if (in == nullptr)
        return kInputOutputError;
    std::string text, line;
    for (int c; (c = std::fgetc (in)) != EOF;)
    {
        line += static_cast<char> (c);
        if (c == '\n')
        {
            if (! setsHidden (line))
                text += line;
            line.clear();
        }
    }
    std::fclose (in);
    if (! line.empty() && ! setsHidden (line))
        text += line;

    const auto temporary = path + ".tmp." + std::to_string (::getpid());
    std::FILE* out = std::fopen (temporary.c_str(), "we");
    const bool written = out != nullptr && std::fwrite (text.data(), 1, text.size(), out) == text.size();
    if (out != nullptr && std::fclose (out) != 0)
        return kInputOutputError;
    if (! written || std::rename (temporary.c_str(), path.c_str()) != 0)
    {
        std::remove (temporary.c_str());
        std::fprintf (stderr, "Could not enable %s: %s\n", label.c_str(), std::strerror (errno));
        return kInputOutputError;
    }
    return kOk;
}

int bootout (LoadedAgents& agents, const std::string& target)
{
    std::string label, path;
    if (const int code = findLoadedAgent (agents, target, label, path); code != kOk)
        return code;

    // As with kickstart -k: none of the caller's descriptors may keep the agent's lock alive.
    ::close_range (3, ~0u, 0);
    if (const int stopped = agents.stop (label, 10000); stopped != 0)
    {
        std::fprintf (stderr, "Boot-out failed: %s: %s\n", label.c_str(), std::strerror (stopped));
        return std::clamp (stopped, 1, 255);
    }
    if (const int unloaded = agents.unload (label); unloaded != 0)
    {
        std::fprintf (stderr, "Boot-out failed: %s: %s\n", label.c_str(), std::strerror (unloaded));
        return std::clamp (unloaded, 1, 255);
    }
    return kOk;
}
} // namespace

int main (int argc, char** argv)
{
    const std::vector<std::string> args (argv + std::min (argc, 1), argv + argc);
    if (args.empty())
        return usage();

    const auto folder = RezovErizo::Platform::runtimeSubfolderPath ("agents");
    if (folder.empty())
    {
        std::fprintf (stderr, "launchctl: no private runtime folder for the agents\n");
        return kInputOutputError;
    }
    LoadedAgents agents (folder);

    const auto& verb = args[0];
    if (verb == "bootstrap" && args.size() == 3)
        return bootstrap (agents, args[1], args[2]);
    if (verb == "kickstart" && args.size() == 2)
        return kickstart (agents, args[1], false);
    if (verb == "kickstart" && args.size() == 3 && args[1] == "-k")
        return kickstart (agents, args[2], true);
    if (verb == "print" && args.size() == 2)
        return print (agents, args[1]);
    if (verb == "print-disabled" && args.size() == 2)
        return printDisabled (args[1]);
    if (verb == "enable" && args.size() == 2)
        return enable (args[1]);
    if (verb == "bootout" && args.size() == 2)
        return bootout (agents, args[1]);
    return usage();
}

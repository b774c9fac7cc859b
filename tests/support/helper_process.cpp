/*
 * Runs a helper executable as a child process with pipes on its standard input, output and error,
 * and talks to it in lines of text. The constructor spawns the child and keeps one end of each
 * pipe. request pairs send with readLine, which carries bytes beyond the first newline over to its
 * next call, while standard error gathers in its own buffer. The child's pid is the shared state:
 * it turns positive when the spawn works and goes back to -1 as soon as the child is reaped, so no
 * later signal can reach a reused pid.
 */
#include "support/helper_process.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace RezovErizo::Testing
{
namespace
{
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

juce::String helperExecutable (const char* builtPath)
{
    return juce::String::fromUTF8 (builtPath);
}

HelperProcess::HelperProcess (const juce::String& executable, const juce::StringArray& arguments,
                              const juce::StringPairArray& environment)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child, apart from the three copies dup2
    // makes as 0, 1 and 2. Otherwise the child would hold a write end of its own input and never
    // see it end when finish closes ours.
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0 || ::pipe2 (err, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, err[1], 2);

    std::vector<std::string> storage;
    storage.push_back (executable.toStdString());
    for (auto& a : arguments)
        storage.push_back (a.toStdString());
    // The pointers go into the strings of storage, so they are taken only once it has stopped
    // growing; a reallocation would leave them dangling.
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back (s.data());
    argv.push_back (nullptr);

    // The inherited environment, with the given variables in place of any of the same name.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string text = *entry;
        const auto name = text.substr (0, text.find ('='));
        if (! environment.getAllKeys().contains (juce::String (name)))
            variables.push_back (text);
    }
    for (int i = 0; i < environment.size(); ++i)
        variables.push_back ((environment.getAllKeys()[i] + "=" + environment.getAllValues()[i]).toStdString());
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back (v.data());
    envp.push_back (nullptr);

    pid_t child = -1;
    // executable must be a path, since posix_spawn does not search PATH. If it fails, pid stays -1
    // and isRunning is false.
    if (::posix_spawn (&child, storage[0].c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
        pid = child;
    posix_spawn_file_actions_destroy (&actions);

    ::close (in[0]);
    ::close (out[1]);
    ::close (err[1]);
    toChild = in[1];
    fromChild = out[0];
    errorsFromChild = err[0];
    ::signal (SIGPIPE, SIG_IGN);
}

HelperProcess::~HelperProcess()
{
    if (pid > 0)
        killHard();
    for (int* fdp : { &toChild, &fromChild, &errorsFromChild })
        if (*fdp >= 0)
            ::close (*fdp);
}

bool HelperProcess::send (const juce::String& line)
{
    if (toChild < 0)
        return false;
    const auto text = (line + "\n").toStdString();
    // The constructor ignores SIGPIPE, so writing to a child that has ended gives -1 here instead
    // of killing the test process.
    return ::write (toChild, text.data(), text.size()) == (ssize_t) text.size();
}

juce::String HelperProcess::readLine (int timeoutMs)
{
    const auto deadline = nowMs() + timeoutMs;

    for (;;)
    {
        // Buffered bytes are searched before the clock is checked, so a complete line is returned
        // even with a time-out of 0. After a read of "ok\nnext", "ok" is returned, three bytes are
        // removed and "next" waits for its newline.
        auto* data = static_cast<const char*> (pendingOutput.getData());
        for (size_t i = 0; i < pendingOutput.getSize(); ++i)
        {
            if (data[i] == '\n')
            {
                auto line = juce::String::fromUTF8 (data, (int) i);
                pendingOutput.removeSection (0, i + 1);
                return line;
            }
        }

        const auto left = deadline - nowMs();
        if (left <= 0 || fromChild < 0)
            return {};

        pollfd p { fromChild, POLLIN, 0 };
        // A time-out or an interrupting signal goes round again, where the time left is worked out
        // anew.
        if (::poll (&p, 1, (int) left) <= 0)
            continue;

        char buffer[4096];
        const auto got = ::read (fromChild, buffer, sizeof (buffer));
        if (got <= 0)
            return {};
        pendingOutput.append (buffer, (size_t) got);
    }
}

juce::String HelperProcess::request (const juce::String& line, int timeoutMs)
{
    if (! send (line))
        return {};
    return readLine (timeoutMs);
}

void HelperProcess::drainErrors (int timeoutMs)
{
    if (errorsFromChild < 0)
        return;

    const auto deadline = nowMs() + timeoutMs;
    for (;;)
    {
        pollfd p { errorsFromChild, POLLIN, 0 };
        // Never negative, because poll would take that as waiting without limit. At 0 it still
        // collects whatever is ready.
        const auto left = juce::jmax (0LL, deadline - nowMs());
        if (::poll (&p, 1, (int) left) <= 0)
            return;

        char buffer[4096];
        const auto got = ::read (errorsFromChild, buffer, sizeof (buffer));
        if (got <= 0)
            return;
        errors.write (buffer, (size_t) got);
    }
}

juce::String HelperProcess::errorOutput()
{
    drainErrors (0);
    return errors.toString();
}

void HelperProcess::reap()
{
    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid = -1;
}

void HelperProcess::killHard()
{
    if (pid <= 0)
        return;
    ::kill (pid, SIGKILL);
    reap();
}

int HelperProcess::finish (int timeoutMs)
{
    if (pid <= 0)
        return -1;

    if (toChild >= 0)
    {
        ::close (toChild);
        toChild = -1;
    }

    const auto deadline = nowMs() + timeoutMs;
    for (;;)
    {
        int status = 0;
        const auto done = ::waitpid (pid, &status, WNOHANG);
        if (done == pid)
        {
            pid = -1;
            // A child that exits with 3 gives endSignal 0 and a result of 3; one ended by SIGSEGV
            // gives endSignal 11 and -1.
            endSignal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
            drainErrors (100);
            return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        }
        // Emptying the pipe while waiting keeps a child with much to say from blocking on a full
        // pipe and never ending.
        drainErrors (10);
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
        if (nowMs() >= deadline)
        {
            killHard();
            return -1;
        }
    }
}
} // namespace RezovErizo::Testing

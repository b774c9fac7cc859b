/*
 * Starts the knob child, notices its end and starts it again after a backoff. supervise is the
 * recurring entry: it reaps, holds back while an old child lingers or the program is refused, and
 * otherwise calls spawn; lowerDeadlines tells the caller when supervise next has something to do.
 * terminateChild blocks while it ends a child, and leaves one that will not go to supervise. Once
 * a spawn has succeeded, pid and pidFd name that child until reapIfGone collects it and drops
 * both. The spawn and exit counters let logSpawnsAndExits report changes after the fact.
 */
#include "knob/agent/knob_child_supervisor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; spawn passes the helper's own environment on to
// the child.
extern char** environ;

namespace RezovErizo
{
namespace
{
/** The dash of the trace texts, as UTF-8 (a plain char literal is read as ASCII). */
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

#ifndef P_PIDFD
// The Linux value that makes waitid take a pidfd, for C library headers that do not define it.
constexpr idtype_t P_PIDFD = static_cast<idtype_t> (3);
#endif

void sleepMs (int ms) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); }
} // namespace

KnobEngine::ChildSupervisor::ChildSupervisor (KnobEngine& e) : engine (e) {}

// The watch goes first, because its callback uses this object. The child itself is neither
// signalled nor waited for here.
KnobEngine::ChildSupervisor::~ChildSupervisor()
{
    cancelExitWatch();
    if (pidFd >= 0)
        ::close (pidFd);
}

// A signal is told apart from an exit code by adding 128, as shells do: SIGTERM (15) gives 143,
// SIGKILL (9) gives 137, and a plain exit(4) stays 4.
int KnobEngine::ChildSupervisor::codeOfWaitStatus (int status) noexcept
{
    if (WIFEXITED (status))
        return WEXITSTATUS (status);
    if (WIFSIGNALED (status))
        return 128 + WTERMSIG (status);
    return 0;
}

juce::String KnobEngine::ChildSupervisor::exitCodeText (int code)
{
    return code == unknownExitCode ? juce::String ("unknown") : juce::String (code);
}

// Called once the child can no longer be waited for. From then on the system may give the pid to
// another process, so it must not be kept for signalling.
void KnobEngine::ChildSupervisor::forgetPid()
{
    cancelExitWatch();
    pid = 0;
    if (pidFd >= 0)
        ::close (pidFd);
    pidFd = -1;
}

// Never blocks. True means the child is gone, code is set and the pid forgotten; false leaves both
// untouched. With no pid held it reports gone with code 0.
bool KnobEngine::ChildSupervisor::reapIfGone (int& code)
{
    if (pid == 0)
    {
        code = 0;
        return true;
    }
    int status = 0;
    // WNOHANG gives 0 while the child still runs; that and an interrupted call both return false,
    // and the next poll asks again.
    const pid_t got = ::waitpid (pid, &status, WNOHANG);
    if (got == pid)
        code = codeOfWaitStatus (status);
    else if (got < 0 && errno != EINTR)
        code = unknownExitCode; // cannot be waited for: gone, its code unknown
    else
        return false;
    forgetPid();
    return true;
}

void KnobEngine::ChildSupervisor::signalChild (int signal) const
{
    // A pidfd keeps meaning this one process even if its number is reused; the pid is the fallback
    // when none could be opened. The test for a positive pid matters, as kill with 0 would signal
    // the helper's whole process group.
    if (pidFd >= 0)
        ::syscall (SYS_pidfd_send_signal, pidFd, signal, nullptr, 0);
    else if (pid > 0)
        ::kill (pid, signal);
}

// State 1 means no file was found and 2 means size and time can be compared; 0 is a modification
// time of zero, which says nothing.
KnobEngine::ChildSupervisor::ProgramIdentity KnobEngine::ChildSupervisor::takeIdentity() const
{
    ProgramIdentity identity;
    struct stat info {};
    if (programPath.isEmpty() || ::stat (programPath.toRawUTF8(), &info) != 0)
    {
        identity.state = 1;
        return identity;
    }
    if (S_ISDIR (info.st_mode))
        return identity;
    identity.size = static_cast<int64_t> (info.st_size);
    // Milliseconds: 5 s and 250000000 ns become 5250.
    identity.mtime = static_cast<int64_t> (info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    identity.state = identity.mtime != 0 ? 2 : 0;
    return identity;
}

// The wait is taken from the count before it is raised; the count stops at 30.
void KnobEngine::ChildSupervisor::backOff (int64_t now)
{
    nextSpawnAt = now + engine.backoffMs (attempts);
    if (attempts < 30)
        ++attempts;
}

// The order matters: a lingering child is settled first, then a refusal, then the running child's
// end, and only what passes all three reaches the spawn.
void KnobEngine::ChildSupervisor::supervise (int64_t now)
{
    if (lingering && pid != 0)
    {
        int code = 0;
        if (! reapIfGone (code))
            return;
        lingering = false;
        engine.trace ("knob child: the child that outlived its terminate bound is gone at last (code " + exitCodeText (code)
                      + ") " + dash + " spawning may resume");
    }
    if (lingering)
        return;

    if (refused && ! running)
    {
        if (now < nextRefusedCheckAt)
            return;
        nextRefusedCheckAt = now + 1000;
        const auto current = takeIdentity();
        // A file that has vanished is no change, since there is nothing to spawn. If the refused
        // program had size 100, its removal keeps the refusal, and a file of size 120 put there
        // later lifts it. If there was no file at the refused spawn, any usable one does.
        const bool changed = refusedIdentity.state != 0 && current.state == 2
                             && (refusedIdentity.state == 1 || refusedIdentity.size != current.size
                                 || refusedIdentity.mtime != current.mtime);
        if (! changed)
            return;
        refused = false;
        engine.trace ("knob child: " + programPath
                      + " has CHANGED since it was refused " + dash + " it will be spawned again (through the backoff) and must "
                        "pass the build-stamp check like any child");
    }

    if (running)
    {
        int code = 0;
        if (! reapIfGone (code))
        {
            // The backoff starts afresh only for a child that registered and has lasted 10 s; one
            // that keeps dying earlier carries its count on.
            if (attempts > 0 && registeredSpawn == spawnCount && now - spawnedAt >= 10000)
                attempts = 0;
            return;
        }
        running = false;
        noteChildExit (code, now);
        backOff (now);
    }

    if (! running && ! refused && now >= nextSpawnAt)
        spawn (now);
}

void KnobEngine::ChildSupervisor::spawn (int64_t now)
{
    // Taken before the spawn: if the file is replaced while the child starts, the older identity
    // is kept and the replacement still shows as a change.
    const auto identity = takeIdentity();
    // A fresh token for each spawn. It travels through the pipe, so it appears in neither the
    // child's arguments nor its environment.
    engine.seams.random (token.data(), token.size());

    // Both ends close-on-exec: the child gets the read end only as its standard input.
    int pipeEnds[2] = { -1, -1 };
    if (::pipe2 (pipeEnds, O_CLOEXEC) != 0)
    {
        engine.trace ("knob child: pipe() failed");
        backOff (now);
        return;
    }

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);
    ::posix_spawn_file_actions_adddup2 (&actions, pipeEnds[0], 0);
    ::posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours reaches the child, whatever a library left without O_CLOEXEC.
    ::posix_spawn_file_actions_addclosefrom_np (&actions, 3);

    // The helper ignores SIGPIPE; the child starts with the default.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init (&attributes);
    sigset_t defaults;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault (&attributes, &defaults);
    // A signal mask survives exec: were SIGTERM blocked in this thread, the child would inherit
    // that and terminateChild's first signal would stay pending.
    sigset_t noneBlocked;
    sigemptyset (&noneBlocked);
    ::posix_spawnattr_setsigmask (&attributes, &noneBlocked);
    ::posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const auto path = programPath.toStdString();
    char* argv[] = { const_cast<char*> (path.c_str()), nullptr };
    pid_t child = 0;
    // posix_spawn returns the error number itself, which is why errno is not read below.
    const int error = ::posix_spawn (&child, path.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy (&actions);
    ::posix_spawnattr_destroy (&attributes);
    ::close (pipeEnds[0]);

    if (error != 0)
    {
        ::close (pipeEnds[1]);
        engine.trace ("knob child: posix_spawn failed (errno " + juce::String (error) + ")");
        backOff (now);
        return;
    }

    // Our copy of the read end is closed by now; while it was open, writing to a dead child would
    // not have failed. Closing the write end afterwards gives the child an end of input behind the
    // token.
    size_t sent = 0;
    while (sent < token.size())
    {
        const auto written = ::write (pipeEnds[1], token.data() + sent, token.size() - sent);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break; // EPIPE (SIGPIPE is ignored): the child is already gone
        sent += static_cast<size_t> (written);
    }
    ::close (pipeEnds[1]);

    if (sent < token.size())
    {
        engine.trace ("knob child: could not hand over the token " + dash + " terminating");
        ::kill (child, SIGKILL); // not reaped yet, so the pid is still this child's
        int status = 0;
        // Reaped on the spot, because pid is not set yet and supervise would not know of this
        // child. SIGKILL cannot be ignored, so the wait may block.
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
        {
        }
        backOff (now);
        return;
    }

    pid = child;
    // Stays negative where the system cannot open one; signals and the check below then use the
    // pid.
    pidFd = static_cast<int> (::syscall (SYS_pidfd_open, child, 0));
    running = true;
    spawnedAt = now;
    engine.trace ("knob child: spawned pid " + juce::String (pid) + " (attempt " + juce::String (attempts) + ")");
    cancelExitWatch();
    exitWatch = Platform::ProcessExitWatch::start (pid, [this] {
        if (wake)
            wake();
    });
    exitWatchArmed = exitWatch != nullptr;
    if (exitWatchArmed)
    {
        // It may have ended before the watch was armed: asked without reaping it.
        siginfo_t info {};
        // WNOWAIT leaves the exit status in place for reapIfGone. The call also succeeds when
        // nothing has ended, so the zeroed si_pid is what tells the two apart.
        const bool asked = pidFd >= 0 ? ::waitid (P_PIDFD, static_cast<id_t> (pidFd), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                                      : ::waitid (P_PID, static_cast<id_t> (pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
        if (asked && info.si_pid == pid)
        {
            // The watch may have missed this exit, so lowerDeadlines must fall back to its 1 s
            // poll, and the wake brings supervise round sooner.
            exitWatchArmed = false;
            if (wake)
                wake();
        }
    }
    ++spawnCount;
    spawnIdentity = identity;
}

// Blocks the caller: up to graceMs for the child to leave by itself, then 20 polls of 100 ms after
// SIGTERM, then 100 ms after SIGKILL, about graceMs + 2100 ms at worst.
void KnobEngine::ChildSupervisor::terminateChild (const juce::String& reason, int graceMs, int64_t)
{
    if (! running)
        return;

    // The waits below take real time: exits and the backoff use the time they end at.
    int code = 0;
    // A grace of 0 or less goes straight to SIGTERM.
    if (graceMs >= 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (graceMs);
        for (;;)
        {
            if (reapIfGone (code))
            {
                engine.trace ("knob child: its channel closed and it exited by itself (" + reason + ")");
                running = false;
                noteChildExit (code, engine.now());
                backOff (engine.now());
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            sleepMs (10);
        }
    }

    engine.trace ("knob child: terminating (" + reason + ")");
    bool known = pid == 0; // counts as ended with code 0
    if (! known)
        signalChild (SIGTERM);
    for (int poll = 0; poll < 20 && ! known; ++poll)
    {
        known = reapIfGone (code);
        if (! known)
            sleepMs (100);
    }
    if (! known)
    {
        signalChild (SIGKILL);
        sleepMs (100);
        known = reapIfGone (code);
    }

    // Cleared even when the child could not be reaped; lingering then takes over and keeps
    // supervise from spawning a second one beside it.
    running = false;
    if (known)
    {
        noteChildExit (code, engine.now());
    }
    else
    {
        // The pid and its watch stay: the run loop reaps it later.
        lingering = true;
        engine.trace ("knob child: did not exit within the terminate bound " + dash
                      + " its exit code is unknown, and no new child will be spawned until this one has been reaped");
    }
    backOff (engine.now());
}

void KnobEngine::ChildSupervisor::cancelExitWatch()
{
    if (exitWatch != nullptr)
        exitWatch->cancel();
    exitWatch.reset();
    exitWatchArmed = false;
}

void KnobEngine::ChildSupervisor::noteChildExit (int code, int64_t now)
{
    lastExitCode = code;
    ++exitCount;
    // Whole seconds, rounded down: 12900 ms reads as 12 s.
    engine.trace ("knob child: exited (code " + exitCodeText (code) + ") after "
                  + juce::String ((now - spawnedAt) / 1000) + " s");
}

void KnobEngine::ChildSupervisor::markRefused (int64_t now)
{
    refused = true;
    // The identity from the spawn, not a new look at the file: if the program was replaced while
    // the refused child ran, a new look would record the replacement and hide the change.
    refusedIdentity = spawnIdentity;
    nextRefusedCheckAt = now + 1000;
}

// Only ever lowers due, which the caller fills in first. Each test mirrors a step of supervise, so
// a new timed step there needs its deadline here.
void KnobEngine::ChildSupervisor::lowerDeadlines (int64_t now, bool childRegistered, int64_t& due) const
{
    const auto lower = [&due] (int64_t at) { due = std::min (due, at); };
    if (! enabled || stopping)
        return;
    if (lingering)
    {
        // Nothing else can happen before the old child is reaped, so the other deadlines are left
        // out.
        lower (now + 1000);
        return;
    }
    if (! refused && ! running)
        lower (nextSpawnAt);
    if (refused && ! running)
        lower (nextRefusedCheckAt);
    // Without an armed watch nothing announces the exit, so it is found by polling.
    if (running && ! exitWatchArmed)
        lower (now + 1000);
    // The moment at which supervise may set attempts back to zero.
    if (running && attempts > 0 && registeredSpawn == spawnCount)
        lower (spawnedAt + 10000);
    if (running && ! childRegistered)
        lower (spawnedAt + 30501);
}

// Compares the counters with those logged last, so several exits between two calls give one line,
// with the latest code. The exit is logged before the start, the order in which a respawn happens.
void KnobEngine::ChildSupervisor::logSpawnsAndExits()
{
    if (exitCount != lastLoggedExit)
    {
        lastLoggedExit = exitCount;
        juce::String line = "exited (code " + exitCodeText (lastExitCode) + ")";
        if (lastExitCode == 4)
            line << " - it is another build than this helper";
        engine.logEvent ("child", line.toStdString());
    }
    else if (wasRunning && ! running && spawnCount == lastLoggedSpawn)
    {
        // Reached when running went false without a counted exit, as terminateChild leaves it for
        // a lingering child.
        engine.logEvent ("child", "ended (its exit code could not be read)");
    }
    if (spawnCount != lastLoggedSpawn)
    {
        lastLoggedSpawn = spawnCount;
        engine.logEvent ("child", ("started (spawn " + juce::String (spawnCount) + ")").toStdString());
    }
    wasRunning = running;
}
} // namespace RezovErizo

#pragma once

#include "knob/agent/knob_engine.h"
#include "platform/process_exit_watch.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include <sys/types.h>

namespace RezovErizo
{
/** The link child Orskel's supervisor: spawns it with a one-time token on its standard
    input (standard output and error on /dev/null, no other descriptor), watches its exit,
    respawns it through the engine's shared backoff, terminates it, and while it is
    refused as another build waits for its program file to change.

    The child is held by a pidfd as well as its pid: signals go through the pidfd, so a
    reused pid is never signalled, and "has it exited?" asks it without reaping. A wait
    that fails (the child cannot be waited for) counts as an exit of unknown code.

    Threads: everything on the engine thread, or on the destroying thread once the engine
    thread ended; only the exit watch's handler runs on the watch's own thread, and it only
    calls wake. No lock: nothing else touches the record. */
class KnobEngine::ChildSupervisor
{
public:
    struct ProgramIdentity
    {
        uint8_t state = 0; // 0 unknown, 1 missing, 2 present
        int64_t size = 0;
        int64_t mtime = 0; // ms since 1970
    };

    explicit ChildSupervisor (KnobEngine& engine);
    ~ChildSupervisor();

    /** The identity of programPath now. */
    ProgramIdentity takeIdentity() const;

    /** Loop step 7: the lingering child, the refusal watch, the running child, the spawn. */
    void supervise (int64_t now);

    /** Ends the running child: with a grace of 1 ms or more it first waits that long for
        the child to go by itself, then SIGTERM, up to 20 polls 100 ms apart, SIGKILL and
        one more poll. A reaped child's exit is recorded; one not reaped even then makes
        the record lingering. Then the next spawn is backed off. Nothing at all happens
        when no child runs. Blocks at most the grace plus about 2.1 s. */
    void terminateChild (const juce::String& reason, int graceMs, int64_t now);
    /** On return the exit watch's handler is not running and will not run again. */
    void cancelExitWatch();
    /** Records one exit: its code (unknownExitCode when the wait failed) and a trace with
        the whole seconds since the spawn. */
    void noteChildExit (int code, int64_t now);

    /** The code recorded for a child whose wait failed. */
    static constexpr int unknownExitCode = -1;
    /** "143", or "unknown" for unknownExitCode. */
    static juce::String exitCodeText (int code);
    /** The exit code of a wait status: the exit status, 128 + the signal, 0 when stopped. */
    static int codeOfWaitStatus (int status) noexcept;

    /** The child was found to be another build: nothing is spawned until its file changes. */
    void markRefused (int64_t now);

    /** The events log's lines for the spawns and exits since the last call (loop step 9). */
    void logSpawnsAndExits();

    /** Lowers deadline slots 3-6 into due. */
    void lowerDeadlines (int64_t now, bool childRegistered, int64_t& due) const;

    std::function<void (const juce::String&)> log;
    juce::String programPath;
    bool enabled = false;
    bool stopping = false;
    bool running = false;
    bool lingering = false;
    int64_t spawnCount = 0;
    int64_t exitCount = 0;
    int lastExitCode = 0;
    pid_t pid = 0;
    std::array<uint8_t, 16> token {};
    int attempts = 0;
    int64_t registeredSpawn = 0;
    int64_t nextSpawnAt = 0;
    int64_t spawnedAt = 0;
    ProgramIdentity spawnIdentity;
    ProgramIdentity refusedIdentity;
    bool refused = false;
    int64_t nextRefusedCheckAt = 0;
    std::function<void()> wake;
    bool exitWatchArmed = false;

private:
    void spawn (int64_t now);
    void backOff (int64_t now);
    /** A non-blocking wait for the child: true with code set when it is gone (reaped, or
        the wait failed), false while it runs or the call was interrupted. */
    bool reapIfGone (int& code);
    void signalChild (int signal) const;
    /** The child is gone: no pid, no pidfd, no watch. */
    void forgetPid();

    int pidFd = -1;
    // What logSpawnsAndExits last logged.
    int64_t lastLoggedSpawn = 0;
    int64_t lastLoggedExit = 0;
    bool wasRunning = false;

    KnobEngine& engine;
    std::unique_ptr<Platform::ProcessExitWatch> exitWatch;
};
} // namespace RezovErizo

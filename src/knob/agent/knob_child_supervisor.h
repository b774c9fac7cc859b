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

    Threads: everything on the engine thread; only the exit watch's handler runs on the
    watch's own thread, and it only calls wake. */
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

    /** Ends the running child: SIGTERM (after grace ms of waiting for it to go by
        itself), then SIGKILL; records its exit when reaped. */
    void terminateChild (const juce::String& reason, int graceMs, int64_t now);
    void cancelExitWatch();
    void noteChildExit (int code, int64_t now);

    /** The child was found to be another build: nothing is spawned until its file changes. */
    void markRefused (int64_t now);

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

    KnobEngine& engine;
    std::unique_ptr<Platform::ProcessExitWatch> exitWatch;
};
} // namespace RezovErizo

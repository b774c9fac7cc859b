#pragma once

#include "plugin/engine_mode/engine_prefs.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo
{
class AudioBlockPath;
class ConfigurationApplyChain;
class EngineModes;
class EngineResidency;
class PageNotices;
class SnapshotRecall;
class WorkerAccounting;
struct AudioControls;
struct CalibrationCore;
struct HostParameters;
struct SnapshotPosition;

/** The engine health poll of one plug-in instance: every 250 ms on the message thread it
    turns what the audio thread, the workers and the page functions flagged into actions
    (the engine preference flush, the gain-limit clamp of the volume parameter, the
    release of superseded configurations, the retry of a failed engine apply, the
    missed-block count and the engine lines of engine_misses.log, page pushes); and the
    clock keep-alive and the fullscreen guard, which have no mechanism on this platform
    and only keep their status.

    Threads: start, pollEngineHealth, refreshClockKeepAlive, refreshFullscreenGuard and
    stop on the message thread (start posts itself there); onEngineStateSwapped on
    whichever thread publishes an engine state. The atomics may be read anywhere; the
    rest is the message thread's. Each tick counts as a task of the instance's workers,
    so that a teardown on another thread waits for a tick in progress. */
class EngineHealthPoll
{
public:
    static constexpr int kEngineHealthPollMs = 250;
    static constexpr const char* kEngineMissWord = "engine-miss";
    /** The status reason of a GPU device that failed or a GPU pipeline that stalled. */
    static constexpr const char* kDeviceStoppedReason = "engine_device_stopped";

    EngineHealthPoll (CalibrationCore& calibration, WorkerAccounting& workers, AudioControls& controls, HostParameters& hostParams,
                      SnapshotPosition& position, PageNotices& notices, ConfigurationApplyChain& applyChain, AudioBlockPath& audioPath,
                      EngineModes& engineModes, EngineResidency& residency, SnapshotRecall& recall);
    ~EngineHealthPoll();

    EngineHealthPoll (const EngineHealthPoll&) = delete;
    EngineHealthPoll& operator= (const EngineHealthPoll&) = delete;

    /** Creates the poll's timer and starts it (posted when not on the message thread;
        nothing without a message manager). */
    void startEngineHealthPoll();
    /** Teardown: the timer goes; no tick runs afterwards. */
    void stop();
    /** Whether the timer runs. Message thread. */
    bool isRunning() const;
    /** Whether instances constructed from now on start their poll (on by default). Test
        programs that drive the poll's flags themselves turn it off. */
    static void setEngineHealthPollAutoStart (bool on) noexcept;
    static bool getEngineHealthPollAutoStart() noexcept;
    /** One tick of the poll; see engine_health_poll.cpp for the order of its steps. */
    void pollEngineHealth();
    void refreshClockKeepAlive();
    void refreshFullscreenGuard();
    /** The engine swapped in a new state: the once-per-state reports act again, and the
        first poll after it counts its misses without reporting them. */
    void onEngineStateSwapped();
    /** The poll's engine-miss line for these misses (with its CR LF). */
    juce::String formatEngineMissLine (const juce::String& timeStamp, int misses, int total, const EnginePrefs::Cell& request,
                                       EngineKind activeKind, const EnginePrefs::CellKey& key, const juce::String& reason) const;
    /** The kind of the ready live state; the CPU when none is ready. */
    EngineKind activeEngineKind() const;
    /** The active engine cell when valid, else the host's shape. */
    EnginePrefs::CellKey healthPollCellKey() const;

    /** Clock seams: wall-clock milliseconds since the Unix epoch (the log time stamps)
        and the high-resolution millisecond counter (the preference flush). Empty:
        juce::Time::currentTimeMillis and juce::Time::getMillisecondCounterHiRes. */
    std::function<std::int64_t()> healthPollWallClockMs;
    std::function<double()> healthPollCounterMs;

    /** Missed engine blocks since construction (the page's "missCount"); only grows. */
    std::atomic<std::int32_t> missTotal { 0 };
    /** The engine-miss line was written for the current engine state. */
    std::atomic<bool> missLogged { false };
    /** A non-zero engine health was pushed to the page for the current engine state. */
    std::atomic<bool> healthNoticed { false };
    /** The next poll with misses counts them without logging or pushing. */
    std::atomic<bool> skipNextMissReport { false };
    /** The last engine-status text compared (trimmed, without time stamp). Message thread. */
    juce::String lastEngineStatus;
    std::atomic<bool> clockKeepAliveActive { false };
    std::atomic<bool> fullscreenGuardGate { false };
    std::atomic<std::int32_t> fullscreenGuardHeld { 0 };

    /** The wall clock of the poll (its seam, else juce::Time::currentTimeMillis). */
    std::int64_t healthPollWallNow() const;

private:
    class Timer;

    /** The timer's tick: the poll, counted as a task; skipped once teardown began. */
    void runEngineHealthTick();
    double healthPollCounterNow() const;

    CalibrationCore& calibration;
    WorkerAccounting& workers;
    AudioControls& controls;
    HostParameters& hostParams;
    SnapshotPosition& position;
    PageNotices& notices;
    ConfigurationApplyChain& applyChain;
    AudioBlockPath& audioPath;
    EngineModes& engineModes;
    EngineResidency& residency;
    SnapshotRecall& recall;
    std::unique_ptr<Timer> timer; // message thread

    JUCE_DECLARE_WEAK_REFERENCEABLE (EngineHealthPoll)
};
} // namespace RezovErizo

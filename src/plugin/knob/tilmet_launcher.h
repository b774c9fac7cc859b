#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include <sys/types.h>

namespace RezovErizo
{
/** Starts Tilmet, the knob agent, the way launchd starts a per-user agent: asks
    launchctl to kickstart the label, loads the agent first when launchctl does not know
    it, and explains a failure in one line. Here launchctl is the suite's own launchd
    stand-in (src/platform/launchctl/), which keeps loaded agents in the runtime folder
    and takes its agent files from the XDG autostart folder.

    launch and runLaunchctl block (every launchctl run may take up to timeoutMs) and run
    on the AsyncLaunch thread; they never throw and never retry. A StopSignal lets the
    owner end a run at once: the running launchctl is killed and the attempt ends. */
class TilmetLauncher
{
public:
    static constexpr const char* kDefaultLabel = "com.rezoverizo.tilmet";
    /** An absolute path here replaces the installed launchctl (for the suite's own runs). */
    static constexpr const char* kLaunchctlPathVariable = "REZOVERIZO_LAUNCHCTL_PATH";
    static constexpr const char* kInstalledLaunchctlPath = "/usr/libexec/rezoverizo/launchctl";
    /** Tilmet below an install prefix, beside the launchd stand-in. */
    static constexpr const char* kInstalledTilmetProgram = "libexec/rezoverizo/Tilmet";
    static constexpr int kDefaultTimeoutMs = 5000;
    /** Output is read in chunks of this size and kept while less than kOutputKeepBytes
        has been collected. */
    static constexpr int kReadChunkBytes = 512;
    static constexpr int kOutputKeepBytes = 4096;

    /** Result codes. */
    static constexpr std::uint8_t kStarted = 1;
    static constexpr std::uint8_t kFailed = 2;
    static constexpr std::uint8_t kNotInstalled = 3;
    static constexpr std::uint8_t kNotAllowed = 4;
    static constexpr std::uint8_t kFlatpak = 5;
    static constexpr std::uint8_t kElevated = 6;

    /** The user ids the refusal and the launchd domain are decided by. */
    struct HostUser
    {
        uid_t effective = 0;
        uid_t real = 0;
        static HostUser current() noexcept;
    };

    /** Copied by value into each attempt. */
    struct Config
    {
        juce::String label { kDefaultLabel };
        /** The agent file; empty means $XDG_CONFIG_HOME/autostart/<label>.desktop. */
        juce::String plistPath;
        juce::String launchctlPath { configuredLaunchctlPath() };
        int timeoutMs = kDefaultTimeoutMs;
        /** The file whose presence marks a Flatpak sandbox. */
        juce::String flatpakInfoPath { "/.flatpak-info" };
        /** This process's user ids (tests give others). */
        HostUser user { HostUser::current() };
        /** The Tilmet an agent file written at first start runs: the one installed
            with this plug-in (`cmake --install`); empty when the plug-in lies in a
            build folder, and then no agent file is written. */
        juce::String installedTilmetPath { installedTilmet() };
    };

    /** The Tilmet installed beside the launchd stand-in of this plug-in's prefix
        (P/libexec/rezoverizo/Tilmet); empty when there is none. */
    static juce::String installedTilmet();

    /** Writes the agent file at path that runs tilmet, its folder made as needed, when
        no file is there yet. False (nothing written) for an empty path or program, a
        program path holding a line break, or a write that fails. */
    static bool writeAgentFile (const juce::String& path, const juce::String& tilmet);

    /** The outcome of one launchctl run. */
    struct LaunchctlRun
    {
        /** The exit code; -1 when it ended by a signal or no status was collected. */
        int exitStatus = -1;
        /** 0 when launchctl was started, else the errno of the failed pipe or spawn. */
        int spawnError = 0;
        /** It ran into timeoutMs and was killed. */
        bool timedOut = false;
        /** The owner asked the launcher to stop; launchctl was killed. */
        bool stopped = false;
        /** Standard output and error, as text. */
        juce::String output;
        /** Started, but its exit status was taken by someone else (ECHILD). */
        bool reaped = false;
    };

    /** Delivered once per attempt. */
    struct Result
    {
        std::uint8_t code = 0;
        juce::String message;
    };

    /** Ends a run from another thread: raise wakes the run's wait at once. raise: any
        thread; the rest: the run's thread. */
    class StopSignal
    {
    public:
        StopSignal();
        ~StopSignal();
        StopSignal (const StopSignal&) = delete;
        StopSignal& operator= (const StopSignal&) = delete;

        void raise() noexcept;
        bool isRaised() const noexcept { return raised.load(); }
        /** Readable once raised; -1 when no pipe could be made (then waits are sliced). */
        int descriptor() const noexcept { return pipeEnds[0]; }

    private:
        std::atomic<bool> raised { false };
        int pipeEnds[2] { -1, -1 };
    };

    /** $REZOVERIZO_LAUNCHCTL_PATH when it is an absolute path, else the stand-in
        installed with this plug-in (install_layout.h), else kInstalledLaunchctlPath. */
    static juce::String configuredLaunchctlPath();
    /** The agent file launch uses for a config. */
    static juce::String agentFilePath (const Config& config);

    /** One complete attempt: nothing is run for a host that may not start the helper
        (effective user 0, a sandbox); otherwise at most four launchctl runs. */
    static Result launch (const Config& config, const StopSignal* stop = nullptr);

    /** Runs launchctlPath with args (without the program path). */
    static LaunchctlRun runLaunchctl (const Config& config, const juce::StringArray& args, const StopSignal* stop = nullptr);

    /** The one-line account of a run for a step name. */
    static juce::String describe (const juce::String& step, const LaunchctlRun& run);

    class AsyncLaunch;
};

/** One launch attempt at a time on a thread of its own ("VelkoTilmetLaunch"), reused
    for every attempt. The caller (message thread) starts an attempt while the thread
    is not running; the result callback runs on the launch thread, once per start.
    Destruction kills a running launchctl at once and waits for the thread to end.
    The mutex guards the pending config and callback. */
class TilmetLauncher::AsyncLaunch : public juce::Thread
{
public:
    using Callback = std::function<void (const Result&)>;

    AsyncLaunch();
    ~AsyncLaunch() override;

    /** Stores the attempt and starts the thread; false (nothing stored) when the
        thread still runs an earlier attempt or could not start. */
    bool startLaunch (const Config& config, Callback onResult);

    void run() override;

private:
    std::mutex mutex;
    Config pendingConfig;
    Callback pendingCallback;
    StopSignal stop;
};
} // namespace RezovErizo

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace RezovErizo::Platform
{
/** One running instance of a program per user: a Unix socket "<name>.sock" in the
    runtime folder. The first launch binds it and, once it serves, hears every later
    launch's command line; a later launch hands its command line over and ends, but only
    once the instance has answered that it took it.
    (JUCE's own single-instance lock is a file in the shared /var/tmp, which another
    user's stale file turns off, and its hand-over does nothing on Linux.)

    The instance serves up to maxPendingLaunches connections at once, each with its own
    bound of silentLaunchMs to send its command line; a connection that stays silent is
    dropped, and when all places are taken the oldest one gives its place to the newest.
    A launch sends its command line right after it connects, so connections that hold a
    place without a word never keep a real launch waiting.

    Threads: claim and the destructor on one thread; the handler runs on the instance's
    accept thread, one launch at a time, and must return soon (post the work elsewhere). */
class SingleInstance
{
public:
    enum class Claim
    {
        first,        // this process is the instance
        handedOver,   // a running instance took the command line: end this process
        noAnswer,     // an instance holds the socket but did not take the command line
        unavailable,  // no runtime folder or socket: run without the check
    };

    static constexpr int maxPendingLaunches = 32;
    static constexpr int silentLaunchMs = 2000;
    static constexpr int defaultAnswerTimeoutMs = 10000;

    /** Binds the socket, or hands the command line to the instance that holds it. A
        socket whose holder is gone is taken over. The instance is kept in result when
        first. Waits at most answerTimeoutMs for a running instance's answer; without it
        the result is noAnswer and nothing was handed over, and holderPid (when given) gets
        the pid of the process that holds the socket, where the kernel gives it (else 0).
        When unavailable, whyUnavailable (when given) gets one line saying why. */
    static Claim claim (const std::string& name, const std::string& commandLine,
                        std::unique_ptr<SingleInstance>& result, int answerTimeoutMs = defaultAnswerTimeoutMs,
                        int* holderPid = nullptr, std::string* whyUnavailable = nullptr);

    /** The line a launch prints when claim gave noAnswer: what happened, which process
        holds the socket (when holderPid is known) and that its command line was not
        carried out, with the line itself. */
    static std::string noAnswerMessage (const std::string& programName, const std::string& commandLine,
                                        int answerTimeoutMs = defaultAnswerTimeoutMs, int holderPid = 0);

    ~SingleInstance();

    /** Starts answering later launches: each one's command line goes to the handler. */
    void serve (std::function<void (const std::string& commandLine)> handler);

    const std::string& socketPath() const noexcept { return path; }

private:
    SingleInstance (int listeningFd, std::string socketPath);
    void acceptLoop();

    int fd = -1;
    int wakePipe[2] = { -1, -1 };
    std::string path;
    std::function<void (const std::string&)> handler;
    std::thread acceptThread;
};
} // namespace RezovErizo::Platform

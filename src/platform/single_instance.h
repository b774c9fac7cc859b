#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace RezovErizo::Platform
{
/** One running instance of a program per user: a Unix socket "<name>.sock" in the
    runtime folder. The first launch binds it and, once it serves, hears every later
    launch's command line; a later launch hands its command line over and ends.
    (JUCE's own single-instance lock is a file in the shared /var/tmp, which another
    user's stale file turns off, and its hand-over does nothing on Linux.)

    Threads: claim and the destructor on one thread; the handler runs on the instance's
    accept thread, one launch at a time. */
class SingleInstance
{
public:
    enum class Claim
    {
        first,        // this process is the instance
        handedOver,   // a running instance took the command line: end this process
        unavailable,  // no runtime folder or socket: run without the check
    };

    /** Binds the socket, or hands the command line to the instance that holds it. A
        socket whose holder is gone is taken over. The instance is kept in result when
        first. Waits at most answerTimeoutMs for a running instance's answer. */
    static Claim claim (const std::string& name, const std::string& commandLine,
                        std::unique_ptr<SingleInstance>& result, int answerTimeoutMs = 10000);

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

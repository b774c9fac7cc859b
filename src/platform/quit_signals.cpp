/*
 * Carries a signal out of its handler through a pipe to a detached thread, which calls the
 * program's function. Setup runs in the order pipe, thread, handlers, so by the time a signal can
 * be caught there is somewhere to write it and a thread to read it.
 */
#include "platform/quit_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
int quitPipe[2] = { -1, -1 };

void writeSignalToPipe (int signalNumber)
{
    // The handler may interrupt code that is about to test errno, so the write must not change it.
    const int savedErrno = errno;
    // The number itself is the message: SIGTERM travels as the byte 15 and reaches onQuitSignal as
    // 15.
    const auto byte = static_cast<unsigned char> (signalNumber);
    [[maybe_unused]] const auto written = ::write (quitPipe[1], &byte, 1);
    errno = savedErrno;
}
} // namespace

const char* QuitSignals::nameOf (int signalNumber)
{
    switch (signalNumber)
    {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "another signal";
    }
}

bool QuitSignals::watch (std::function<void (int)> onQuitSignal)
{
    static std::atomic<bool> watching { false };
    // The exchange lets a single caller through; a later caller gets true and its function is
    // dropped.
    if (watching.exchange (true))
        return true;
    // Non-blocking write end: a burst of signals that fills the pipe loses bytes, not the process.
    if (::pipe2 (quitPipe, O_CLOEXEC) != 0)
    {
        watching = false;
        return false;
    }
    ::fcntl (quitPipe[1], F_SETFL, ::fcntl (quitPipe[1], F_GETFL) | O_NONBLOCK);
    try
    {
        std::thread ([onQuitSignal = std::move (onQuitSignal)] {
            for (;;)
            {
                unsigned char byte = 0;
                const auto got = ::read (quitPipe[0], &byte, 1);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    return;
                onQuitSignal (byte);
            }
        }).detach();
    }
    catch (const std::system_error&)
    {
        ::close (quitPipe[0]);
        ::close (quitPipe[1]);
        quitPipe[0] = quitPipe[1] = -1;
        // Cleared so that a later call can try again.
        watching = false;
        return false;
    }
    struct sigaction action {};
    action.sa_handler = writeSignalToPipe;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
    return true;
}
} // namespace RezovErizo::Platform

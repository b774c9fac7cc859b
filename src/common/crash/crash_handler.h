#pragma once

#include <string>

/** Exported by every image that carries the handler; calls from inside an image bind to
    that image's own copy, whatever the host's symbol resolution. */
#define REZOVERIZO_CRASH_HANDLER_API __attribute__ ((visibility ("protected")))

namespace RezovErizo
{
/** The process-wide crash reporter of every program and plug-in build.

    After install, a fatal signal (SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL) or an uncaught
    exception leaves a plain-text report "RezovErizo_<app>_<local time>_crash.txt" (or
    "..._terminate.txt") in the shared Logs folder, mode 0600, and the process then dies as
    it would have without it: the handlers found at install are chained, else the default
    action is raised again. A SIGSEGV, SIGBUS, SIGILL or SIGFPE whose PC lies in mapped code
    of an image that is neither this one nor another of the maker's (one exporting the
    share-slot symbol) is not ours to report and goes straight on.

    All state is fixed storage reserved at install (the signal stack, the loaded-image
    tables, the UTC offset, the Logs folder path); the handlers use only calls that are safe
    in signal handlers (write, open, no heap, stdio, localtime or dladdr). Images loaded
    after install are not in the tables: their frames show as unknown until install runs
    again.

    Each image that links this code has its own copy of the state and its own handlers; a
    later image's install chains to the earlier one's handler and keeps that image mapped.

    Threads: install from one thread at a time (the program's start-up, or the plug-in's
    factory); only the thread that first calls it gets the alternate signal stack.
    setContext from one writer thread at a time. The handlers run on whichever thread
    crashes. */
class CrashHandler
{
public:
    CrashHandler() = delete;

    /** Sets everything up for the application tag and build (an empty build keeps the
        one before, "unknown" at first). May be called again: later calls take the new
        name, build and Logs folder and add the images loaded since, but keep the first
        signal stack and the handlers saved first. */
    REZOVERIZO_CRASH_HANDLER_API static void install (const std::string& appName, const std::string& build);

    /** A program's choice that its handlers stay in front of any a library installs later:
        reclaimSignals does nothing until it is made. A plug-in leaves its host's signals to
        the host and never makes it. */
    REZOVERIZO_CRASH_HANDLER_API static void keepHandlersFirst() noexcept;

    /** Puts the handlers back in front wherever a library installed its own over them since
        (an OpenCL driver's LLVM compiler does so the first time it writes a temporary file,
        and its handler takes a SIGABRT sent to the process and returns, so that the process
        lives on without a report). The handlers saved first stay the ones chained to. Only
        after keepHandlersFirst; any thread, a few system calls. */
    REZOVERIZO_CRASH_HANDLER_API static void reclaimSignals() noexcept;

    /** Publishes a text (null means empty) that every later report carries; longer than
        2047 characters, it keeps its first 2026 and "\n[context truncated]\n". Never
        blocks and never allocates. */
    REZOVERIZO_CRASH_HANDLER_API static void setContext (const char* text) noexcept;
};
} // namespace RezovErizo

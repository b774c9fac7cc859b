// A program that installs the crash handler and then crashes on purpose, for the crash
// handler's tests. Built without the sanitizers (see CMakeLists.txt).
//
//   crash_child KIND [options]
//
// KIND: null-call, write-null, abort, uncaught-exception, libc-segv, bus-error,
// illegal-instruction, divide-by-zero, stack-overflow, library-segv (a write through a
// null pointer in the code of a library loaded with --load or --load-installing),
// library-abort (an abort on a thread the library starts), sent-abort (SIGABRT sent to the
// process with kill, as another program sends it, and once more if the process lives on).
//
// Options, applied in this order:
//   --earlier siginfo|plain     first install a handler of the handled signals that writes
//                               "earlier handler: <signal>" to standard output, restores the
//                               default action and returns (as a host's crash reporter would)
//   --load PATH                 load a library (local symbols, as hosts load plug-ins)
//   --load-installing PATH APP  load a library and have its own handler installed as APP
//   --no-install                leave out the program's own install
//   --install-twice             install the program's handler a second time
//   --context TEXT              publish TEXT for the report
//   --stale-marker LOGS AGE     leave a write marker of this process in the Logs folder,
//                               AGE seconds old
//   --close-first               close the first loaded library again
//   --crash-in INDEX            library-segv and library-abort crash in the INDEX-th loaded
//                               library (from 0)
//   --keep-first                the program keeps its handlers in front (keepHandlersFirst)
//   --later-library             after the install, a handler of the handled signals as an
//                               OpenCL driver's compiler installs one: it writes "later
//                               handler: <signal>", puts back the handlers it replaced and
//                               returns
//   --reclaim                   then take the signals back (reclaimSignals)

#include "common/crash/crash_handler.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{
constexpr const char* appName = "CrashTest";
constexpr const char* build = "9.9.9";
constexpr int handledSignals[] = { SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL };

void restoreDefault (int signal)
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction (signal, &fallback, nullptr);
}

void reportEarlierHandler (int signal)
{
    char line[] = "earlier handler: 00\n";
    char* end = line + 17;
    if (signal >= 10)
        *end++ = static_cast<char> ('0' + signal / 10);
    *end++ = static_cast<char> ('0' + signal % 10);
    *end++ = '\n';
    (void) ::write (STDOUT_FILENO, line, static_cast<std::size_t> (end - line));
    restoreDefault (signal);
}

void earlierSiginfoHandler (int signal, siginfo_t*, void*)
{
    reportEarlierHandler (signal);
}

void earlierPlainHandler (int signal)
{
    reportEarlierHandler (signal);
}

struct sigaction replacedByLater[std::size (handledSignals)] {};

void laterLibraryHandler (int signal, siginfo_t*, void*)
{
    char line[] = "later handler: 00\n";
    char* end = line + 15;
    if (signal >= 10)
        *end++ = static_cast<char> ('0' + signal / 10);
    *end++ = static_cast<char> ('0' + signal % 10);
    *end++ = '\n';
    (void) ::write (STDOUT_FILENO, line, static_cast<std::size_t> (end - line));
    for (std::size_t i = 0; i < std::size (handledSignals); ++i)
        ::sigaction (handledSignals[i], &replacedByLater[i], nullptr);
}

void installLaterLibraryHandler()
{
    for (std::size_t i = 0; i < std::size (handledSignals); ++i)
    {
        struct sigaction action {};
        action.sa_sigaction = laterLibraryHandler;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESETHAND;
        ::sigaction (handledSignals[i], &action, &replacedByLater[i]);
    }
}

void installEarlierHandler (const std::string& style)
{
    for (const int signal : handledSignals)
    {
        struct sigaction action {};
        if (style == "siginfo")
        {
            action.sa_sigaction = earlierSiginfoHandler;
            action.sa_flags = SA_SIGINFO;
        }
        else
        {
            action.sa_handler = earlierPlainHandler;
        }
        ::sigaction (signal, &action, nullptr);
    }
}

void leaveStaleMarker (const std::string& logs, long ageSeconds)
{
    const auto path = logs + "/.velko_crashwrite_" + std::to_string (::getpid());
    ::close (::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const std::time_t then = std::time (nullptr) - ageSeconds;
    const timeval times[2] = { { then, 0 }, { then, 0 } };
    ::utimes (path.c_str(), times);
}

volatile int neverReached = -1;

__attribute__ ((noinline)) int recurseUntilTheStackEnds (int depth)
{
    if (depth == neverReached)
        return 0;
    volatile char frame[4096];
    frame[0] = static_cast<char> (depth);
    return recurseUntilTheStackEnds (depth + 1) + frame[0];
}

[[noreturn]] void throwUncaught()
{
    throw std::runtime_error ("crash test");
}

void crashWithBusError()
{
    const std::string path = std::string (std::getenv ("HOME")) + "/bus-error-file";
    const int fd = ::open (path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    const long page = ::sysconf (_SC_PAGESIZE);
    if (fd < 0 || ::ftruncate (fd, page) != 0)
        std::exit (2);
    auto* mapped = static_cast<volatile char*> (::mmap (nullptr, static_cast<std::size_t> (page), PROT_READ, MAP_SHARED, fd, 0));
    if (mapped == MAP_FAILED || ::ftruncate (fd, 0) != 0)
        std::exit (2);
    (void) mapped[0]; // the page is beyond the file's end now
}

void crash (const std::string& kind, const std::vector<void*>& libraries, int crashIn)
{
    if (kind == "null-call")
    {
        void (*volatile target)() = nullptr;
        target();
    }
    else if (kind == "write-null")
    {
        int* volatile target = nullptr;
        *target = 1;
    }
    else if (kind == "abort")
    {
        std::abort();
    }
    else if (kind == "sent-abort")
    {
        ::kill (::getpid(), SIGABRT);
        ::kill (::getpid(), SIGABRT);
    }
    else if (kind == "uncaught-exception")
    {
        throwUncaught();
    }
    else if (kind == "libc-segv")
    {
        // The C library's own strlen, not a wrapper of this program's.
        void* libc = ::dlopen ("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        auto* lengthOf = reinterpret_cast<std::size_t (*) (const char*)> (::dlsym (libc, "strlen"));
        const char* volatile text = nullptr;
        lengthOf (text);
    }
    else if (kind == "bus-error")
    {
        crashWithBusError();
    }
    else if (kind == "illegal-instruction")
    {
        __builtin_trap();
    }
    else if (kind == "divide-by-zero")
    {
        volatile int dividend = 1, zero = 0;
        volatile int quotient = dividend / zero;
        (void) quotient;
    }
    else if (kind == "stack-overflow")
    {
        recurseUntilTheStackEnds (0);
    }
    else if (kind == "library-segv" && crashIn >= 0 && crashIn < static_cast<int> (libraries.size()))
    {
        reinterpret_cast<void (*)()> (::dlsym (libraries[static_cast<std::size_t> (crashIn)], "crash_probe_write_null"))();
    }
    else if (kind == "library-abort" && crashIn >= 0 && crashIn < static_cast<int> (libraries.size()))
    {
        reinterpret_cast<void (*)()> (::dlsym (libraries[static_cast<std::size_t> (crashIn)], "crash_probe_abort_on_own_thread"))();
    }
}
} // namespace

int main (int argc, char** argv)
{
    // Crashing on purpose leaves no core files; the stack stays small, so an overflow comes soon.
    ::prctl (PR_SET_DUMPABLE, 0);
    const rlimit noCore { 0, 0 };
    ::setrlimit (RLIMIT_CORE, &noCore);
    const rlimit smallStack { 1 << 20, 1 << 20 };
    ::setrlimit (RLIMIT_STACK, &smallStack);

    if (argc < 2)
        return 2;
    const std::string kind = argv[1];

    std::string earlier, context, markerFolder;
    long markerAge = -1;
    bool install = true, installTwice = false, closeFirst = false, keepFirst = false, laterLibrary = false, reclaim = false;
    int crashIn = 0;
    std::vector<std::pair<std::string, std::string>> loads; // path, app ("" for none)
    for (int i = 2; i < argc; ++i)
    {
        const std::string option = argv[i];
        const auto next = [&] { return i + 1 < argc ? std::string (argv[++i]) : std::string(); };
        if (option == "--earlier")
            earlier = next();
        else if (option == "--load")
            loads.emplace_back (next(), "");
        else if (option == "--load-installing")
        {
            auto path = next();
            loads.emplace_back (path, next());
        }
        else if (option == "--no-install")
            install = false;
        else if (option == "--install-twice")
            installTwice = true;
        else if (option == "--context")
            context = next();
        else if (option == "--stale-marker")
        {
            markerFolder = next();
            markerAge = std::atol (next().c_str());
        }
        else if (option == "--close-first")
            closeFirst = true;
        else if (option == "--crash-in")
            crashIn = std::atoi (next().c_str());
        else if (option == "--keep-first")
            keepFirst = true;
        else if (option == "--later-library")
            laterLibrary = true;
        else if (option == "--reclaim")
            reclaim = true;
        else
            return 2;
    }

    if (! earlier.empty())
        installEarlierHandler (earlier);

    std::vector<void*> libraries;
    for (const auto& [path, app] : loads)
    {
        void* library = ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return 3;
        if (! app.empty())
            reinterpret_cast<void (*) (const char*)> (::dlsym (library, "crash_probe_install")) (app.c_str());
        libraries.push_back (library);
    }

    if (install)
        RezovErizo::CrashHandler::install (appName, build);
    if (installTwice)
        RezovErizo::CrashHandler::install (appName, "");
    if (! context.empty())
        RezovErizo::CrashHandler::setContext (context.c_str());
    if (markerAge >= 0)
        leaveStaleMarker (markerFolder, markerAge);
    if (closeFirst && ! libraries.empty())
        ::dlclose (libraries.front());
    if (keepFirst)
        RezovErizo::CrashHandler::keepHandlersFirst();
    if (laterLibrary)
        installLaterLibraryHandler();
    if (reclaim)
        RezovErizo::CrashHandler::reclaimSignals();

    crash (kind, libraries, crashIn);
    return 4;
}

#include "common/crash/crash_handler.h"

#include "common/crash/crash_context.h"
#include "common/crash/crash_folder_names.h"
#include "common/crash/crash_report_writer.h"
#include "common/crash/crash_write_claim.h"
#include "common/crash/loaded_image_table.h"
#include "common/crash/signal_safe_text.h"
#include "platform/folder_paths.h"
#include "platform/loaded_images.h"
#include "platform/memory_mapping.h"
#include "platform/readable_memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
// Exported by every plug-in build and by the desktop host (their share slot): an image
// that carries it is the maker's, and crashes in its code are reported.
constexpr const char* makerImageSymbol = "velko_share_slot_v1";

constexpr int handledSignals[] = { SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL };
constexpr int handledSignalCount = static_cast<int> (std::size (handledSignals));
constexpr std::size_t alternateStackSize = 262144;
constexpr int maxFrames = 64;
constexpr std::size_t pathCapacity = 640;
constexpr std::size_t timeStampCapacity = 32;
constexpr std::size_t contextCapacity = 2048;
// Reports of the same application and second get a numbered name instead of replacing one
// another ("..._12-30-05-2_crash.txt").
constexpr int maxNamesPerSecond = 9;
// Where the reports go when no home folder is known: below the working folder.
constexpr const char* relativeLogsFolder = "RezovErizo/Logs";

struct SavedAction
{
    struct sigaction action {};
    bool saved = false;
};

/** Everything the handlers read, reserved before any crash. install writes it (one thread
    at a time); the handlers read it on any thread, and write only the atomics and the
    write claim. */
struct HandlerState
{
    char applicationName[64] = "RezovErizo";
    char build[64] = "unknown";
    char logsFolder[512] {};
    long pageSize = 0;
    std::uintptr_t ownImageBase = 0;     // load bias of the image holding the handlers
    long utcOffsetSeconds = 0;           // local time less UTC, taken at install
    bool memoryProbeWorks = false;       // canReadByte reads our own code (false where the kernel refuses)
    void* alternateStack = nullptr;      // the first install's signal stack
    SavedAction savedActions[handledSignalCount] {};
    std::terminate_handler savedTerminate = nullptr;
    bool terminateSaved = false;
    std::atomic<pid_t> chainThread { 0 };          // the thread running a saved handler
    std::atomic<pid_t> terminateGuardThread { 0 }; // the thread in terminateHandler
    std::atomic<bool> reclaimsSignals { false };   // the program keeps its handlers first
    CrashWriteClaim writeClaim;
    LoadedImageTableOf<64> attributedImages; // this image and the maker's other images
    LoadedImageTableOf<256> frameImages;     // every image, to name the frames
    CrashContextBuffer context;
};

constinit HandlerState state;

pid_t currentThread() noexcept
{
    return ::gettid();
}

int slotOf (int signal) noexcept
{
    for (int i = 0; i < handledSignalCount; ++i)
        if (handledSignals[i] == signal)
            return i;
    return -1;
}

void copyText (char* destination, std::size_t capacity, const char* text) noexcept
{
    FixedText copy (destination, capacity);
    copy.add (text);
}

long long localSeconds() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_REALTIME, &now);
    return static_cast<long long> (now.tv_sec) + state.utcOffsetSeconds;
}

void makeLogsFolder() noexcept
{
    const int savedErrno = errno;
    // The reports hold paths and settings of the user: the folder is theirs alone, also
    // when an earlier version made it open to others.
    ::mkdir (state.logsFolder, 0700);
    ::chmod (state.logsFolder, 0700);
    errno = savedErrno;
}

/** Opens a new report file "<Logs>/RezovErizo_<app>_<stamp>_<kind>.txt" (mode 0600: the
    reports hold paths and settings), never over an earlier report. -1 when none opens. */
int openReportFile (const char* kind, FixedText& stamp) noexcept
{
    stamp.addTimeStamp (localSeconds());
    const int savedErrno = errno;
    int fd = -1;
    for (int attempt = 1; attempt <= maxNamesPerSecond && fd < 0; ++attempt)
    {
        FixedTextOf<pathCapacity> path;
        path.add (state.logsFolder).add ('/').add (CrashFolderNames::reportPrefix).add (state.applicationName);
        path.add ('_').add (stamp.text());
        if (attempt > 1)
            path.add ('-').addDecimal (attempt);
        path.add ('_').add (kind).add (".txt");
        fd = ::open (path.text(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    errno = savedErrno;
    return fd;
}

ReportHeader headerOf (const FixedText& stamp, const char* context, std::size_t contextLength) noexcept
{
    return { state.applicationName, state.build, stamp.text(), context, contextLength };
}

void resetAndRaise (int signal) noexcept
{
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset (&fallback.sa_mask);
    ::sigaction (signal, &fallback, nullptr);
    ::raise (signal);
}

bool examinesPc (int signal) noexcept
{
    return signal == SIGILL || signal == SIGFPE || signal == SIGBUS || signal == SIGSEGV;
}

std::uintptr_t pcOf (const void* context) noexcept
{
    if (context == nullptr)
        return 0;
    return static_cast<std::uintptr_t> (static_cast<const ucontext_t*> (context)->uc_mcontext.gregs[REG_RIP]);
}

/** A SIGSEGV or SIGBUS whose PC is the fault address, or lies on a page that cannot be
    read, is a jump into no mapped code (a call through a bad function pointer). */
bool isInNoMappedCode (int signal, const siginfo_t* info, std::uintptr_t pc) noexcept
{
    if (signal != SIGBUS && signal != SIGSEGV)
        return false;
    if (info != nullptr && reinterpret_cast<std::uintptr_t> (info->si_addr) == pc)
        return true;
    if (pc == 0 || state.pageSize <= 0 || ! state.memoryProbeWorks)
        return false;
    const std::uintptr_t page = pc & ~static_cast<std::uintptr_t> (state.pageSize - 1);
    return ! Platform::canReadByte (reinterpret_cast<const void*> (page));
}

void writeCrashReportFile (int signal, const siginfo_t* info, bool pcExamined, std::uintptr_t pc, bool noMappedCode) noexcept
{
    FixedTextOf<timeStampCapacity> stamp;
    const int fd = openReportFile ("crash", stamp);
    if (fd < 0)
        return;

    // Frames of a jump into no mapped code would be guesses from a PC that is no code.
    void* frames[maxFrames];
    const int frameCount = noMappedCode ? 0 : ::backtrace (frames, maxFrames);
    char context[contextCapacity];
    const std::size_t contextLength = state.context.copySnapshot (context, sizeof (context));

    SignalFacts facts;
    facts.signal = signal;
    facts.info = info;
    facts.pcExamined = pcExamined;
    facts.pc = pc;
    facts.pcImage = pcExamined && pc != 0 ? state.attributedImages.find (pc) : nullptr;
    facts.noMappedCode = noMappedCode;
    facts.frames = frames;
    facts.frameCount = frameCount;
    const char* verdict = CrashReportWriter::attributionVerdict (frames, frameCount, state.attributedImages);

    CrashReportWriter::writeCrashReport (fd, headerOf (stamp, context, contextLength), facts, verdict, state.frameImages);
    ::close (fd);
}

/** Runs the handler that was installed before ours, if it is a handler. */
bool chainToSavedHandler (int signal, siginfo_t* info, void* context) noexcept
{
    const int slot = slotOf (signal);
    if (slot < 0 || ! state.savedActions[slot].saved)
        return false;

    const struct sigaction& previous = state.savedActions[slot].action;
    if ((previous.sa_flags & SA_SIGINFO) != 0)
    {
        if (previous.sa_sigaction == nullptr)
            return false;
        state.chainThread.store (currentThread());
        previous.sa_sigaction (signal, info, context);
    }
    else
    {
        if (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN)
            return false;
        state.chainThread.store (currentThread());
        previous.sa_handler (signal);
    }
    state.chainThread.store (0);
    return true;
}

void crashSignalHandler (int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;

    // A handler we chained to raised a signal again: die by it.
    if (state.chainThread.load() == currentThread())
    {
        state.writeClaim.removeMarker();
        resetAndRaise (signal);
        return;
    }

    const bool pcExamined = examinesPc (signal);
    const std::uintptr_t pc = pcExamined ? pcOf (context) : 0;
    const bool noMappedCode = isInNoMappedCode (signal, info, pc);

    // A fault in readable code of an image that is not the maker's is the host's (or a
    // library's) crash, not ours to report.
    const bool inForeignCode = pcExamined && pc != 0 && state.attributedImages.size() > 0
                            && state.attributedImages.find (pc) == nullptr && ! noMappedCode;

    bool claimed = false;
    if (! inForeignCode)
    {
        makeLogsFolder();
        claimed = state.writeClaim.claim();
        if (claimed)
            writeCrashReportFile (signal, info, pcExamined, pc, noMappedCode);
    }

    if (! chainToSavedHandler (signal, info, context))
    {
        // The default death: pending until this handler returns (or, for a fault, when the
        // instruction runs again).
        state.writeClaim.removeMarker();
        resetAndRaise (signal);
    }
    if (claimed)
        state.writeClaim.release();
    errno = savedErrno;
}

[[noreturn]] void terminateHandler() noexcept
{
    const pid_t self = currentThread();
    if (state.terminateGuardThread.load() == self)
        std::abort();
    state.terminateGuardThread.store (self);

    makeLogsFolder();
    // The claim stays held: this thread also writes the report of the abort that follows.
    if (state.writeClaim.claim())
    {
        FixedTextOf<timeStampCapacity> stamp;
        if (const int fd = openReportFile ("terminate", stamp); fd >= 0)
        {
            void* frames[maxFrames];
            const int frameCount = ::backtrace (frames, maxFrames);
            char context[contextCapacity];
            const std::size_t contextLength = state.context.copySnapshot (context, sizeof (context));
            CrashReportWriter::writeTerminateReport (fd, headerOf (stamp, context, contextLength), frames, frameCount,
                                                     state.frameImages);
            ::close (fd);
        }
    }

    if (state.terminateSaved && state.savedTerminate != nullptr)
        state.savedTerminate();
    std::abort();
}

/** Keeps the image of a handler we chain to mapped, even if its owner unloads it. */
void pinImageOf (const void* handler)
{
    if (const auto image = Platform::loadedImageHolding (handler); image && image->base != state.ownImageBase)
        Platform::pinLoadedImage (image->path);
}

void snapshotLoadedImages()
{
    const auto images = Platform::loadedImageCode();
    const Platform::LoadedImageExports makerExports (makerImageSymbol);
    const auto ownCode = reinterpret_cast<std::uintptr_t> (&snapshotLoadedImages);

    for (const auto& image : images)
    {
        state.frameImages.add (image.start, image.end, image.base, image.path.c_str());

        const auto holds = [&image] (std::uintptr_t address) { return image.start <= address && address < image.end; };
        const bool isOwn = holds (ownCode);
        const bool isMakers = std::any_of (makerExports.exports().begin(), makerExports.exports().end(),
                                           [&holds] (const auto& found) {
                                               return holds (reinterpret_cast<std::uintptr_t> (found.address));
                                           });
        if (isOwn || isMakers)
            state.attributedImages.add (image.start, image.end, image.base, image.path.c_str());
    }
}

void installSignalHandlers (int signal, SavedAction& slot)
{
    struct sigaction action {};
    action.sa_sigaction = crashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset (&action.sa_mask);

    struct sigaction previous {};
    if (::sigaction (signal, &action, &previous) != 0)
        return;

    const bool previousIsOurs = (previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == crashSignalHandler;
    if (previousIsOurs || slot.saved)
        return;

    slot.action = previous;
    slot.saved = true;
    if ((previous.sa_flags & SA_SIGINFO) != 0)
        pinImageOf (reinterpret_cast<const void*> (previous.sa_sigaction));
    else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
        pinImageOf (reinterpret_cast<const void*> (previous.sa_handler));
}

/** Creates the folder (mode 0700) and every missing parent (mode 0755), errors ignored. */
void createFolderTree (const char* path)
{
    char partial[sizeof (state.logsFolder)];
    copyText (partial, sizeof (partial), path);
    for (std::size_t i = 1; partial[i] != '\0'; ++i)
    {
        if (partial[i] != '/')
            continue;
        partial[i] = '\0';
        ::mkdir (partial, 0755);
        partial[i] = '/';
    }
    ::mkdir (partial, 0700);
}

void registerAlternateStack()
{
    // Mapped with a guard page below it, so that a handler running out of stack faults
    // instead of writing over other memory.
    const std::size_t guard = Platform::memoryPageSize();
    auto* mapping = static_cast<char*> (Platform::reserveAddressSpace (guard + alternateStackSize));
    if (mapping == nullptr)
        return;
    if (! Platform::makeReadWrite (mapping + guard, alternateStackSize))
    {
        Platform::unmapMemory (mapping, guard + alternateStackSize);
        return;
    }

    stack_t stack {};
    stack.ss_sp = mapping + guard;
    stack.ss_size = alternateStackSize;
    stack.ss_flags = 0;
    if (::sigaltstack (&stack, nullptr) != 0)
    {
        Platform::unmapMemory (mapping, guard + alternateStackSize);
        return;
    }
    state.alternateStack = stack.ss_sp;
}

long currentUtcOffsetSeconds()
{
    ::tzset();
    const std::time_t now = std::time (nullptr);
    std::tm local {};
    return ::localtime_r (&now, &local) != nullptr ? local.tm_gmtoff : 0;
}
} // namespace

void CrashHandler::install (const std::string& appName, const std::string& build)
{
    copyText (state.applicationName, sizeof (state.applicationName), appName.c_str());
    if (! build.empty())
        copyText (state.build, sizeof (state.build), build.c_str());

    const auto shared = Platform::applicationSupportFolderPath();
    const auto logs = shared.empty() ? std::string (relativeLogsFolder) : shared + "/" + CrashFolderNames::logs;
    copyText (state.logsFolder, sizeof (state.logsFolder), logs.c_str());
    state.writeClaim.setLogsFolder (state.logsFolder);

    const auto ownImage = Platform::loadedImageHolding (reinterpret_cast<const void*> (&crashSignalHandler));
    state.ownImageBase = ownImage ? ownImage->base : 0;
    snapshotLoadedImages();

    state.pageSize = static_cast<long> (Platform::memoryPageSize());
    state.utcOffsetSeconds = currentUtcOffsetSeconds();
    state.memoryProbeWorks = Platform::canReadByte (reinterpret_cast<const void*> (&crashSignalHandler));

    // The unwinder loads and sets itself up on first use: never inside a handler.
    void* frame[1];
    ::backtrace (frame, 1);

    if (state.alternateStack == nullptr)
        registerAlternateStack();

    for (int i = 0; i < handledSignalCount; ++i)
        installSignalHandlers (handledSignals[i], state.savedActions[i]);

    // Made once the handlers are in place, so that a Logs folder made by the handler means
    // a crash from then on leaves a report there.
    createFolderTree (state.logsFolder);

    const std::terminate_handler previous = std::set_terminate (terminateHandler);
    if (previous != terminateHandler && ! state.terminateSaved)
    {
        state.savedTerminate = previous;
        state.terminateSaved = true;
        if (previous != nullptr)
            pinImageOf (reinterpret_cast<const void*> (previous));
    }
}

void CrashHandler::keepHandlersFirst() noexcept
{
    state.reclaimsSignals.store (true);
}

void CrashHandler::reclaimSignals() noexcept
{
    if (! state.reclaimsSignals.load())
        return;
    for (int i = 0; i < handledSignalCount; ++i)
    {
        if (! state.savedActions[i].saved)
            continue; // never installed for this signal
        struct sigaction current {};
        if (::sigaction (handledSignals[i], nullptr, &current) != 0)
            continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == crashSignalHandler)
            continue;
        // In front again; the handler saved first is still the one chained to.
        installSignalHandlers (handledSignals[i], state.savedActions[i]);
    }
}

void CrashHandler::setContext (const char* text) noexcept
{
    state.context.set (text);
}
} // namespace RezovErizo

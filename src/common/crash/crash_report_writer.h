#pragma once

#include "common/crash/loaded_image_table.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** The lines every report starts with. */
struct ReportHeader
{
    const char* applicationName = "";
    const char* build = "";
    const char* timeStamp = "";
    const char* context = ""; // the published context; empty for none
    std::size_t contextLength = 0;
};

/** What the signal handler found out about one fatal signal. */
struct SignalFacts
{
    int signal = 0;
    const siginfo_t* info = nullptr;             // null when the kernel gave none
    bool pcExamined = false;                     // the PC was read for this signal
    std::uintptr_t pc = 0;                       // the interrupted instruction, 0 when unknown
    const LoadedImageEntry* pcImage = nullptr;   // the attributed image holding the PC
    bool noMappedCode = false;                   // the PC is in no mapped code
    void* const* frames = nullptr;               // innermost first
    int frameCount = 0;
};

/** Writers of the two report kinds into an open file: fixed buffers and write only, for
    signal handlers. Frames are written as the image holding them (from frameImages,
    filled ahead of the crash) and their offset in it, so that addr2line can place them.
    Any thread; nothing shared is written. */
namespace CrashReportWriter
{
    /** The name of a signal as the reports show it ("SIGSEGV (Segmentation fault)"). */
    const char* signalName (int signal) noexcept;

    /** "SELF" or "FOREIGN": whether the crash runs through the maker's code (the images
        of attributedImages), judged from frames captured inside the handler. */
    const char* attributionVerdict (void* const* frames, int frameCount, const LoadedImageTable& attributedImages) noexcept;

    void writeCrashReport (int fd, const ReportHeader& header, const SignalFacts& facts, const char* verdict,
                           const LoadedImageTable& frameImages) noexcept;

    void writeTerminateReport (int fd, const ReportHeader& header, void* const* frames, int frameCount,
                               const LoadedImageTable& frameImages) noexcept;
} // namespace CrashReportWriter
} // namespace RezovErizo

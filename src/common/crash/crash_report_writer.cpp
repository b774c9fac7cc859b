/*
 * Builds the plain-text reports for a fatal signal and for std::terminate and sends them to an
 * open descriptor piece by piece. Both report functions run the same sequence: title, header
 * lines, optional context, then the stack frames; the signal report puts its facts and the
 * attribution in between. Short lines are put together in fixed buffers on the stack, while the
 * context goes out straight from the caller's storage. Nothing is kept between calls, so the
 * descriptor, the texts and the image tables must stay valid only for the length of one call.
 */
#include "common/crash/crash_report_writer.h"

#include "common/crash/signal_safe_text.h"

namespace RezovErizo::CrashReportWriter
{
namespace
{
constexpr std::size_t lineCapacity = 1024;
constexpr const char* crashTitle = "Velko Audio Crash Report";
constexpr const char* terminateTitle = "Velko Audio Crash Report (std::terminate)";

std::size_t lengthOf (const char* text) noexcept
{
    std::size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

void writeText (int fd, const char* text) noexcept
{
    writeAll (fd, text, lengthOf (text));
}

// Empties the buffer after writing it, so that the caller can build its next line there; without
// that, each frame line would repeat the ones before it.
void writeLine (int fd, FixedText& line) noexcept
{
    writeAll (fd, line);
    line.clear();
}

// The rule's length is the caller's choice: 24 signs under the crash title, 42 under the 41
// characters of the terminate title.
void writeTitle (int fd, const char* title, std::size_t ruleLength) noexcept
{
    FixedTextOf<lineCapacity> line;
    line.add (title).add ('\n').addRepeated ('=', ruleLength).add ('\n');
    writeLine (fd, line);
}

void writeHeaderLines (int fd, const ReportHeader& header) noexcept
{
    FixedTextOf<lineCapacity> line;
    line.add ("Application: ").add (header.applicationName).add ('\n');
    line.add ("App Build:   ").add (header.build).add ('\n');
    line.add ("Timestamp:   ").add (header.timeStamp).add ('\n');
    writeLine (fd, line);
}

// An empty line, "Context:", the text with a line end of its own, an empty line.
void writeContextSection (int fd, const ReportHeader& header) noexcept
{
    // Also guards the look at the last character below: with a length of 0 the index would wrap
    // round to the largest std::size_t.
    if (header.contextLength == 0)
        return;
    writeText (fd, "\nContext:\n");
    // Written by length and not through a line buffer, since a context may be longer than the 1024
    // characters of one.
    writeAll (fd, header.context, header.contextLength);
    if (header.context[header.contextLength - 1] != '\n')
        writeText (fd, "\n");
    writeText (fd, "\n");
}

// Writes one line per frame and looks each address up in the table. With an image based at
// 0x100000000, the address 0x100003f20 gives the offset 0x3f20, which stays the same wherever the
// image is loaded. A frame in no listed image keeps its bare address.
void writeFrames (int fd, void* const* frames, int frameCount, const LoadedImageTable& frameImages) noexcept
{
    FixedTextOf<lineCapacity> line;
    for (int i = 0; i < frameCount; ++i)
    {
        const auto address = reinterpret_cast<std::uintptr_t> (frames[i]);
        line.add ("  [").addDecimal (i, 2).add ("] ");
        if (const LoadedImageEntry* image = frameImages.find (address))
            line.add (image->name).add (" + ").addAddress (address - image->base).add (" (").addAddress (address).add (')');
        else
            line.addAddress (address).add (" (module: unknown)");
        line.add ('\n');
        writeLine (fd, line);
    }
}
} // namespace

const char* signalName (int signal) noexcept
{
    switch (signal)
    {
        case SIGILL: return "SIGILL (Illegal instruction)";
        case SIGABRT: return "SIGABRT (Abort)";
        case SIGFPE: return "SIGFPE (Floating-point exception)";
        case SIGBUS: return "SIGBUS (Bus error)";
        case SIGSEGV: return "SIGSEGV (Segmentation fault)";
        default: return "Unknown signal";
    }
}

// Looks for the order inside, outside, inside. Handler, system, ours gives "SELF" at the third
// frame; handler, system, host gives "FOREIGN". Frames that are all inside or all outside give
// "SELF", as do an empty trace and an empty table, so "FOREIGN" needs evidence of both kinds.
const char* attributionVerdict (void* const* frames, int frameCount, const LoadedImageTable& attributedImages) noexcept
{
    if (frameCount == 0 || attributedImages.size() == 0)
        return "SELF";

    // The walk starts in the handler's own frames; our code met again after a frame of
    // someone else's means the crash runs through our code.
    bool sawOutside = false;
    bool sawInside = false;
    for (int i = 0; i < frameCount; ++i)
    {
        const bool inside = attributedImages.find (reinterpret_cast<std::uintptr_t> (frames[i])) != nullptr;
        if (inside && sawOutside)
            return "SELF";
        sawInside = sawInside || inside;
        sawOutside = sawOutside || ! inside;
    }
    return sawOutside && sawInside ? "FOREIGN" : "SELF";
}

void writeCrashReport (int fd, const ReportHeader& header, const SignalFacts& facts, const char* verdict,
                       const LoadedImageTable& frameImages) noexcept
{
    writeTitle (fd, crashTitle, lengthOf (crashTitle));
    writeHeaderLines (fd, header);
    writeContextSection (fd, header);

    FixedTextOf<lineCapacity> line;
    line.add ("Signal:      ").addDecimal (facts.signal).add (" - ").add (signalName (facts.signal)).add ('\n');
    if (facts.info != nullptr)
    {
        line.add ("Fault address: ").addAddress (reinterpret_cast<std::uintptr_t> (facts.info->si_addr)).add ('\n');
        line.add ("Signal code:   ").addDecimal (facts.info->si_code).add ('\n');
    }
    // A PC of 0 stands for unknown and gets no line, even when it was examined.
    if (facts.pcExamined && facts.pc != 0)
    {
        line.add ("Faulting PC:   ").addAddress (facts.pc);
        if (facts.pcImage != nullptr)
            line.add (" (module: ").add (facts.pcImage->name).add (", code @ ").addAddress (facts.pcImage->codeStart).add (")\n");
        else
            line.add (" (module: unknown)\n");
    }
    line.add ("Attribution:   ").add (facts.noMappedCode ? "UNKNOWN" : verdict);
    line.add (facts.noMappedCode ? " (PC in no mapped code)" : "").add ('\n');
    line.add ("\nStack trace:\n");
    if (facts.noMappedCode)
        line.add ("  (not captured: the PC is the fault address, in no mapped code)\n");
    writeLine (fd, line);

    // Runs whatever noMappedCode says: the note above fits only when the caller leaves frameCount
    // at 0.
    writeFrames (fd, facts.frames, facts.frameCount, frameImages);
}

void writeTerminateReport (int fd, const ReportHeader& header, void* const* frames, int frameCount,
                           const LoadedImageTable& frameImages) noexcept
{
    // This rule is one longer than its title.
    writeTitle (fd, terminateTitle, lengthOf (terminateTitle) + 1);
    writeHeaderLines (fd, header);
    writeText (fd, "Cause:       Uncaught C++ exception (std::terminate called)\n\n");
    writeContextSection (fd, header);
    writeText (fd, "Stack trace:\n");
    writeFrames (fd, frames, frameCount, frameImages);
}
} // namespace RezovErizo::CrashReportWriter

#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** Reads up to wanted bytes at offset from an open descriptor, retrying interrupted
    reads; the count read (fewer at the end of the file), or -1 on an error.

    It asks the kernel for at most largestRead bytes at a time. A kernel built or booted
    without full preemption (the voluntary default of many distributions, or none) lets a
    thread inside one read keep its core until the read returns, whatever real-time
    thread waits for that core: one read of a 130 MB calibration into fresh pages held a
    core for 26 ms at a time, ten periods of a host's audio thread at 128 frames. A read
    of 256 KiB returns well within a period of 32 frames. */
std::int64_t readInPieces (int fd, std::uint64_t offset, void* into, std::size_t wanted);

/** The most one read asks of the kernel (readInPieces). */
inline constexpr std::size_t largestRead = std::size_t { 256 } << 10;

/** The one way files that come from outside the process are read (calibrations,
    redirect records, the snapshot store, engine preferences, the sign-in file).

    The file is opened without blocking and checked, on the open descriptor, to be
    a regular file before a byte is read: a FIFO or a device named like one of our
    files would otherwise block the reader forever, and a check by path first could
    be raced by a rename. Sizes are bounded before anything is allocated.

    An object is an open file for positional reads (a reader that needs a few parts
    of a large file reads no more than those); it is used from one thread at a time.
    The static functions read in one go and are safe from any thread. */
class OutsideFile
{
public:
    /** Whether a symbolic link in the file's own name is followed or refused. */
    enum class Links { follow, refuse };

    /** Opens the file; status() says whether it is an open regular file. */
    explicit OutsideFile (const juce::File& file);
    OutsideFile (const juce::File& file, Links links);
    ~OutsideFile();

    OutsideFile (const OutsideFile&) = delete;
    OutsideFile& operator= (const OutsideFile&) = delete;

    const juce::Result& status() const noexcept { return openStatus; }

    /** The file's size when it was opened. */
    std::uint64_t size() const noexcept { return bytes; }

    /** Reads up to wanted bytes from offset; the count read (fewer at the end), or -1 on an error. */
    std::int64_t readAt (std::uint64_t offset, void* into, std::size_t wanted) const;

    /** Reads the whole file into bytes. Fails, with bytes emptied, when the file is
        missing, not a regular file, larger than maxBytes, cannot be read, or changes
        size while it is read. An empty file is read as no bytes. */
    static juce::Result readAll (const juce::File& file, std::uint64_t maxBytes, juce::MemoryBlock& bytes);

    /** Reads at most wanted bytes from the start of the file (fewer when it is
        shorter), with the same checks as readAll. */
    static juce::Result readStart (const juce::File& file, std::size_t wanted, juce::MemoryBlock& bytes);

    /** readAll, then the bytes as strict UTF-8 text (without a byte-order mark). */
    static juce::Result readText (const juce::File& file, std::uint64_t maxBytes, juce::String& text);

    /** Reads the whole file (at most maxBytes, a symbolic link refused unless allowed)
        as strict UTF-8 JSON through the strict reader. Fails, with value left as it
        was, naming the file and what is wrong. */
    static juce::Result readJson (const juce::File& file, std::uint64_t maxBytes, juce::var& value,
                                  Links links = Links::refuse);

private:
    juce::String path;
    juce::Result openStatus = juce::Result::ok();
    std::uint64_t bytes = 0;
    int fd = -1;
};
} // namespace RezovErizo

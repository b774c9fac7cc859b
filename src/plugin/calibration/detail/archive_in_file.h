#pragma once

#include "common/files/outside_file.h"
#include "plugin/calibration/npz_reader.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace RezovErizo::detail
{
/** A calibration file's archive read in place: only where the walk over its local headers
    and the members a reader decodes go, so the routing and impulse responses of a large
    file are never read. The file must outlive this source. One thread at a time. */
class ArchiveInFile final : public NpzSource
{
public:
    ArchiveInFile (const OutsideFile& f, std::uint64_t start) : file (f), archiveOffset (start) {}

    std::uint64_t size() const override { return file.size() - archiveOffset; }
    const std::uint8_t* bytesAt (std::uint64_t offset, std::size_t count) override;

private:
    const OutsideFile& file;
    std::uint64_t archiveOffset;
    juce::MemoryBlock buffer;
};

/** Where the archive starts in the file: after a recipe header when there is one, else at
    0. False when the header's version is one this program cannot read (or the file is too
    short for it). */
bool findArchiveStart (const OutsideFile& file, std::uint64_t& archiveOffset);
} // namespace RezovErizo::detail

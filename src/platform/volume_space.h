#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace RezovErizo::Platform
{
/** Free space of a volume, as an unprivileged user may use it (statvfs's f_bavail blocks
    of f_frsize bytes). */

/** Bytes free on the volume that holds the entry, or holds its nearest existing ancestor
    when the entry does not exist yet (a folder about to be created); -1 when that cannot
    be queried, so callers can tell "unknown" from "full". Safe from any thread. */
std::int64_t freeBytesOnVolume (const juce::File& entry);

/** Replaces the query (tests); an empty function restores statvfs. */
void setVolumeSpaceForTesting (std::function<std::int64_t (const juce::File&)> query);
} // namespace RezovErizo::Platform

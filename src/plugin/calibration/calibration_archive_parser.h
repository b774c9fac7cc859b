#pragma once

#include "plugin/calibration/npz_config_loader.h"

#include <juce_core/juce_core.h>

#include <cstddef>

namespace RezovErizo
{
/** Builds a calibration configuration from the bytes of a calibration file: a
    plain .npz archive, or the same archive behind a recipe header.

    Never throws: on failure it returns false with the reason in
    config.errorMessage, and sets config.outOfMemory when memory ran out while
    reading the archive, or config.loadStatus when the file needs a newer program.
    config must be newly made; after a failure only errorMessage, outOfMemory and
    loadStatus mean anything. Reentrant on different configurations. */
bool loadNpzConfiguration (NPZConfigLoader& config, const void* data, std::size_t size);

/** Reads the whole file and parses it as loadNpzConfiguration does; a file that is
    missing, a folder, unreadable, empty or too large to be a calibration fails
    with "Failed to read file: " and its full path. */
bool loadNpzConfigurationFromFile (NPZConfigLoader& config, const juce::File& file);
} // namespace RezovErizo

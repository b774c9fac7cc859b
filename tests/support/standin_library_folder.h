#pragma once

#include "support/standin_library.h"

#include <juce_core/juce_core.h>

#include <map>
#include <mutex>
#include <string>

namespace RezovErizo::Testing
{
/** A folder that keeps a StandinLibrary's account (StandinLibrary::Saved) across runs of the
    service, so that a service stopped or killed and started again on the same folder holds
    what it held:

        library.json                   the measurements (id, job prefix, date, meta, stored,
                                       the keys of their files), the calibrations, the
                                       calibrations' groupings and the counters that name new ones
        files/<measurement>/<key>      each complete file's bytes (the key's "/" and other
                                       characters outside [A-Za-z0-9._-] written as %XX)
        calibrations/<id>              each calibration's bytes

    Every file is written whole to a temporary file beside it and then renamed over its name,
    and library.json only after the files it names: a kill at any moment leaves the last
    library.json and every file it names whole. Files no longer named are removed after it.

    save() is called on the service's threads after each request that may have changed the
    library; `mutex` serialises the saves and guards `written` (the files on disk, so that each
    is written once). load() runs before the serving. */
class StandinLibraryFolder
{
public:
    explicit StandinLibraryFolder (juce::File folder);

    /** Creates the folder when it is missing; false (with the reason in error) when it cannot. */
    bool open (std::string& error);
    /** What the folder holds (nothing for a new one); false when library.json is unreadable. */
    bool load (StandinLibrary::Saved& held, std::string& error);
    /** Writes what the library holds now; false when a file could not be written. */
    bool save (const StandinLibrary& library);

    /** One path component for a key or an id. */
    static juce::String escaped (const std::string& name);

private:
    static bool writeWhole (const juce::File& file, const void* data, std::size_t size);

    const juce::File folder;
    std::mutex mutex;
    std::map<std::string, std::size_t> written; // on disk: "files/<measurement>/<key>", "calibrations/<id>" -> size
};
} // namespace RezovErizo::Testing

#pragma once

#include "platform/audio/simulated/simulated_file_follower.h"
#include "platform/audio/simulated/simulated_world.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace RezovErizo::Platform::Audio
{
/** Moves a simulated room's microphone to the placement a small text file names (its whole text, spaces
    at the ends trimmed), as REZOVERIZO_SIMULATED_AUDIO_PLACEMENT names the file: whoever stands in for the
    person moving the microphone rewrites the file. The file is read when this is made and again every
    50 ms on a thread of its own, never on the world's device threads. Each new thing the file says is
    reported once: a move ("simulated room: the microphone now stands at "…""), or why the microphone stays
    where it is (a name the room does not have, a file that cannot be read).

    Threads: made and destroyed on any one thread (the destructor stops and joins the follower thread);
    readNow from any thread. `mutex` guards what the file said last. report runs on the thread that read
    the file (the constructor's, readNow's caller's or the follower's), under `mutex`. */
class SimulatedPlacementFile
{
public:
    using Report = std::function<void (const juce::String& line)>;

    SimulatedPlacementFile (std::shared_ptr<SimulatedWorld> world, juce::File file, Report report);
    ~SimulatedPlacementFile();

    /** Reads the file now, as the follower thread does every 50 ms. */
    void readNow();

private:
    void readLocked();

    const std::shared_ptr<SimulatedWorld> world;
    const juce::File file;
    const Report report;

    std::mutex mutex;
    juce::String lastSaid; // guarded by mutex: the file's text, or why it could not be read, as last reported
    std::optional<SimulatedFileFollower> follower;  // last: it starts once the members above exist
};
} // namespace RezovErizo::Platform::Audio

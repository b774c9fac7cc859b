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
/** Plays the things that happen to a simulated room's devices while a program runs, as the lines of a
    text file that REZOVERIZO_SIMULATED_AUDIO_EVENTS names: whoever stands in for the person and the
    machine's other programs appends a line, and it happens once, in the order written. A line is
    taken once it ends (a line break); blank lines and lines that begin with "#" are skipped; a file
    shorter than what was taken is a new file, all of whose lines are new. The lines:

        unplug UID              the device goes (its streams stop, listeners are told)
        replug UID              it is back
        rename UID NAME…        its name becomes NAME (the rest of the line)
        xrun UID FRAMES [COUNT] COUNT overruns (1 unless told) of FRAMES frames each on its running stream
        rate UID HZ             another program sets its nominal rate (a running stream stops)
        hog UID PID             another process (PID) takes it for its own; PID -1 gives it back
        drift UID PPM           its clock runs PPM fast (negative: slow; -1000 to 1000) from its next
                                stream start on, as a device that comes back on another clock

    Each line is reported once: what happened ("simulated room: …"), or why nothing did (an unknown
    word or device, a number that is none).

    Threads: made and destroyed on any one thread (the destructor stops and joins the follower thread);
    readNow from any thread. `mutex` guards how much of the file was taken; report runs under it on the
    thread that read the file. */
class SimulatedEventsFile
{
public:
    using Report = std::function<void (const juce::String& line)>;

    SimulatedEventsFile (std::shared_ptr<SimulatedWorld> world, juce::File file, Report report);
    ~SimulatedEventsFile();

    /** Reads the file now, as the follower thread does every 50 ms. */
    void readNow();

private:
    void play (const juce::String& line);

    const std::shared_ptr<SimulatedWorld> world;
    const juce::File file;
    const Report report;

    std::mutex mutex;
    std::size_t takenBytes = 0;     // guarded by mutex: the file's bytes up to the end of its last line taken
    juce::String lastFailure;       // guarded by mutex: why the file could not be read, as last reported
    std::optional<SimulatedFileFollower> follower;  // last: it starts once the members above exist
};
} // namespace RezovErizo::Platform::Audio

/*
 * Turns a growing text file into calls on the simulated world, one for each finished line. The
 * constructor reads the file once before it starts the follower, so events already written have
 * been played by the time it returns; after that the follower thread calls the same reading
 * function. A byte offset kept under the mutex marks what was taken, and holding the mutex while
 * lines are played keeps them in order when several threads read. The report callback must not
 * call back into the reading, since that mutex is not recursive.
 */
#include "platform/audio/simulated/simulated_events_file.h"

#include "common/files/outside_file.h"
#include "platform/audio/simulated/simulated_room_file.h"

#include <cmath>

namespace RezovErizo::Platform::Audio
{
namespace
{
// Room for a long run of events; a file larger than this is no events file.
constexpr std::uint64_t maximumEventsFileBytes = 1 << 20;

juce::String quoted (const juce::String& text) { return "\"" + text + "\""; }

bool isWholeNumber (const juce::String& word, bool maySign)
{
    // At most nine digits are let through so that the later conversion to int cannot overflow: the
    // largest is 999999999, below 2147483647. "-1" passes only where a sign is allowed, and "-"
    // alone leaves no digits and fails.
    const auto digits = maySign && word.startsWithChar ('-') ? word.substring (1) : word;
    return digits.isNotEmpty() && digits.length() <= 9 && digits.containsOnly ("0123456789");
}

bool isRate (const juce::String& word)
{
    // The character check leaves no room for a sign or an exponent, and a rate of 0 is refused.
    return word.isNotEmpty() && word.length() <= 12 && word.containsOnly ("0123456789.") && word.getDoubleValue() > 0.0;
}

// A signed decimal within the room file's range for a clock's drift.
bool isDriftPpm (const juce::String& word)
{
    // The first and last point must be at the same index, which also holds when there is none
    // (both -1). "-0.5" passes; "1.2.3" has points at 1 and 3 and is refused.
    const auto digits = word.startsWithChar ('-') ? word.substring (1) : word;
    return digits.isNotEmpty() && digits.length() <= 12 && digits.containsOnly ("0123456789.")
           && digits.indexOfChar ('.') == digits.lastIndexOfChar ('.') && digits != "."
           && std::abs (word.getDoubleValue()) <= largestSimulatedDriftPpm;
}
} // namespace

SimulatedEventsFile::SimulatedEventsFile (std::shared_ptr<SimulatedWorld> worldIn, juce::File fileIn, Report reportIn)
    : world (std::move (worldIn)), file (std::move (fileIn)), report (std::move (reportIn))
{
    readNow();
    follower.emplace ([this] { readNow(); });
}

SimulatedEventsFile::~SimulatedEventsFile()
{
    // The follower thread is joined here, while the members its reading uses still exist.
    follower.reset();
}

void SimulatedEventsFile::readNow()
{
    const std::lock_guard lock (mutex);
    const auto setting = juce::String (simulatedAudioEventsSetting) + ": ";
    juce::String text;
    // A file not made yet has no events yet.
    if (! file.exists())
        return;
    if (const auto read = OutsideFile::readText (file, maximumEventsFileBytes, text); read.failed())
    {
        // The same failure would otherwise be reported on each poll. A successful read clears the
        // remembered text, so a later return of the failure is told again.
        if (read.getErrorMessage() != lastFailure)
            report (setting + "cannot read " + file.getFullPathName() + " (" + read.getErrorMessage() + ")");
        lastFailure = read.getErrorMessage();
        return;
    }
    lastFailure = {};
    // The offset counts bytes of UTF-8, not characters, so names with accents do not shift it.
    const auto bytes = text.toStdString();
    // With 100 bytes taken and only 40 now in the file, reading starts again at 0.
    if (bytes.size() < takenBytes)
        takenBytes = 0;
    // Text after the last line break stays for a later read. For "unplug a", a line break and
    // "rep", the break is at 8, the offset becomes 9 and "rep" waits until its line ends.
    for (auto end = bytes.find ('\n', takenBytes); end != std::string::npos; end = bytes.find ('\n', takenBytes))
    {
        const auto line = juce::String::fromUTF8 (bytes.data() + takenBytes, int (end - takenBytes)).trim();
        // Moved on before the line is looked at, so comments, blank lines and refused events also
        // count as taken.
        takenBytes = end + 1;
        if (line.isNotEmpty() && ! line.startsWithChar ('#'))
            play (line);
    }
}

void SimulatedEventsFile::play (const juce::String& line)
{
    const auto setting = juce::String (simulatedAudioEventsSetting) + ": ";
    juce::StringArray words;
    // The empty third argument means no quote characters: quotation marks in a line stay part of
    // its words.
    words.addTokens (line, " \t", "");
    words.removeEmptyStrings();
    const auto verb = words[0];
    // A StringArray index past the end gives an empty string, so a line with a verb alone needs no
    // length check here.
    const auto uid = words[1];
    // An unplugged device is still the room's (it may be plugged back in).
    const auto known = world->idOf (uid.toStdString()) != noObject;
    const auto usage = [&] (const char* form) { report (setting + quoted (line) + ": the line is \"" + form + "\""); };
    // Unknown verbs end here, which is why the last else of the chain below can only mean a
    // malformed drift line.
    if (! juce::StringArray { "unplug", "replug", "rename", "xrun", "rate", "hog", "drift" }.contains (verb))
    {
        report (setting + quoted (line) + ": no such event (unplug, replug, rename, xrun, rate, hog or drift)");
        return;
    }
    if (! known)
    {
        report (setting + quoted (line) + ": the room has no device " + quoted (uid));
        return;
    }
    const auto id = uid.toStdString();
    const auto said = "simulated room: " + quoted (uid) + " ";
    if (verb == "unplug" && words.size() == 2)
    {
        world->unplug (id);
        report (said + "is unplugged");
    }
    else if (verb == "unplug")
        usage ("unplug UID");
    else if (verb == "replug" && words.size() == 2)
    {
        world->replug (id);
        report (said + "is plugged back in");
    }
    else if (verb == "replug")
        usage ("replug UID");
    else if (verb == "rename" && words.size() >= 3)
    {
        // The name is cut from the line and not joined from the words, so spaces inside it
        // survive. In "rename mic1 Desk  Mic", dropping 6 characters, the space and then 4 more
        // leaves "Desk  Mic" with both its spaces.
        const auto name = line.substring (verb.length()).trimStart().substring (uid.length()).trim();
        world->rename (id, name.toStdString());
        report (said + "is now called " + quoted (name));
    }
    else if (verb == "rename")
        usage ("rename UID NAME");
    else if (verb == "xrun" && (words.size() == 3 || words.size() == 4) && isWholeNumber (words[2], false)
             && (words.size() == 3 || isWholeNumber (words[3], false)) && words[2].getIntValue() > 0)
    {
        const auto frames = words[2].getIntValue();
        const auto count = words.size() == 4 ? words[3].getIntValue() : 1;
        // The report tells the difference in the world's count, not the number asked for: a count
        // going from 5 to 8 is reported as 3 times, and no change as a device without a running
        // stream.
        const auto before = world->xrunCount (id);
        for (int i = 0; i < count; ++i)
            world->xrun (id, frames);
        const auto lost = world->xrunCount (id) - before;
        report (said + (lost > 0 ? "lost " + juce::String (frames) + " frames " + juce::String (lost) + " times"
                                 : juce::String ("has no running stream to lose frames from")));
    }
    else if (verb == "xrun")
        usage ("xrun UID FRAMES [COUNT]");
    else if (verb == "rate" && words.size() == 3 && isRate (words[2]))
    {
        world->setNominalRateElsewhere (id, words[2].getDoubleValue());
        report (said + "was set to " + words[2] + " Hz by another program");
    }
    else if (verb == "rate")
        usage ("rate UID HZ");
    else if (verb == "hog" && words.size() == 3 && isWholeNumber (words[2], true) && words[2].getIntValue() >= -1)
    {
        const auto pid = words[2].getIntValue();
        world->setHogOwner (id, pid);
        report (said + (pid == -1 ? juce::String ("is nobody's own again") : "is held by process " + words[2]));
    }
    else if (verb == "hog")
        usage ("hog UID PID");
    else if (verb == "drift" && words.size() == 3 && isDriftPpm (words[2]))
    {
        world->setDriftPpm (id, words[2].getDoubleValue());
        report (said + "runs its clock at " + words[2] + " ppm from its next stream start");
    }
    else
        usage ("drift UID PPM");
}
} // namespace RezovErizo::Platform::Audio

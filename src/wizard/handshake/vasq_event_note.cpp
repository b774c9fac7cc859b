/*
 * Keeps the history of one episode of failed device releases in two files: a JSON marker that
 * carries it from one event to the next, and a text note for people to read. recordEvent drives
 * both. A failure is appended to the episode read from the marker, and a recovery closes it. In
 * either case the marker is written first, then the previous note is deleted and a complete new
 * one written; after a recovery the marker goes as well, once the note is on disk. Negative times
 * mean unknown throughout.
 */
#include "wizard/handshake/vasq_event_note.h"

#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
using VasqReleaseFailureMarker::Episode;
using VasqReleaseFailureMarker::Failure;

// A member of another type counts as missing: a reason stored as the number 5 gives the fallback
// and not "5".
juce::String readStringMember (const juce::var& object, const char* name, const juce::String& fallback)
{
    const auto& value = object[name];
    return value.isString() ? value.toString() : fallback;
}

// Whole numbers that were stored as doubles are accepted up to 2^53, the limit to which a double
// holds each integer exactly. 1.5, infinities, strings and booleans give the fallback, and the
// checks come before the cast because converting an out-of-range double is undefined.
std::int64_t readInt64Member (const juce::var& object, const char* name, std::int64_t fallback)
{
    const auto& value = object[name];
    if (value.isInt() || value.isInt64())
        return (std::int64_t) (juce::int64) value;
    if (value.isDouble())
    {
        const double d = (double) value;
        if (std::isfinite (d) && std::floor (d) == d && std::abs (d) <= 9007199254740992.0)
            return (std::int64_t) d;
    }
    return fallback;
}

// Asked before narrowing, so that a stored 3000000000 becomes the caller's default and not a
// wrapped negative number.
bool fitsInt32 (std::int64_t value)
{
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Reads a list entry and also the root object, which has the same members except that its time is
// under another key; hence timeKey. A missing vasq_answered converts to false.
Failure readFailure (const juce::var& object, const char* timeKey)
{
    Failure failure;
    failure.at_epoch_ms = readInt64Member (object, timeKey, -1);
    failure.uptime_s = readInt64Member (object, "uptime_s", -1);
    failure.reason = readStringMember (object, "reason", "unknown");
    failure.vasq_answered = (bool) object["vasq_answered"];
    failure.vasq_mode = readStringMember (object, "vasq_mode", {});
    const auto page = readInt64Member (object, "entry_page", -1);
    failure.entry_page = fitsInt32 (page) ? (std::int32_t) page : -1;
    return failure;
}

// The count may exceed the list but not fall below it: a stored 0 with three entries gives 3, a
// stored 7 with three entries stays 7.
std::int32_t storedCount (const Episode& episode)
{
    return std::max (episode.failures_count, (std::int32_t) episode.failures.size());
}

// The note is made of key=value lines, so a line break inside a value would start a false line.
// Each break character becomes a space, and the ends are trimmed.
juce::String oneLine (const juce::String& text)
{
    return text.replaceCharacters ("\r\n", "  ").trim();
}

juce::String orUnknown (std::int64_t value)
{
    return value < 0 ? juce::String ("unknown") : juce::String (value);
}

// Wall clock minus uptime, in seconds: 1700000000000 ms with an uptime of 3600 s gives 1699996400.
// Either value unknown makes the result unknown.
juce::String bootEpochText (std::int64_t atMs, std::int64_t uptimeS)
{
    return atMs < 0 || uptimeS < 0 ? juce::String ("unknown") : juce::String (atMs / 1000 - uptimeS);
}

/** The boot instant at "current" lies after "previous" (less the tolerance). */
bool bootedBetween (std::int64_t previousAtMs, std::int64_t currentAtMs, std::int64_t currentUptimeS)
{
    // Compares whole seconds. With the previous event at 1000 s and the current one at 5000 s with
    // 600 s of uptime, the machine started at 4400 s, after the previous event, so it counts as a
    // reboot. Any unknown value gives false, so a gap in the data is not reported as one.
    return previousAtMs >= 0 && currentAtMs >= 0 && currentUptimeS >= 0
           && previousAtMs / 1000 - VasqEventNote::bootInstantToleranceS < currentAtMs / 1000 - currentUptimeS;
}

// isEventNoteName checks for exactly this 19-character shape, so the two must change together.
juce::String localStamp (std::int64_t epochMs)
{
    return juce::Time (epochMs).formatted ("%Y-%m-%d_%H-%M-%S");
}

bool isDigit (juce::juce_wchar c)
{
    return c >= '0' && c <= '9';
}
} // namespace

namespace VasqReleaseFailureMarker
{
// Nothing is returned only when there is no file. A marker that exists but cannot be used still
// yields an episode, so recordEvent goes on with it instead of treating the failure as the first.
std::optional<Episode> readReleaseFailureMarker (const juce::File& file)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return std::nullopt;

    // Any process of the user can write the marker: read it bounded, strict and never
    // through a link; a marker that cannot be read counts as an empty one.
    constexpr std::uint64_t maxMarkerBytes = 256 * 1024;
    juce::var root;
    if (OutsideFile::readJson (file, maxMarkerBytes, root).failed() || ! root.isObject())
        root = juce::var (new juce::DynamicObject());

    Episode episode;
    if (const auto* list = root["failures"].getArray())
        for (const auto& entry : *list)
            if (entry.isObject())
                episode.failures.push_back (readFailure (entry, "at_epoch_ms"));
    // Without a usable list the root fields supply one failure, with unknown times and reason
    // "unknown" when they are missing too. A returned episode therefore has at least one failure,
    // which the front() below relies on.
    if (episode.failures.empty())
        episode.failures.push_back (readFailure (root, "written_epoch_ms"));

    episode.platform = readStringMember (root, "platform", {});
    episode.first_written_epoch_ms = readInt64Member (root, "first_written_epoch_ms", episode.failures.front().at_epoch_ms);
    // A count that is missing or does not fit becomes 0 first, and storedCount then raises it to
    // the length of the list.
    const auto count = readInt64Member (root, "failures_count", 0);
    episode.failures_count = fitsInt32 (count) ? (std::int32_t) count : 0;
    episode.failures_count = storedCount (episode);
    episode.note_file = readStringMember (root, "note_file", {});
    return episode;
}

// The recovery members of the episode are not stored, so a marker that outlives a recovery reads
// as an episode still open.
juce::var markerJson (const Episode& episode)
{
    auto* object = new juce::DynamicObject();
    // The var takes shared ownership of the object at once; the raw pointer is then just a shorter
    // way to fill it.
    juce::var root (object);
    object->setProperty ("v", 1);
    if (! episode.failures.empty())
    {
        // The newest failure is repeated at the top level, under the keys the reader falls back on
        // when the list yields nothing.
        const auto& last = episode.failures.back();
        object->setProperty ("uptime_s", (juce::int64) last.uptime_s);
        object->setProperty ("reason", last.reason);
        object->setProperty ("written_epoch_ms", (juce::int64) last.at_epoch_ms);
        object->setProperty ("vasq_answered", last.vasq_answered);
        object->setProperty ("vasq_mode", last.vasq_mode);
        object->setProperty ("entry_page", last.entry_page);
    }
    object->setProperty ("first_written_epoch_ms", (juce::int64) episode.first_written_epoch_ms);
    object->setProperty ("platform", episode.platform);
    object->setProperty ("failures_count", storedCount (episode));
    juce::Array<juce::var> failures;
    for (const auto& failure : episode.failures)
    {
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("at_epoch_ms", (juce::int64) failure.at_epoch_ms);
        entry->setProperty ("uptime_s", (juce::int64) failure.uptime_s);
        entry->setProperty ("reason", failure.reason);
        entry->setProperty ("vasq_answered", failure.vasq_answered);
        entry->setProperty ("vasq_mode", failure.vasq_mode);
        entry->setProperty ("entry_page", failure.entry_page);
        failures.add (juce::var (entry));
    }
    object->setProperty ("failures", failures);
    object->setProperty ("note_file", episode.note_file);
    return root;
}

bool writeReleaseFailureMarker (const juce::File& file, const Episode& episode)
{
    file.getParentDirectory().createDirectory();
    // Flushed and renamed into place: juce::File::replaceWithText reports success on a full disk.
    const auto text = juce::JSON::toString (markerJson (episode), true, 15).toStdString();
    return AtomicFileWriter::replaceContent (file, text.data(), text.size(), AtomicFileWriter::Access::ownerOnly);
}
} // namespace VasqReleaseFailureMarker

namespace VasqEventNote
{
// Works on the magnitude and puts the sign in front, because dividing a negative offset would mark
// both parts: -210 minutes becomes "-03:30" and not "-3:-30".
juce::String formatLocalTime (std::int64_t epochMs)
{
    if (epochMs < 0)
        return "unknown";
    const juce::Time time (epochMs);
    const int offsetMinutes = time.getUTCOffsetSeconds() / 60;
    const int magnitude = std::abs (offsetMinutes);
    return time.formatted ("%Y-%m-%d %H:%M:%S") + " UTC" + (offsetMinutes < 0 ? "-" : "+")
           + juce::String (magnitude / 60).paddedLeft ('0', 2) + ":" + juce::String (magnitude % 60).paddedLeft ('0', 2);
}

// Picks a free name without creating the file. A second note within the same second gets a
// bracketed number, "(2)", before the extension, which isEventNoteName allows for.
juce::File eventNoteFile (const juce::File& logsFolder, std::int64_t nowEpochMs)
{
    return logsFolder.getNonexistentChildFile ("RezovErizo_Wizard_" + localStamp (nowEpochMs) + "_vasq-release", ".txt", true);
}

// Decides whether a name read from the marker may be deleted. Each position must match a fixed
// character or a digit, so a name with a path separator or of any unrelated file does not pass.
bool isEventNoteName (const juce::String& name)
{
    static const juce::String head ("RezovErizo_Wizard_"), tail (".txt"), word ("_vasq-release");
    if (! name.startsWith (head) || ! name.endsWith (tail))
        return false;
    const auto middle = name.substring (head.length(), name.length() - tail.length());
    // Makes sure that the stamp and the word both fit before single characters are looked up.
    if (middle.length() < 19 + word.length())
        return false;
    static const char* const stampShape = "DDDD-DD-DD_DD-DD-DD";
    for (int i = 0; i < 19; ++i)
    {
        const auto c = middle[i];
        if (stampShape[i] == 'D' ? ! isDigit (c) : c != (juce::juce_wchar) stampShape[i])
            return false;
    }
    if (middle.substring (19, 19 + word.length()) != word)
        return false;
    // What may follow is nothing or a number in brackets: "(2)" passes, while "()" fails on its
    // length and "(a)" on the digit test.
    const auto rest = middle.substring (19 + word.length());
    if (rest.isEmpty())
        return true;
    if (rest.length() < 3 || ! rest.startsWithChar ('(') || ! rest.endsWithChar (')'))
        return false;
    for (int i = 1; i < rest.length() - 1; ++i)
        if (! isDigit (rest[i]))
            return false;
    return true;
}

// Does nothing for a name that is not a note's, including the empty one of an episode's first
// failure. The ".anonsent" companion goes with the note so that it is not left without one.
void deletePreviousEventNote (const juce::File& logsFolder, const juce::String& name)
{
    if (! isEventNoteName (name))
        return;
    logsFolder.getChildFile (name).deleteFile();
    logsFolder.getChildFile (name + ".anonsent").deleteFile();
}

// Builds the whole text from the episode and changes nothing. An unknown first time is taken from
// the oldest failure in the list; the last time comes from the newest.
juce::String formatEventNote (const Episode& episode, std::int64_t nowEpochMs, const juce::String& appBuild)
{
    std::int64_t first = episode.first_written_epoch_ms < 0 ? -1 : episode.first_written_epoch_ms;
    std::int64_t last = -1;
    if (! episode.failures.empty())
    {
        if (first < 0)
            first = episode.failures.front().at_epoch_ms;
        last = episode.failures.back().at_epoch_ms;
    }

    juce::StringArray reasons;
    int reboots = 0;
    for (size_t i = 0; i < episode.failures.size(); ++i)
    {
        reasons.add (oneLine (episode.failures[i].reason));
        // Compares each failure with the one before it, so the first has nothing to compare with.
        // Three failures with one restart between the second and third give 1.
        if (i > 0 && bootedBetween (episode.failures[i - 1].at_epoch_ms, episode.failures[i].at_epoch_ms, episode.failures[i].uptime_s))
            ++reboots;
    }

    juce::StringArray lines {
        "Velko Audio Event Notes (not a crash)",
        "Event: vasq_release_episode",
        juce::String ("State: ") + (episode.recovered ? "recovered" : "failed"),
        "Application: Wizard",
        "App Build:   " + oneLine (appBuild),
        "Timestamp:   " + localStamp (nowEpochMs),
        "",
        "# Tessaly Desktop did not release the audio devices when a measurement flow was entered.",
        "# One note per episode, re-written on every event (each failure, then the recovery): the newest copy is the whole episode.",
        "# *_epoch_ms = wall clock; *_boot_epoch_s = wall clock - uptime; rebooted / reboots_between_failures compare boot instants",
        "# (later by more than boot_instant_tolerance_s); a wall-clock step between two events also moves them.",
        "",
        "platform=" + (episode.platform.isEmpty() ? juce::String ("unreported") : oneLine (episode.platform)),
        "failures_count=" + juce::String (storedCount (episode)),
        "first_failed_at_epoch_ms=" + orUnknown (first),
        "first_failed_at_local=" + formatLocalTime (first),
        "last_failed_at_epoch_ms=" + orUnknown (last),
        "last_failed_at_local=" + formatLocalTime (last),
        "reasons=" + reasons.joinIntoString (","),
        "reboots_between_failures=" + juce::String (reboots),
        "boot_instant_tolerance_s=" + juce::String (bootInstantToleranceS),
    };

    // Blocks are numbered from 1 in list order. failures_count can be higher than the last number,
    // when the marker counted more failures than its list holds.
    int n = 0;
    for (const auto& failure : episode.failures)
    {
        const auto prefix = "failure_" + juce::String (++n) + "_";
        lines.add ("");
        lines.add (prefix + "at_epoch_ms=" + orUnknown (failure.at_epoch_ms));
        lines.add (prefix + "at_local=" + formatLocalTime (failure.at_epoch_ms));
        lines.add (prefix + "reason=" + oneLine (failure.reason));
        lines.add (prefix + "vasq_mode=" + (failure.vasq_mode.isEmpty() ? juce::String ("unreported") : oneLine (failure.vasq_mode)));
        lines.add (prefix + "vasq_answered=" + (failure.vasq_answered ? "true" : "false"));
        lines.add (prefix + "entry_page=" + orUnknown (failure.entry_page));
        lines.add (prefix + "uptime_s=" + orUnknown (failure.uptime_s));
        lines.add (prefix + "boot_epoch_s=" + bootEpochText (failure.at_epoch_ms, failure.uptime_s));
    }

    if (episode.recovered)
    {
        lines.add ("");
        lines.add ("recovered_at_epoch_ms=" + orUnknown (episode.recovered_at_epoch_ms));
        lines.add ("recovered_at_local=" + formatLocalTime (episode.recovered_at_epoch_ms));
        lines.add ("recovered_uptime_s=" + orUnknown (episode.recovered_uptime_s));
        lines.add ("recovered_boot_epoch_s=" + bootEpochText (episode.recovered_at_epoch_ms, episode.recovered_uptime_s));
        lines.add (juce::String ("vasq_released=") + (episode.vasq_released ? "true" : "false"));
        lines.add (juce::String ("rebooted=") + (episode.rebooted ? "true" : "false"));
    }
    return lines.joinIntoString ("\n") + "\n";
}

bool writeEventNote (const juce::File& note, const Episode& episode, std::int64_t nowEpochMs, const juce::String& appBuild)
{
    if (! note.getParentDirectory().createDirectory())
        return false;
    // The lines end with "\n" as formatted; the crash reporter may read the note at any time.
    const auto text = formatEventNote (episode, nowEpochMs, appBuild).toStdString();
    return AtomicFileWriter::replaceContent (note, text.data(), text.size(), AtomicFileWriter::Access::ownerOnly);
}

// The steps are ordered so that the marker on disk names the note to be replaced next time. If the
// marker cannot be written, the previous note stays and no new one is made, since nothing would
// point to it. The returned episode includes the new event even when a write failed.
RecordResult recordEvent (const juce::File& logsFolder, const juce::File& markerFile, const Event& event,
                          std::int64_t nowEpochMs, std::int64_t uptimeS, const juce::String& appBuild,
                          const juce::String& platform)
{
    RecordResult result;
    if (event.kind == Event::Kind::failed)
    {
        // Chosen while the previous note still exists, so two events within one second get
        // different names and the deletion below cannot hit the new note.
        const auto note = eventNoteFile (logsFolder, nowEpochMs);
        auto episode = VasqReleaseFailureMarker::readReleaseFailureMarker (markerFile).value_or (Episode {});
        // True for a new episode alone, because a marker that was read has at least one failure.
        // Later failures keep the first time.
        if (episode.failures.empty())
            episode.first_written_epoch_ms = nowEpochMs;
        if (episode.platform.isEmpty())
            episode.platform = platform;

        auto failure = event.failure;
        // Time and uptime come from the arguments and overwrite whatever the event carried, so
        // that both belong to the same moment.
        failure.at_epoch_ms = nowEpochMs;
        failure.uptime_s = uptimeS;
        episode.failures.push_back (failure);
        // Stops at the largest 32-bit value, since adding one there would overflow a signed
        // integer.
        const auto raised = episode.failures_count == std::numeric_limits<std::int32_t>::max() ? episode.failures_count
                                                                                                : episode.failures_count + 1;
        episode.failures_count = std::max (raised, (std::int32_t) episode.failures.size());

        // Saved before the new name takes its place, as the episode holds just one note name.
        const auto previousNote = episode.note_file;
        episode.note_file = note.getFileName();
        const bool ok = VasqReleaseFailureMarker::writeReleaseFailureMarker (markerFile, episode);
        result.notePath = note;
        if (ok)
        {
            deletePreviousEventNote (logsFolder, previousNote);
            result.noteWritten = writeEventNote (note, episode, nowEpochMs, appBuild);
        }
        result.episode = std::move (episode);
        return result;
    }

    auto read = VasqReleaseFailureMarker::readReleaseFailureMarker (markerFile);
    // Without a marker no episode is open, so a recovery leaves the disk untouched and returns an
    // empty result.
    if (! read.has_value())
        return result;
    auto episode = std::move (*read);
    const auto lastAt = episode.failures.empty() ? -1 : episode.failures.back().at_epoch_ms;
    // Measured from the newest failure to now. If its time is unknown, the -1 makes the answer
    // false.
    episode.rebooted = bootedBetween (lastAt, nowEpochMs, uptimeS);
    episode.recovered = true;
    episode.recovered_at_epoch_ms = nowEpochMs;
    episode.recovered_uptime_s = uptimeS;
    episode.vasq_released = event.vasq_released;

    const auto note = eventNoteFile (logsFolder, nowEpochMs);
    const auto previousNote = episode.note_file;
    if (episode.platform.isEmpty())
        episode.platform = platform;
    episode.note_file = note.getFileName();
    bool closed = false;
    // The marker gets the new note name before the note exists. Should the note then fail, the
    // marker is still there and the next event takes the episode up again.
    if (VasqReleaseFailureMarker::writeReleaseFailureMarker (markerFile, episode))
    {
        deletePreviousEventNote (logsFolder, previousNote);
        result.notePath = note;
        result.noteWritten = writeEventNote (note, episode, nowEpochMs, appBuild);
        closed = result.noteWritten;
    }
    // The marker goes only after the closing note is on disk; deleting it earlier could lose the
    // episode along with a failed note.
    if (closed)
        markerFile.deleteFile();
    result.episode = std::move (episode);
    return result;
}
} // namespace VasqEventNote
} // namespace RezovErizo::Wizard

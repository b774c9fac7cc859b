// The release-failure marker and its event notes on real files: episodes over several failures and
// their recovery, the older single-failure form, damaged markers and the note-name check that keeps
// an edited marker from deleting other files.

#include "support/temp_home.h"

#include "wizard/handshake/vasq_event_note.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Wizard;
using VasqEventNote::Event;

// A whole second, 2027-01-15 08:00:00 UTC. Adding 200 ms therefore stays inside the same second,
// which the test of two notes in one second relies on.
constexpr std::int64_t t0 = 1800000000000; // ms since the epoch
// Together with t0 this puts the boot instant at 1800000000 - 5000 = 1799995000 s, the value the
// notes print as failure_1_boot_epoch_s.
constexpr std::int64_t uptime = 5000;      // s

// GoogleTest builds a new fixture for each test, so every test starts with a temporary home of its
// own and no marker or note from another test.
class VasqEventNoteTest : public ::testing::Test
{
protected:
    juce::File logs() const { return home.home().getChildFile ("Logs"); }
    juce::File marker() const { return home.home().getChildFile ("lib/vasq-release-failed.json"); }

    // The defaults describe a failure with no answer: the empty mode is printed in the note as
    // "unreported", and page 5 turns up as entry_page in the golden text.
    static Event failure (const juce::String& reason, bool answered = false, const juce::String& mode = {}, int page = 5)
    {
        Event event;
        event.kind = Event::Kind::failed;
        event.failure.reason = reason;
        event.failure.vasq_answered = answered;
        event.failure.vasq_mode = mode;
        event.failure.entry_page = page;
        return event;
    }

    // The failure part of the event stays at its defaults here. The failures a recovery note lists
    // come from the marker, not from this event.
    static Event recovery (bool released)
    {
        Event event;
        event.kind = Event::Kind::recovered;
        event.vasq_released = released;
        return event;
    }

    // The default uptime does not follow nowMs. A caller that moves the clock and wants the same
    // boot has to move both: t0 + 60000 with uptime + 60 gives 1800000060 - 5060 = 1799995000 s
    // again.
    VasqEventNote::RecordResult record (const Event& event, std::int64_t nowMs, std::int64_t uptimeS = uptime,
                                        const juce::String& platform = "Mac OSX 12")
    {
        return VasqEventNote::recordEvent (logs(), marker(), event, nowMs, uptimeS, "1.0.0341", platform);
    }

    // Lists all files directly in the folder, whatever their names, so a leftover old note or an
    // unexpected extra file changes the counts the tests check.
    juce::Array<juce::File> notes() const { return logs().findChildFiles (juce::File::findFiles, false, "*"); }
    // Text that does not parse gives a void value, and getArray() on its members gives null. The
    // tests assert on that pointer before they index into the list.
    juce::var markerJson() const { return juce::JSON::parse (marker().loadFileAsString()); }

    Testing::TempHome home;
};

TEST_F (VasqEventNoteTest, AnEpisodeOfThreeFailuresAndItsRecovery)
{
    // Three failures a minute apart, with the uptime advancing by the same amount, so all of them
    // belong to one boot. The second is the one with an answer and a mode.
    record (failure ("timed_out"), t0);
    record (failure ("refused", true, "engine_running"), t0 + 60000, uptime + 60);
    const auto third = record (failure ("connect_failed"), t0 + 120000, uptime + 120);
    ASSERT_TRUE (third.noteWritten);

    const auto json = markerJson();
    // Points into the array held by json, so json has to stay alive as long as failures is used.
    const auto* failures = json["failures"].getArray();
    ASSERT_NE (failures, nullptr);
    ASSERT_EQ (failures->size(), 3);
    EXPECT_EQ ((*failures)[0]["reason"].toString(), "timed_out"); // oldest first
    EXPECT_EQ ((*failures)[2]["reason"].toString(), "connect_failed");
    // The count is stored beside the list and is not just its length: a marker can report more
    // failures than it lists, as the "count above the list" case below shows.
    EXPECT_EQ ((juce::int64) json["failures_count"], 3);
    // The time of the first failure stays fixed over the episode, while written_epoch_ms moves on
    // with each failure.
    EXPECT_EQ ((juce::int64) json["first_written_epoch_ms"], t0);
    EXPECT_EQ ((juce::int64) json["written_epoch_ms"], t0 + 120000); // the newest failure's copy
    // The marker remembers the name of the newest note. This is how the next event knows which
    // file it replaces.
    EXPECT_EQ (json["note_file"].toString(), third.notePath.getFileName());
    EXPECT_EQ (json["platform"].toString(), "Mac OSX 12");
    const auto text = marker().loadFileAsString();
    // Checked on the raw text because the parsed value would hide line breaks, spacing and the
    // order of the keys.
    EXPECT_FALSE (text.containsChar ('\n'));
    EXPECT_TRUE (text.startsWith ("{\"v\": 1, \"uptime_s\": "));
    ASSERT_EQ (notes().size(), 1); // each note replaces the previous one

    // The recovery's boot instant is 1800000180 - 5180 = 1799995000 s, the same as for the
    // failures and long before the last of them, so it does not count as a reboot.
    const auto recovered = record (recovery (true), t0 + 180000, uptime + 180);
    ASSERT_TRUE (recovered.episode.has_value());
    EXPECT_FALSE (recovered.episode->rebooted);
    EXPECT_TRUE (recovered.noteWritten);
    // Deleting the marker closes the episode. The recovery note stays behind, as the last and
    // complete copy.
    EXPECT_FALSE (marker().exists());
    const auto left = notes();
    ASSERT_EQ (left.size(), 1);
    EXPECT_EQ (left[0], recovered.notePath);
    const auto note = left[0].loadFileAsString();
    EXPECT_TRUE (note.startsWith ("Velko Audio Event Notes (not a crash)\nEvent: vasq_release_episode\nState: recovered\n"));
    // The line feeds on both sides pin a whole line: "failures_count=3" alone would also match a
    // count of 30.
    EXPECT_TRUE (note.contains ("\nfailures_count=3\n"));
    EXPECT_TRUE (note.contains ("\nreasons=timed_out,refused,connect_failed\n"));
    EXPECT_TRUE (note.contains ("\nfailure_3_reason=connect_failed\n"));
    // Failures are numbered from 1 in the note but from 0 in the marker's array, so failure_2 is
    // the entry at index 1.
    EXPECT_TRUE (note.contains ("\nfailure_2_vasq_mode=engine_running\n"));
    EXPECT_TRUE (note.contains ("\nfailure_1_vasq_mode=unreported\n"));
    // Milliseconds become seconds before the uptime is taken off: 1800000000000 / 1000 - 5000 =
    // 1799995000.
    EXPECT_TRUE (note.contains ("\nfailure_1_boot_epoch_s=" + juce::String (t0 / 1000 - uptime) + "\n"));
    EXPECT_TRUE (note.contains ("\nvasq_released=true\nrebooted=false\n"));
    EXPECT_TRUE (note.endsWith ("\n"));

    // A recovery without an open episode leaves no trace.
    const auto none = record (recovery (true), t0 + 240000);
    EXPECT_FALSE (none.episode.has_value());
    // The one file is the closed episode's note. A recovery with no marker neither adds a note nor
    // removes that one.
    EXPECT_EQ (notes().size(), 1);
}

// Each case puts a marker in place by hand and then records one real failure. What could be read
// from the old content comes first in the new marker, and the new failure comes last.
TEST_F (VasqEventNoteTest, OlderAndDamagedMarkersStillReadAsAnEpisode)
{
    struct Case
    {
        const char* name;
        const char* content;
        // Length of the list after the new failure is appended, so one more than the number of
        // entries taken from the old content.
        int failuresAfter;
        // The episode's total, which also covers failures that the list does not hold.
        int countAfter;
        const char* firstReason;
        // The value -1 stands for a time that the old content did not give.
        std::int64_t firstAt;
    };
    // Unreadable content counts as one failure with reason "unknown", so the new one makes 2. With
    // two entries and a count of 5, the list grows to 3 and the count to 6. Entries 7 and "x" are
    // dropped, which leaves one, and 12.0 is read as 12. The count 99999999999 does not fit 32
    // bits, so the list's length of 1 is used instead and becomes 2.
    const Case cases[] = {
        { "single-failure form", R"({"v":1,"reason":"refused","written_epoch_ms":1700000000000,"uptime_s":40,"entry_page":13})", 2, 2,
          "refused", 1700000000000 },
        { "not JSON", "{{{ nonsense", 2, 2, "unknown", -1 },
        { "not an object", "[1,2,3]", 2, 2, "unknown", -1 },
        { "count above the list", R"({"failures":[{"reason":"a"},{"reason":"b"}],"failures_count":5})", 3, 6, "a", -1 },
        { "entries that are not objects", R"({"failures":[7,"x",{"reason":"c","at_epoch_ms":12.0}]})", 2, 2, "c", 12 },
        { "count outside 32 bits", R"({"failures":[{"reason":"d"}],"failures_count":99999999999})", 2, 2, "d", -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The text cannot be written unless the folder is there, and no event has been recorded
        // yet in the first pass that would have made it.
        marker().getParentDirectory().createDirectory();
        ASSERT_TRUE (marker().replaceWithText (c.content));
        // Runs the full path: read the old marker, append this failure, write the marker in the
        // current form.
        record (failure ("timed_out"), t0);
        const auto json = markerJson();
        const auto* failures = json["failures"].getArray();
        ASSERT_NE (failures, nullptr);
        EXPECT_EQ (failures->size(), c.failuresAfter);
        EXPECT_EQ ((int) json["failures_count"], c.countAfter);
        EXPECT_EQ ((*failures)[0]["reason"].toString(), c.firstReason);
        EXPECT_EQ ((juce::int64) (*failures)[0]["at_epoch_ms"], c.firstAt);
        // The new failure is at the end in every case, whether the list has 2 or 3 entries.
        EXPECT_EQ ((*failures)[failures->size() - 1]["reason"].toString(), "timed_out");
        marker().deleteFile();
    }

    // Wrong types take the defaults.
    marker().replaceWithText (R"({"failures":[{"reason":5,"uptime_s":"7","entry_page":4294967296,"vasq_mode":true,"vasq_answered":1}]})");
    // Reads the marker directly, as recording another failure would rewrite it. Nothing is
    // converted from text, so "7" is not an uptime. The page 4294967296 is 2 to the power of 32
    // and would become 0 if cut to 32 bits, but reads as -1. The number 1 is accepted for a bool.
    const auto read = VasqReleaseFailureMarker::readReleaseFailureMarker (marker());
    ASSERT_TRUE (read.has_value());
    ASSERT_EQ (read->failures.size(), 1u);
    EXPECT_EQ (read->failures[0].reason, "unknown");
    EXPECT_EQ (read->failures[0].uptime_s, -1);
    EXPECT_EQ (read->failures[0].entry_page, -1);
    EXPECT_EQ (read->failures[0].vasq_mode, "");
    EXPECT_TRUE (read->failures[0].vasq_answered);

    // A path that is not a file gives no episode at all, unlike a damaged file, which gives an
    // episode with an unknown failure.
    EXPECT_FALSE (VasqReleaseFailureMarker::readReleaseFailureMarker (home.home()).has_value()); // a folder
    EXPECT_FALSE (VasqReleaseFailureMarker::readReleaseFailureMarker (home.home().getChildFile ("none.json")).has_value());
}

// The recovery's boot instant is compared with the time of the last failure, less a tolerance. The
// cases at 5 and 7 s lie on either side of the 6 s that the note prints as
// boot_instant_tolerance_s.
TEST_F (VasqEventNoteTest, RebootedComparesTheBootInstantWithTheLastFailure)
{
    struct Case
    {
        std::int64_t bootBeforeFailureS; // the recovery's boot instant, this long before the last failure
        bool rebooted;
    };
    // A boot 5 s before the failure is within the tolerance and counts as a reboot, one 7 s before
    // it does not, and -100 is a boot 100 s after the failure, a plain reboot.
    for (const auto& c : { Case { 5, true }, Case { 7, false }, Case { -100, true } })
    {
        SCOPED_TRACE (c.bootBeforeFailureS);
        const std::int64_t failedAt = t0;
        // An uptime of 10 s puts the failure's own boot at 1799999990 s, earlier than the
        // recovery's boot in all three cases.
        record (failure ("timed_out"), failedAt, 10);
        const std::int64_t now = t0 + 3600000;
        // For the first case this is 1800000000 - 5 = 1799999995 s.
        const std::int64_t bootInstantS = failedAt / 1000 - c.bootBeforeFailureS;
        // The wanted boot instant has to be passed as an uptime: 1800003600 - 1799999995 = 3605 s
        // in the first case. The recovery also closes the episode, so the next pass starts with no
        // marker.
        const auto recovered = record (recovery (false), now, now / 1000 - bootInstantS);
        ASSERT_TRUE (recovered.episode.has_value());
        EXPECT_EQ (recovered.episode->rebooted, c.rebooted);
        EXPECT_TRUE (recovered.notePath.loadFileAsString().contains (juce::String ("\nrebooted=") + (c.rebooted ? "true" : "false") + "\n"));
    }
    // An unknown uptime tells nothing.
    record (failure ("timed_out"), t0, 10);
    // Without an uptime there is no boot instant to compare, and the answer falls back to false.
    // The failure recorded just before is what makes episode hold a value here.
    EXPECT_FALSE (record (recovery (false), t0 + 1000, -1).episode->rebooted);
}

TEST_F (VasqEventNoteTest, NotesInOneSecondAndTextsOnOneLine)
{
    // Line breaks in the reason and the platform would split one key=value line of the note into
    // several, and the uptime of -1 stands for unknown.
    const auto first = record (failure ("refused\r\nby host"), t0, -1, "Mac OSX\n12");
    // Only 200 ms later, so both notes have the same time stamp in their name and the second one
    // needs a number to be distinct.
    const auto second = record (failure ("again", false, {}, -1), t0 + 200);
    EXPECT_TRUE (second.notePath.getFileName().endsWith ("_vasq-release(2).txt")) << second.notePath.getFileName();
    // The "(2)" shows that the first note was still there when the second got its name, so the old
    // note goes after the new name is chosen.
    EXPECT_FALSE (first.notePath.exists()); // the episode's previous note goes
    const auto note = second.notePath.loadFileAsString();
    EXPECT_TRUE (note.contains ("\nplatform=Mac OSX 12\n"));
    // Each control character becomes one space, so "\r\n" leaves two.
    EXPECT_TRUE (note.contains ("\nfailure_1_reason=refused  by host\n"));
    // The boot instant is derived from the uptime, so when one is unknown the other is as well.
    EXPECT_TRUE (note.contains ("\nfailure_1_uptime_s=unknown\nfailure_1_boot_epoch_s=unknown\n"));
    EXPECT_TRUE (note.contains ("\nfailure_2_entry_page=unknown\n"));
    EXPECT_TRUE (note.contains ("\nState: failed\n"));

    // The "(2)" name passes the name check, so the next event deletes it.
    const auto third = record (failure ("third"), t0 + 5000);
    EXPECT_FALSE (second.notePath.exists());
    // The third note falls in another second, so its time stamp differs from the two before it.
    EXPECT_TRUE (third.noteWritten);
}

// The marker is a plain file that can be edited, and its note_file decides what gets deleted. The
// name check is what limits this to files named like the notes.
TEST_F (VasqEventNoteTest, OnlyNotesOfTheNoteShapeAreDeleted)
{
    struct Case
    {
        const char* name;
        bool shaped;
    };
    // The whole name has to match: digits in the date and time, then optional brackets holding at
    // least one digit, then ".txt" as the end. Anything before the prefix, a path separator, or a
    // suffix such as ".bak" makes it fail.
    const Case cases[] = {
        { "RezovErizo_Wizard_2027-01-15_08-00-00_vasq-release.txt", true },
        { "RezovErizo_Wizard_2027-01-15_08-00-00_vasq-release(12).txt", true },
        { "RezovErizo_Wizard_2027-01-15_08-00-00_vasq-release().txt", false },
        { "RezovErizo_Wizard_2027-01-15_08-00-00_vasq-release(1a).txt", false },
        { "RezovErizo_Wizard_2027-01-15_08-00-0x_vasq-release.txt", false },
        { "RezovErizo_Wizard_2027-01-15_08-00-00_vasq-release.txt.bak", false },
        { "../RezovErizo_Wizard_2027-01-15_08-00-00_vasq-release.txt", false },
        { "RezovErizo_Wizard_2027-01-15_08-00-00_vasq-release/../../victim.txt", false },
        { "victim.txt", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (VasqEventNote::isEventNoteName (c.name), c.shaped) << c.name;

    // An edited marker pointing at another file deletes nothing.
    const auto victim = home.home().getChildFile ("victim.txt");
    victim.replaceWithText ("keep");
    marker().getParentDirectory().createDirectory();
    // Seen from Logs, "../victim.txt" is exactly the file written above, so a deletion without the
    // name check would hit it.
    marker().replaceWithText ("{\"failures\":[{\"reason\":\"x\"}],\"note_file\":\"../victim.txt\"}");
    logs().createDirectory();
    record (failure ("timed_out"), t0);
    EXPECT_TRUE (victim.existsAsFile());

    // A shaped name deletes the note and its sent companion.
    const auto shaped = logs().getChildFile (cases[0].name);
    shaped.replaceWithText ("old");
    // The companion's name is the note's full name plus ".anonsent". It does not end in ".txt", so
    // it is reached through its note's name and not by a name in the marker.
    logs().getChildFile (juce::String (cases[0].name) + ".anonsent").replaceWithText ("sent");
    // Called directly with the name, so this part does not depend on what a marker says.
    VasqEventNote::deletePreviousEventNote (logs(), cases[0].name);
    EXPECT_FALSE (shaped.exists());
    EXPECT_FALSE (logs().getChildFile (juce::String (cases[0].name) + ".anonsent").exists());
}

// The marker's note_file is how a later event finds the note it replaces. A note written without a
// marker would therefore stay outside any episode, so a failed marker write stops the note too.
TEST_F (VasqEventNoteTest, AMarkerThatCannotBeWrittenWritesNoNote)
{
    // The marker's folder is a plain file: nothing can be written under it.
    const auto blocked = home.home().getChildFile ("blocked");
    blocked.replaceWithText ("x");
    // The fixture's record() is tied to the regular marker path, so this test calls recordEvent
    // itself with the blocked one.
    const auto result = VasqEventNote::recordEvent (logs(), blocked.getChildFile ("vasq-release-failed.json"), failure ("timed_out"),
                                                    t0, uptime, "1.0.0341", "Mac OSX 12");
    EXPECT_FALSE (result.noteWritten);
    EXPECT_FALSE (result.notePath.exists());
    EXPECT_TRUE (notes().isEmpty());
}

// Compares the full note text in zones whose offsets are not whole hours and lie on both sides of
// UTC, so a lost sign or lost minutes would show. St. John's is on winter time in January, hence
// -03:30.
TEST_F (VasqEventNoteTest, GoldenNotesUnderThreeZones)
{
    const char* before = std::getenv ("TZ");
    // The text is copied because setenv can invalidate the pointer that getenv returned. After the
    // loop the pointer is just compared with null.
    const std::string saved = before != nullptr ? before : "";
    struct Case
    {
        const char* zone;
        const char* failedAt;    // t0 there
        const char* recoveredAt; // t0 + 60 s there
        // The time of the recovery in file-name form: the name and the Timestamp line carry the
        // newest event's time, not the first failure's.
        const char* stamp;
    };
    const Case cases[] = {
        { "UTC", "2027-01-15 08:00:00 UTC+00:00", "2027-01-15 08:01:00 UTC+00:00", "2027-01-15_08-01-00" },
        { "Asia/Kathmandu", "2027-01-15 13:45:00 UTC+05:45", "2027-01-15 13:46:00 UTC+05:45", "2027-01-15_13-46-00" },
        { "America/St_Johns", "2027-01-15 04:30:00 UTC-03:30", "2027-01-15 04:31:00 UTC-03:30", "2027-01-15_04-31-00" },
    };
    for (const auto& c : cases)
    {
        // Setting TZ is not enough by itself. The tzset call after it makes the C library take up
        // the new zone before any local time is formatted.
        SCOPED_TRACE (c.zone);
        ::setenv ("TZ", c.zone, 1);
        ::tzset();
        record (failure ("timeout"), t0);
        // Clock and uptime both move by 60 s, so the boot instant in the note is 1800000060 - 5060
        // = 1799995000, the same as for the failure.
        const auto result = record (recovery (true), t0 + 60000, uptime + 60);
        ASSERT_TRUE (result.noteWritten);
        EXPECT_FALSE (marker().exists());
        const juce::String f (c.failedAt), r (c.recoveredAt);
        // The zone changes just the stamp and the *_local lines. Every epoch value is the same in
        // all three passes. With a single failure the first and last times are equal and there are
        // no reboots between failures to count.
        const juce::String expected = juce::String ("Velko Audio Event Notes (not a crash)\n"
                                                    "Event: vasq_release_episode\n"
                                                    "State: recovered\n"
                                                    "Application: Wizard\n"
                                                    "App Build:   1.0.0341\n"
                                                    "Timestamp:   ")
                                      + c.stamp + "\n\n"
                                      "# Tessaly Desktop did not release the audio devices when a measurement flow was entered.\n"
                                      "# One note per episode, re-written on every event (each failure, then the recovery): the newest copy is the whole episode.\n"
                                      "# *_epoch_ms = wall clock; *_boot_epoch_s = wall clock - uptime; rebooted / reboots_between_failures compare boot instants\n"
                                      "# (later by more than boot_instant_tolerance_s); a wall-clock step between two events also moves them.\n"
                                      "\n"
                                      "platform=Mac OSX 12\n"
                                      "failures_count=1\n"
                                      "first_failed_at_epoch_ms=1800000000000\n"
                                      "first_failed_at_local=" + f + "\n"
                                      "last_failed_at_epoch_ms=1800000000000\n"
                                      "last_failed_at_local=" + f + "\n"
                                      "reasons=timeout\n"
                                      "reboots_between_failures=0\n"
                                      "boot_instant_tolerance_s=6\n"
                                      "\n"
                                      "failure_1_at_epoch_ms=1800000000000\n"
                                      "failure_1_at_local=" + f + "\n"
                                      "failure_1_reason=timeout\n"
                                      "failure_1_vasq_mode=unreported\n"
                                      "failure_1_vasq_answered=false\n"
                                      "failure_1_entry_page=5\n"
                                      "failure_1_uptime_s=5000\n"
                                      "failure_1_boot_epoch_s=1799995000\n"
                                      "\n"
                                      "recovered_at_epoch_ms=1800000060000\n"
                                      "recovered_at_local=" + r + "\n"
                                      "recovered_uptime_s=5060\n"
                                      "recovered_boot_epoch_s=1799995000\n"
                                      "vasq_released=true\n"
                                      "rebooted=false\n";
        const auto note = result.notePath;
        EXPECT_EQ (note.getFileName(), juce::String ("RezovErizo_Wizard_") + c.stamp + "_vasq-release.txt");
        EXPECT_EQ (note.loadFileAsString(), expected);
        // A closed episode's note is not deleted by later events, so the test removes it itself
        // before the next zone.
        note.deleteFile();
    }
    // TZ belongs to the whole process. Tests that run later in the same program would otherwise
    // format their local times in the last zone of the loop.
    if (before != nullptr)
        ::setenv ("TZ", saved.c_str(), 1);
    else
        ::unsetenv ("TZ");
    ::tzset();
}

TEST (VasqEventNoteTime, LocalTimesCarryTheirOffset)
{
    // A time of -1 is the unknown value that the marker reader also uses, and it does not depend
    // on the zone.
    EXPECT_EQ (VasqEventNote::formatLocalTime (-1), "unknown");
    const char* before = std::getenv ("TZ");
    // Copied before the first setenv, for the same reason as in the golden test: the pointer from
    // getenv may not survive it.
    const std::string saved = before != nullptr ? before : "";
    struct Case
    {
        const char* zone;
        const char* text; // 2027-01-14 08:00:00 UTC in that zone
    };
    // Exactly one day, 86400000 ms, before t0.
    const std::int64_t at = 1799913600000; // 2027-01-14 08:00:00 UTC
    // These are POSIX zone rules and need no zone database. Their sign is the reverse of the usual
    // one: it says what to add to local time to get UTC, so "CET-1" is one hour ahead and prints
    // +01:00, and "NST+3:30" is behind and prints -03:30.
    for (const auto& c : { Case { "UTC0", "2027-01-14 08:00:00 UTC+00:00" }, Case { "CET-1", "2027-01-14 09:00:00 UTC+01:00" },
                           Case { "NST+3:30", "2027-01-14 04:30:00 UTC-03:30" } })
    {
        ::setenv ("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ (VasqEventNote::formatLocalTime (at), c.text) << c.zone;
    }
    // Puts the process back into the zone it had before, so the order of the tests does not
    // matter.
    if (before != nullptr)
        ::setenv ("TZ", saved.c_str(), 1);
    else
        ::unsetenv ("TZ");
    ::tzset();
}
} // namespace

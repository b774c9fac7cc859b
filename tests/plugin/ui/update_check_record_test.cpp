// The update-check record on real files in a home of each test's own: what the gate
// makes of the record's age and form, what a report writes or leaves, a lock held by
// another process, and two processes reporting at the same moment.

#include "common/named_lock/named_file_lock.h"
#include "plugin/ui/update_check_record.h"

#include "support/helper_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr juce::int64 hourMs = 3600000;
constexpr juce::int64 minuteMs = 60000;
// A fixed "now", so that ages are exact.
constexpr juce::int64 nowMs = 1767225600000; // 2026-01-01 00:00:00 UTC

class UpdateCheckRecordTest : public ::testing::Test
{
protected:
    // Resolved at each call instead of being stored, so the path is first asked for in a test
    // body, when the fixture's home already exists.
    static juce::File record() { return updateCheckFilePath(); }

    // Makes the folder first, since a test may write before any report has created it. A failed
    // ASSERT here returns from this helper alone; the test body goes on.
    static void writeRecordText (const juce::String& text)
    {
        ASSERT_TRUE (record().getParentDirectory().createDirectory());
        ASSERT_TRUE (record().replaceWithText (text));
    }

    // Built by hand, so the expected form does not depend on the code under test. The version goes
    // in unescaped and must hold no quotes or backslashes.
    static juce::String recordText (const juce::String& version, juce::int64 checkedAtMs)
    {
        return "{\"latestVersion\":\"" + version + "\",\"checkedAtMs\":" + juce::String (checkedAtMs) + "}";
    }

    // Constructed before the test body and destroyed after the body's locals, so the helper
    // process objects go before it does.
    TempHome home;
};

TEST_F (UpdateCheckRecordTest, TheGateAllowsACheckUnlessAVersionWasRecordedWithinSixHours)
{
    struct Case
    {
        const char* name;
        juce::String text; // empty: no record
        bool allowed;
        // The recorded version when the check is refused, blank when it is allowed.
        const char* latest;
    };
    // Six hours are 21600000 ms: an age of 21540000 refuses the check, 21600000 allows it, and an
    // age of -1 counts as no usable record. The rows with a fractional, exponent or quoted time, a
    // numeric or empty version, or trailing text carry a time at most one hour old (1.7672256e12
    // equals nowMs), so their form, not their age, must be what allows the check.
    const std::vector<Case> cases {
        { "no record", {}, true, "" },
        { "5 h 59 min old", recordText ("1.0.0345", nowMs - 6 * hourMs + minuteMs), false, "1.0.0345" },
        { "just written", recordText ("1.0.0345", nowMs), false, "1.0.0345" },
        { "exactly 6 h old", recordText ("1.0.0345", nowMs - 6 * hourMs), true, "" },
        { "in the future", recordText ("1.0.0345", nowMs + 1), true, "" },
        { "fractional time", "{\"latestVersion\":\"1.0.0345\",\"checkedAtMs\":" + juce::String (nowMs - hourMs) + ".5}", true, "" },
        { "time with an exponent", "{\"latestVersion\":\"1.0.0345\",\"checkedAtMs\":1.7672256e12}", true, "" },
        { "time as text", "{\"latestVersion\":\"1.0.0345\",\"checkedAtMs\":\"" + juce::String (nowMs) + "\"}", true, "" },
        { "negative time", recordText ("1.0.0345", -5), true, "" },
        { "version not text", "{\"latestVersion\":10345,\"checkedAtMs\":" + juce::String (nowMs) + "}", true, "" },
        { "empty version", recordText ("", nowMs), true, "" },
        { "not JSON", "latestVersion=1.0.0345", true, "" },
        { "an array", "[\"1.0.0345\"," + juce::String (nowMs) + "]", true, "" },
        { "trailing text", recordText ("1.0.0345", nowMs) + "x", true, "" },
    };

    for (const auto& c : cases)
    {
        // Removes the previous row's record, so a row with empty text really runs without a file.
        record().deleteFile();
        if (c.text.isNotEmpty())
            writeRecordText (c.text);

        const auto answer = updateCheckGateAnswer (nowMs);

        // Checked before the value, because a missing property would convert to false and pass for
        // a refusal.
        ASSERT_TRUE (answer["allowed"].isBool()) << c.name;
        EXPECT_EQ (static_cast<bool> (answer["allowed"]), c.allowed) << c.name;
        EXPECT_EQ (answer["latest"].toString(), c.latest) << c.name;
    }
}

TEST_F (UpdateCheckRecordTest, AReportRecordsTheVersionOnOneLineUnlessTheRecordIsFresh)
{
    EXPECT_EQ (reportUpdateCheck ("", nowMs), UpdateCheckReportOutcome::nothingToReport);
    EXPECT_FALSE (record().exists());

    ASSERT_EQ (reportUpdateCheck ("1.0.0346", nowMs), UpdateCheckReportOutcome::recorded);
    const auto written = record().loadFileAsString();
    EXPECT_FALSE (written.containsAnyOf ("\r\n")) << written;
    const auto read = readUpdateCheckRecord (record());
    EXPECT_EQ (read.latestVersion, "1.0.0346");
    EXPECT_EQ (read.checkedAtMs, nowMs);

    // Fresh: the first report within six hours wins.
    const auto fresh = recordText ("1.0.0345", nowMs - 6 * hourMs + minuteMs);
    // Age 21540000 ms. The version reported next is higher than the recorded one, yet freshness
    // alone decides.
    writeRecordText (fresh);
    EXPECT_EQ (reportUpdateCheck ("1.0.0347", nowMs), UpdateCheckReportOutcome::keptFresh);
    // Comparing the whole text shows that the file was left as it was, not rewritten with equal
    // values.
    EXPECT_EQ (record().loadFileAsString(), fresh);

    // Stale, or unreadable: replaced.
    for (const auto& stale : { recordText ("1.0.0345", nowMs - 6 * hourMs), juce::String ("{not json") })
    {
        // Also overwrites the fresh record that the previous round's report left, which would
        // otherwise turn this round's outcome into keptFresh.
        writeRecordText (stale);
        EXPECT_EQ (reportUpdateCheck ("1.0.0347", nowMs), UpdateCheckReportOutcome::recorded) << stale;
        EXPECT_EQ (readUpdateCheckRecord (record()).latestVersion, "1.0.0347") << stale;
    }
    EXPECT_EQ (record().getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.tmp").size(), 0)
        << "no temporary file is left behind";
}

TEST_F (UpdateCheckRecordTest, AReportIsDroppedWhileAnotherProcessHoldsTheLock)
{
    HelperProcess holder (helperExecutable (NAMED_LOCK_HOLDER));
    ASSERT_EQ (holder.readLine (10000), "ready");
    // The report may start only after "held" has come back; before that the lock could still be
    // free.
    ASSERT_EQ (holder.request (juce::String ("acquire ") + NamedFileLock::updateCheckLockName + " 0 0"), "held");

    EXPECT_EQ (reportUpdateCheck ("1.0.0346", nowMs), UpdateCheckReportOutcome::lockNotGranted);
    // No record existed, so the missing file shows that the report was dropped and not merely
    // judged unnecessary.
    EXPECT_FALSE (record().exists());

    ASSERT_EQ (holder.request ("release"), "released");
    // The same report now succeeds, so the lock was all that stood in its way.
    EXPECT_EQ (reportUpdateCheck ("1.0.0346", nowMs), UpdateCheckReportOutcome::recorded);
    holder.send ("quit");
    EXPECT_EQ (holder.finish(), 0) << holder.errorOutput();
}

TEST_F (UpdateCheckRecordTest, TwoProcessesReportingAtOnceLeaveTheRecordOfTheFirst)
{
    HelperProcess first (helperExecutable (UPDATE_CHECK_PEER));
    HelperProcess second (helperExecutable (UPDATE_CHECK_PEER));
    // Both peers are up before the moment is chosen, so their start-up does not use up the 500 ms.
    ASSERT_EQ (first.readLine (10000), "ready");
    ASSERT_EQ (second.readLine (10000), "ready");

    // Both wait for the same moment, a little ahead, and report as checked then.
    const auto at = juce::String (juce::Time::currentTimeMillis() + 500);
    // Both commands go out before either answer is read; waiting for the first answer here would
    // let that peer finish before the other had its command.
    ASSERT_TRUE (first.send ("report 1.0.0346 " + at));
    ASSERT_TRUE (second.send ("report 1.0.0347 " + at));
    const auto firstOutcome = first.readLine (30000);
    const auto secondOutcome = second.readLine (30000);
    first.send ("quit");
    second.send ("quit");
    EXPECT_EQ (first.finish(), 0) << first.errorOutput();
    EXPECT_EQ (second.finish(), 0) << second.errorOutput();

    // One took the lock first and recorded; the other found that record fresh.
    juce::StringArray outcomes { firstOutcome, secondOutcome };
    // Either peer may win, so the outcomes are sorted before comparing. The loser must answer
    // "kept", not "no-lock": it gets the lock after the winner and finds a record of age 0, as
    // both report the same time.
    outcomes.sort (false);
    EXPECT_EQ (outcomes, juce::StringArray ({ "kept", "recorded" })) << firstOutcome << " / " << secondOutcome;
    const auto read = readUpdateCheckRecord (record());
    EXPECT_EQ (read.latestVersion, firstOutcome == "recorded" ? "1.0.0346" : "1.0.0347");
    // The stored time is the one passed to the report, not the moment of writing.
    EXPECT_EQ (read.checkedAtMs, at.getLargeIntValue());
    EXPECT_EQ (record().getParentDirectory().findChildFiles (juce::File::findFiles, false, "*.tmp").size(), 0);
}
} // namespace

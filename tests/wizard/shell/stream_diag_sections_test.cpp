// The power and timer sections of a stream diagnostic record and the rule that keeps the
// record within its size budget.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"

#include "platform/host_clock.h"
#include "wizard/audio/devices/os_event_ring.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/device_selection/os_events_diag.h"
#include "wizard/device_selection/power_events.h"
#include "wizard/device_selection/stream_diag_budget.h"
#include "wizard/device_selection/stream_watch.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Probe = ControllerProbe;

/** A list of count events of about bytesEach bytes of JSON each, numbered from 0. */
juce::var eventList (int count, int bytesEach)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < count; ++i)
    {
        // The var takes over the new object by reference counting, so nothing here deletes it.
        auto* e = new juce::DynamicObject();
        e->setProperty ("i", i);
        // The 16 allows for the keys, the number and the punctuation around the padding: for
        // bytesEach 100 the padding is 84 characters. The size is approximate, as the number grows
        // from one digit to two.
        e->setProperty ("pad", juce::String::repeatedString ("x", bytesEach - 16));
        list.add (juce::var (e));
    }
    return list;
}

TEST (StreamDiagBudgetTest, TheOldestEventsGoFirstAndWholeListsLast)
{
    // With 60 OS events and 4 power events of about 100 bytes, the lists add roughly 6400 bytes to
    // the filler. The first record is then about 11400 bytes and fits. The second is about 20400
    // and must shed OS events only. The third is too large even at its bare 16000 bytes of filler,
    // so both lists go and the record is marked as trimmed.
    struct Case
    {
        const char* name;
        int fillerBytes;     // the record's other members
        int osEvents, powerEvents;
        bool trimmed;
        bool keepsOsList, keepsPowerList;
    };
    // OS events of 100 bytes: 60 of them make 6000 bytes.
    const Case cases[] = {
        { "fits as it is", 5000, 60, 4, false, true, true },
        { "fits once old OS events go", 14000, 60, 4, false, true, true },
        { "still too large without any event", 16000, 60, 4, true, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto record = juce::var (new juce::DynamicObject());
        // Copying a var that holds an array or an object shares the data. The record built below
        // and the separate osEvents and power handles therefore refer to the same lists, and a
        // change made through one shows in the others.
        auto osEvents = eventList (c.osEvents, 100);
        auto power = juce::var (new juce::DynamicObject());
        power.getDynamicObject()->setProperty ("source", "events");
        power.getDynamicObject()->setProperty ("events", eventList (c.powerEvents, 100));
        record.getDynamicObject()->setProperty ("filler", juce::String::repeatedString ("f", c.fillerBytes));
        record.getDynamicObject()->setProperty ("power", power);
        record.getDynamicObject()->setProperty ("os_events", osEvents);
        // The size has to be taken now, because trimming changes the record in place.
        const auto before = Wizard::diagnosticJsonBytes (record);
        Wizard::trimDiagRecordToBudget (record, osEvents, power);

        const auto after = Wizard::diagnosticJsonBytes (record);
        EXPECT_EQ (record.hasProperty ("trimmed"), c.trimmed);
        EXPECT_EQ (record.hasProperty ("os_events"), c.keepsOsList);
        // The events are looked up through the power handle, not the record, and the check on
        // source below shows that the rest of the power section survives even when its list is
        // dropped.
        EXPECT_EQ (power.hasProperty ("events"), c.keepsPowerList);
        EXPECT_EQ (power["source"], juce::var ("events"));
        if (before <= Wizard::streamDiagRecordBudgetBytes)
        {
            EXPECT_EQ (after, before) << "nothing is dropped from a record that fits";
            continue;
        }
        // Once both lists are gone there is nothing left to shed, so the limits checked below do
        // not apply to a trimmed record.
        if (c.trimmed)
            continue;
        EXPECT_LE (after, Wizard::streamDiagRecordBudgetBytes);
        // The newest events stay, and only as many went as the budget needed.
        const auto* kept = record["os_events"].getArray();
        // These two ASSERTs keep the following lines from reading through a null list or taking
        // the last element of an empty one.
        ASSERT_NE (kept, nullptr);
        ASSERT_FALSE (kept->isEmpty());
        // The events are numbered from 0, so with 60 of them the newest is number 59. Finding it
        // last shows that the list was cut from its old end.
        EXPECT_EQ (static_cast<int> (kept->getLast()["i"]), c.osEvents - 1);
        // One more event of about 100 bytes would have gone over the budget. Had the trim dropped
        // more than it needed, this sum would still fit and the check would fail.
        EXPECT_GT (after + 100, Wizard::streamDiagRecordBudgetBytes);
        EXPECT_EQ (power["events"].getArray()->size(), c.powerEvents) << "power events go only after every OS event";
    }
}

class StreamDiagSectionsTest : public ::testing::Test, protected HeadlessWizardController
{
};

TEST_F (StreamDiagSectionsTest, TheTimerSectionForgetsAGapAfterAMinuteAndSaysWhenItStopped)
{
    struct Case
    {
        const char* name;
        double gapAgeMs;
        // Only zero or not zero matters here: any positive value makes the test place the last
        // tick 10 ms before now, so the 1.0 in the table is not itself used as a time.
        double lastTickMs; // 0: the timer stopped
        double expectedGap;
        bool stopped;
    };
    // The ages lie on either side of the 60 s window: a gap of 250 ms recorded 1000 ms ago is
    // reported as 250, while the same gap recorded 61000 ms ago is reported as 0. The stopped
    // timer keeps its recent gap, so stopping alone does not clear it.
    const Case cases[] = {
        { "a recent gap", 1000.0, 1.0, 250.0, false },
        { "a gap 61 s old", 61000.0, 1.0, 0.0, false },
        { "a stopped timer", 1000.0, 0.0, 250.0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::var timer;
        runOnMessageThread ([&] {
            // Nanoseconds divided by 1.0e6 give milliseconds, so 2500000 ns become 2.5 ms. Each
            // gap state must be stamped from its own clock, since the two clocks differ by the
            // time the machine has slept and an age taken across them would be wrong.
            const double awakeNow = static_cast<double> (Platform::hostClockNanos()) / 1.0e6;
            const double bootNow = static_cast<double> (Platform::continuousClockNanos()) / 1.0e6;
            auto& awake = Probe::awakeTickGapState (*controller);
            auto& boot = Probe::continuousTickGapState (*controller);
            awake.longestGapMs = boot.longestGapMs = 250.0;
            awake.recordedAtMs = awakeNow - c.gapAgeMs;
            boot.recordedAtMs = bootNow - c.gapAgeMs;
            awake.lastTickMs = c.lastTickMs > 0.0 ? awakeNow - 10.0 : 0.0;
            timer = Probe::addTimerGapDiag (*controller);
        });
        // This copies the property set, and the copy keeps the insertion order. The positions
        // checked below therefore pin the order of the members in the record, not only their
        // names.
        const auto keys = timer.getDynamicObject()->getProperties();
        ASSERT_EQ (keys.size(), 3);
        EXPECT_EQ (keys.getName (0).toString(), "max_gap_ms_60s");
        EXPECT_EQ (keys.getName (1).toString(), "since_last_tick_ms");
        EXPECT_EQ (keys.getName (2).toString(), "max_gap_boot_ms_60s");
        EXPECT_EQ (static_cast<double> (timer["max_gap_ms_60s"]), c.expectedGap);
        EXPECT_EQ (static_cast<double> (timer["max_gap_boot_ms_60s"]), c.expectedGap);
        // A stopped timer has no last tick to measure from and reports -1. For a running one only
        // a lower bound is possible, because the clock moves on between stamping the tick 10 ms
        // back and building the section.
        if (c.stopped)
            EXPECT_EQ (static_cast<double> (timer["since_last_tick_ms"]), -1.0);
        else
            EXPECT_GE (static_cast<double> (timer["since_last_tick_ms"]), 10.0);
    }
}

TEST_F (StreamDiagSectionsTest, ThePowerSectionListsEachRunOfEventsOnce)
{
    auto power = Probe::addPowerEventsDiag (*controller);
    ASSERT_EQ (power["source"], juce::var ("none")) << "no sleep and wake observers in this process";
    EXPECT_EQ (juce::JSON::toString (power["events"], true), "[]");

    const auto now = static_cast<std::int64_t> (Platform::continuousClockNanos() / 1000000);
    auto& history = Wizard::PowerEventHistory::process();
    history.record (Wizard::PowerEventHistory::willSleep, now + 60000); // stamped past now: 0 old
    // The three wakes lie 5000, 4000 and 3000 ms before now, with no other kind between them. They
    // fold into one entry with a count of 3, whose age_ms belongs to the first wake and
    // last_age_ms to the last.
    for (int i = 0; i < 3; ++i)
        history.record (Wizard::PowerEventHistory::didWake, now - 5000 + i * 1000);
    power = Probe::addPowerEventsDiag (*controller);
    EXPECT_EQ (power["source"], juce::var ("none")) << "what was recorded does not make the observers installed";
    // The flag is global to the process, so it is put back right after the one call that needs it.
    // The check between is an EXPECT, which does not leave the test on failure, so the reset is
    // reached either way.
    Wizard::powerEventsAvailable = true;
    EXPECT_EQ (Probe::addPowerEventsDiag (*controller)["source"], juce::var ("events"));
    Wizard::powerEventsAvailable = false;
    // The list comes from the section taken before the flag was switched on, which shows that
    // events are listed even while the source reads none.
    const auto* events = power["events"].getArray();
    ASSERT_NE (events, nullptr);
    ASSERT_EQ (events->size(), 2);
    const auto& sleep = (*events)[0];
    EXPECT_EQ (sleep["kind"], juce::var ("will_sleep"));
    // The stamp lies 60000 ms ahead, so a plain subtraction would give a negative age. The section
    // reports 0 instead.
    EXPECT_EQ (static_cast<juce::int64> (sleep["age_ms"]), 0);
    EXPECT_FALSE (sleep.hasProperty ("count")) << "a single event carries no count";
    EXPECT_FALSE (sleep.hasProperty ("last_age_ms"));
    const auto& wake = (*events)[1];
    EXPECT_EQ (wake["kind"], juce::var ("did_wake"));
    EXPECT_EQ (static_cast<int> (wake["count"]), 3);
    // Ages are taken when the section is built, a little after now was read, so they can only be
    // bounded from below.
    EXPECT_GE (static_cast<juce::int64> (wake["age_ms"]), 5000);
    EXPECT_GE (static_cast<juce::int64> (wake["last_age_ms"]), 3000);
    EXPECT_LT (static_cast<juce::int64> (wake["last_age_ms"]), static_cast<juce::int64> (wake["age_ms"]));
}

TEST_F (StreamDiagSectionsTest, ThePowerSectionCountsTheSleepSinceTheStreamStarted)
{
    struct Case
    {
        const char* name;
        // The sleep is the time since the start on the continuous clock less the time since the
        // start on the awake clock: 10000 - 4000 gives 6000 ms. In the third case 1000 - 2000
        // would be -1000, which is held at 0.
        double bootAgoMs, awakeAgoMs; // the stream's start on each clock, before now; 0: no stream yet
        double asleepMs;
    };
    const Case cases[] = {
        { "slept six seconds", 10000.0, 4000.0, 6000.0 },
        { "never slept", 3000.0, 3000.0, 0.0 },
        { "clocks that raced", 1000.0, 2000.0, 0.0 },
        { "no stream yet", 0.0, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::var power;
        runOnMessageThread ([&] {
            auto& watch = Probe::streamWatch (*controller);
            const double bootNow = static_cast<double> (Platform::continuousClockNanos()) / 1.0e6;
            const double awakeNow = static_cast<double> (Platform::hostClockNanos()) / 1.0e6;
            // A start time of 0 means that no stream has started. It has to be stored as a plain
            // 0, because bootNow - 0 would look like a stream that started just now.
            watch.streamStartContinuousMs = c.bootAgoMs > 0.0 ? bootNow - c.bootAgoMs : 0.0;
            watch.streamStartAwakeMs = c.awakeAgoMs > 0.0 ? awakeNow - c.awakeAgoMs : 0.0;
            power = Probe::addPowerEventsDiag (*controller);
        });
        const auto keys = power.getDynamicObject()->getProperties();
        ASSERT_EQ (keys.size(), 3);
        EXPECT_EQ (keys.getName (2).toString(), "asleep_ms_during_stream");
        // Both clocks move alike while the test runs, whatever it costs: only a real sleep could part them.
        const double asleep = power["asleep_ms_during_stream"];
        // The two clocks are read one after the other, both here and in the section, so the result
        // can be slightly off. The check allows 1 ms below the expected sleep and 1000 ms above
        // it.
        EXPECT_GE (asleep, c.asleepMs - 1.0);
        EXPECT_LE (asleep, c.asleepMs + 1000.0);
        // Where the sleep is held at 0 or there is no stream, the result must be exactly 0. The
        // case that never slept is left out, since its two equal ages can still differ by the time
        // between the clock reads.
        if (c.bootAgoMs < c.awakeAgoMs || c.bootAgoMs == 0.0)
            EXPECT_EQ (asleep, 0.0);
    }
}
} // namespace

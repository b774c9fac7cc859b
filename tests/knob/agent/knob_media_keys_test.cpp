// The Linux media-key poster with a recording keyboard and the message thread's jobs run
// by the test; a real uinput keyboard only where the device is writable.

#include "knob/agent/knob_media_keys.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <linux/input.h>
#include <unistd.h>

#include <tuple>
#include <vector>

namespace RezovErizo
{
namespace
{
using Event = std::tuple<uint16_t, uint16_t, int32_t>;

// Stands in for the keyboard the poster makes and owns. It records into a vector that belongs to
// the fixture, so the events can still be read after the device is gone. emit succeeds each time,
// so a failure can come only from create().
struct RecordingKeyboard final : KnobKeyboardDevice
{
    std::vector<Event>* events;
    bool creatable;
    RecordingKeyboard (std::vector<Event>* e, bool c) : events (e), creatable (c) {}
    bool create() override { return creatable; }
    bool emit (uint16_t type, uint16_t code, int32_t value) override
    {
        events->emplace_back (type, code, value);
        return true;
    }
};

// Collects the poster's jobs, events and log lines in vectors of its own. The seams capture this,
// so a fixture must stay where it was built and outlive the jobs it holds.
struct PosterFixture
{
    juce::TemporaryFile device;
    std::vector<std::function<void()>> jobs;
    std::vector<Event> events;
    std::vector<std::string> hints;
    // Read when the device is made and not when the poster is, so a test may still clear it after
    // construction.
    bool creatable = true;
    std::unique_ptr<KnobMediaKeys> poster;

    explicit PosterFixture (bool writable = true)
    {
        device.getFile().create();
        // The memory of having logged the hint lies outside the poster. Without this reset a hint
        // logged by an earlier test would leave hints empty here.
        resetKnobMediaKeysHintForTests();
        KnobMediaKeysSeams seams;
        // No device at all where it must not be writable (root may write any file).
        seams.devicePath = device.getFile().getFullPathName().toStdString() + (writable ? "" : ".missing");
        seams.onMessageThread = [this] (std::function<void()> job) { jobs.push_back (std::move (job)); };
        seams.makeDevice = [this] (const std::string&) { return std::make_unique<RecordingKeyboard> (&events, creatable); };
        seams.log = [this] (const std::string& line) { hints.push_back (line); };
        poster = makeKnobMediaKeys (seams);
    }

    void runJobs()
    {
        for (auto& job : jobs)
            job();
        jobs.clear();
    }
};

TEST (KnobMediaKeys, EachKeyIsADownAndAnUpOnTheMessageThread)
{
    const std::pair<int, uint16_t> keys[] = { { 1, KEY_PLAYPAUSE }, { 2, KEY_PREVIOUSSONG }, { 3, KEY_NEXTSONG } };
    for (const auto& [key, code] : keys)
    {
        SCOPED_TRACE (key);
        PosterFixture f;
        ASSERT_TRUE (f.poster->post (key));
        EXPECT_TRUE (f.events.empty()); // nothing before the message thread runs
        f.runJobs();
        // Linux input groups events into packets that SYN_REPORT closes, so the press and the
        // release each need one of their own: four events for one key.
        const std::vector<Event> expected { { EV_KEY, code, 1 }, { EV_SYN, SYN_REPORT, 0 }, { EV_KEY, code, 0 }, { EV_SYN, SYN_REPORT, 0 } };
        EXPECT_EQ (f.events, expected);
        EXPECT_EQ (f.poster->failedPosts(), 0u);
    }
}

TEST (KnobMediaKeys, OtherKeysAreRefusedAndChangeNothing)
{
    PosterFixture f;
    EXPECT_FALSE (f.poster->post (0));
    EXPECT_FALSE (f.poster->post (4));
    // The refusal comes from post itself: no job is queued and it does not count as a failed post.
    EXPECT_TRUE (f.jobs.empty());
    EXPECT_EQ (f.poster->failedPosts(), 0u);
}

TEST (KnobMediaKeys, WithoutAWritableDeviceEveryPostIsRefusedAndTheHintLoggedOnce)
{
    PosterFixture f (false);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (f.poster->post (1));
    EXPECT_TRUE (f.jobs.empty());
    ASSERT_EQ (f.hints.size(), 1u);
    EXPECT_NE (f.hints[0].find ("not writable"), std::string::npos);
}

TEST (KnobMediaKeys, AKeyboardThatCannotBeMadeCountsTheFailure)
{
    PosterFixture f;
    f.creatable = false;
    // post returns true because it has only queued the job. That the keyboard cannot be made is
    // found out when the job runs, and then it shows in failedPosts.
    EXPECT_TRUE (f.poster->post (3));
    f.runJobs();
    EXPECT_EQ (f.poster->failedPosts(), 1u);
    EXPECT_TRUE (f.events.empty());
}

TEST (KnobMediaKeys, AJobQueuedBeforeThePosterGoesStillRuns)
{
    PosterFixture f;
    EXPECT_TRUE (f.poster->post (1));
    // The job must own or share what it needs instead of referring to the poster. Four events are
    // one complete press, so the key is not left down.
    f.poster.reset();
    f.runJobs();
    EXPECT_EQ (f.events.size(), 4u);
}

TEST (KnobMediaKeys, ARealUinputKeyboardTakesThePress)
{
    if (::access ("/dev/uinput", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/uinput on this machine";
    std::vector<std::function<void()>> jobs;
    // Only the message thread is replaced; the device path and the keyboard keep their defaults.
    KnobMediaKeysSeams seams;
    seams.onMessageThread = [&] (std::function<void()> job) { jobs.push_back (std::move (job)); };
    auto poster = makeKnobMediaKeys (seams);
    ASSERT_TRUE (poster->post (1));
    for (auto& job : jobs)
        job();
    EXPECT_EQ (poster->failedPosts(), 0u);
}
} // namespace
} // namespace RezovErizo

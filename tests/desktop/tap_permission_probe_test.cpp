// The tap permission probe on a simulated machine, delivering on the program's message thread,
// with the attach held by the test and a clock the test moves.

#include "desktop/audio/tap_permission_probe.h"

#include "platform/audio/simulated/simulated_system_audio.h"
#include "support/message_thread.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <thread>

namespace
{
namespace Audio = RezovErizo::Platform::Audio;
using Probe = velko::vasq::mac::TapPermissionProbe;
using Stage = velko::vasq::mac::TapAggregate::Stage;
using RezovErizo::Testing::flushMessages;
using RezovErizo::Testing::runOnMessageThread;

class TapPermissionProbeTest : public ::testing::Test
{
public:
    void SetUp() override { install (true); }
    void TearDown() override
    {
        runOnMessageThread ([this] { probe.reset(); });
        flushMessages();
        Audio::SimulatedSystemAudio::uninstall();
    }

    void install (bool withDefault)
    {
        Audio::SimulatedDeviceDescription spk;
        spk.name = "Speakers";
        spk.uid = "spk";
        spk.inputChannels = 0;
        spk.defaultOutput = withDefault;
        world = std::make_shared<Audio::SimulatedWorld> (std::vector { spk }, Audio::RoomDescription {});
        system = Audio::SimulatedSystemAudio::install (world);
        runOnMessageThread ([this] { probe = std::make_unique<Probe> ([this] { return nowMs.load(); }); });
    }

    /** Starts a run on the message thread; its result arrives in `delivered`. */
    bool start (const juce::String& uid = {})
    {
        bool started = false;
        runOnMessageThread ([&] {
            started = probe->start (uid, [this] (const Probe::Result& r) {
                results.push_back (r);
                onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
            });
        });
        return started;
    }

    Probe::Result waitForResult()
    {
        std::shared_ptr<Probe::Run> run;
        runOnMessageThread ([&] { run = probe->current(); });
        EXPECT_TRUE (run->event.wait (30000));
        // The delivery is posted just after the event is signalled: wait until it has been taken.
        bool delivered = false;
        for (int i = 0; i < 30000 && ! delivered; ++i)
        {
            runOnMessageThread ([&] { delivered = run->consumed; });
            if (! delivered)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        flushMessages();
        return run->result;
    }

    void runOnMessageThreadReset()
    {
        runOnMessageThread ([this] { probe.reset(); });
    }

    std::shared_ptr<Audio::SimulatedWorld> world;
    std::shared_ptr<Audio::SimulatedSystemAudio> system;
    std::unique_ptr<Probe> probe;
    std::atomic<double> nowMs { 1000.0 };
    std::vector<Probe::Result> results;
    bool onMessageThread = false;
};

TEST_F (TapPermissionProbeTest, ASettledAttachIsDeliveredOnceOnTheMessageThread)
{
    ASSERT_TRUE (start());
    const auto result = waitForResult();
    EXPECT_EQ (result.status, 1);
    EXPECT_EQ (result.stage, Stage::none);
    EXPECT_TRUE (result.detail.isEmpty());
    ASSERT_EQ (results.size(), 1u);
    EXPECT_TRUE (onMessageThread);
    // The probe's tap never silences what plays, and nothing is left behind.
    ASSERT_EQ (system->createdTaps().size(), 1u);
    EXPECT_FALSE (system->createdTaps()[0].mutedWhenTapped);
    EXPECT_TRUE (juce::String (system->createdAggregates()[0].uid).startsWith ("com.rezoverizo.vasq.aggregate."));
    // A new run after the result was delivered.
    EXPECT_TRUE (start ("spk"));
    waitForResult();
    EXPECT_EQ (results.size(), 2u);
}

TEST_F (TapPermissionProbeTest, WhileARunIsInFlightANewOneIsRefused)
{
    Audio::SimulatedSystemAudioFaults faults;
    faults.attachBlocks = true;
    system->setFaults (faults);
    ASSERT_TRUE (start());
    for (int i = 0; i < 30000 && system->attachesBlocked() == 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    ASSERT_EQ (system->attachesBlocked(), 1);
    EXPECT_FALSE (start());
    // The attach returns after a minute on the probe's clock: unanswered.
    nowMs = nowMs.load() + 60000.0;
    system->releaseAttach();
    const auto result = waitForResult();
    EXPECT_EQ (result.status, 2);
    EXPECT_DOUBLE_EQ (result.attachMs, 60000.0);
    EXPECT_EQ (results.size(), 1u);
}

TEST_F (TapPermissionProbeTest, AConsumedResultFiresNoCallback)
{
    // The attach is held until the message thread waits, so the delivery cannot come first.
    Audio::SimulatedSystemAudioFaults faults;
    faults.attachBlocks = true;
    system->setFaults (faults);
    ASSERT_TRUE (start());
    std::shared_ptr<Probe::Run> run;
    runOnMessageThread ([&] {
        run = probe->current();
        system->releaseAttach();
        run->event.wait (30000); // the engine's grace wait, on the message thread
        run->consumed = true;
    });
    flushMessages();
    EXPECT_EQ (run->result.status, 1);
    EXPECT_TRUE (results.empty());
}

TEST_F (TapPermissionProbeTest, FailuresCarryTheirStage)
{
    struct Row
    {
        const char* what;
        std::function<void (TapPermissionProbeTest&)> prepare;
        Stage stage;
        const char* detail;
    };
    const Row rows[] = {
        { "attach fails", [] (TapPermissionProbeTest& t) {
             Audio::SimulatedSystemAudioFaults f;
             f.attachStatus = -50;
             t.system->setFaults (f);
         },
          Stage::ioProcFailed, "Could not attach to the aggregate device (-50)." },
        // A system that says why (the server refused the tap's stream): the tap's failure in
        // its words, not a permission question.
        { "attach fails with the system's reason", [] (TapPermissionProbeTest& t) {
             Audio::SimulatedSystemAudioFaults f;
             f.attachStatus = -50;
             f.attachReason = "the server refused a record stream of 40 channels on out.monitor (Invalid argument)";
             t.system->setFaults (f);
         },
          Stage::tapFailed, "The system audio cannot be read: the server refused a record stream of 40 channels on out.monitor (Invalid argument)." },
        { "no taps", [] (TapPermissionProbeTest& t) { t.world->setProcessTapSupport (false); }, Stage::systemTooOld, "Capturing system audio needs a running PipeWire or PulseAudio server. Tessaly Desktop can still process a "
                                                                                                                     "hardware input on this computer." },
        { "no output", [] (TapPermissionProbeTest& t) {
             t.runOnMessageThreadReset();
             t.install (false);
         },
          Stage::deviceUnavailable, "There is no output device to check the permission on." },
    };
    for (const auto& row : rows)
    {
        runOnMessageThreadReset();
        install (true);
        results.clear();
        row.prepare (*this);
        ASSERT_TRUE (start()) << row.what;
        const auto result = waitForResult();
        EXPECT_EQ (result.status, 0) << row.what;
        EXPECT_EQ (result.stage, row.stage) << row.what;
        EXPECT_EQ (result.detail, juce::String (row.detail)) << row.what;
        if (row.stage != Stage::ioProcFailed)
            EXPECT_EQ (result.attachMs, 0.0) << row.what;
        EXPECT_EQ (results.size(), 1u) << row.what;
    }
}

TEST_F (TapPermissionProbeTest, AProbeDestroyedDuringTheAttachDeliversNothing)
{
    Audio::SimulatedSystemAudioFaults faults;
    faults.attachBlocks = true;
    system->setFaults (faults);
    ASSERT_TRUE (start());
    for (int i = 0; i < 30000 && system->attachesBlocked() == 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    std::shared_ptr<Probe::Run> run;
    runOnMessageThread ([&] {
        run = probe->current();
        probe.reset(); // waits a bounded while, then lets the run end on its own
    });
    system->releaseAttach();
    ASSERT_TRUE (run->event.wait (30000));
    flushMessages();
    EXPECT_TRUE (results.empty());
    for (int i = 0; i < 30000 && system->liveAggregates() > 0; ++i) // the run still tears down
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    EXPECT_EQ (system->liveAggregates(), 0);
}
} // namespace

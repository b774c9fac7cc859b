// The loopback engine's set-up on its own: the level the page asks for snapped to the engine's
// three levels (and kept as asked while there is no engine), the engine handed to the device layer
// once, and the test tone's start and stop with the poll they ask for, with a recording host, a
// real engine and the real device layer with nothing open.

#include "wizard/clock/loopback_engine_setup.h"

#include "support/fake_wizard_neighbours.h"

#include "wizard/clock/loopback_controller.h"
#include "wizard/clock/session_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records the log lines and the poll's requests; the engine is the test's (null: none yet). */
struct RecordingLoopbackHost final : Wizard::LoopbackEngineHost
{
    void log (int, const juce::String& message) override { calls.push_back ("log " + message.toStdString()); }
    Wizard::LoopbackController* loopback() const override { return engine; }
    void startPoll() override { calls.push_back ("startPoll"); }
    void stopTimerIfIdle() override { calls.push_back ("stopTimerIfIdle"); }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    Wizard::LoopbackController* engine = nullptr;
    std::vector<std::string> calls;
};

class LoopbackEngineSetupTest : public ::testing::Test
{
protected:
    /** Calls a page function with one argument; each answers nothing. */
    template <typename Native>
    void call (Native native, const juce::Array<juce::var>& args)
    {
        std::vector<juce::var> answers;
        (setup.*native) (args, [&answers] (const juce::var& answer) { answers.push_back (answer); });
        ASSERT_EQ (answers.size(), 1u);
        EXPECT_TRUE (answers[0].isVoid());
    }

    CallLog deviceCalls;
    FakeDeviceManager devices { &deviceCalls };
    Wizard::TimingState timing;
    RecordingLoopbackHost host;
    Wizard::LoopbackController engine;
    Wizard::LoopbackEngineSetup setup { host, devices, timing };
};

TEST_F (LoopbackEngineSetupTest, TheAskedLevelIsSnappedOnceThereIsAnEngine)
{
    struct Case
    {
        const char* name;
        juce::var asked;
        int kept;    // without an engine: the asked level, clamped and truncated
        int snapped; // with one: what the engine plays at, and what is kept
    };
    const Case cases[] {
        { "full scale", 0, 0, 0 },
        { "just below full scale", -1, -1, 0 },
        { "above full scale", 6, 6, 0 },
        { "the first step down", -2, -2, -3 },
        { "the middle's lowest", -9, -9, -3 },
        { "a fraction truncates toward zero", -9.7, -9, -3 },
        { "the first of the lowest", -10, -10, -15 },
        { "far below, clamped", -1.0e9, -1000, -15 },
        { "not finite", std::numeric_limits<double>::quiet_NaN(), -3, -3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.engine = nullptr;
        call (&Wizard::LoopbackEngineSetup::nativeSetLoopbackLevelDbfs, { c.asked });
        EXPECT_EQ (timing.loopbackLevelDbfs, c.kept);

        host.engine = &engine;
        engine.setLevel (-15 == c.snapped ? 0 : -15); // another level than the expected one
        call (&Wizard::LoopbackEngineSetup::nativeSetLoopbackLevelDbfs, { c.asked });
        EXPECT_EQ (timing.loopbackLevelDbfs, c.snapped);
        EXPECT_EQ (engine.level(), c.snapped);
    }

    // Anything but a number leaves the level as it was.
    for (const auto& notANumber : { juce::var(), juce::var ("-3"), juce::var (true) })
    {
        call (&Wizard::LoopbackEngineSetup::nativeSetLoopbackLevelDbfs, { notANumber });
        EXPECT_EQ (timing.loopbackLevelDbfs, -3);
    }
    call (&Wizard::LoopbackEngineSetup::nativeSetLoopbackLevelDbfs, {});
    EXPECT_EQ (timing.loopbackLevelDbfs, -3);
    EXPECT_TRUE (host.take().empty());
}

TEST_F (LoopbackEngineSetupTest, TheTestToneSetsTheEngineUpAndHandsItToTheDeviceLayerOnce)
{
    // No engine yet: nothing starts, and the stop still lets the poll go idle.
    call (&Wizard::LoopbackEngineSetup::nativeStartLoopbackTest, {});
    EXPECT_FALSE (timing.loopbackTestActive);
    EXPECT_FALSE (timing.loopbackEngaged);
    EXPECT_TRUE (host.take().empty());

    host.engine = &engine;
    timing.loopbackLevelDbfs = -7;
    timing.loopbackOutputChannel = 5;
    timing.loopbackInputChannel = 1;
    call (&Wizard::LoopbackEngineSetup::nativeStartLoopbackTest, {});
    EXPECT_TRUE (timing.loopbackTestActive);
    EXPECT_TRUE (timing.loopbackEngaged);
    EXPECT_TRUE (engine.isEnabled());
    EXPECT_TRUE (engine.isTestToneOn());
    EXPECT_EQ (engine.level(), -3);
    EXPECT_EQ (host.take(), std::vector<std::string> { "startPoll" });

    setup.setUp();
    setup.attach();
    int handedOver = 0;
    for (const auto& c : deviceCalls.all())
        handedOver += c == "device.setLoopbackController" ? 1 : 0;
    EXPECT_EQ (handedOver, 1);

    call (&Wizard::LoopbackEngineSetup::nativeStopLoopbackTest, {});
    EXPECT_FALSE (timing.loopbackTestActive);
    EXPECT_FALSE (engine.isTestToneOn());
    EXPECT_TRUE (engine.isEnabled()) << "only the tone stops";
    EXPECT_EQ (host.take(), std::vector<std::string> { "stopTimerIfIdle" });
}

TEST_F (LoopbackEngineSetupTest, TheEngineFollowsTheDeviceRateOnlyWhenThereIsOne)
{
    host.engine = &engine;
    const int before = engine.adoptedRate();
    devices.sampleRate = 0.0;
    setup.syncRate();
    EXPECT_EQ (engine.adoptedRate(), before) << "no rate yet: the engine keeps its own";

    devices.sampleRate = 48000.4;
    engine.setEnabled (true);
    setup.syncRate();
    EXPECT_EQ (engine.adoptedRate(), 48000);
    EXPECT_TRUE (engine.isEnabled()) << "enabled again after the rebuild";
    EXPECT_TRUE (host.take().empty());
}
} // namespace
} // namespace RezovErizo::Testing

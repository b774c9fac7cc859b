// The sensitivity test heard through a simulated room: the identify noise goes out on the
// loudspeaker's output only, and the microphone input's peak reaches the result.

#include "../../wizard/shell/simulated_controller_test.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <vector>

namespace RezovErizo::Testing
{
namespace
{
namespace Audio = Platform::Audio;
using Controller = Wizard::WebWizardController;

class SensitivityOverRoomTest : public SimulatedControllerTest
{
protected:
    /** A 2 x 4 interface whose output 2 alone reaches input 0 (the microphone), with these
        loudspeakers enabled. */
    void openWithCable (std::vector<bool> enabled)
    {
        Audio::RoomPath cable;
        cable.outputUid = "uidA";
        cable.outputChannel = 2;
        cable.inputUid = "uidA";
        cable.inputChannel = 0;
        start ({ simulatedDevice ("Interface A", 2, 4, "uidA") }, false, Audio::RoomDescription { { cable }, {} });
        ASSERT_TRUE (select ("uidA"));
        runOnMessageThread ([&] {
            auto& table = harness->state.speakerTable;
            table.enabled = enabled;
            table.isSub.assign (enabled.size(), false);
            table.isHeight.assign (enabled.size(), false);
            harness->state.micInputChannel = 0;
        });
    }

    /** Runs the simulated world until the result arrives. */
    juce::var result()
    {
        const bool arrived = waitUntil (
            [&] {
                world->advanceBy (0.02);
                return ! harness->events ("onSensitivityResult").empty();
            },
            30000);
        return arrived ? harness->events ("onSensitivityResult")[0] : juce::var();
    }
};

TEST_F (SensitivityOverRoomTest, TheMicrophoneHearsTheNoiseOfTheLoudspeakerItIsCabledTo)
{
    openWithCable ({ false, false, true, false });
    harness->call ("testSensitivity");
    const auto heard = result();
    ASSERT_TRUE (heard.isObject());
    const double peak = heard["peak"];
    EXPECT_GT (peak, -30.0) << "pink noise at -20 dB reached the microphone";
    EXPECT_LT (peak, 0.0);
    EXPECT_NEAR ((double) heard["gain_delta_db"], -22.0 - peak, 1e-3);
}

TEST_F (SensitivityOverRoomTest, ALoudspeakerWithoutACableLeavesTheMicrophoneSilent)
{
    openWithCable ({ false, true, false, false });
    harness->call ("testSensitivity");
    const auto heard = result();
    ASSERT_TRUE (heard.isObject());
    EXPECT_EQ ((double) heard["peak"], -100.0) << "the noise went out on output 1 only";
    EXPECT_EQ (heard["feedback"].toString(), "tooLow");
    EXPECT_EQ ((double) heard["gain_delta_db"], 78.0);
}
} // namespace
} // namespace RezovErizo::Testing

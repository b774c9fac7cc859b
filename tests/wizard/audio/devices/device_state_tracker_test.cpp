/*
 * Runs a DeviceStateTracker through series of calls and checks which of them it takes for a
 * change. Every answer depends on the earlier calls to the same tracker, so the steps of a table
 * only make sense in their order.
 */
#include "wizard/audio/devices/device_state_tracker.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
// Counts only the state lines, so other messages in the log do not disturb the tests.
int stateLines (const WizardDebugLogger& logger)
{
    int count = 0;
    for (const auto& entry : logger.snapshot().lines)
        count += entry.message.startsWith ("Device state changed to: ") ? 1 : 0;
    return count;
}

TEST (DeviceStateTracker, TheSameStateAgainChangesNothing)
{
    WizardDebugLogger logger;
    DeviceStateTracker tracker (&logger);
    tracker.set (DeviceStateTracker::Initialized);
    // Set after the state, because any change of state would clear it again.
    tracker.markHealthPassRecovery();

    EXPECT_FALSE (tracker.set (DeviceStateTracker::Initialized));
    EXPECT_TRUE (tracker.isHealthPassRecovery()) << "left as it was";
    EXPECT_EQ (stateLines (logger), 1);

    EXPECT_TRUE (tracker.set (DeviceStateTracker::NeedsRecovery));
    EXPECT_FALSE (tracker.isHealthPassRecovery()) << "every change clears it";
    EXPECT_EQ (stateLines (logger), 2);
    EXPECT_EQ (logger.snapshot().lines.back().message, "Device state changed to: NeedsRecovery");
}

TEST (DeviceStateTracker, TheFirstListingAndEveryChangedOneCount)
{
    DeviceStateTracker tracker (nullptr);
    const juce::StringArray one { "A" }, two { "A", "B" };
    struct Step
    {
        juce::StringArray inputs, outputs;
        bool changed;
    };
    // Each step is compared with the one before it. The last swaps the two lists, which counts
    // although the same names are present.
    const Step steps[] = {
        { {}, {}, true }, // the first listing, even of nothing
        { {}, {}, false },
        { one, {}, true },
        { one, {}, false },
        { one, two, true },
        { two, one, true },
    };
    for (const auto& step : steps)
        EXPECT_EQ (tracker.deviceListsChanged (step.inputs, step.outputs), step.changed)
            << step.inputs.joinIntoString (",") << " / " << step.outputs.joinIntoString (",");
}

TEST (DeviceStateTracker, ADeviceAtAFreedDevicesAddressIsStillWarnedAbout)
{
    DeviceStateTracker tracker (nullptr);
    int first = 0, second = 0;
    struct Step
    {
        const void* device;
        std::uint64_t open;
        bool warns;
    };
    // Address and open number are compared as a pair, with the last warned pair only: going back
    // to first at open 2 warns again, although that pair warned before.
    const Step steps[] = {
        { &first, 1, true },
        { &first, 1, false },  // the same device again
        { &first, 2, true },   // a later open that came to the same address
        { &second, 2, true },
        { &first, 2, true },
    };
    for (const auto& step : steps)
        EXPECT_EQ (tracker.needsIdentifierWarning (step.device, step.open), step.warns) << step.open;
}
} // namespace
} // namespace RezovErizo::Wizard

// The session's devices on their own: the work deferred until the desktop host's hold settles
// and the device-state telemetry's last queued times.

#include "wizard/device_selection/session_devices.h"

#include <gtest/gtest.h>

#include <string>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::SessionDevices;

TEST (SessionDevices, DeferredWorkIsTakenOnceInTheOrderItWasQueued)
{
    SessionDevices devices;
    std::string ran;
    devices.state().deferredActions.push_back ([&] { ran += "a"; });
    devices.state().deferredActions.push_back ([&] { ran += "b"; });
    auto taken = devices.takeDeferredActions();
    EXPECT_TRUE (devices.state().deferredActions.empty());
    for (auto& action : taken)
        action();
    EXPECT_EQ (ran, "ab");
    EXPECT_TRUE (devices.takeDeferredActions().empty());
}

TEST (SessionDevices, TelemetryTimesAreKeptPerEventAndPhase)
{
    SessionDevices devices;
    EXPECT_EQ (devices.lastTelemetryQueuedMs ("device_lost", "recovery_reopen"), -1.0);
    devices.noteTelemetryQueued ("device_lost", "recovery_reopen", 10.0);
    devices.noteTelemetryQueued ("device_lost", "detected", 20.0);
    devices.noteTelemetryQueued ("device_lost", "recovery_reopen", 30.0);
    EXPECT_EQ (devices.lastTelemetryQueuedMs ("device_lost", "recovery_reopen"), 30.0);
    EXPECT_EQ (devices.lastTelemetryQueuedMs ("device_lost", "detected"), 20.0);
    EXPECT_EQ (devices.lastTelemetryQueuedMs ("device_lost_recovery", "reopen"), -1.0); // the key is not split anew
}
} // namespace
} // namespace RezovErizo::Testing

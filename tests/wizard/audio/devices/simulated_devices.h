#pragma once

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A simulated device with only what the enumeration reads set: no defaults, one discrete rate list, the
    standard buffer-size range. */
inline Platform::Audio::SimulatedDeviceDescription simulatedDevice (const std::string& name, int inputs, int outputs,
                                                                    const std::string& uid = {})
{
    Platform::Audio::SimulatedDeviceDescription d;
    d.name = name;
    d.uid = uid.empty() ? "sim:" + name + ":" + std::to_string (inputs) + "x" + std::to_string (outputs) : uid;
    d.inputChannels = inputs;
    d.outputChannels = outputs;
    return d;
}

/** Installs a simulated world of the given devices (its property service and device type too) for one
    test, with a logger that records what the code under test says. */
class SimulatedDevicesTest : public ::testing::Test
{
protected:
    void TearDown() override { Platform::Audio::installSimulatedWorld (nullptr); }

    std::shared_ptr<Platform::Audio::SimulatedWorld> install (std::vector<Platform::Audio::SimulatedDeviceDescription> devices,
                                                              Platform::Audio::RoomDescription room = {})
    {
        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::move (devices), std::move (room));
        Platform::Audio::installSimulatedWorld (world);
        return world;
    }

    /** The logged messages, oldest first. */
    std::vector<std::string> loggedLines() const
    {
        std::vector<std::string> lines;
        for (const auto& entry : logger.snapshot().lines)
            lines.push_back (entry.message.toStdString());
        return lines;
    }

    bool logged (const std::string& line) const
    {
        const auto lines = loggedLines();
        return std::find (lines.begin(), lines.end(), line) != lines.end();
    }

    Wizard::WizardDebugLogger logger;
    std::shared_ptr<Platform::Audio::SimulatedWorld> world;
};
} // namespace RezovErizo::Testing

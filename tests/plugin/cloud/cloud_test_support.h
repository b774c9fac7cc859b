#pragma once

#include "common/network/network_helper.h"
#include "plugin/calibration/configuration_manager.h"

#include "support/standin_service.h"
#include "support/temp_home.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A NumPy-written calibration of the cloud fixtures: format1 ... format4, whose
    recipe uuid is "cloud-format-" + the version. */
inline juce::File cloudFixture (int formatVersion)
{
    return juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("cloud/format" + juce::String (formatVersion) + ".tessaly-recipe");
}

inline std::string fixtureBytes (int formatVersion)
{
    juce::MemoryBlock block;
    cloudFixture (formatVersion).loadFileAsData (block);
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

/** A home of the test's own, the stand-in service as the service, and the pauses between
    attempts recorded instead of slept. */
class CloudTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (service.start());
        previousBase = juce::SystemStats::getEnvironmentVariable ("REZOVERIZO_SERVICE_URL", {});
        setenv ("REZOVERIZO_SERVICE_URL", service.baseUrl().c_str(), 1);
        Wizard::NetworkHelper::setRetryPauseFunction ([this] (int ms) {
            const std::lock_guard<std::mutex> lock (pauseMutex);
            pauses.push_back (ms);
        });
        calibrations().createDirectory();
    }

    void TearDown() override
    {
        Wizard::NetworkHelper::setRetryPauseFunction ({});
        if (previousBase.isEmpty())
            unsetenv ("REZOVERIZO_SERVICE_URL");
        else
            setenv ("REZOVERIZO_SERVICE_URL", previousBase.toRawUTF8(), 1);
        service.stop();
    }

    static juce::File calibrations() { return ConfigurationManager::getDefaultCalibrationsFolder(); }

    int pausedMs() const
    {
        const std::lock_guard<std::mutex> lock (pauseMutex);
        int sum = 0;
        for (auto ms : pauses)
            sum += ms;
        return sum;
    }

    static std::string downloadPath (const std::string& id) { return "/api/calibrations/" + id + "/download"; }

    /** Places a copy of a fixture in the calibrations folder under the name given. */
    static juce::File placeCopy (const juce::String& name, int formatVersion, juce::int64 modifiedMs = 0)
    {
        const auto file = calibrations().getChildFile (name);
        cloudFixture (formatVersion).copyFileTo (file);
        if (modifiedMs != 0)
            file.setLastModificationTime (juce::Time (modifiedMs));
        return file;
    }

    TempHome home;
    StandinService service;
    juce::String previousBase;
    mutable std::mutex pauseMutex;
    std::vector<int> pauses;
};
} // namespace RezovErizo::Testing

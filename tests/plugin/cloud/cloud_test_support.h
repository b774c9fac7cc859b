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

/** The fixture as the service sends the calibration of that id: its recipe header
    (version 2 or 3: a 4096-byte metadata block at offset 5) names the id as its uuid. */
inline std::string servedBytes (const juce::String& calibrationId, int formatVersion = 2)
{
    auto bytes = fixtureBytes (formatVersion);
    constexpr std::size_t blockStart = 5, blockSize = 4096, textStart = 9;
    EXPECT_GE (bytes.size(), blockStart + blockSize);
    if (bytes.size() < blockStart + blockSize)
        return bytes;

    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
        length = (length << 8) | static_cast<unsigned char> (bytes[blockStart + static_cast<std::size_t> (i)]);
    auto metadata = juce::JSON::parse (juce::String::fromUTF8 (bytes.data() + textStart, static_cast<int> (length)));
    if (auto* object = metadata.getDynamicObject())
        object->setProperty ("uuid", calibrationId);
    const auto text = juce::JSON::toString (metadata, true).toStdString();
    EXPECT_LE (text.size(), blockSize - 4);

    std::string block (blockSize, '\0');
    for (int i = 0; i < 4; ++i)
        block[static_cast<std::size_t> (i)] = static_cast<char> ((text.size() >> (8 * i)) & 0xff);
    block.replace (4, text.size(), text);
    bytes.replace (blockStart, blockSize, block);
    return bytes;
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

/*
 * Lists the OpenCL devices and checks their properties, the stability of their identifiers and the
 * setting that admits CPU-type devices. The tests need a PoCL device, which runs on the CPU, and
 * find it by its CPU-type flag. The parameterised test at the end changes the environment variable
 * behind the setting, then lists devices without an explicit choice to see that the setting is
 * followed.
 */
#include "platform/gpu_test_device.h"

#include "platform/gpu_devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace RezovErizo::Platform
{
namespace
{
/** Sets an environment variable for one test and puts the old value back. */
class ScopedVariable
{
public:
    // Only the pointer to the name is kept, so the name must outlive this object; a null value
    // unsets the variable.
    ScopedVariable (const char* variableName, const char* value) : name (variableName)
    {
        // The old value is copied before the change, as setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv (name))
            previous = old;
        if (value != nullptr)
            setenv (name, value, 1);
        else
            unsetenv (name);
    }

    ~ScopedVariable()
    {
        if (previous)
            setenv (name, previous->c_str(), 1);
        else
            unsetenv (name);
    }

private:
    const char* name;
    // Empty if the variable was unset, which differs from being set to an empty string; the
    // destructor restores either state.
    std::optional<std::string> previous;
};

TEST (GpuDevicesTest, FindsThePoclDeviceAndMarksItAsCpuType)
{
    const auto listed = enumerateGpuDevices (GpuRuntime::shared(), true);

    ASSERT_TRUE (listed.listAvailable) << listed.failureText;
    ASSERT_FALSE (listed.devices.empty());
    // There may be more entries than usable devices, so this is a lower bound and not an equality.
    EXPECT_GE (listed.entryCount, static_cast<int> (listed.devices.size()));

    const GpuDevice* cpuDevice = nullptr;
    for (const auto& device : listed.devices)
        if (device.getProperties().cpuType)
            cpuDevice = &device;

    ASSERT_NE (cpuDevice, nullptr) << "PoCL's device should be listed as CPU-type";
    const auto& properties = cpuDevice->getProperties();
    EXPECT_FALSE (properties.name.isEmpty());
    EXPECT_NE (properties.identifier, 0u);
    EXPECT_EQ (properties.location, GpuDeviceLocation::BuiltIn);
    EXPECT_EQ (properties.locationNumber, 0u);
    EXPECT_TRUE (properties.unifiedMemory);
    EXPECT_TRUE (properties.headless);
    EXPECT_FALSE (properties.lowPower);
    EXPECT_GT (properties.recommendedMaxWorkingSetSize, 0u);
}

TEST (GpuDevicesTest, IdentifiersAreTheSameOnEveryEnumeration)
{
    const auto first = enumerateGpuDevices (GpuRuntime::shared(), true);
    // Goes through a separately loaded runtime, so the identifiers cannot depend on state kept in
    // the shared one.
    const auto second = enumerateGpuDevices (GpuRuntime::load (GpuRuntime::kDefaultLibraryName), true);

    ASSERT_FALSE (first.devices.empty());
    ASSERT_EQ (first.devices.size(), second.devices.size());

    for (std::size_t i = 0; i < first.devices.size(); ++i)
    {
        EXPECT_EQ (first.devices[i].getProperties().identifier, second.devices[i].getProperties().identifier);
        EXPECT_EQ (first.devices[i].getProperties().name, second.devices[i].getProperties().name);
        // Each device is compared with those before it, which covers every pair once: device 2
        // against 0 and 1.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE (first.devices[i].getProperties().identifier, first.devices[j].getProperties().identifier);
    }
}

TEST (GpuDevicesTest, CpuTypeDevicesAreNeitherListedNorCountedUnlessAdmitted)
{
    const auto admitted = enumerateGpuDevices (GpuRuntime::shared(), true);
    const auto gpusOnly = enumerateGpuDevices (GpuRuntime::shared(), false);

    int cpuDevices = 0;
    for (const auto& device : admitted.devices)
        cpuDevices += device.getProperties().cpuType ? 1 : 0;

    // Without a CPU-type device the comparisons below would hold trivially and prove nothing.
    ASSERT_GT (cpuDevices, 0);
    EXPECT_TRUE (gpusOnly.listAvailable);
    for (const auto& device : gpusOnly.devices)
        EXPECT_FALSE (device.getProperties().cpuType);
    // The count must drop along with the list: 3 entries with 1 CPU-type device leave 2.
    EXPECT_EQ (gpusOnly.entryCount, admitted.entryCount - cpuDevices);
}

struct SettingCase
{
    const char* value; // null: unset
    bool admitted;
};

class GpuDevicesSettingTest : public ::testing::TestWithParam<SettingCase>
{
};

TEST_P (GpuDevicesSettingTest, AdmitsCpuDevicesOnlyForTheValueOne)
{
    // Lives to the end of the test, so both the direct query and the enumeration below see the
    // value.
    const ScopedVariable setting (kAllowCpuDevicesVariable, GetParam().value);

    EXPECT_EQ (cpuDevicesAdmittedBySetting(), GetParam().admitted);

    bool cpuDeviceListed = false;
    // The range-for binds to a member of the returned temporary, which keeps the whole result
    // alive during the loop.
    for (const auto& device : enumerateGpuDevices().devices)
        cpuDeviceListed = cpuDeviceListed || device.getProperties().cpuType;
    EXPECT_EQ (cpuDeviceListed, GetParam().admitted);
}

// Only the exact text "1" switches the setting on; other words, an empty value and an unset
// variable leave it off.
INSTANTIATE_TEST_SUITE_P (Values, GpuDevicesSettingTest,
                          ::testing::Values (SettingCase { nullptr, false }, SettingCase { "1", true },
                                             SettingCase { "0", false }, SettingCase { "yes", false },
                                             SettingCase { "", false }));
} // namespace
} // namespace RezovErizo::Platform

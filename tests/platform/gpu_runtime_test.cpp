/*
 * Checks the OpenCL runtime wrapper with libraries that cannot serve it, with the default loader
 * and through its environment variable. The parameterized test follows the failure text from a
 * loaded runtime into the device listing. The variable is tested in a child process, because it
 * must be set before that process first asks for GpuRuntime::shared().
 */
#include "platform/gpu_test_device.h"

#include "platform/gpu_compute.h"
#include "platform/gpu_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RezovErizo::Platform
{
namespace
{
struct UnusableLibrary
{
    const char* libraryName;
    const char* expectedText;
};

class GpuRuntimeUnusableLibraryTest : public ::testing::TestWithParam<UnusableLibrary>
{
};

TEST_P (GpuRuntimeUnusableLibraryTest, LeavesTheRuntimeUnavailableAndListsNoDevice)
{
    const auto runtime = GpuRuntime::load (GetParam().libraryName);

    // An unusable library still yields a runtime object, which carries the reason; the assertion
    // stops the test before a null one is dereferenced.
    ASSERT_NE (runtime, nullptr);
    EXPECT_FALSE (runtime->isAvailable());
    EXPECT_TRUE (runtime->getFailureText().startsWith ("no GPU layer: "));
    EXPECT_TRUE (runtime->getFailureText().contains (GetParam().expectedText)) << runtime->getFailureText();

    const auto listed = enumerateGpuDevices (runtime, true);
    EXPECT_FALSE (listed.listAvailable);
    EXPECT_EQ (listed.entryCount, 0);
    EXPECT_TRUE (listed.devices.empty());
    EXPECT_EQ (listed.failureText, runtime->getFailureText());
}

// Two stages of failure: a file the loader does not find, and the math library, which loads but
// exports no OpenCL entry point.
INSTANTIATE_TEST_SUITE_P (Libraries, GpuRuntimeUnusableLibraryTest,
                          ::testing::Values (UnusableLibrary { "libOpenCL-not-installed.so.1", "libOpenCL-not-installed.so.1 cannot be loaded" },
                                             UnusableLibrary { "libm.so.6", "libm.so.6 lacks clGetPlatformIDs" }));

TEST (GpuRuntimeTest, DeviceThatWasNeverListedDoesNotOpen)
{
    juce::String failure;
    EXPECT_EQ (GpuComputeDevice::open (GpuDevice {}, failure), nullptr);
    EXPECT_FALSE (failure.isEmpty());
}

TEST (GpuRuntimeTest, ProcessRuntimeFollowsTheLibraryVariable)
{
    // A fresh process, since the process's runtime is loaded once.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // Expectations that fail in the child would not reach the parent, so the conditions are folded
    // into one exit code: 0 when they hold, 1 otherwise.
    EXPECT_EXIT (
        {
            setenv (GpuRuntime::kLibraryNameVariable, "libOpenCL-not-installed.so.1", 1);
            const auto runtime = GpuRuntime::shared();
            const auto listed = enumerateGpuDevices();
            const bool clean = ! runtime->isAvailable() && runtime == GpuRuntime::shared()
                            && runtime->getFailureText().startsWith ("no GPU layer: libOpenCL-not-installed.so.1")
                            && ! listed.listAvailable && listed.devices.empty();
            std::exit (clean ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

TEST (GpuRuntimeTest, LoadsTheInstalledIcdLoader)
{
    const auto runtime = GpuRuntime::load (GpuRuntime::kDefaultLibraryName);

    EXPECT_TRUE (runtime->isAvailable()) << runtime->getFailureText();
    EXPECT_TRUE (runtime->getFailureText().isEmpty());
    EXPECT_EQ (runtime->getLibraryName(), juce::String (GpuRuntime::kDefaultLibraryName));
}
} // namespace
} // namespace RezovErizo::Platform

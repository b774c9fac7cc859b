/*
 * Runs hostSandbox() through a table of environment and file states: APP_SANDBOX_CONTAINER_ID
 * unset, empty or set, and a flatpak-info file present or absent. The file's path is an argument,
 * so a temporary file can take its place.
 */
#include "platform/host_sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using RezovErizo::Platform::HostSandbox;
using RezovErizo::Platform::hostSandbox;

TEST (HostSandbox, TheContainerVariableWinsOverFlatpak)
{
    RezovErizo::Testing::TempHome home;
    const auto info = home.home().getChildFile ("flatpak-info");
    const auto infoPath = info.getFullPathName().toStdString();
    struct Case
    {
        const char* container; // null: unset
        bool flatpak;
        HostSandbox expected;
    };
    // A variable set to empty text still gives appSandbox: being set decides, not the value.
    const Case cases[] = {
        { nullptr, false, HostSandbox::none },
        { "", false, HostSandbox::appSandbox },
        { "com.example.host", false, HostSandbox::appSandbox },
        { nullptr, true, HostSandbox::flatpak },
        { "com.example.host", true, HostSandbox::appSandbox },
    };
    for (const auto& c : cases)
    {
        // Both inputs are put in place for each case, since the variable and the file outlive the
        // previous pass.
        if (c.container == nullptr)
            ::unsetenv ("APP_SANDBOX_CONTAINER_ID");
        else
            ::setenv ("APP_SANDBOX_CONTAINER_ID", c.container, 1);
        if (c.flatpak)
            ASSERT_TRUE (info.replaceWithText ("[Application]\n"));
        else
            info.deleteFile();
        EXPECT_EQ (hostSandbox (infoPath.c_str()), c.expected) << (c.container != nullptr ? c.container : "unset") << " " << c.flatpak;
    }
    ::unsetenv ("APP_SANDBOX_CONTAINER_ID");
}
} // namespace

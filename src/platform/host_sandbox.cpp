/*
 * Detects confinement from an environment variable first, then from a marker file.
 */
#include "platform/host_sandbox.h"

#include <cstdlib>

#include <unistd.h>

namespace RezovErizo::Platform
{
HostSandbox hostSandbox (const char* flatpakInfoPath)
{
    if (std::getenv ("APP_SANDBOX_CONTAINER_ID") != nullptr)
        return HostSandbox::appSandbox;
    // A null path skips this test; F_OK asks only for existence, not readability.
    if (flatpakInfoPath != nullptr && ::access (flatpakInfoPath, F_OK) == 0)
        return HostSandbox::flatpak;
    return HostSandbox::none;
}
} // namespace RezovErizo::Platform

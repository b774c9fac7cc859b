#pragma once

namespace RezovErizo::Platform
{
/** Whether the host process runs confined, so that it must not start other programs of
    the suite on its own. */
enum class HostSandbox
{
    none,
    /** The environment variable APP_SANDBOX_CONTAINER_ID is set (a sandboxed host
        names its container there). */
    appSandbox,
    /** Inside a Flatpak sandbox: the file Flatpak places at the root of every sandbox
        exists. */
    flatpak,
};

/** The host's confinement, looked up afresh on each call; the application sandbox wins
    over Flatpak. flatpakInfoPath: the file that marks a Flatpak sandbox (tests point it
    elsewhere). No JUCE; any thread. */
HostSandbox hostSandbox (const char* flatpakInfoPath = "/.flatpak-info");
} // namespace RezovErizo::Platform

#pragma once

#include "knob/link/carrier_table.h"
#include "knob/link/relay_sink.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace RezovErizo::Orskel
{
/** How Orskel ends. */
enum ExitCode : int
{
    exitNormally = 0,      // the channel closed, or the parent went, while relaying
    exitNoToken = 2,       // standard input ended or failed before 16 bytes
    exitNoChannel = 3,     // all six connection attempts failed
    exitNotThisBuild = 4,  // another build, no stamp within 5000 ms, or the channel closed meanwhile
};

/** What the link process takes from its surroundings; main gives the real ones, tests
    their own. */
struct LinkProcessSetup
{
    /** Where the 16 token bytes come from (standard input). */
    int tokenFd = 0;
    /** The build stamp text this process carries. */
    std::string_view stamp;
    /** Monotonic milliseconds. */
    std::function<int64_t()> clock;
    /** Sleeps that many milliseconds. */
    std::function<void (int64_t ms)> sleep;
    /** The current parent process id (getppid). */
    std::function<pid_t()> parentPid;
    /** Fills the carrier table; each carrier reports into the sink. None started. */
    std::function<void (CarrierTable& carriers, Sink& sink)> buildCarriers;
};

/** Orskel from its first read to its exit code: reads the token, reaches Tilmet over the
    local channel, introduces itself, waits for Tilmet's build stamp, starts the carriers
    Tilmet's mask names and relays until the channel closes or the parent goes; then
    stops the carriers. Runs on the calling (main) thread; the channel's callbacks run on
    the channel's own queue. */
int runLinkProcess (const LinkProcessSetup& setup);

/** Milliseconds slept after each failed connection attempt 0 to 5. */
inline constexpr int64_t connectBackoffMs[6] = { 750, 1500, 3000, 6000, 12000, 22500 };
inline constexpr int64_t stampWaitMs = 5000;
} // namespace RezovErizo::Orskel

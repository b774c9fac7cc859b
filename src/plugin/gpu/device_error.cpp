/*
 * Turns error codes into short fixed texts by table lookup.
 */
#include "plugin/gpu/device_error.h"

namespace RezovErizo::Gpu::MetalBackend
{
const char* deviceErrorText (int code) noexcept
{
    // The position is the code, so the order must follow the DeviceError values: 4 gives
    // "out-of-memory", while 12 or -1 gives "unknown".
    static constexpr const char* texts[] { "ok", "no-metal", "device-not-found", "device-failed", "out-of-memory",
                                           "wrong-storage-mode", "library-failed", "pipeline-failed", "encoder-failed",
                                           "command-failed", "timed-out", "fft-failed" };
    constexpr int count = static_cast<int> (sizeof (texts) / sizeof (texts[0]));
    return code >= 0 && code < count ? texts[code] : "unknown";
}
} // namespace RezovErizo::Gpu::MetalBackend

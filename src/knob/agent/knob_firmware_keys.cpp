// The Ed25519 keys a knob trusts for its firmware, by key id, fixed when the helper is
// built: the release key from the build's release settings and, in test builds, the key
// the test fixtures sign with. Read-only after the first call (thread-safe statics).

#include "common/text/hex_digit.h"
#include "knob/agent/knob_firmware_image.h"
#include "knob/agent/knob_firmware_layout.h"

#include <array>
#include <optional>
#include <string_view>

#ifndef REZOVERIZO_KNOB_FIRMWARE_RELEASE_KEY
#define REZOVERIZO_KNOB_FIRMWARE_RELEASE_KEY ""
#endif

namespace RezovErizo::KnobHost
{
namespace
{
using Key = std::array<uint8_t, 32>;

/** A key written as 64 hexadecimal digits; none for an empty or malformed setting. */
std::optional<Key> parseKey (std::string_view text) noexcept
{
    if (text.size() != 64)
        return std::nullopt;
    Key key {};
    for (size_t i = 0; i < key.size(); ++i)
    {
        const int high = hexDigitValue (text[2 * i]), low = hexDigitValue (text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        key[i] = static_cast<uint8_t> (high << 4 | low);
    }
    return key;
}
} // namespace

const uint8_t* trustedFirmwareKey (uint8_t keyId) noexcept
{
    static const auto release = parseKey (REZOVERIZO_KNOB_FIRMWARE_RELEASE_KEY);
    if (keyId == FirmwareLayout::releaseKeyId)
        return release ? release->data() : nullptr;
#ifdef REZOVERIZO_KNOB_FIRMWARE_TEST_KEY
    static const auto test = parseKey (REZOVERIZO_KNOB_FIRMWARE_TEST_KEY);
    if (keyId == FirmwareLayout::testKeyId)
        return test ? test->data() : nullptr;
#endif
    return nullptr;
}
} // namespace RezovErizo::KnobHost

// libFuzzer target: bytes as a request address and a redirect's Location (split at the
// first zero byte), made into text without checks as JUCE's char constructor makes it.
#include "common/network/network_helper.h"
#include "common/network/service_address.h"
#include "common/text/strict_utf8.h"
#include "fuzz_require.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo::Wizard;

    const std::string bytes (reinterpret_cast<const char*> (data), size);
    const auto split = bytes.find ('\0');
    const std::string from = bytes.substr (0, split);
    const std::string location = split == std::string::npos ? std::string() : bytes.substr (split + 1);

    // Copied byte for byte, unchecked, as JUCE's constructor from a range of UTF-8 does:
    // the faults this target looks for live in such text.
    const auto unchecked = [] (const std::string& text) {
        return juce::String (juce::CharPointer_UTF8 (text.data()), juce::CharPointer_UTF8 (text.data() + text.size()));
    };
    const auto request = unchecked (from);
    const auto target = unchecked (location);

    const auto parsed = ServiceAddress::parse (request);
    if (parsed.valid)
    {
        require (parsed.scheme == "http" || parsed.scheme == "https");
        require (parsed.port >= 1 && parsed.port <= 65535);
        require (! parsed.host.isEmpty());
    }
    (void) isPermittedServiceAddress (request);
    (void) addressForLog (request);

    const auto resolved = resolveRedirectTarget (request, target);
    const auto verdict = judgeRedirect (request, resolved);
    require (describeRedirectVerdict (verdict) != nullptr);
    return 0;
}

#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The numeric account id of a signed-in e-mail address: the SHA-256 of the address,
    trimmed and lower-cased, its first four bytes read big-endian with the top bit
    cleared (0 becomes 1), so every program and every instance gives one account the
    same positive 31-bit number. -1 for an empty address (no account known). Any
    thread. */
int accountUserIdForEmail (const juce::String& email);

/** A new instance nonce: a random version-4 UUID from the kernel's random source, as
    32 lower-case hexadecimal digits without dashes. Any thread. */
juce::String makeInstanceNonce();
} // namespace RezovErizo

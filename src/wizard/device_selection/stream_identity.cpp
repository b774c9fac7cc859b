/*
 * Derives short, comparable names for a stream's set-up: a hash over its device facts and a word
 * for how its offset is known.
 */
#include "wizard/device_selection/stream_identity.h"

#include <cmath>

namespace RezovErizo::Wizard
{
std::uint64_t fnv1a64 (const void* data, std::size_t size) noexcept
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    for (std::size_t i = 0; i < size; ++i)
    {
        // The XOR comes before the multiply, and the product wraps modulo 2^64; empty input
        // returns the start value unchanged.
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

juce::String fnv1a64Hex (const juce::String& text)
{
    const auto hash = fnv1a64 (text.toRawUTF8(), text.getNumBytesAsUTF8());
    // toHexString drops leading zeros, so the padding keeps the width at 16; the signed cast keeps
    // the bits.
    return juce::String::toHexString (static_cast<juce::int64> (hash)).paddedLeft ('0', 16);
}

juce::String streamOffsetClass (const WizardAudioDeviceManager::OpenDeviceFacts& facts, double sampleRate)
{
    // The order and number of lines are part of the hash, so changing either changes every class.
    // A rate of 47999.6 counts as 48000.
    juce::StringArray lines { facts.typeName,
                              facts.inputDeviceName,
                              facts.outputDeviceName,
                              juce::String (static_cast<juce::int64> (std::llround (sampleRate))),
                              juce::String (static_cast<juce::int64> (facts.bufferSize)),
                              juce::String (static_cast<juce::int64> (facts.activeInputChannels)),
                              juce::String (static_cast<juce::int64> (facts.activeOutputChannels)),
                              facts.aggregate ? "0" : "1" };
    return fnv1a64Hex (lines.joinIntoString ("\n"));
}

juce::String streamAnchorMethod (const std::optional<WizardAudioDeviceManager::OpenDeviceFacts>& facts, bool hasOffset)
{
    // Tested before the type, so an aggregate on CoreAudio gives "none", not "asio_constant".
    if (facts.has_value() && facts->aggregate)
        return "none";
    const auto type = facts.has_value() ? facts->typeName : juce::String();
    if (type == "ASIO" || type == "CoreAudio" || type == "ALSA")
        return "asio_constant";
    // The prefix also matches the exclusive and low latency variants of the type name.
    if (type.startsWith ("Windows Audio") && hasOffset)
        return "clock";
    return "none";
}
} // namespace RezovErizo::Wizard

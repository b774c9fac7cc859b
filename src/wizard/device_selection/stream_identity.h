#pragma once

#include "wizard/shell/wizard_neighbours.h"

#include <cstdint>

namespace RezovErizo::Wizard
{
/** 64-bit FNV-1a of the bytes. */
std::uint64_t fnv1a64 (const void* data, std::size_t size) noexcept;

/** 64-bit FNV-1a of a text's UTF-8 bytes as 16 lower-case hex digits. */
juce::String fnv1a64Hex (const juce::String& text);

/** The offset class of an open device's stream set-up: its type, device names, rate (to
    the nearest Hz), buffer size, channel bits and "1" for a single device or "0" for an
    aggregate, one per line, hashed with 64-bit FNV-1a as 16 lower-case hex digits. Two
    streams of one class keep the same input-to-output offset. Any thread. */
juce::String streamOffsetClass (const WizardAudioDeviceManager::OpenDeviceFacts& facts, double sampleRate);

/** How a stream's offset is known: "asio_constant" for a single device of a type with a
    constant offset (ALSA, ASIO, Core Audio), "clock" for a reported offset, else "none". */
juce::String streamAnchorMethod (const std::optional<WizardAudioDeviceManager::OpenDeviceFacts>& facts, bool hasOffset);
} // namespace RezovErizo::Wizard

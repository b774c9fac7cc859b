#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
/** The field kinds of the linked state, also the bits of its `present` mask
    and of every change mask. */
namespace LinkedField
{
constexpr std::uint32_t Identity = 0x001;
constexpr std::uint32_t DimAmountDb = 0x002;
constexpr std::uint32_t Dim = 0x004;
constexpr std::uint32_t Bypass = 0x008;
constexpr std::uint32_t Mute = 0x010;
constexpr std::uint32_t VolumeDb = 0x020;
constexpr std::uint32_t GainLimit = 0x040;
constexpr std::uint32_t UserEq = 0x080;
constexpr std::uint32_t Recall = 0x100;
constexpr std::uint32_t SyncOn = 0x200;
/** Every field kind except SyncOn. */
constexpr std::uint32_t AllFields = 0x1FF;
} // namespace LinkedField

/** One record of the live state that linked instances follow together. A
    value type; a default record has empty texts, zeros, false flags and
    `activeSlot` -1. */
struct LinkedState
{
    std::int64_t revision = 0;  // store revision the record was read at
    juce::String writerNonce;   // nonce of the store that wrote it
    bool syncOn = false;
    juce::String path;          // identity: full path of the calibration file
    juce::String fileName;      // identity: last component of the path
    juce::String fileUuid;      // identity: trimmed, lower case
    juce::String calibrationId; // identity: trimmed, lower case
    double dimAmountDb = 0.0;
    bool dim = false;
    bool bypass = false;
    bool mute = false;
    double volumeDb = 0.0;
    double gainLimit = 0.0;     // 1.0 on, 0.0 off
    juce::String userEQ;        // the user EQ state as JSON text
    std::int32_t activeSlot = -1;
    std::uint64_t recallSeq = 0;
    std::uint64_t identityAtSeq = 0;
    std::uint64_t volumeAtSeq = 0;
    std::uint64_t eqAtSeq = 0;
    std::uint32_t present = 0;  // field kinds that carry a value
};
} // namespace RezovErizo

#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** Channel labels, numbered as the device layer's layouts carry them. */
namespace ChannelLabel
{
inline constexpr std::uint32_t left = 1, right = 2, center = 3, lfeScreen = 4, leftSurround = 5, rightSurround = 6,
                               leftCenter = 7, rightCenter = 8, centerSurround = 9, leftSurroundDirect = 10,
                               rightSurroundDirect = 11, topCenterSurround = 12, verticalHeightLeft = 13,
                               verticalHeightCenter = 14, verticalHeightRight = 15, topBackLeft = 16,
                               topBackCenter = 17, topBackRight = 18, rearSurroundLeft = 33, rearSurroundRight = 34;
} // namespace ChannelLabel

/** Named layout tags: the layout number in the upper 16 bits, its channel count in the lower. */
namespace ChannelLayoutTag
{
inline constexpr std::uint32_t mono = (100u << 16) | 1;
inline constexpr std::uint32_t stereo = (101u << 16) | 2;
inline constexpr std::uint32_t quadraphonic = (108u << 16) | 4;
inline constexpr std::uint32_t mpeg5_1A = (121u << 16) | 6; // L R C LFE Ls Rs
inline constexpr std::uint32_t mpeg7_1C = (128u << 16) | 8; // L R C LFE Ls Rs Rls Rrs
} // namespace ChannelLayoutTag

/** The labels of a named layout tag, in channel order; nothing for a tag this layer does not know
    (as the format service fails for it). Stateless, any thread. */
std::optional<std::vector<std::uint32_t>> channelLabelsForTag (std::uint32_t tag);
} // namespace RezovErizo::Platform::Audio

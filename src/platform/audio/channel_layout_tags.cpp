/*
 * Expands a named layout tag into its channel labels from a fixed table. Each list is as long as
 * the channel count in its tag's lower 16 bits, so a new entry must keep the two equal.
 */
#include "platform/audio/channel_layout_tags.h"

namespace RezovErizo::Platform::Audio
{
std::optional<std::vector<std::uint32_t>> channelLabelsForTag (std::uint32_t tag)
{
    using namespace ChannelLabel;
    switch (tag)
    {
        case ChannelLayoutTag::mono: return std::vector<std::uint32_t> { center };
        case ChannelLayoutTag::stereo: return std::vector<std::uint32_t> { left, right };
        case ChannelLayoutTag::quadraphonic: return std::vector<std::uint32_t> { left, right, leftSurround, rightSurround };
        case ChannelLayoutTag::mpeg5_1A:
            return std::vector<std::uint32_t> { left, right, center, lfeScreen, leftSurround, rightSurround };
        case ChannelLayoutTag::mpeg7_1C:
            return std::vector<std::uint32_t> { left, right, center, lfeScreen,
                                                leftSurround, rightSurround, rearSurroundLeft, rearSurroundRight };
        // useChannelDescriptions and useChannelBitmap end here too, since they name no layout.
        default: return std::nullopt;
    }
}
} // namespace RezovErizo::Platform::Audio

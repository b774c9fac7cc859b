/*
 * Works out how to pick a host's surround channels so that they come out in canonical order. The
 * layout must first equal an entry of a fixed table; then each channel type is mapped to its
 * canonical index, paired with its host position and sorted. An empty result means that the
 * channels are taken as they come, whether the layout is already in order or not handled.
 */
#include "plugin/processor/host_channel_order.h"

#include <algorithm>
#include <utility>

namespace RezovErizo
{
const std::vector<juce::AudioChannelSet>& knownChannelLayouts()
{
    using Set = juce::AudioChannelSet;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<Set> layouts {
        Set::createLCR(),           Set::createLRS(),           Set::createLCRS(),
        Set::create5point0(),       Set::create5point1(),       Set::create5point0point2(),
        Set::create5point1point2(), Set::create5point0point4(), Set::create5point1point4(),
        Set::create6point0(),       Set::create6point1(),       Set::create6point0Music(),
        Set::create6point1Music(),  Set::create7point0(),       Set::create7point1(),
        Set::create7point0SDDS(),   Set::create7point1SDDS(),   Set::create7point0point2(),
        Set::create7point1point2(), Set::create7point0point4(), Set::create7point1point4(),
        Set::create7point0point6(), Set::create7point1point6(), Set::create9point0point4(),
        Set::create9point1point4(), Set::create9point0point6(), Set::create9point1point6(),
        Set::create9point0point4ITU(), Set::create9point1point4ITU(), Set::create9point0point6ITU(),
        Set::create9point1point6ITU(), Set::quadraphonic(),     Set::pentagonal(),
        Set::hexagonal(),           Set::octagonal(),
    };
    return layouts;
}

int canonicalIndexOfChannelType (juce::AudioChannelSet::ChannelType type) noexcept
{
    // Indexed by the JUCE channel type's number.
    static constexpr int kCanonicalIndex[] = {
        -1,                 // 0: unknown
        0, 1, 2, 3, 4, 5,   // left, right, centre, LFE, leftSurround, rightSurround
        19, 20, 18,         // leftCentre, rightCentre, centreSurround
        6, 7,               // leftSurroundSide, rightSurroundSide
        23,                 // topMiddle
        12, 21, 13,         // topFrontLeft, topFrontCentre, topFrontRight
        16, 22, 17,         // topRearLeft, topRearCentre, topRearRight
        24,                 // LFE2
        8, 9,               // leftSurroundRear, rightSurroundRear
        10, 11,             // wideLeft, wideRight
        -1, -1, -1, -1,     // 24-27
        14, 15,             // topSideLeft, topSideRight
    };
    const int number = static_cast<int> (type);
    // Discrete channels have type numbers past the end of the table and get -1 here, as does any
    // negative number.
    if (number < 0 || number >= static_cast<int> (std::size (kCanonicalIndex)))
        return -1;
    return kCanonicalIndex[number];
}

std::vector<int> hostChannelOrderFor (const juce::AudioChannelSet& layout)
{
    if (layout.size() <= 2)
        return {};
    const auto& known = knownChannelLayouts();
    // The comparison is of whole sets: a layout with one channel more or less than a table entry
    // is not reordered.
    if (std::find (known.begin(), known.end(), layout) == known.end())
        return {};

    const auto types = layout.getChannelTypes(); // ascending type: the host positions
    std::vector<std::pair<int, int>> pairs;
    for (int position = 0; position < types.size(); ++position)
    {
        const int canonical = canonicalIndexOfChannelType (types[position]);
        // One channel without an index gives up the whole layout, since a partial order would drop
        // a channel.
        if (canonical < 0)
            return {};
        pairs.emplace_back (canonical, position);
    }
    // Pairs sort by canonical index first. No two types share an index, so the position never has
    // to break a tie. In 7.1.4 the host has the four heights at positions 6 to 9 and the rear
    // surrounds at 10 and 11; the rears have the lower indices 8 and 9, so the order becomes 0 1 2
    // 3 4 5 10 11 6 7 8 9.
    std::sort (pairs.begin(), pairs.end());

    std::vector<int> order;
    bool identity = true;
    for (std::size_t k = 0; k < pairs.size(); ++k)
    {
        order.push_back (pairs[k].second);
        identity = identity && pairs[k].second == static_cast<int> (k);
    }
    // A 5.1 layout ends here: its indices 0 to 5 already ascend with the host positions.
    if (identity)
        order.clear();
    return order;
}
} // namespace RezovErizo

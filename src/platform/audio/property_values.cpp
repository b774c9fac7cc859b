/*
 * Turns property values into plain bytes and answers the system object's selectors from a list of
 * devices. Numbers keep the machine's own byte layout.
 */
#include "platform/audio/property_values.h"

namespace RezovErizo::Platform::Audio
{
// The bytes carry no terminating zero; their count is the text's length.
std::vector<std::uint8_t> bytesOfText (const std::string& text) { return { text.begin(), text.end() }; }

std::vector<std::uint8_t> bytesOfRanges (const std::vector<std::pair<double, double>>& ranges)
{
    // Low and high alternate: the ranges 44100 to 48000 and 96000 to 96000 become four doubles in
    // a row.
    std::vector<double> flat;
    for (const auto& [low, high] : ranges)
        flat.insert (flat.end(), { low, high });
    return bytesOfArray (flat);
}

std::vector<std::uint8_t> systemObjectValue (const std::vector<ListedDevice>& devices, const PropertyAddress& address,
                                             std::uint32_t qualifierSize, const void* qualifier, PropertyStatus& status)
{
    status = Status::ok;
    // With several flagged devices the first in the list wins. With none the answer is noObject
    // and status stays ok.
    const auto firstDefault = [&] (bool input)
    {
        for (const auto& d : devices)
            if (input ? d.defaultInput : d.defaultOutput)
                return d.id;
        return noObject;
    };
    switch (address.selector)
    {
        case Selector::devices:
        {
            std::vector<AudioObjectId> ids;
            for (const auto& d : devices)
                ids.push_back (d.id);
            return bytesOfArray (ids);
        }
        case Selector::defaultInputDevice: return bytesOf (firstDefault (true));
        case Selector::defaultOutputDevice:
        case Selector::defaultSystemOutputDevice: return bytesOf (firstDefault (false));
        case Selector::serviceRestarted: return bytesOf (std::uint32_t (0));
        case Selector::translateUidToDevice:
        {
            // The length comes from qualifierSize, so no terminator is needed. A null qualifier
            // counts as an empty text, whatever its size.
            const std::string uid (static_cast<const char*> (qualifier), qualifier == nullptr ? 0 : qualifierSize);
            for (const auto& d : devices)
                if (d.uid == uid)
                    return bytesOf (d.id);
            // An unknown UID is an answer, not an error: status stays ok.
            return bytesOf (noObject);
        }
        default: status = Status::unknownProperty; return {};
    }
}
} // namespace RezovErizo::Platform::Audio

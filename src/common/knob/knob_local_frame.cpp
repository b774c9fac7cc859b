/*
 * Builds local frames and checks received ones against a table of the payload lengths each type
 * allows. ruleFor holds that table, and both length queries and checkFrame go through it, so a new
 * type needs its entry there before its frames count as valid. makeFrame does not consult the
 * table.
 */
#include "common/knob/knob_local_frame.h"

namespace RezovErizo::LocalFrame
{
namespace
{
// The payload lengths a type allows: low to high in steps of `step` (step 0: only low or
// high).
struct LengthRule
{
    uint8_t low;
    uint8_t high;
    uint8_t step;
};

// Step 1 lets the general remainder test pass for the single length, as 0 % 1 is 0.
constexpr LengthRule exactly (uint8_t n) { return { n, n, 1 }; }

// A type without a rule: low above high.
constexpr LengthRule none { 1, 0, 1 };

// exactly (0) means a known type with an empty payload, unlike none. A step of 3 allows the low
// length plus multiples of 3: type 42 takes 2, 5, 8 and so on up to 32.
constexpr LengthRule ruleFor (uint8_t type)
{
    switch (type)
    {
        case 3: case 10: case 19: return exactly (0);
        case 7: case 8: return exactly (1);
        case 14: case 15: case 33: case 36: case 45: case 50: case 54: return exactly (4);
        case 40: case 44: return exactly (6);
        case 2: case 6: case 12: case 18: case 43: case 47: case 48: case 52: return exactly (8);
        case 5: return { 8, 10, 0 };
        case 17: return exactly (9);
        case 21: case 46: case 49: case 51: return exactly (10);
        case 9: case 11: return exactly (12);
        case 4: case 53: return exactly (16);
        case 20: case 32: return exactly (20);
        case 16: return { 21, 25, 0 };
        case 13: return exactly (24);
        case 37: case 39: return exactly (32);
        case 1: return exactly (41);
        case 34: case 35: return { 4, 67, 1 };
        case 41: return { 6, 62, 1 };
        case 38: return { 2, 65, 3 };
        case 42: return { 2, 32, 3 };
        default: return none;
    }
}
} // namespace

bool hasLengthRule (uint8_t type) noexcept
{
    const auto rule = ruleFor (type);
    return rule.low <= rule.high;
}

bool isLocalFrameLengthValid (uint8_t type, size_t payloadLength) noexcept
{
    const auto rule = ruleFor (type);
    if (rule.low > rule.high || payloadLength < rule.low || payloadLength > rule.high)
        return false;
    // Handled before the remainder below, which would divide by zero. Type 5 passes with 8 or 10
    // bytes but not with 9.
    if (rule.step == 0)
        return payloadLength == rule.low || payloadLength == rule.high;
    return (payloadLength - rule.low) % rule.step == 0;
}

Check checkFrame (const uint8_t* bytes, size_t size) noexcept
{
    // The null and size tests come first, as the others read the first four bytes.
    if (bytes == nullptr || size < headerBytes || bytes[0] != magic || bytes[1] != version || bytes[3] > maxPayloadBytes)
        return Check::malformed;
    const uint8_t type = bytes[2];
    const size_t payload = bytes[3];
    // An unknown type is tolerated if its payload is all there; KnobLocalClient ignores such a
    // frame but ends the connection on a malformed one.
    if (! hasLengthRule (type))
        return size >= headerBytes + payload ? Check::unknownType : Check::malformed;
    if (! isLocalFrameLengthValid (type, payload) || size < headerBytes + payload)
        return Check::malformed;
    return Check::valid;
}

// payloadSize must fit the type's rule, because the length goes into one byte and checkFrame
// refuses a mismatch. payload may be null when payloadSize is 0.
std::vector<uint8_t> makeFrame (uint8_t type, uint32_t value, const uint8_t* payload, size_t payloadSize)
{
    std::vector<uint8_t> frame (headerBytes + payloadSize, 0);
    frame[0] = magic;
    frame[1] = version;
    frame[2] = type;
    frame[3] = static_cast<uint8_t> (payloadSize);
    writeU32 (frame.data() + 4, value);
    for (size_t i = 0; i < payloadSize; ++i)
        frame[headerBytes + i] = payload[i];
    return frame;
}
} // namespace RezovErizo::LocalFrame

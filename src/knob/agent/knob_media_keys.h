#pragma once

namespace RezovErizo
{
/** Posts the knob's media buttons to the desktop as media keys. The engine owns the one
    poster it is given; nothing posts through it yet in this build, so Tilmet gives none. */
class KnobMediaKeys
{
public:
    virtual ~KnobMediaKeys() = default;
};
} // namespace RezovErizo

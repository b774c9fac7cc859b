#pragma once

namespace RezovErizo
{
/** Posts the knob's media buttons to the desktop as media keys. The engine owns the one
    poster it is given and calls post on its thread; a poster returns at once. */
class KnobMediaKeys
{
public:
    virtual ~KnobMediaKeys() = default;

    /** Key 1 play/pause, 2 previous, 3 next; false when the key is not one of these or
        could not be posted. */
    virtual bool post (int key) = 0;
};
} // namespace RezovErizo

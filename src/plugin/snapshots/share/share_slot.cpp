/*
 * Holds the module's one share slot, initialised at compile time, and gives its address to this
 * module through ownShareSlot and to others through the exported function.
 */
#include "plugin/snapshots/share/share_slot.h"

namespace RezovErizo::share
{
namespace
{
    alignas (32) constinit ShareSlot moduleShareSlot = emptyShareSlot();
} // namespace

ShareSlot& ownShareSlot() noexcept
{
    return moduleShareSlot;
}

bool isCompatibleShareSlot (const ShareSlot& slot) noexcept
{
    return slot.magic == kShareSlotMagic && slot.version == kLayoutVersion && slot.layoutTag == kLayoutTag;
}
} // namespace RezovErizo::share

extern "C" void* velko_share_slot_v1 (void)
{
    return &RezovErizo::share::moduleShareSlot;
}

#pragma once

#include "plugin/snapshots/share/share_layout.h"

/** Exported by every module built from these sources: the address of the module's share
    slot (a ShareSlot). Never fails and has no side effect. Other modules find it through
    the loader; a module itself takes its own slot through ownShareSlot(), never through
    this name, which the host's symbol resolution might bind to another module's copy. */
extern "C" __attribute__ ((visibility ("default"))) void* velko_share_slot_v1 (void);

namespace RezovErizo::share
{
/** The exported symbol's name. */
inline constexpr const char* kShareSlotSymbol = "velko_share_slot_v1";

/** The signature of velko_share_slot_v1, for calling it through an address found in another image. */
using ShareSlotFunction = void* (*) ();

/** This module's own share slot. */
ShareSlot& ownShareSlot() noexcept;

/** A slot as a module holds it at load: no registry yet. */
constexpr ShareSlot emptyShareSlot() noexcept
{
    return ShareSlot { 0, kShareSlotMagic, kLayoutTag, kLayoutVersion, 0 };
}

/** True when another module's slot may be read as ours: the same magic, version and layout tag. */
bool isCompatibleShareSlot (const ShareSlot& slot) noexcept;
} // namespace RezovErizo::share

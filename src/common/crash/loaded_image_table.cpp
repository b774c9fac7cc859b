/*
 * Records the address ranges of loaded images so that a code address can be traced to its image;
 * add() fills fixed storage and find() scans it linearly.
 */
#include "common/crash/loaded_image_table.h"

namespace RezovErizo
{
namespace
{
constexpr const char* mainProgramName = "(main program)";
}

void LoadedImageTable::add (std::uintptr_t codeStart, std::uintptr_t codeEnd, std::uintptr_t base, const char* path) noexcept
{
    const int used = count.load (std::memory_order_relaxed);
    if (used >= capacity)
        return;
    // A rescan may offer known images again; an equal span keeps its first entry.
    for (int i = 0; i < used; ++i)
        if (entries[i].codeStart == codeStart && entries[i].codeEnd == codeEnd)
            return;

    LoadedImageEntry& entry = entries[used];
    entry.codeStart = codeStart;
    entry.codeEnd = codeEnd;
    entry.base = base;
    const char* name = path != nullptr && path[0] != '\0' ? path : mainProgramName;
    std::size_t length = 0;
    // Stops one short of the array to leave room for the NUL.
    while (name[length] != '\0' && length + 1 < sizeof (entry.name))
    {
        entry.name[length] = name[length];
        ++length;
    }
    entry.name[length] = '\0';

    count.store (used + 1, std::memory_order_release);
}

const LoadedImageEntry* LoadedImageTable::find (std::uintptr_t address) const noexcept
{
    // The acquire load in size() pairs with the release store in add().
    const int used = size();
    // The end is exclusive, so an address where two images meet belongs to the upper one.
    for (int i = 0; i < used; ++i)
        if (entries[i].codeStart <= address && address < entries[i].codeEnd)
            return &entries[i];
    return nullptr;
}
} // namespace RezovErizo

// A loadable module built from the share registry's sources, standing in for one plug-in
// module; the tests load copies of it with local symbol resolution, as plug-in hosts do.
#include "plugin/snapshots/share/build_identity.h"
#include "plugin/snapshots/share/share_registry.h"
#include "plugin/snapshots/share/share_slot.h"
#include "plugin/snapshots/share/shared_blocks.h"

#include <cstring>
#include <mutex>
#include <vector>

#define SHARE_TEST_MODULE_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace
{
std::mutex heldMutex;
std::vector<RezovErizo::share::BlockHandle> held;
} // namespace

SHARE_TEST_MODULE_EXPORT void* share_test_module_registry()
{
    return RezovErizo::share::findOrCreateRegistry();
}

SHARE_TEST_MODULE_EXPORT void* share_test_module_slot()
{
    return &RezovErizo::share::ownShareSlot();
}

SHARE_TEST_MODULE_EXPORT const char* share_test_module_identity()
{
    return RezovErizo::share::buildIdentity().data();
}

/** Holds a block of the given key byte and size, filled with fillByte when this module is
    the first; returns its address and stores the outcome. */
SHARE_TEST_MODULE_EXPORT const void* share_test_module_hold_block (unsigned char keyByte, std::size_t size, unsigned char fillByte, int* outcome)
{
    using namespace RezovErizo::share;
    BlockRequest request;
    request.key.fill (keyByte);
    request.size = size;
    auto block = acquireBlock (findOrCreateRegistry(), request, [fillByte] (void* address, std::size_t length) {
        std::memset (address, fillByte, length);
        return true;
    });
    if (outcome != nullptr)
        *outcome = static_cast<int> (block.outcome);
    const void* address = block.handle.address;
    std::lock_guard lock (heldMutex);
    held.push_back (std::move (block.handle));
    return address;
}

SHARE_TEST_MODULE_EXPORT void share_test_module_release_blocks()
{
    std::lock_guard lock (heldMutex);
    held.clear();
}

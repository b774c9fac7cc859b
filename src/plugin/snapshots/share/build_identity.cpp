#include "plugin/snapshots/share/build_identity.h"

// Written at build time from the sources (see cmake/RezovErizoBuildStamp.cmake).
#include "share_build_stamp.h"

namespace RezovErizo::share
{
std::string_view buildIdentity() noexcept
{
    return REZOVERIZO_SHARE_BUILD_IDENTITY;
}
} // namespace RezovErizo::share

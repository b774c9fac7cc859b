// The identity of another build of the same sources, for a module that must not share.
#include "plugin/snapshots/share/build_identity.h"

namespace RezovErizo::share
{
std::string_view buildIdentity() noexcept
{
    return "9.9.9+nogit.0123456789abcdef|b9.9.9@2000-01-01 00:00:00";
}
} // namespace RezovErizo::share

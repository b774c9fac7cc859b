#pragma once

#include <string_view>

namespace RezovErizo::share
{
/** This build's identity: the product version, "+nogit.", 16 lowercase hexadecimal digits
    of a hash over the sources, "|b", the build version, "@" and the time the sources were
    stamped as YYYY-MM-DD hh:mm:ss (UTC). Every module of one build carries the same text;
    modules share a registry only when their identities are equal. */
std::string_view buildIdentity() noexcept;
} // namespace RezovErizo::share

#pragma once

#include <cstdint>

namespace RezovErizo
{
/** How the host sees the snapshot slots: as the one snapshot parameter whose value is
    the recalled slot ("discrete"), or as trigger parameters that recall a slot when
    switched on ("triggers"). SnapshotSettings converts the texts. */
enum class HostParamMode : std::int32_t
{
    discrete = 0,
    triggers = 1,
};
} // namespace RezovErizo

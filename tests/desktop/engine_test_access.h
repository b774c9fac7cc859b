#pragma once

#include "desktop/audio/engine.h"

namespace velko::vasq
{
/** The tests' way to put an engine into a state that a real start reaches only with a device,
    a server or a permission dialog of the right kind: its fields, writable. Message thread. */
struct EngineTestAccess
{
    static EngineState& fields (Engine& engine) noexcept { return engine; }
};
} // namespace velko::vasq

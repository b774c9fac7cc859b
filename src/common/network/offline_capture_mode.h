#pragma once

#include <atomic>

namespace RezovErizo::Wizard
{
/** Process-wide: while set, the network helper sends nothing and answers every
    request with its offline refusal. Set when the page arms an offline capture
    session, cleared when the wizard's page controller is destroyed; read from any
    thread. */
inline std::atomic<bool> offlineCaptureMode { false };
} // namespace RezovErizo::Wizard

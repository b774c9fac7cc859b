#pragma once

#include <atomic>
#include <cstdint>

namespace RezovErizo
{
/** The open editor's place among the host's windows: the native handle of its peer and
    the page's host key state (four bits, set by the page; nothing acts on them on this
    platform). The editor writes the handle and clears both when it closes. Atomics: read
    anywhere, written on the message thread. */
struct HostWindowRecord
{
    std::atomic<void*> nativeHandle { nullptr };
    std::atomic<std::uint8_t> hostKeyState { 0 };
};
} // namespace RezovErizo

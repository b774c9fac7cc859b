#pragma once

#include "plugin/gpu/device_error.h"
#include "plugin/gpu/metal_context.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo::Gpu::MetalBackend
{
/** Turns a command buffer's completion into a waitable event.

    The state is shared by the gate's owner and every pending completion handler, so a
    handler that runs after its owner is gone still finds it. Completions whose ticket is
    not the current one are ignored: a late completion of an earlier submission cannot
    signal a later wait.

    Thread safety: the owner arms and waits on its thread; the handler runs on a driver
    thread and writes the status and error code before it signals the event. */
struct CompletionGate
{
    struct State
    {
        juce::WaitableEvent event { true };              // manual reset
        std::atomic<std::uint64_t> ticket { 0 };         // the submission being waited for
        std::atomic<bool> inFlight { false };
        std::atomic<int> status { 0 };                   // the command buffer's final status (GpuCommandStatus numbering)
        std::atomic<int> errorCode { 0 };                // its error (GpuCommandError numbering) when it had one
    };

    std::shared_ptr<State> state = std::make_shared<State>();

    /** Adds the completion handler for the given ticket to the command buffer (before it
        is committed). */
    void attach (Platform::GpuCommandBuffer& commandBuffer, std::uint64_t ticket) const;
};

/** How long a synchronous submission may take. */
inline constexpr int kSyncSubmissionTimeoutMs = 30000;

/** Creates a command buffer on the context's queue, lets encode fill it, commits it and
    waits for it at most timeoutMs: DeviceFailed without queue, EncoderFailed without
    command buffer, TimedOut, CommandFailed when it ended in error, else Ok. encode
    reports its own failures through what it captures. */
DeviceError runCommandBufferSync (const MetalContext& context,
                                  const std::function<void (Platform::GpuCommandBuffer&)>& encode,
                                  int timeoutMs = kSyncSubmissionTimeoutMs);
} // namespace RezovErizo::Gpu::MetalBackend

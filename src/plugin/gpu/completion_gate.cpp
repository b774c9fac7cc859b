/*
 * Runs a command buffer to its end on the calling thread by turning the completion callback into
 * an event with a timeout.
 */
#include "plugin/gpu/completion_gate.h"

namespace RezovErizo::Gpu::MetalBackend
{
void CompletionGate::attach (Platform::GpuCommandBuffer& commandBuffer, std::uint64_t ticket) const
{
    // The handler copies the shared pointer, not the gate: after a timeout the local gate is gone,
    // yet a late completion still writes into living state.
    commandBuffer.addCompletedHandler ([gateState = state, ticket] (Platform::GpuCommandStatus status, Platform::GpuCommandError error)
    {
        gateState->inFlight.store (false);

        if (gateState->ticket.load() != ticket)
            return;

        gateState->status.store (static_cast<int> (status));
        if (error != Platform::GpuCommandError::None)
            gateState->errorCode.store (static_cast<int> (error));
        // The signal comes last, so a waiter that wakes finds status and error code already
        // stored.
        gateState->event.signal();
    });
}

DeviceError runCommandBufferSync (const MetalContext& context,
                                  const std::function<void (Platform::GpuCommandBuffer&)>& encode,
                                  int timeoutMs)
{
    if (context.queue == nullptr)
        return DeviceError::DeviceFailed;

    auto commandBuffer = context.queue->commandBuffer();
    if (commandBuffer == nullptr)
        return DeviceError::EncoderFailed;

    CompletionGate gate;
    gate.state->event.reset();
    gate.state->inFlight.store (true);

    if (encode)
        encode (*commandBuffer);

    constexpr std::uint64_t ticket = 1;
    gate.state->ticket.store (ticket);
    // The ticket is stored and the handler attached before the commit, as the completion may
    // arrive at once and would be ignored under another ticket.
    gate.attach (*commandBuffer, ticket);
    commandBuffer->commit();

    if (! gate.state->event.wait (timeoutMs))
        return DeviceError::TimedOut;

    if (gate.state->status.load() == static_cast<int> (Platform::GpuCommandStatus::Error))
        return DeviceError::CommandFailed;

    return DeviceError::Ok;
}
} // namespace RezovErizo::Gpu::MetalBackend

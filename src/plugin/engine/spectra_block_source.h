#pragma once

#include "plugin/engine/partition_spectra.h"
#include "plugin/snapshots/share/shared_blocks.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace RezovErizo
{
class SharedSpectraBlock;

/** Read-only blocks of two-stage partition spectra, shared through the share registry by
    every stage of the process (in every module of the same build) that convolves the same
    host-rate impulse response at the same rate and block size.

    Threads: any build thread, several at once; never the audio thread. */

/** Low word of a spectra block's tag: the ASCII bytes T, S, S, 1 in memory order. */
constexpr std::uint32_t kSpectraBlockKind = 0x31535354u;

/** The text that starts every spectra key, hashed with its terminating zero. */
constexpr const char* kSpectraKeyDomain = "velko.cpu-spectra.tss.v1";

/** XXH3-128 of what makes two stages' spectra equal (the block sizes of the plan, the
    impulse response's length, the host rate, the chunk capacity and the samples), in the
    digest's canonical form. */
share::BlockKey spectraShareKey (const fftconvolver::TwoStageLayout& plan, double hostRate, int chunkCapacity,
                                 const float* hostTaps, std::size_t tapCount);

/** The host block size in the high 32 bits, kSpectraBlockKind in the low 32 bits. */
std::uint64_t spectraBlockTag (int chunkCapacity) noexcept;

/** The spectra block for plan and hostTaps: a shared one from registry (joined, or mapped
    and filled here when this caller is the first), or a private read-only block when the
    registry is null, full, holds a block of another size under the same key, or another
    user keeps filling it past the wait. Null when no block could be mapped or filled (the
    claimed slot is free again); the caller then computes its spectra itself. */
std::shared_ptr<const SharedSpectraBlock> acquireSpectraBlock (share::RegistryHeader* registry,
                                                               const fftconvolver::TwoStageLayout& plan,
                                                               double hostRate, int chunkCapacity,
                                                               const float* hostTaps, std::size_t tapCount,
                                                               share::FillWaitClock& clock = share::systemFillWaitClock());
} // namespace RezovErizo

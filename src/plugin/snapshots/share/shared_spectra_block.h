#pragma once

#include "plugin/engine/partition_spectra.h"
#include "plugin/snapshots/share/block_handle.h"

namespace RezovErizo
{
/** A read-only block of convolution spectra, shared with other plug-in instances through
    the share registry or private to one, together with the view of its three stages.
    Held by std::shared_ptr; destroying the last reference gives the mapping back (the
    shared block is unmapped when its last user in the process goes). Construction and
    destruction on any thread except the audio thread; the view is read on any thread. */
class SharedSpectraBlock
{
public:
    SharedSpectraBlock (share::BlockHandle mapping, const fftconvolver::TwoStageSpectraView& view) noexcept;
    ~SharedSpectraBlock();

    SharedSpectraBlock (const SharedSpectraBlock&) = delete;
    SharedSpectraBlock& operator= (const SharedSpectraBlock&) = delete;

    /** The mapping: registry (null for a private block), slot index, address, requested bytes, mapped length. */
    const share::BlockHandle& mapping() const noexcept { return handle; }

    /** The spectra inside the block. */
    const fftconvolver::TwoStageSpectraView& view() const noexcept { return spectraView; }

private:
    share::BlockHandle handle;                     // the block's mapping
    fftconvolver::TwoStageSpectraView spectraView; // points into the block
};
} // namespace RezovErizo

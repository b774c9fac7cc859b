/*
 * Ties the view of the spectra to the mapping it points into, so that both end together.
 */
#include "plugin/snapshots/share/shared_spectra_block.h"

#include "plugin/snapshots/share/shared_blocks.h"

#include <utility>

namespace RezovErizo
{
SharedSpectraBlock::SharedSpectraBlock (share::BlockHandle mapping, const fftconvolver::TwoStageSpectraView& view) noexcept
    : handle (std::move (mapping)), spectraView (view)
{
}

SharedSpectraBlock::~SharedSpectraBlock()
{
    // Emptied first, because releaseBlock may unmap the memory it points into.
    spectraView = {};
    share::releaseBlock (handle);
}
} // namespace RezovErizo

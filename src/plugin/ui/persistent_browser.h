#pragma once

namespace RezovErizo
{
/** Test seam: while set, RezovErizoProcessor::createPersistentBrowser makes no web view
    (as if the view could not start), so that the editor shows its fallback message.
    Message thread. */
void setPageViewRefusedForTesting (bool refused);
} // namespace RezovErizo

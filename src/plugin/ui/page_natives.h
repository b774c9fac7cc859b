#pragma once

#include "plugin/ui/page_native.h"

#include <vector>

class RezovErizoProcessor;

namespace RezovErizo
{
/** The plug-in page's 88 native functions, in the order the web view registers them.
    Every handler holds only the processor pointer (guarded ones also the operation) and
    completes once before it returns, except the snapshot export and import begin, which
    complete once when their file dialog closes (never when the editor closed it first).
    Functions whose work belongs to parts of the plug-in that are not built yet
    (re-optimisation and job status, downloads without loading, headphone profiles)
    complete at once with no value and do nothing. Message thread. */
std::vector<PageNative> makePageNatives (RezovErizoProcessor& processor);
} // namespace RezovErizo

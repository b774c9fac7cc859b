/*
 * Passes a line to the installed sink, or drops it when none is set; the mutex stays held during
 * the call, so a sink must not report lines itself.
 */
#include "knob/link/orskel_diagnostics.h"

#include <mutex>

namespace RezovErizo::Orskel
{
namespace
{
std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

DiagnosticSink& installedSink()
{
    static DiagnosticSink sink;
    return sink;
}
} // namespace

void diagnostic (const std::string& line)
{
    std::lock_guard lock (sinkMutex());
    if (installedSink())
        installedSink() (line);
}

void setDiagnosticSinkForTests (DiagnosticSink sink)
{
    std::lock_guard lock (sinkMutex());
    installedSink() = std::move (sink);
}
} // namespace RezovErizo::Orskel

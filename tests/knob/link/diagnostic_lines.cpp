/*
 * Captures diagnostic lines in memory for a test: the constructor sets the sink, a mutex guards
 * the list against concurrent writers.
 */
#include "recording_carrier.h"

#include "knob/link/orskel_diagnostics.h"

namespace RezovErizo::Testing
{
DiagnosticLines::DiagnosticLines()
{
    Orskel::setDiagnosticSinkForTests ([this] (const std::string& line) {
        std::lock_guard lock (mutex);
        lines.push_back (line);
    });
}

DiagnosticLines::~DiagnosticLines()
{
    // The sink holds this, so it is replaced before the members it writes to are destroyed.
    Orskel::setDiagnosticSinkForTests ({});
}

std::vector<std::string> DiagnosticLines::all() const
{
    std::lock_guard lock (mutex);
    return lines;
}

int DiagnosticLines::count (const std::string& text) const
{
    std::lock_guard lock (mutex);
    int n = 0;
    for (auto& line : lines)
        n += line.find (text) != std::string::npos ? 1 : 0;
    return n;
}
} // namespace RezovErizo::Testing

#pragma once

#include <juce_core/juce_core.h>

#include <cstdio>

namespace RezovErizo
{
/** Writes one line of the program's diagnostics to its standard error stream, which its
    host keeps in its log (jalv prints it, a DAW shows it in its log window); the
    plug-in keeps no log file of its own. Any thread but the audio thread (it writes and
    flushes a stream). */
inline void writeDiagnosticLine (const juce::String& line)
{
    std::fprintf (stderr, "%s\n", line.toRawUTF8());
    std::fflush (stderr);
}
} // namespace RezovErizo

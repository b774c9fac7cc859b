#pragma once

#include "plugin/engine_mode/engine_cell.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The engine's log file in the shared Logs folder: engine-status lines and the
    health poll's engine-miss lines. */
constexpr const char* engineMissLogFileName = "engine_misses.log";

/** "<prefix> engine-status reason=<reason> engine=<word> active=<word> device=<id>
    q=<q> fs=<rate> block=<block>" and CR LF; the active kind is the one the routing
    engine runs. */
juce::String formatEngineStatusLine (const juce::String& prefix, const juce::String& reason, const EngineCell& request,
                                     EngineKind activeKind, const EngineCellKey& key);

/** Appends a line to engine_misses.log in the logs folder (created when missing),
    with CR LF line ends. Failures are ignored: logging must never disturb the
    engine. Any thread. */
void appendEngineMissLog (const juce::File& logsFolder, const juce::String& line) noexcept;
} // namespace RezovErizo

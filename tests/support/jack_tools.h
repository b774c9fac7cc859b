#pragma once

// JACK's command-line tools, run against the server JACK_DEFAULT_SERVER names.

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo::Testing
{
/** Runs a JACK command-line tool (jack_lsp, jack_connect, ...); its output, or none when it could
    not start, failed or did not finish within 30 s. */
inline std::optional<juce::String> runJackTool (const juce::StringArray& command)
{
    juce::ChildProcess tool;
    if (! tool.start (command))
        return std::nullopt;
    const auto output = tool.readAllProcessOutput();
    if (! tool.waitForProcessToFinish (30000) || tool.getExitCode() != 0)
        return std::nullopt;
    return output;
}
} // namespace RezovErizo::Testing

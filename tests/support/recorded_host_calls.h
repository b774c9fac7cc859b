#pragma once

// The lines the rule tests' recording hosts keep for a collaborator's log and page requests,
// so that every test reads them the same way.

#include "common/diagnostics/wizard_debug_logger.h"

#include <juce_core/juce_core.h>

#include <string>

namespace RezovErizo::Testing
{
/** "log " and the message for an info line, "log? " and the message for any other level. */
inline std::string hostLogLine (int level, const juce::String& message)
{
    return (level == Wizard::WizardDebugLogger::info ? "log " : "log? ") + message.toStdString();
}

/** "page ", the event and its payload as one-line JSON. */
inline std::string hostPageLine (const juce::String& event, const juce::var& payload)
{
    return "page " + event.toStdString() + " " + juce::JSON::toString (payload, true).toStdString();
}
} // namespace RezovErizo::Testing

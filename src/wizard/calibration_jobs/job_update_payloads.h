#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The page's failure payload of an operation it started: {"status": "error", "error"}. */
inline juce::var jobErrorPayload (const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("status", "error");
    payload->setProperty ("error", error);
    return juce::var (payload);
}
} // namespace RezovErizo::Wizard

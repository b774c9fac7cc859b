#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the wizard controller hears of a capture. Every operation has an empty default.
    Called on the message thread, except measurementStopped, which comes on the thread that
    stopped the capture. */
class MeasurementStatusListener
{
public:
    virtual ~MeasurementStatusListener() = default;
    virtual void measurementStarted (int /*channel*/) {}
    /** fraction of the render length played; the sweep's current frequency in Hz. */
    virtual void measurementProgress (double /*fraction*/, double /*frequencyHz*/) {}
    virtual void measurementCompleted (int /*channel*/) {}
    virtual void measurementStopped() {}
    virtual void measurementError (const juce::String& /*message*/) {}
};
} // namespace RezovErizo::Wizard

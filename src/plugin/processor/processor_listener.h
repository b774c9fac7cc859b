#pragma once

#include <juce_core/juce_core.h>

/** What the editor hears from the processor; called on the message thread through the
    processor's listener list. */
class ProcessorListener
{
public:
    virtual ~ProcessorListener() = default;

    /** The calibration or its engine changed: show the new state. */
    virtual void configurationChanged() = 0;

    /** A host parameter or processor setting with this id changed. */
    virtual void parameterChanged (const juce::String& id) = 0;
};

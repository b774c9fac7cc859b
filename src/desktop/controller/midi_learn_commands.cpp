// The page's and the learn window's MIDI learn calls. MIDI control decides and answers; the
// controller marks the call as the user's edit while it runs and announces an armed learn.

#include "desktop/controller/vasq_controller.h"

namespace velko::vasq
{
namespace
{
bool refused (const juce::var& answer)
{
    const auto* o = answer.getDynamicObject();
    return o != nullptr && o->hasProperty ("error");
}
} // namespace

juce::var VasqController::midiLearnStart (const juce::String& target)
{
    const juce::ScopedValueSetter<bool> busy (midiEdited, true);
    const auto answer = midi->learnStart (target);
    if (! refused (answer) && onLearnArmed)
        onLearnArmed();
    return answer;
}

juce::var VasqController::midiLearnLastTouched()
{
    const juce::ScopedValueSetter<bool> busy (midiEdited, true);
    const auto answer = midi->learnLastTouched();
    if (! refused (answer) && onLearnArmed)
        onLearnArmed();
    return answer;
}

juce::var VasqController::midiLearnCommit (const juce::var& options)
{
    const juce::ScopedValueSetter<bool> busy (midiEdited, true);
    return midi->learnCommit (options);
}

juce::var VasqController::midiLearnCancel()
{
    const juce::ScopedValueSetter<bool> busy (midiEdited, true);
    return midi->learnCancel();
}
} // namespace velko::vasq

/*
 * Passes page events on to this instance's notices, and the calibration library's loads on to its
 * load flow.
 */
#include "plugin/processor/local_library_links.h"

#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/linked_instances.h"

namespace RezovErizo
{
bool InstancePageEvents::isPageOpen() const
{
    return notices.hasPage();
}

void InstancePageEvents::sendEvent (const juce::String& event, const juce::var& payload)
{
    notices.pushToPage (event, payload);
}

void InstancePageEvents::pushState()
{
    notices.pushPageState();
}

void InstancePageEvents::showWarningDialog (const juce::String& title, const juce::String& message)
{
    notices.pushWarningDialog (title, message);
}

void InstancePageEvents::showCalibrationGateBlocked (const juce::String& reason)
{
    notices.showCalibrationGateBlocked (reason);
}

void InstanceUserLoads::cancelLoadsForUserChoice()
{
    loadFlow.cancelInFlightLoads();
    // Cleared along with the cancelled loads, so that no earlier intended id outlives them.
    loadFlow.setIntendedCalibrationId ({});
}

void InstanceUserLoads::beginUserLoad (const juce::File& file, std::function<void (juce::Result)> done)
{
    // The scope lasts only for this call; anything published after it returns needs a scope of its
    // own.
    const LinkedUserEditScope userEdit;
    loadFlow.beginNpzLoadFromFile (file, {}, file.getFullPathName(), std::move (done), true, true);
}
} // namespace RezovErizo

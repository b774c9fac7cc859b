#include "plugin/processor/local_library_links.h"

#include "plugin/processor/processor_core.h"

namespace RezovErizo
{
bool InstancePageEvents::isPageOpen() const
{
    return core.attachedPage() != nullptr;
}

void InstancePageEvents::sendEvent (const juce::String& event, const juce::var& payload)
{
    core.pushToPage (event, payload);
}

void InstancePageEvents::pushState()
{
    if (auto* page = core.attachedPage())
        page->pushState (false);
}

void InstancePageEvents::showWarningDialog (const juce::String& title, const juce::String& message)
{
    core.pushWarningDialog (title, message);
}

void InstancePageEvents::showCalibrationGateBlocked (const juce::String& reason)
{
    core.showCalibrationGateBlocked (reason);
}

void InstanceUserLoads::cancelLoadsForUserChoice()
{
    loadFlow.cancelInFlightLoads();
    loadFlow.setIntendedCalibrationId ({});
}

void InstanceUserLoads::beginUserLoad (const juce::File& file, std::function<void (juce::Result)> done)
{
    const LinkedUserEditScope userEdit;
    loadFlow.beginNpzLoadFromFile (file, {}, file.getFullPathName(), std::move (done), true, true);
}
} // namespace RezovErizo

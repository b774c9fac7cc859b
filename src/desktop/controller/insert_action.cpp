// The page's insert-repair request. The system-wide insert exists only in the Windows build;
// here every request is answered with why it cannot run.

#include "desktop/controller/vasq_controller.h"

namespace velko::vasq
{
juce::var VasqController::insertAction (const juce::String& action)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", false);
    o->setProperty ("action", action);
    juce::String error;
    if (selfTestMode)
        error = "not in a self-test: the APO insert cannot be changed";
    else if (wizardHold != nullptr && wizardHold->devicesHeld())
        error = "Close the Ondrel first.";
    else
    {
        ++insertRequests;
        static const juce::StringArray known { "install", "repair", "remove", "replace", "enableEnhancements" };
        error = known.contains (action) ? "the APO insert is Windows-only"
                                        : "unknown action (install | repair | remove | replace | enableEnhancements)";
    }
    o->setProperty ("error", error);
    o->setProperty ("seq", insertRequests);
    return juce::var (o);
}
} // namespace velko::vasq

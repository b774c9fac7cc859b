/*
 * Carries out the page's small requests and answers each through its completion, as the last step
 * and on every path, so the page's call does not stay pending. The volume and bypass setters work
 * inside a user-edit scope and then notify the state listener. State pushes go through the active
 * editor and are skipped when there is none.
 */
#include "plugin/ui/page_utility_natives.h"

#include "common/links/external_link_policy.h"
#include "common/web/guarded_web_browser.h"
#include "platform/application_launcher.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "plugin/ui/page_settings.h"
#include "plugin/ui/rezoverizo_web_editor.h"

namespace RezovErizo::PageUtilityNatives
{
namespace
{
const juce::var* firstArgument (const Args& args)
{
    // The pointer refers into args and is valid only as long as that array; null makes the callers
    // skip their change.
    return args.isEmpty() ? nullptr : &args.getReference (0);
}

void tellStateListener (RezovErizoProcessor& processor, const char* key)
{
    processor.core().notices.userParameterEdited (key);
}
} // namespace

void setVolume (RezovErizoProcessor& processor, const Args& args, const Completion& completion)
{
    const RezovErizo::LinkedUserEditScope userEdit;
    if (const auto* arg = firstArgument (args))
    {
        // Text that is not a number converts to 0. So 0 gives 0.0001, 1 stays 1 and 10 gives 4.
        const auto gain = static_cast<float> (static_cast<double> (*arg));
        // A NaN fails both comparisons: it becomes the smallest gain, never the volume.
        processor.core().linked.setVolumeGain (gain > minVolumeGain ? std::min (gain, maxVolumeGain) : minVolumeGain);
        tellStateListener (processor, "volume");
    }
    completion (juce::var());
}

void setBypass (RezovErizoProcessor& processor, const Args& args, const Completion& completion)
{
    const RezovErizo::LinkedUserEditScope userEdit;
    if (const auto* arg = firstArgument (args))
    {
        processor.core().meteringPage.setBypassWithGesture (static_cast<bool> (*arg));
        tellStateListener (processor, "bypass");
    }
    completion (juce::var());
}

void getState (RezovErizoProcessor& processor, const Args&, const Completion& completion)
{
    // The state travels in the editor's forced push, not in the completion, which carries no value
    // even without an editor.
    if (auto* editor = processor.pageHost().activeEditor.load())
        editor->pushState (true);
    completion (juce::var());
}

void openUrl (RezovErizoProcessor&, const Args& args, const Completion& completion)
{
    bool opened = false;
    if (const auto* arg = firstArgument (args))
    {
        juce::String verdict;
        opened = RezovErizo::Wizard::openExternalUrlIfAllowed (arg->toString(), verdict);
    }
    completion (opened);
}

void clearCalibrationLoadFailure (RezovErizoProcessor& processor, const Args&, const Completion& completion)
{
    auto& core = processor.core();
    {
        // The inner block releases the mutex before the push below; std::mutex is not recursive,
        // so a push that locked it again on this thread would deadlock.
        const std::lock_guard<std::mutex> lock (core.calibration.configManager.stateMutex);
        core.calibration.configManager.resolveFailureName.clear();
    }
    core.notices.reportedResolveFailureName.clear();
    if (auto* editor = processor.pageHost().activeEditor.load())
        editor->pushState (false);
    completion (juce::var());
}

void unloadCalibration (RezovErizoProcessor& processor, const Args&, const Completion& completion)
{
    processor.core().unloadCalibration();
    completion (juce::var());
}

void launchWizard (RezovErizoProcessor& processor, const Args&, const Completion& completion)
{
    // The editor test comes first, so without an editor nothing is launched; the block runs only
    // when an editor is open and the launch failed.
    if (processor.pageHost().activeEditor.load() != nullptr && ! Platform::launchApplication (PageSettings::wizardProgram()))
    {
        // The warning needs a page to show it, but the product page is tried with or without one.
        if (processor.pageHost().persistentBrowser != nullptr)
        {
            auto* warning = new juce::DynamicObject();
            warning->setProperty ("message", wizardMissingText);
            processor.core().notices.pushToPage (statusWarningEvent, juce::var (warning));
        }
        juce::String verdict;
        RezovErizo::Wizard::openExternalUrlIfAllowed (PageSettings::productPageUrl(), verdict);
    }
    completion (juce::var());
}

void trace (RezovErizoProcessor&, const Args&, const Completion& completion)
{
    // The lines are dropped unread, yet the call is still answered.
    completion (juce::var());
}

void setHostKeyState (RezovErizoProcessor& processor, const Args& args, const Completion& completion)
{
    // The mask is applied before narrowing: 19 is stored as 3 and -1 as 15. A missing argument
    // leaves the stored bits as they were.
    if (const auto* arg = firstArgument (args))
        processor.pageHost().hostWindowRecord.hostKeyState.store (static_cast<std::uint8_t> (static_cast<int> (*arg) & 0x0f));
    completion (juce::var());
}

void hasHostAcceleratorHook (RezovErizoProcessor&, const Args&, const Completion& completion)
{
    completion (false);
}

void forwardKeyToHost (RezovErizoProcessor&, const Args&, const Completion& completion)
{
    completion (false);
}
} // namespace RezovErizo::PageUtilityNatives

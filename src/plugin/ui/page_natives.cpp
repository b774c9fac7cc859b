/*
 * Builds the table of native functions that the plug-in page can call, each a name with a handler.
 * Small factories wrap function bodies of different signatures into the one handler shape; the
 * choice of factory decides whether top-level numbers are bounded, whether the open editor is
 * looked up, and whether the wrapper or the body completes the call. The handlers reach the
 * instance through a plain processor pointer and look up its core and editor at the time of the
 * call, so the table stays usable while editors come and go.
 */
#include "plugin/ui/page_natives.h"

#include "plugin/cloud/local_recipe_paths.h"
#include "plugin/knob/knob_page_natives.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "plugin/ui/page_sign_in.h"
#include "plugin/ui/page_utility_natives.h"
#include "plugin/ui/rezoverizo_web_editor.h"
#include "plugin/ui/update_check_record.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo
{
namespace
{
using Args = juce::Array<juce::var>;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

/** The page's arguments as the bodies read them. A number from the page may be any
    double, and JUCE's var turns one beyond the int range into an int without a check
    (undefined behaviour): top-level numbers are held within that range, where every
    native reads them as "very large" or "very small" all the same. */
Args bounded (const Args& args)
{
    // The largest 32-bit int, which a double holds exactly. The lower bound used below is its
    // negative, one above the smallest int.
    constexpr double limit = 2147483647.0;
    Args copy (args);
    for (auto& arg : copy)
        if (arg.isDouble())
        {
            const double value = arg;
            // NaN is handled apart because std::clamp would hand it back unchanged. The value
            // stays a double: 1e12 becomes 2147483647.0 and minus infinity becomes -2147483647.0.
            arg = std::isnan (value) ? 0.0 : std::clamp (value, -limit, limit);
        }
    return copy;
}

/** A function that calls a body of the utility natives. */
PageNative utility (const char* name, void (*body) (RezovErizoProcessor&, const Args&, const PageUtilityNatives::Completion&),
                    RezovErizoProcessor* p)
{
    // The body completes the call itself. The bounded list is a temporary that ends when the body
    // returns, so a body that answers later has to copy what it needs from it.
    return { name, false, [p, body] (const Args& args, Completion completion) { body (*p, bounded (args), completion); } };
}

/** A page function of the metering page. */
PageNative metering (const char* name, void (MeteringPage::*body) (const Args&, PageCompletion), RezovErizoProcessor* p)
{
    // The completion is moved into the body, which then has to call it; the wrapper does not
    // complete the call, so a body that forgot to would leave the page's promise pending.
    return { name, false,
             [p, body] (const Args& args, Completion completion) { (p->core().meteringPage.*body) (bounded (args), std::move (completion)); } };
}

/** A page function of the engine modes. */
PageNative engine (const char* name, void (EngineModes::*body) (const Args&, EngineModes::PageCompletion), RezovErizoProcessor* p)
{
    // As with the metering functions, the body takes over the completion. It may also get an empty
    // one: setConstantLatency is called that way in makePageNatives.
    return { name, false,
             [p, body] (const Args& args, Completion completion) { (p->core().engineModes.*body) (bounded (args), std::move (completion)); } };
}

/** One of the editor's page functions: they complete with no value. */
PageNative editor (const char* name, void (*body) (RezovErizoProcessor&, const Args&), RezovErizoProcessor* p)
{
    return { name, false, [p, body] (const Args& args, Completion completion) {
                // The body has finished before the completion runs, so when the page's promise
                // resolves, the body's direct effects are in place.
                body (*p, bounded (args));
                completion (juce::var());
            } };
}

/** A sign-in function of the page: no arguments, no value. */
PageNative signIn (const char* name, void (*body) (RezovErizoProcessor&), RezovErizoProcessor* p)
{
    return { name, false, [p, body] (const Args&, Completion completion) {
                body (*p);
                completion (juce::var());
            } };
}

/** A function of the calibration library: works only with an open editor, except the
    delete, which needs none to delete; no value. */
PageNative library (const char* name, void (*body) (RezovErizoProcessor&, RezovErizoWebEditor*, const Args&),
                    RezovErizoProcessor* p)
{
    return { name, false, [p, body] (const Args& args, Completion completion) {
                // The editor is looked up on each call and is null while none is open, so each
                // body tests it before use. The arguments go in unbounded, because these bodies
                // read them only as texts and a flag, not as ints.
                body (*p, p->pageHost().activeEditor.load(), args);
                completion (juce::var());
            } };
}

void loadConfig (RezovErizoProcessor& processor, RezovErizoWebEditor* editor, const Args&)
{
    // Without an editor the call does nothing, yet the wrapper still completes it, so the page
    // cannot tell the two cases apart.
    if (editor != nullptr)
        processor.core().localFiles.openFileChooser();
}

void getLocalCalibrations (RezovErizoProcessor&, RezovErizoWebEditor* editor, const Args&)
{
    if (editor != nullptr)
        editor->scanAndPushLocalCalibrations();
}

void loadLocalCalibration (RezovErizoProcessor& processor, RezovErizoWebEditor* editor, const Args& args)
{
    // getReference needs a valid index, hence the test for an empty list; a call without arguments
    // passes an empty text on.
    if (editor != nullptr)
        processor.core().localFiles.loadLocalCalibration (args.isEmpty() ? juce::String() : args.getReference (0).toString());
}

void deleteLocalCalibration (RezovErizoProcessor&, RezovErizoWebEditor* editor, const Args& args)
{
    // A refusal is not reported: the list pushed again still shows the file.
    juce::String reason;
    // Deleting comes before the push, so that the list sent to the page is scanned from the folder
    // as it is afterwards. It does not depend on the editor; only the push does.
    if (! args.isEmpty())
        deleteLocalRecipeFile (args.getReference (0).toString(), ConfigurationManager::getCalibrationsFolder(), reason);
    if (editor != nullptr)
        editor->scanAndPushLocalCalibrations();
}

/** A function of the calibration cloud services: its first argument as text (empty when
    none is given), no value. */
PageNative cloud (const char* name, void (*body) (CalibrationCloud&, const juce::String&), RezovErizoProcessor* p)
{
    // body is a plain function pointer, so the lambdas given for it in makePageNatives cannot
    // capture anything and get the cloud services as a parameter. Those that need no text ignore
    // it. No open editor is asked for here.
    return { name, false, [p, body] (const Args& args, Completion completion) {
                body (p->core().cloud, args.isEmpty() ? juce::String() : args[0].toString());
                completion (juce::var());
            } };
}

/** The page's text argument at index, empty when absent. */
juce::String textAt (const Args& args, int index)
{
    // getReference does not allow an index past the end, so the size is tested first. The index
    // itself must not be negative; the callers pass 0 and 2.
    return index < args.size() ? args.getReference (index).toString() : juce::String();
}

void deleteServerCalibration (RezovErizoProcessor& processor, RezovErizoWebEditor* editor, const Args& args)
{
    // Missing arguments turn into an empty text or false: a call with only an id passes that id,
    // false and an empty text.
    if (editor != nullptr)
        processor.core().cloud.serverDelete.deleteServerCalibration (textAt (args, 0), args.size() > 1 && static_cast<bool> (args[1]),
                                                                     textAt (args, 2));
}

void prepareLocalCopyForServerDelete (RezovErizoProcessor& processor, RezovErizoWebEditor* editor, const Args& args)
{
    if (editor != nullptr)
        processor.core().cloud.serverDelete.prepareLocalCopyForServerDelete (textAt (args, 0));
}

void cancelDeletePreparationDownload (RezovErizoProcessor&, RezovErizoWebEditor* editor, const Args& args)
{
    // A static function, so it needs no instance and the processor parameter stays unnamed; the
    // editor serves only as the test that one is open.
    if (editor != nullptr)
        ServerCalibrationDelete::cancelDeletePreparationDownload (textAt (args, 0));
}

/** A snapshot slot function: true or false. Its numbers are read as they come (a slot or
    an offset that is not finite is refused, not taken for 0). */
PageNative slot (const char* name, bool (SnapshotSlotFunctions::*body) (const juce::var&), RezovErizoProcessor* p)
{
    // Here args is one var holding the whole argument array, not the array itself. The body's bool
    // becomes the page's answer, and an exception from it becomes false in totalSnapshotNativeFn.
    return totalSnapshotNativeFn (name, [p, body] (const juce::var& args) { return (p->core().snapshotSlotFunctions.*body) (args); });
}

/** A function of the shared settings: true once it changed the setting. */
PageNative setting (const char* name, bool (SharedSettingsFunctions::*body) (const juce::var&), RezovErizoProcessor* p)
{
    // Goes through the guarded form like the slot functions, so the numbers reach the body
    // unbounded and the body has to check their range itself.
    return totalSnapshotNativeFn (name, [p, body] (const juce::var& args) { return (p->core().sharedSettingsFunctions.*body) (args); });
}

/** A snapshot file dialog: completes when the dialog closes, with an object. */
PageNative snapshotFile (const char* name, void (SnapshotTransfer::*body) (PageCompletion), RezovErizoProcessor* p)
{
    // The page's arguments are dropped. The handler may return while the dialog is still open, and
    // the promise stays pending until the body calls the completion it was given.
    return { name, false, [p, body] (const Args&, Completion completion) { (p->core().snapshotTransfer.*body) (std::move (completion)); } };
}

/** A crash-report consent function. */
PageNative crash (const char* name, void (CrashConsentFunctions::*body) (const Args&, const CrashConsentFunctions::Completion&),
                  RezovErizoProcessor* p)
{
    // The completion is passed by reference, so a body that answers after returning has to keep a
    // copy of it.
    return { name, false, [p, body] (const Args& args, Completion completion) { (p->core().crashConsent.*body) (bounded (args), completion); } };
}

/** The instance's page and linked sync as the knob functions use them. */
class InstanceKnobPage final : public KnobPlugin::KnobPageNatives::Page
{
public:
    explicit InstanceKnobPage (RezovErizoProcessor::Core& c) noexcept : core (c) {}
    // A count of milliseconds from a fixed event, usually the system start, and not the time of
    // day: only differences between two values mean something.
    std::int64_t nowMs() override { return static_cast<std::int64_t> (juce::Time::getMillisecondCounterHiRes()); }
    void pushPageState() override { core.notices.pushPageState(); }
    // Passes the flag straight to setLinkedSync; no test of the current sync state is made here.
    void republishLinkedIfSynced (bool on) override { core.linked.setLinkedSync (on); }

private:
    // Not owned. The core has to outlive this object, which knob creates on the stack for a single
    // call.
    RezovErizoProcessor::Core& core;
};

/** A knob function of the page. */
PageNative knob (const char* name, void (KnobPlugin::KnobPageNatives::*body) (const Args&), RezovErizoProcessor* p)
{
    return { name, false, [p, body] (const Args& args, Completion completion) {
                auto& core = p->core();
                // Both objects last for this one call, and page comes first because natives is
                // given it. Whatever must survive until the next call has to live in the core's
                // members passed along, and nothing may keep a pointer to either object.
                InstanceKnobPage page { core };
                KnobPlugin::KnobPageNatives natives { core.knobTick, core.tilmetStart, core.tilmetLink, page };
                (natives.*body) (bounded (args));
                // Runs after the body, so a page state pushed by the body is already on its way
                // when the promise resolves.
                completion (juce::var());
            } };
}
} // namespace

std::vector<PageNative> makePageNatives (RezovErizoProcessor& processor)
{
    namespace U = PageUtilityNatives;
    using Editor = RezovErizoWebEditor;
    // The handlers copy this pointer and do not own the processor, so they may be called only
    // while it exists.
    auto* p = &processor;

    // PageNative stores only the pointer to a name, so the names are literals, which last as long
    // as the program. Each has to match the spelling the page calls. Entries may share a body: the
    // three trace names all run U::trace, which is not told which of them was called.
    return {
        library ("loadConfig", loadConfig, p),
        utility ("setVolume", U::setVolume, p),
        utility ("setBypass", U::setBypass, p),
        utility ("getState", U::getState, p),
        signIn ("login", PageSignIn::login, p),
        signIn ("cancelAuth", PageSignIn::cancelAuth, p),
        signIn ("retryAuth", PageSignIn::retryAuth, p),
        signIn ("logout", PageSignIn::logout, p),
        { "userActivity", false, [p] (const Args&, Completion completion) {
             p->core().signIn.resetRefreshRetries();
             completion (juce::var());
         } },
        utility ("openUrl", U::openUrl, p),
        { "updateCheckGate", false, [] (const Args&, Completion completion) {
             // Needs nothing of the instance, so it captures nothing; the answer depends on the
             // current time and goes back as the completion's value.
             completion (updateCheckGateAnswer (juce::Time::currentTimeMillis()));
         } },
        { "updateCheckReport", false, [p] (const Args& args, Completion completion) {
             // Only a version text is recorded; the report waits for locks, so it runs on a
             // counted worker, which does nothing once the instance is going away.
             if (! args.isEmpty() && args[0].isString() && args[0].toString().isNotEmpty())
                 p->core().workers.launch ([&workers = p->core().workers, version = args[0].toString()] {
                     // Tested on the worker and not before the launch, because the instance may
                     // begin to stop in between. The version is captured as a copy, since args
                     // ends with the handler, while workers is a reference and has to outlive the
                     // job.
                     if (! workers.isStopping())
                         reportUpdateCheck (version, juce::Time::currentTimeMillis());
                 });
             // Completes without waiting for the worker, also when no report was started, so the
             // page learns nothing of the outcome.
             completion (juce::var());
         } },
        crash ("getCrashConsent", &CrashConsentFunctions::getCrashConsent, p),
        crash ("setCrashConsent", &CrashConsentFunctions::setCrashConsent, p),
        utility ("clearCalibrationLoadFailure", U::clearCalibrationLoadFailure, p),
        slot ("snapshotRecall", &SnapshotSlotFunctions::snapshotRecall, p),
        slot ("snapshotSave", &SnapshotSlotFunctions::snapshotSave, p),
        slot ("snapshotClear", &SnapshotSlotFunctions::snapshotClear, p),
        slot ("snapshotRename", &SnapshotSlotFunctions::snapshotRename, p),
        slot ("snapshotSetColor", &SnapshotSlotFunctions::snapshotSetColor, p),
        slot ("snapshotSetVolumeMode", &SnapshotSlotFunctions::snapshotSetVolumeMode, p),
        slot ("snapshotSetMuteSoloMode", &SnapshotSlotFunctions::snapshotSetMuteSoloMode, p),
        slot ("snapshotSetLoudnessOffset", &SnapshotSlotFunctions::snapshotSetLoudnessOffset, p),
        slot ("snapshotApplyLoudnessOffsetToMeasurement", &SnapshotSlotFunctions::snapshotApplyLoudnessOffsetToMeasurement, p),
        snapshotFile ("snapshotExport", &SnapshotTransfer::snapshotExport, p),
        snapshotFile ("snapshotImportBegin", &SnapshotTransfer::snapshotImportBegin, p),
        totalSnapshotNativeFn ("snapshotImportApply", [p] (const juce::var& args) { return p->core().snapshotTransfer.snapshotImportApply (args); }),
        setting ("setKeepSnapshotsInMemory", &SharedSettingsFunctions::setKeepSnapshotsInMemory, p),
        setting ("setShareCalibrationMemory", &SharedSettingsFunctions::setShareCalibrationMemory, p),
        setting ("setSnapshotHostParamMode", &SharedSettingsFunctions::setSnapshotHostParamMode, p),
        totalSnapshotNativeFn ("setConstantLatency", [p] (const juce::var& args) {
            // getArray gives null for a var that holds no array, which then counts as an empty
            // argument list.
            const Args* list = args.getArray();
            // The guarded form does not bound numbers, so it is done here. No completion is passed
            // because the wrapper answers the page itself; a second answer from the body would
            // break the rule of one per call. The true below therefore means only that nothing was
            // thrown.
            p->core().engineModes.setConstantLatency (list != nullptr ? bounded (*list) : Args(), nullptr);
            return true;
        }),
        engine ("setGainLimit", &EngineModes::setGainLimit, p),
        engine ("setAutoBypassRendering", &EngineModes::setAutoBypassRendering, p),
        engine ("setEngine", &EngineModes::setEngine, p),
        engine ("setGpuDevice", &EngineModes::setGpuDevice, p),
        engine ("setHybridMode", &EngineModes::setHybridMode, p),
        engine ("setLatencyQ", &EngineModes::setLatencyQ, p),
        engine ("setClockKeepAlive", &EngineModes::setClockKeepAlive, p),
        engine ("reportEngineOomNoticeSeen", &EngineModes::reportEngineOomNoticeSeen, p),
        engine ("clearEngineOomNotice", &EngineModes::clearEngineOomNotice, p),
        engine ("setRememberEngineSettings", &EngineModes::setRememberEngineSettings, p),
        metering ("setShowExtraChannels", &MeteringPage::setShowExtraChannels, p),
        metering ("setSpectrumSource", &MeteringPage::setSpectrumSource, p),
        metering ("setSpectrumActive", &MeteringPage::setSpectrumActive, p),
        metering ("setMeterFullscreen", &MeteringPage::setMeterFullscreen, p),
        metering ("setDim", &MeteringPage::setDim, p),
        metering ("setDimAmount", &MeteringPage::setDimAmount, p),
        metering ("setMute", &MeteringPage::setMute, p),
        knob ("setKnobTarget", &KnobPlugin::KnobPageNatives::setKnobTarget, p),
        knob ("setLinkedSync", &KnobPlugin::KnobPageNatives::setLinkedSync, p),
        knob ("knobControllerShown", &KnobPlugin::KnobPageNatives::knobControllerShown, p),
        knob ("startTilmet", &KnobPlugin::KnobPageNatives::startTilmet, p),
        knob ("forgetKnob", &KnobPlugin::KnobPageNatives::forgetKnob, p),
        knob ("selectKnobHere", &KnobPlugin::KnobPageNatives::selectKnobHere, p),
        knob ("forgetKnobId", &KnobPlugin::KnobPageNatives::forgetKnobId, p),
        knob ("confirmKnobPair", &KnobPlugin::KnobPageNatives::confirmKnobPair, p),
        knob ("setKnobRadioPairing", &KnobPlugin::KnobPageNatives::setKnobRadioPairing, p),
        editor ("setUserEQState", Editor::setUserEqState, p),
        editor ("setZoom", Editor::setZoom, p),
        editor ("reportViewport", Editor::reportViewport, p),
        editor ("setEditorLogicalSize", Editor::setEditorLogicalSize, p),
        { "getCalibrations", false, [p] (const Args&, Completion completion) {
             // The cloud is asked only while an editor is open to show the list; otherwise the
             // call is completed without a fetch.
             if (p->pageHost().activeEditor.load() != nullptr)
                 p->core().cloud.list.fetchAndPushCalibrations();
             // Carries no list: the promise resolving says only that the call was handled, and the
             // calibrations reach the page by a push.
             completion (juce::var());
         } },
        { "getActiveTransfers", false, [p] (const Args&, Completion completion) {
             p->core().cloudHost.pushActiveTransfers();
             completion (juce::var());
         } },
        { "selectCalibration", false, [p] (const Args& args, Completion completion) {
             // Selecting needs an open editor too. A call without arguments is not refused here
             // but selects with an empty text.
             if (p->pageHost().activeEditor.load() != nullptr)
                 p->core().cloud.selection.select (args.isEmpty() ? juce::String() : args[0].toString());
             completion (juce::var());
         } },
        metering ("setMeterInputDisplayName", &MeteringPage::setMeterInputDisplayName, p),
        metering ("setMeterOutputDisplayName", &MeteringPage::setMeterOutputDisplayName, p),
        metering ("toggleMeterMuteSolo", &MeteringPage::toggleMeterMuteSolo, p),
        utility ("unloadCalibration", U::unloadCalibration, p),
        utility ("launchWizard", U::launchWizard, p),
        library ("getLocalCalibrations", getLocalCalibrations, p),
        library ("loadLocalCalibration", loadLocalCalibration, p),
        library ("deleteLocalCalibration", deleteLocalCalibration, p),
        { "reoptimizeCalibration", false, [p] (const Args& args, Completion completion) {
             // The second argument is an optional flag: with only an id given, the size test stops
             // first and the flag is false.
             p->core().cloud.update.requestCalibrationReoptimize (args.isEmpty() ? juce::String() : args[0].toString(),
                                                                  args.size() >= 2 && static_cast<bool> (args[1]));
             completion (juce::var());
         } },
        cloud ("getCalibrationUpdateState", [] (CalibrationCloud& c, const juce::String&) { c.update.pushCalibrationUpdateState(); }, p),
        cloud ("clearCalibrationUpdateIntent", [] (CalibrationCloud& c, const juce::String&) { c.update.clearCalibrationUpdateIntent(); }, p),
        cloud ("downloadServerCalibration", [] (CalibrationCloud& c, const juce::String& id) { c.downloadOnly.downloadServerCalibrationOnly (id); }, p),
        cloud ("getJobStatus", [] (CalibrationCloud& c, const juce::String& id) { c.jobStatus.requestJobStatus (id); }, p),
        cloud ("fetchHeadphoneCatalog", [] (CalibrationCloud& c, const juce::String&) { c.headphones.fetchHeadphoneCatalog(); }, p),
        cloud ("downloadHeadphoneProfile", [] (CalibrationCloud& c, const juce::String& file) { c.headphones.downloadHeadphoneProfile (file); }, p),
        library ("deleteServerCalibration", deleteServerCalibration, p),
        library ("prepareLocalCopyForServerDelete", prepareLocalCopyForServerDelete, p),
        library ("cancelDeletePreparationDownload", cancelDeletePreparationDownload, p),
        utility ("eqCtxMenuTrace", U::trace, p),
        utility ("webUiTrace", U::trace, p),
        utility ("uiPointerTrace", U::trace, p),
        utility ("setHostKeyState", U::setHostKeyState, p),
        utility ("hasHostAcceleratorHook", U::hasHostAcceleratorHook, p),
        utility ("forwardKeyToHost", U::forwardKeyToHost, p),
    };
}
} // namespace RezovErizo

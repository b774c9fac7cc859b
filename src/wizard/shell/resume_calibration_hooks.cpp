#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/resume/resume_files.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/resume_flow.h"

namespace RezovErizo::Wizard
{
// The calibrations the service already made from a resumed measurement, and the grouping of
// one of them taken over into the session. Message thread; the fetch runs on a thread of its
// own with copies.

void WebWizardController::nativeFetchResumeCalibrations (const juce::Array<juce::var>& args,
                                                         juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    int generation = 0;
    if (! args.isEmpty() && isFiniteNumber (args[0]))
        generation = intHalfToEven (static_cast<double> (args[0])).value_or (0);
    const auto id = args.size() > 1 && ! args[1].isVoid() && ! args[1].isUndefined() ? args[1].toString().trim() : juce::String();
    handleFetchResumeCalibrations (generation, id);
    completion (juce::var());
}

void WebWizardController::handleFetchResumeCalibrations (int generation, const juce::String& requestedId)
{
    auto answer = [this, generation] (juce::var calibrations) {
        pushToJS ("onResumeCalibrations", makeVarObject ({ { "generation", generation }, { "calibrations", calibrations } }));
    };
    const auto id = requestedId.isNotEmpty() ? requestedId : resumeFlow->context().newMeasurementId;
    // An id that would change the address's meaning is refused like an empty one.
    if (id.isEmpty() || ! UploadManager::isSafeId (id) || ! authService.isSignedIn())
        return answer (juce::Array<juce::var>());
    const auto token = signInTokenOrEmpty();
    const bool started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), token,
                                                url = serviceBaseAddress() + "/api/measurements/" + id + "/resume-calibrations", generation] {
        constexpr int fetchTimeoutMs = 30000;
        auto response = NetworkHelper::getWithAuth (url, token, fetchTimeoutMs, nullptr, nullptr);
        juce::MessageManager::callAsync ([self, response = std::move (response), generation] {
            auto* c = self.get();
            if (c == nullptr)
                return;
            const auto parsed = parseStrictJsonOrVoid (response.body);
            const bool ok = response.statusCode >= 200 && response.statusCode <= 299 && parsed.isArray();
            c->pushToJS ("onResumeCalibrations", makeVarObject ({ { "generation", generation },
                                                                  { "calibrations", ok ? parsed : juce::var (juce::Array<juce::var>()) } }));
        });
    });
    if (! started)
        answer (juce::Array<juce::var>());
}

void WebWizardController::nativeApplyResumeCalibration (const juce::Array<juce::var>& args,
                                                        juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    applyResumeCalibration (args.isEmpty() ? juce::var() : args[0]);
    completion (juce::var());
}

void WebWizardController::applyResumeCalibration (const juce::var& calibration)
{
    if (! calibration.isObject())
        return log (WizardDebugLogger::error, "WebWizard: applyResumeCalibration - invalid data");
    if (! calibration["speaker_groups"].isArray())
        return log (WizardDebugLogger::error, "WebWizard: applyResumeCalibration - no speaker_groups");

    const auto& table = speakerMapHost.speakerTable();
    const GroupDropTexts texts { "WebWizard: resume skipped LFE group (no valid speaker indices after compact map)",
                                 "WebWizard: resume skipped group (invalid main compact index)" };
    auto built = buildSpeakerGroups (StoredGroupLists::fromObject (calibration), compactToPhysicalMap (table), table, texts,
                                     CompactIndexReading::calibration);
    for (const auto& warning : built.warnings)
        log (WizardDebugLogger::warning, warning);
    speakerMapHost.setSpeakerGroups (std::move (built.groups));
    if (auto* object = calibration.getDynamicObject(); object->hasProperty ("use_thx_crossovers"))
        wizardState.useThxCrossovers = static_cast<bool> (object->getProperty ("use_thx_crossovers"));
    pushSpeakerGroups();
}
} // namespace RezovErizo::Wizard

/*
 * Fetches the calibrations stored for a resumed measurement and applies the one the page picks. A
 * fetch runs on a worker and answers with one "onResumeCalibrations" event carrying the caller's
 * generation number, using an empty list for refusals and failures. Applying is synchronous: the
 * stored groups are rebuilt against the host's current speaker table, handed to the host and then
 * pushed to the page. The speaker table therefore has to be in place before a calibration is
 * applied.
 */
#include "wizard/resume/resume_calibrations.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "common/text/strict_json.h"
#include "wizard/resume/resume_files.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/localization/live_locate_run.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
// The flow is held by reference and read at each fetch, so the default measurement id is the one
// current at that moment.
ResumeCalibrations::ResumeCalibrations (Host& hostToUse, const ResumeFlow& resume) : host (hostToUse), resumeFlow (resume) {}

void ResumeCalibrations::nativeFetchResumeCalibrations (const juce::Array<juce::var>& args, Completion completion)
{
    // A missing or non-numeric generation, or one that yields no int, becomes 0.
    int generation = 0;
    if (! args.isEmpty() && isFiniteNumber (args[0]))
        generation = intHalfToEven (static_cast<double> (args[0])).value_or (0);
    // An undefined argument is filtered out first, since its text form would be the word
    // "undefined" and pass for an id.
    const auto id = args.size() > 1 && ! args[1].isVoid() && ! args[1].isUndefined() ? args[1].toString().trim() : juce::String();
    fetch (generation, id);
    completion (juce::var());
}

void ResumeCalibrations::fetch (int generation, const juce::String& requestedId)
{
    // This lambda captures the raw object pointer, so it is for immediate use on the message
    // thread only; the worker's answer goes through the weak reference.
    auto answer = [this, generation] (juce::var calibrations) {
        host.pushToPage ("onResumeCalibrations", makeVarObject ({ { "generation", generation }, { "calibrations", calibrations } }));
    };
    // An id given by the page wins; otherwise the measurement of the running resume is used.
    const auto id = requestedId.isNotEmpty() ? requestedId : resumeFlow.context().newMeasurementId;
    // An id that would change the address's meaning is refused like an empty one.
    if (id.isEmpty() || ! UploadManager::isSafeId (id) || ! host.isSignedIn())
        return answer (juce::Array<juce::var>());
    const auto token = host.signInToken();
    const bool started = juce::Thread::launch ([self = juce::WeakReference<ResumeCalibrations> (this), token,
                                                url = host.serviceBaseAddress() + "/api/measurements/" + id + "/resume-calibrations",
                                                generation] {
        constexpr int fetchTimeoutMs = 30000;
        auto response = NetworkHelper::getWithAuth (url, token, fetchTimeoutMs, nullptr, nullptr);
        // The generation returns unchanged, which lets the page tell a late answer from the
        // current one.
        juce::MessageManager::callAsync ([self, response = std::move (response), generation] {
            auto* calibrations = self.get();
            if (calibrations == nullptr)
                return;
            const auto parsed = parseStrictJsonOrVoid (response.body);
            // An error status, malformed JSON and a body that is not an array all end as the same
            // empty list.
            const bool ok = response.statusCode >= 200 && response.statusCode <= 299 && parsed.isArray();
            calibrations->host.pushToPage ("onResumeCalibrations",
                                           makeVarObject ({ { "generation", generation },
                                                            { "calibrations", ok ? parsed : juce::var (juce::Array<juce::var>()) } }));
        });
    });
    // Keeps the promise of an answer when no worker could be started.
    if (! started)
        answer (juce::Array<juce::var>());
}

void ResumeCalibrations::nativeApplyResumeCalibration (const juce::Array<juce::var>& args, Completion completion)
{
    apply (args.isEmpty() ? juce::var() : args[0]);
    completion (juce::var());
}

// Both checks come before any change, so a refused calibration leaves the host's groups and
// crossover setting alone.
void ResumeCalibrations::apply (const juce::var& calibration)
{
    if (! calibration.isObject())
        return host.log (WizardDebugLogger::error, "WebWizard: applyResumeCalibration - invalid data");
    if (! calibration["speaker_groups"].isArray())
        return host.log (WizardDebugLogger::error, "WebWizard: applyResumeCalibration - no speaker_groups");

    const auto& table = host.speakerTable();
    const GroupDropTexts texts { "WebWizard: resume skipped LFE group (no valid speaker indices after compact map)",
                                 "WebWizard: resume skipped group (invalid main compact index)" };
    // Stored speaker indices are translated through a map built from the current table. Groups
    // that cannot be translated are left out with a warning, and the remaining ones are still
    // applied.
    auto built = buildSpeakerGroups (StoredGroupLists::fromObject (calibration), compactToPhysicalMap (table), table, texts,
                                     CompactIndexReading::calibration);
    for (const auto& warning : built.warnings)
        host.log (WizardDebugLogger::warning, warning);
    host.setSpeakerGroups (std::move (built.groups));
    // A calibration without this property leaves the host's crossover setting as it is, which
    // differs from storing false.
    if (auto* object = calibration.getDynamicObject(); object->hasProperty ("use_thx_crossovers"))
        host.setUseThxCrossovers (static_cast<bool> (object->getProperty ("use_thx_crossovers")));
    // Comes last so that the push follows both the new groups and the crossover setting.
    host.pushSpeakerGroups();
}
} // namespace RezovErizo::Wizard

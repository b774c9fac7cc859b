#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/threads/detached_thread.h"
#include "wizard/calibration_jobs/job_update_payloads.h"
#include "wizard/calibration_jobs/upload_metadata.h"

namespace RezovErizo::Wizard
{
// The resumed submit: once a resumed upload's recordings are all on the service, the
// page parses the stored microphone calibration texts again (it alone can), and the
// measurement is then saved on the service without a calibration. Every failure lets the
// adopted session go locally and offers the upload again; nothing on the service or on
// disk is destroyed. Message thread, except the submit worker, which holds a copy of
// the metadata and weak references only.
namespace
{
constexpr int micCalParseTimeoutMs = 10000;
const char* const micCalSlots[] = { "0deg", "90deg" };
const char* const incompleteMeta = "The saved measurement details are incomplete and cannot be submitted.";

juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

/** A new object with the same properties: later edits of its members leave the original alone. */
juce::var shallowCopy (const juce::var& object)
{
    auto* copy = new juce::DynamicObject();
    if (auto* source = object.getDynamicObject())
        for (const auto& property : source->getProperties())
            copy->setProperty (property.name, property.value);
    return juce::var (copy);
}
} // namespace

void WebWizardController::beginResumeMicCalParse()
{
    if (uploadManager == nullptr || ! uploadOffer.offerResumeArmed)
        return;
    uploadOffer.offerResumeArmed = false;
    if (! isSubmittableMeta (uploadOffer.offeredMeta))
        return failResumedSubmit (incompleteMeta);

    auto& parse = captureFlow.resumeMicCalParse;
    parse.pendingSlots.clear();
    ++parse.parseGeneration;
    parse.submitAttempt = parse.parseAttempt = uploadOffer.offerResumeGeneration;
    parse.submitMeta = shallowCopy (uploadOffer.offeredMeta);

    auto* meta = parse.submitMeta.getDynamicObject();
    auto* slots = new juce::DynamicObject();
    juce::var slotsObject (slots);
    for (const auto* slot : micCalSlots)
    {
        const juce::String word (slot);
        const auto text = meta->getProperty ("mic_cal_" + word).toString();
        if (text.isNotEmpty())
        {
            slots->setProperty (word, text);
            parse.pendingSlots.add (word);
        }
        else if (meta->hasProperty ("mic_cal_" + word + "_parsed"))
        {
            meta->setProperty ("mic_cal_" + word + "_parsed", juce::var());
            log (WizardDebugLogger::warning, utf8 ("WebWizard: resume submit \xe2\x80\x94 draft slot ") + word
                                                 + " carries a stored parsed block with no text to re-parse; submitting it as no-calibration");
        }
    }
    if (parse.pendingSlots.isEmpty())
        return submitResumedUploadNow();

    log (WizardDebugLogger::info, utf8 ("WebWizard: resume submit \xe2\x80\x94 asking JS to parse mic-cal slot(s) ") + parse.pendingSlots.joinIntoString (", "));
    auto* request = new juce::DynamicObject();
    request->setProperty ("gen", parse.parseGeneration);
    request->setProperty ("slots", slotsObject);
    pushToJS ("onMicCalParseForResume", juce::var (request));
    juce::Timer::callAfterDelay (micCalParseTimeoutMs, [controller = juce::WeakReference<WebWizardController> (this), generation = parse.parseGeneration] {
        if (auto* self = controller.get())
            self->handleResumeMicCalParseTimeout (generation);
    });
}

void WebWizardController::handleResumeMicCalParseTimeout (int parseGeneration)
{
    auto& parse = captureFlow.resumeMicCalParse;
    if (parse.parseGeneration != parseGeneration)
        return; // answered, or a newer request was made
    if (parse.submitAttempt == parse.parseAttempt)
    {
        log (WizardDebugLogger::warning, "WebWizard: resume submit " + utf8 ("\xe2\x80\x94 no mic-cal parse answer for slot(s) ")
                                             + parse.pendingSlots.joinIntoString (", ") + " in " + juce::String (micCalParseTimeoutMs)
                                             + utf8 (" ms; abandoning this attempt \xe2\x80\x94 nothing is destroyed and the next Resume asks again"));
        parse.end();
        return failResumedSubmit ("Reading the saved microphone calibration files took too long. Nothing was changed, so click Resume upload to try again.");
    }
    log (WizardDebugLogger::info, utf8 ("WebWizard: resume submit \xe2\x80\x94 mic-cal parse timed out on an attempt that was already cancelled or superseded; nothing to do"));
    parse.end();
}

void WebWizardController::failResumedSubmit (const juce::String& message)
{
    pushToJS ("onJobUpdate", jobErrorPayload (message));
    releaseArmedResume();
}

void WebWizardController::submitResumedUploadNow()
{
    if (uploadManager == nullptr)
        return;
    const auto& working = captureFlow.resumeMicCalParse.submitMeta;
    const auto meta = working.isObject() ? working : uploadOffer.offeredMeta;
    if (! isSubmittableMeta (meta))
        return failResumedSubmit (incompleteMeta);

    const bool launched = launchDetachedThread ([controller = juce::WeakReference<WebWizardController> (this),
                                                 uploads = juce::WeakReference<UploadManager> (uploadManager), meta] {
        auto* manager = uploads.get();
        if (manager == nullptr)
            return;
        const auto error = manager->submitMeasurement (meta, true, false, false, false, false, false);
        juce::MessageManager::callAsync ([controller, error] {
            if (auto* self = controller.get())
                self->handleResumedSubmitAnswer (error);
        });
    });
    if (! launched)
    {
        pushToJS ("onJobUpdate", jobErrorPayload ("Could not save the measurement. Please try again."));
        releaseArmedResume();
    }
}

void WebWizardController::handleResumedSubmitAnswer (const juce::String& error)
{
    captureFlow.resumeMicCalParse.submitMeta = juce::var();
    releaseResumeSessionLocally();
    if (error.isNotEmpty())
    {
        reofferInterruptedUpload();
        return pushToJS ("onJobUpdate", jobErrorPayload (error));
    }
    clearInterruptedUploadOffer();
    pushToJS ("onMeasurementSaved");
    auto* saved = new juce::DynamicObject();
    saved->setProperty ("status", "saved_without_calibration");
    saved->setProperty ("measurementSaved", true);
    pushToJS ("onJobUpdate", juce::var (saved));
}
} // namespace RezovErizo::Wizard

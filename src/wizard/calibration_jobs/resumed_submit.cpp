#include "wizard/calibration_jobs/interrupted_upload.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/threads/detached_thread.h"
#include "wizard/calibration_jobs/job_update_payloads.h"
#include "wizard/calibration_jobs/upload_metadata.h"
#include "wizard/capture_flow/resume_mic_cal_parse.h"
#include "wizard/upload/measurement_uploads.h"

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
const char* const unconfirmedSave =
    "The service did not confirm that the measurement was saved. Your recordings are kept on this computer: "
    "click Resume upload to try again.";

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

void InterruptedUpload::beginResumeMicCalParse()
{
    if (uploadManager == nullptr || ! uploadOffer.offerResumeArmed)
        return;
    uploads.setResumeArmed (false);
    if (! isSubmittableMeta (uploadOffer.offeredMeta))
        return failResumedSubmit (incompleteMeta);

    auto& parse = host.micCalParse();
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
            host.log (WizardDebugLogger::warning, utf8 ("WebWizard: resume submit \xe2\x80\x94 draft slot ") + word
                                                      + " carries a stored parsed block with no text to re-parse; submitting it as no-calibration");
        }
    }
    if (parse.pendingSlots.isEmpty())
        return submitResumedUploadNow();

    host.log (WizardDebugLogger::info, utf8 ("WebWizard: resume submit \xe2\x80\x94 asking JS to parse mic-cal slot(s) ") + parse.pendingSlots.joinIntoString (", "));
    auto* request = new juce::DynamicObject();
    request->setProperty ("gen", parse.parseGeneration);
    request->setProperty ("slots", slotsObject);
    host.pushToPage ("onMicCalParseForResume", juce::var (request));
    juce::Timer::callAfterDelay (micCalParseTimeoutMs, [owner = juce::WeakReference<InterruptedUpload> (this), generation = parse.parseGeneration] {
        if (auto* self = owner.get())
            self->handleResumeMicCalParseTimeout (generation);
    });
}

void InterruptedUpload::handleResumeMicCalParseTimeout (int parseGeneration)
{
    auto& parse = host.micCalParse();
    if (parse.parseGeneration != parseGeneration)
        return; // answered, or a newer request was made
    if (parse.submitAttempt == parse.parseAttempt)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: resume submit " + utf8 ("\xe2\x80\x94 no mic-cal parse answer for slot(s) ")
                                                  + parse.pendingSlots.joinIntoString (", ") + " in " + juce::String (micCalParseTimeoutMs)
                                                  + utf8 (" ms; abandoning this attempt \xe2\x80\x94 nothing is destroyed and the next Resume asks again"));
        parse.end();
        return failResumedSubmit ("Reading the saved microphone calibration files took too long. Nothing was changed, so click Resume upload to try again.");
    }
    host.log (WizardDebugLogger::info, utf8 ("WebWizard: resume submit \xe2\x80\x94 mic-cal parse timed out on an attempt that was already cancelled or superseded; nothing to do"));
    parse.end();
}

void InterruptedUpload::failResumedSubmit (const juce::String& message)
{
    host.pushToPage ("onJobUpdate", jobErrorPayload (message));
    releaseArmedResume();
}

void InterruptedUpload::submitResumedUploadNow()
{
    if (uploadManager == nullptr)
        return;
    const auto& working = host.micCalParse().submitMeta;
    const auto meta = working.isObject() ? working : uploadOffer.offeredMeta;
    if (! isSubmittableMeta (meta))
        return failResumedSubmit (incompleteMeta);

    const bool launched = launchDetachedThread ([owner = juce::WeakReference<InterruptedUpload> (this),
                                                 service = juce::WeakReference<UploadManager> (uploadManager), meta] {
        auto* manager = service.get();
        if (manager == nullptr)
            return;
        auto error = manager->submitMeasurement (meta, true, false, false, false, false, false);
        // A 2xx that does not say the measurement was saved (an empty or broken body, {})
        // saved nothing the wizard can count on: the resume is offered again.
        if (error.isEmpty() && ! manager->sessionState().submitted)
            error = unconfirmedSave;
        juce::MessageManager::callAsync ([owner, error] {
            if (auto* self = owner.get())
                self->handleResumedSubmitAnswer (error);
        });
    });
    if (! launched)
    {
        host.pushToPage ("onJobUpdate", jobErrorPayload ("Could not save the measurement. Please try again."));
        releaseArmedResume();
    }
}

void InterruptedUpload::handleResumedSubmitAnswer (const juce::String& error)
{
    host.micCalParse().submitMeta = juce::var();
    releaseResumeSessionLocally();
    if (error.isNotEmpty())
    {
        reofferInterruptedUpload();
        return host.pushToPage ("onJobUpdate", jobErrorPayload (error));
    }
    // The measurement is stored: the welcome screen no longer offers to finish it.
    clearInterruptedUploadOffer();
    host.pushToPage ("onInterruptedUploadCleared");
    host.pushToPage ("onMeasurementSaved");
    auto* saved = new juce::DynamicObject();
    saved->setProperty ("status", "saved_without_calibration");
    saved->setProperty ("measurementSaved", true);
    host.pushToPage ("onJobUpdate", juce::var (saved));
}
} // namespace RezovErizo::Wizard

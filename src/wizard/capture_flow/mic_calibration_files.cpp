/*
 * Stores the microphone calibration files the page sends and finishes a resumed submit that waited
 * for the page to parse stored calibrations. The set, clear and removal calls pick a slot by its
 * word and write to it through the host. The resume answer is matched against the open request by
 * generation and submit attempt, its blocks are written into the submit's metadata, and the submit
 * then goes out through the host.
 */
#include "wizard/capture_flow/mic_calibration_files.h"

#include "common/diagnostics/wizard_debug_logger.h"

namespace RezovErizo::Wizard
{
namespace
{
juce::String argumentText (const juce::Array<juce::var>& args, int index)
{
    // A missing argument reads as an empty string, so the calls below need no count checks for
    // their text.
    return index < args.size() ? args[index].toString() : juce::String();
}
} // namespace

MetadataSources::MicCalSlot& MicCalibrationFiles::micCalSlot (const juce::String& slotWord)
{
    // micCal0deg and micCal90deg; the word must match exactly.
    return host.micCalSlot (slotWord == "90deg" ? 1 : 0);
}

void MicCalibrationFiles::nativeSetMicCalFile (const juce::Array<juce::var>& args, Completion completion)
{
    const auto slotWord = argumentText (args, 0);
    const auto fileName = argumentText (args, 1);
    host.log (WizardDebugLogger::info, "WebWizard: setMicCalFile slot=" + slotWord + " file=" + fileName);
    auto& slot = micCalSlot (slotWord);
    slot.fileName = fileName;
    slot.fileText = argumentText (args, 2);
    // The parsed block is optional: with three arguments or fewer the slot keeps its text and gets
    // a void parse.
    slot.parsed = args.size() >= 4 ? args[3] : juce::var();
    // A new file starts with removal off, whatever was chosen for the file before it.
    slot.removal = false;
    completion (juce::var());
}

void MicCalibrationFiles::nativeClearMicCalFile (const juce::Array<juce::var>& args, Completion completion)
{
    const auto slotWord = argumentText (args, 0);
    host.log (WizardDebugLogger::info, "WebWizard: clearMicCalFile slot=" + slotWord);
    auto& slot = micCalSlot (slotWord);
    slot.fileName.clear();
    slot.fileText.clear();
    slot.parsed = juce::var();
    completion (juce::var());
}

void MicCalibrationFiles::nativeSetMicCalRemoval (const juce::Array<juce::var>& args, Completion completion)
{
    const auto slotWord = argumentText (args, 0);
    const bool remove = args.size() > 1 && (bool) args[1];
    host.log (WizardDebugLogger::info, "WebWizard: setMicCalRemoval slot=" + slotWord + " remove=" + (remove ? "true" : "false"));
    micCalSlot (slotWord).removal = remove;
    completion (juce::var());
}

void MicCalibrationFiles::nativeSetResumeMicCalParsed (const juce::Array<juce::var>& args, Completion completion)
{
    applyResumeMicCalParsed (args.isEmpty() ? juce::var() : args[0]);
    completion (juce::var());
}

void MicCalibrationFiles::applyResumeMicCalParsed (const juce::var& payload)
{
    if (parse.pendingSlots.isEmpty())
        return;
    // The number may arrive as an integer or a double, so 3.0 is taken as 3. A missing or
    // non-numeric generation becomes -1 and goes through the same comparison.
    const auto gen = payload.hasProperty ("gen") && (payload["gen"].isInt() || payload["gen"].isInt64() || payload["gen"].isDouble())
                         ? (int) payload["gen"]
                         : -1;
    if (gen != parse.parseGeneration)
        return; // a late or stale answer
    // The answer belongs to this request, but the submit has moved to another attempt. The request
    // is closed and nothing is sent.
    if (parse.submitAttempt != parse.parseAttempt)
        return parse.end();

    auto* meta = parse.submitMeta.getDynamicObject();
    const auto slots = payload["slots"];
    // The loop walks a copy because answered words are removed from pendingSlots inside it.
    for (const auto& word : juce::StringArray (parse.pendingSlots))
    {
        const auto answer = slots[juce::Identifier (word)];
        if (! answer.isObject())
            continue; // no answer for this slot: it stays pending
        const auto block = answer["block"];
        const bool readable = block.isObject();
        // The word forms the key, so "90deg" gives "mic_cal_90deg_parsed". An answer without an
        // object block is stored as void, and the slot still counts as answered.
        if (meta != nullptr)
            meta->setProperty ("mic_cal_" + word + "_parsed", readable ? block : juce::var());
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: resume submit \xe2\x80\x94 mic-cal slot ") + word
                                               + (readable ? " parsed OK" : " parsed as UNREADABLE (null)"));
        parse.pendingSlots.removeString (word);
    }

    if (parse.submitAttempt != parse.parseAttempt)
    {
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: resume submit abandoned \xe2\x80\x94 the attempt was cancelled or superseded while its mic-cal parse was in flight"));
        return parse.end();
    }
    // Only slots without an answer are still in the list here. They get a void parse, so the
    // submit does not wait for them.
    if (meta != nullptr)
        for (const auto& word : parse.pendingSlots)
            meta->setProperty ("mic_cal_" + word + "_parsed", juce::var());
    // The request is closed before the submit starts, so the submit no longer finds it open.
    parse.end();
    host.submitResumedUploadNow();
}
} // namespace RezovErizo::Wizard

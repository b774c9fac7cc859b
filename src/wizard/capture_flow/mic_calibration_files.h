#pragma once

#include "wizard/capture_flow/resume_mic_cal_parse.h"
#include "wizard/capture_flow/mic_calibration_files_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
/** The microphone calibration files the page read and parsed, one slot per microphone orientation
    (the slots themselves are the upload metadata's), and the page's answer when a resumed submit
    asked it to parse a stored measurement's calibration texts again.

    It owns that request (ResumeMicCalParse): the interrupted upload opens it, the page navigation
    and the job's resubmit read whether it is open, and the page's answer ends it here.

    Threads: every member belongs to the message thread; no lock. The host outlives this object. */
class MicCalibrationFiles
{
public:
    using Host = MicCalibrationFilesHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    explicit MicCalibrationFiles (Host& hostToUse) : host (hostToUse) {}

    // The page's calls; each completes with no value.
    void nativeSetMicCalFile (const juce::Array<juce::var>& args, Completion completion);
    void nativeClearMicCalFile (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetMicCalRemoval (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetResumeMicCalParsed (const juce::Array<juce::var>& args, Completion completion);

    /** The page's parse for the resumed submit: applied once, when its generation is the open
        request's and the submit attempt is still the one that asked; then the submit goes out. */
    void applyResumeMicCalParsed (const juce::var& payload);

    ResumeMicCalParse& resumeParse() noexcept { return parse; }
    const ResumeMicCalParse& resumeParse() const noexcept { return parse; }

private:
    /** The slot the page's word names: "90deg" exactly, else "0deg". */
    MetadataSources::MicCalSlot& micCalSlot (const juce::String& slotWord);

    Host& host;
    ResumeMicCalParse parse;
};
} // namespace RezovErizo::Wizard

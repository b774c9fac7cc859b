#pragma once

#include "wizard/resume/resume_recording_download_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class ResumeFlow;

/** A stored recording of a resumed measurement fetched into the resume cache and played.

    A recording already on disk is played at once. Otherwise, with a sign-in and a usable
    resumed measurement id, the page is told "onResumeDownloadStarted", the recording is
    downloaded and written whole into the cache, the page is told "onResumeDownloadComplete"
    with its path, the path goes into the position's slot of that channel ordinal and the
    recording is played; every refusal or failure is an "onResumeDownloadError".

    Threads: every member belongs to the message thread; no lock. The download runs on a
    worker of its own that touches only its copies and the file system, and posts back with a
    weak reference to this object; the position is found again by its stable id. The host and
    the resume flow outlive this object. */
class ResumeRecordingDownload
{
public:
    using Host = ResumeRecordingDownloadHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    ResumeRecordingDownload (Host& host, const ResumeFlow& resumeFlow);

    /** The page's "downloadResumePositionFile" (position index, channel ordinal); completes at once. */
    void nativeDownloadResumePositionFile (const juce::Array<juce::var>& args, Completion completion);
    /** Plays the recording of that ordinal of the position, downloading it first when needed
        (an ordinal out of range is the first). */
    void download (int positionIndex, int channelOrdinal);

    /** The position of that display index, or null. */
    static const RecordedPosition* positionWithIndex (const juce::Array<RecordedPosition>& positions, int index);
    /** The path is an absolute one of an existing file. */
    static bool namesExistingFile (const juce::String& path);

private:
    Host& host;
    const ResumeFlow& resumeFlow;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ResumeRecordingDownload)
    JUCE_DECLARE_NON_COPYABLE (ResumeRecordingDownload)
};
} // namespace RezovErizo::Wizard

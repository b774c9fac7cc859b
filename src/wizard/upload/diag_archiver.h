#pragma once

#include "wizard/capture_processing/diag_record.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** "diag/raw/" + stem + extension: the name a diagnostic record's file is stored under
    on the service. */
juce::String diagRawServerName (const juce::String& stem, const juce::String& extension);

/** The archive of diagnostic captures: each record's raw microphone recording as a mono
    32-bit float WAV, and once the capture's fate is known its one-line JSON sidecar, both
    written into the session's "Diag" folder by the worker thread "DiagArchiver", which
    then hands the pair to the record callback (the upload routing). A WAV whose sidecar
    never comes, and a pair no callback took, are deleted when the worker ends.

    Threads: archive, archiveTakeCapture, setOutputFolder, setRecordCallback and stop run
    on the message thread; the worker does all file work and calls the record callback.
    The worker's queue, its closed flag, its folder and the callback are guarded by its
    queue lock; records and recordings are copied into the queue, so the caller may change
    its own record afterwards. The members are virtual so that tests can put a recording
    fake in its place. */
class DiagArchiver
{
public:
    explicit DiagArchiver (WizardDebugLogger* logger = nullptr);
    virtual ~DiagArchiver();

    DiagArchiver (const DiagArchiver&) = delete;
    DiagArchiver& operator= (const DiagArchiver&) = delete;

    /** The upload sink: called on the worker thread for each archived pair. */
    virtual void setRecordCallback (std::function<void (const DiagRecord&)> callback);

    /** Closes the queue for good, discards every queued job, asks the worker to exit and
        wakes it (once). The job in progress finishes. */
    virtual void stop();

    /** Queues the record's sidecar (its disposition now final), when its audio was queued. */
    virtual void archiveTakeCapture (const DiagRecord& record);

    /** Sets the record's local files and upload names and queues its audio for the
        worker, once an output folder is set and unless stopped; starts the worker. */
    virtual void archive (DiagRecord& record, const juce::AudioBuffer<float>& recording);

    /** The folder the captures are written to (the session's "Diag" folder). */
    virtual void setOutputFolder (const juce::File& folder);
    virtual bool isStopped() const { return stopped.load(); }

    class Worker;

private:
    juce::File outputFolder;
    std::atomic<bool> stopped { false };
    std::unique_ptr<Worker> worker;
};
} // namespace RezovErizo::Wizard

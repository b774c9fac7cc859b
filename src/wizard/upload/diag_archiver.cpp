/*
 * Saves diagnostic recordings as pairs of a WAV and a JSON sidecar on a background thread, and
 * hands each finished pair to a callback. A record is queued twice: archive names the files and
 * queues the samples, then archiveTakeCapture queues the same record without samples, which writes
 * the sidecar and triggers the hand-over. Jobs run in queue order, so the sidecar step can tell
 * whether its WAV was written. Files not yet handed over when the thread ends are deleted.
 * Stopping is final: queued jobs are dropped and later ones ignored.
 */
#include "wizard/upload/diag_archiver.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/upload/recording_export.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

namespace RezovErizo::Wizard
{
juce::String diagRawServerName (const juce::String& stem, const juce::String& extension)
{
    return "diag/raw/" + stem + extension;
}

/** The worker thread. Its queue, closed flag, folder and sink are guarded by queueLock;
    the pending files and the written WAVs are its own. */
class DiagArchiver::Worker final : public juce::Thread
{
public:
    struct Job
    {
        std::shared_ptr<const DiagRecord> record;
        std::shared_ptr<const juce::AudioBuffer<float>> recording; // empty: the sidecar step
    };

    explicit Worker (WizardDebugLogger* log) : juce::Thread ("DiagArchiver"), logger (log) {}

    ~Worker() override
    {
        signalThreadShouldExit();
        notify();
        // Joined, never killed: a time-out would have JUCE cancel the thread mid-write.
        stopThread (-1);
    }

    void enqueue (Job job)
    {
        {
            const std::lock_guard<std::mutex> lock (queueLock);
            // Tested under the lock that close holds while it clears the queue, so no job can slip
            // in afterwards.
            if (closed)
                return;
            jobs.push_back (std::move (job));
        }
        notify();
    }

    // Does not wait for the thread: a job already in hand runs to its end, and the join comes in
    // the destructor.
    void close()
    {
        {
            const std::lock_guard<std::mutex> lock (queueLock);
            closed = true;
            jobs.clear();
        }
        signalThreadShouldExit();
        notify();
    }

    void setFolder (const juce::File& f)
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        folder = f;
    }

    void setSink (std::function<void (const DiagRecord&)> s)
    {
        const std::lock_guard<std::mutex> lock (queueLock);
        sink = std::move (s);
    }

    void run() override
    {
        try
        {
            while (! threadShouldExit())
            {
                // Taken under the lock but carried out after its release, so callers of enqueue
                // never wait for the disk.
                Job job;
                {
                    const std::lock_guard<std::mutex> lock (queueLock);
                    if (! jobs.empty())
                    {
                        job = std::move (jobs.front());
                        jobs.pop_front();
                    }
                }
                // A job with both pointers null means that the queue was empty.
                if (job.record == nullptr && job.recording == nullptr)
                {
                    // A notify ends this early, even one sent just before the wait began, because
                    // the thread's event stays signalled until a wait consumes it.
                    wait (2000);
                    continue;
                }
                if (job.record == nullptr)
                    continue;
                if (job.recording != nullptr)
                    writeWav (*job.record, *job.recording);
                else
                    writeSidecar (*job.record);
            }
        }
        catch (...)
        {
            // Nothing may escape the thread; the pending files still go below.
        }
        // Reached after a normal exit and after an exception. It also removes a WAV whose sidecar
        // job never came.
        for (const auto& file : pending)
            file.deleteFile();
        pending.clear();
    }

private:
    void log (const juce::String& text) const
    {
        if (logger != nullptr)
            logger->log (WizardDebugLogger::error, WizardDebugLogger::gen, text);
    }

    // Only drops the file from the cleanup list; the file on disk stays.
    void forget (const juce::File& file)
    {
        pending.erase (std::remove (pending.begin(), pending.end(), file), pending.end());
    }

    void writeWav (const DiagRecord& record, const juce::AudioBuffer<float>& recording)
    {
        juce::File target;
        {
            const std::lock_guard<std::mutex> lock (queueLock);
            // The folder serves only as a switch here, since the path was fixed in archive.
            // Clearing it makes WAV jobs still in the queue do nothing.
            target = folder;
        }
        if (target == juce::File() || record.wavFile == juce::File())
            return;
        juce::String error;
        if (exportRecordingToWav (record.wavFile, recording, &error, (double) record.fs))
        {
            // pending drives the cleanup at the end, while writtenWavs tells writeSidecar that
            // this WAV exists.
            pending.push_back (record.wavFile);
            writtenWavs.insert (record.wavFile.getFullPathName());
            return;
        }
        record.wavFile.deleteFile();
        log (juce::String::fromUTF8 ("Diag archive: WAV write failed (") + error + juce::String::fromUTF8 (") \xe2\x80\x94 dropping ")
             + record.wavFile.getFileName());
    }

    void writeSidecar (const DiagRecord& record)
    {
        // The WAV was skipped or its write failed, so a sidecar would describe a recording that is
        // not there.
        if (writtenWavs.count (record.wavFile.getFullPathName()) == 0)
        {
            if (record.jsonFile != juce::File())
                record.jsonFile.deleteFile();
            return;
        }
        // replaceWithText writes a temporary file beside it and renames it over the old one.
        const auto text = juce::JSON::toString (diagRecordJson (record), true, 15);
        if (! record.jsonFile.replaceWithText (text, false, false, "\r\n"))
        {
            // A WAV is not kept without its sidecar, so a failed JSON write removes both from the
            // archive.
            record.wavFile.deleteFile();
            forget (record.wavFile);
            log (juce::String::fromUTF8 ("Diag archive: sidecar write failed \xe2\x80\x94 dropping ") + record.wavFile.getFileName());
            return;
        }
        pending.push_back (record.jsonFile);
        std::function<void (const DiagRecord&)> handOver;
        {
            const std::lock_guard<std::mutex> lock (queueLock);
            // Copied so that the callback runs without the lock; a callback that set a new sink
            // would otherwise deadlock on it.
            handOver = sink;
        }
        if (handOver == nullptr)
            return; // both stay pending until the worker ends
        // Runs on the worker thread. The files leave pending only after it returns, so if it
        // throws, both are deleted when run ends.
        handOver (record);
        forget (record.wavFile);
        forget (record.jsonFile);
    }

    WizardDebugLogger* const logger;
    std::mutex queueLock;
    std::deque<Job> jobs;
    bool closed = false;
    juce::File folder;
    std::function<void (const DiagRecord&)> sink;
    std::vector<juce::File> pending; // written, not yet handed on
    std::set<juce::String> writtenWavs;
};

DiagArchiver::DiagArchiver (WizardDebugLogger* logger) : worker (std::make_unique<Worker> (logger)) {}

DiagArchiver::~DiagArchiver()
{
    DiagArchiver::stop();
    outputFolder = juce::File();
    // Joins the thread, so no callback runs once the destructor has returned.
    worker.reset();
}

void DiagArchiver::setRecordCallback (std::function<void (const DiagRecord&)> callback)
{
    worker->setSink (std::move (callback));
}

void DiagArchiver::stop()
{
    if (stopped.exchange (true))
        return;
    worker->close();
}

void DiagArchiver::setOutputFolder (const juce::File& folder)
{
    outputFolder = folder;
    worker->setFolder (folder);
}

// Writes the file paths and upload names into the caller's record. That same record must go to
// archiveTakeCapture later, because the WAV is recognised there by its path.
void DiagArchiver::archive (DiagRecord& record, const juce::AudioBuffer<float>& recording)
{
    if (stopped.load() || outputFolder == juce::File())
        return;
    const auto stem = diagRecordBaseName (record);
    record.wavFile = outputFolder.getChildFile (stem + ".wav");
    record.jsonFile = outputFolder.getChildFile (stem + ".json");
    record.wavUploadName = diagRawServerName (stem, ".wav");
    record.jsonUploadName = diagRawServerName (stem, ".json");
    if (! worker->isThreadRunning())
        worker->startThread (juce::Thread::Priority::background);
    // Record and samples are copied in full, so the caller may change or reuse both as soon as
    // this returns.
    worker->enqueue ({ std::make_shared<const DiagRecord> (record),
                       std::make_shared<const juce::AudioBuffer<float>> (recording) });
}

void DiagArchiver::archiveTakeCapture (const DiagRecord& record)
{
    // An empty wavFile means that archive never named files for this record, so there is nothing
    // to complete.
    if (stopped.load() || record.wavFile == juce::File())
        return;
    worker->enqueue ({ std::make_shared<const DiagRecord> (record), nullptr });
}
} // namespace RezovErizo::Wizard

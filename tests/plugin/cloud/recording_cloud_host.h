#pragma once

#include "plugin/cloud/calibration_cloud_host.h"

#include "support/wait_until.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo::Testing
{
/** A plug-in instance for the cloud services under test: a fixed sign-in and token
    (a forced renewal gives renewedToken and is counted), posts run on the test
    program's message thread while the object lives, workers on threads of their own
    (counted, so that a test waits for them), and every page output recorded.

    Threads: as CalibrationCloudHost; the records are guarded by one mutex. */
class RecordingCloudHost final : public CalibrationCloudHost
{
public:
    struct Transfer
    {
        juce::String calibrationId;
        juce::String phase;
        double progress = 0.0;
        bool indeterminate = false;
        juce::String message;
        juce::String filePath;
    };

    struct PageEvent
    {
        juce::String name;
        juce::var value;
    };

    ~RecordingCloudHost() override
    {
        waitForWorkers();
        alive->store (false);
    }

    // Settings of the test (set before the work starts).
    std::atomic<bool> signedIn { true };
    std::atomic<int> account { 4711 };
    juce::String token = "token-1";
    juce::String renewedToken = "token-2";
    std::atomic<bool> stopping { false };
    std::atomic<bool> page { true };
    juce::String buildTag = "vst_mac_test";
    juce::String buildIdentifier = "vst_mac_build";
    juce::StringArray protectedPaths;
    /** The outcome every load reports; the load itself does nothing. */
    juce::Result loadResult = juce::Result::ok();

    bool isStopping() const override { return stopping.load(); }
    const void* ownerKey() const override { return this; }
    juce::String clientIdentifier() const override { return buildTag; }
    juce::String buildClientIdentifier() const override { return buildIdentifier; }
    bool isSignedIn() const override { return signedIn.load(); }
    int accountUserId() const override { return signedIn.load() ? account.load() : -1; }

    juce::String accessToken (bool forceRenewal) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (! signedIn.load())
            return {};
        if (forceRenewal)
        {
            ++renewals;
            return renewedToken;
        }
        return token;
    }

    void post (std::function<void()> task) override
    {
        juce::MessageManager::callAsync ([living = alive, task = std::move (task)] {
            if (living->load())
                task();
        });
    }

    bool launchWorker (std::function<void()> task) override
    {
        ++workersRunning;
        const bool started = juce::Thread::launch ([this, task = std::move (task)] {
            task();
            --workersRunning;
        });
        if (! started)
            --workersRunning;
        return started;
    }

    void logLine (const juce::String& line) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        logLines.add (line);
    }

    bool hasPage() const override { return page.load(); }

    void evaluatePageScript (const juce::String& script) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        scripts.add (script);
    }

    void pushToPage (const juce::String& name, const juce::var& value) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        events.push_back ({ name, value });
    }

    void pushTransfer (const juce::String& calibrationId, const juce::String& phase, double progress, bool indeterminate,
                       const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        transfers.push_back ({ calibrationId, phase, progress, indeterminate, message, {} });
    }

    void pushTransferOfFile (const juce::String& calibrationId, const juce::String& filePath, const juce::String& phase,
                             double progress, bool indeterminate, const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        transfers.push_back ({ calibrationId, phase, progress, indeterminate, message, filePath });
    }

    void pushWarningDialog (const juce::String& title, const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        warnings.add (title + ": " + message);
    }

    void pushPageState() override { ++statePushes; }
    void refreshLocalCalibrationList() override { ++localListRefreshes; }

    void showCalibrationGateBlocked (const juce::String& reason) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        gateReasons.add (reason);
    }

    juce::String loadedCalibrationFileName() const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return loadedFileName;
    }

    juce::String intendedCalibrationId() const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return intended;
    }

    void setIntendedCalibrationId (const juce::String& calibrationId) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        intended = calibrationId;
    }

    void cancelInFlightLoads() override { ++loadCancels; }

    void beginUserLoad (const juce::File& file, const juce::String& calibrationId,
                        std::function<void (juce::Result)> onComplete) override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            loads.add (calibrationId + " " + file.getFileName());
        }
        post ([onComplete = std::move (onComplete), result = loadResult] { onComplete (result); });
    }

    juce::StringArray snapshotCalibrationPaths() const override { return protectedPaths; }

    //==============================================================================
    bool waitForWorkers (int timeoutMs = 30000) const
    {
        return waitUntil ([this] { return workersRunning.load() == 0; }, timeoutMs);
    }

    std::vector<Transfer> transfersOf (const juce::String& calibrationId) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<Transfer> matching;
        for (const auto& t : transfers)
            if (t.calibrationId == calibrationId)
                matching.push_back (t);
        return matching;
    }

    /** The phases of the id's transfer pushes, with repeats of "download" progress
        folded into one entry. */
    juce::StringArray phasesOf (const juce::String& calibrationId) const
    {
        juce::StringArray phases;
        for (const auto& t : transfersOf (calibrationId))
            if (phases.isEmpty() || phases[phases.size() - 1] != t.phase || t.phase != "download")
                phases.add (t.phase);
        return phases;
    }

    std::vector<PageEvent> eventsNamed (const juce::String& name) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<PageEvent> matching;
        for (const auto& e : events)
            if (e.name == name)
                matching.push_back (e);
        return matching;
    }

    juce::StringArray copy (const juce::StringArray& list) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return list;
    }

    mutable std::mutex mutex;
    std::vector<Transfer> transfers;
    std::vector<PageEvent> events;
    juce::StringArray scripts;
    juce::StringArray warnings;
    juce::StringArray logLines;
    juce::StringArray gateReasons;
    juce::StringArray loads;
    juce::String intended;
    juce::String loadedFileName = "loaded.tessaly-recipe"; // under mutex; empty: none is loaded
    int renewals = 0;
    std::atomic<int> statePushes { 0 };
    std::atomic<int> localListRefreshes { 0 };
    std::atomic<int> loadCancels { 0 };
    std::atomic<int> workersRunning { 0 };

private:
    const std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};
} // namespace RezovErizo::Testing

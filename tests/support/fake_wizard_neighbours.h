/*
 * Replaces or wraps the objects a page controller works with, so that a test can script their
 * answers and afterwards read what was asked of them. FakeSessionFactory makes most of them: it
 * logs each creation, keeps a plain pointer for the test and hands the ownership to the caller.
 * Some overrides note the call and pass it on to the real base class, others only record it or
 * return a public field. Calls whose order matters go to a CallLog, while others just raise a
 * counter. Objects write to that log even from their destructors, so the log has to outlive them.
 */
#pragma once

#include "wizard/audio/capture/device_manager_pair_clock.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_session_factory.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** The calls the fakes saw, in order, from any thread. */
class CallLog
{
public:
    void add (std::string call)
    {
        // Calls from several threads are listed in the order in which they got this lock.
        const std::lock_guard<std::mutex> lock (mutex);
        calls.push_back (std::move (call));
    }
    std::vector<std::string> all() const
    {
        // Returns a copy, so a test can compare it while other threads go on adding calls.
        const std::lock_guard<std::mutex> lock (mutex);
        return calls;
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> calls;
};

/** Drives a real master audio callback as a device would: starts of its stream and
    silent blocks of samples. Call only while no device runs the callback. */
struct CallbackDriver
{
    /** As many stream starts (each sets the stream-started flag). */
    static void start (Wizard::WizardAudioCallback& callback, int times = 1)
    {
        // No device is passed, so the callback gets a null pointer here. With times at 0 nothing
        // is started.
        for (int i = 0; i < times; ++i)
            callback.audioDeviceAboutToStart (nullptr);
    }
    /** Delivers samples of one silent output channel in one block. */
    static void deliver (Wizard::WizardAudioCallback& callback, int samples)
    {
        // The vector starts out as zeros, which is the silence. The count must not be negative,
        // because the cast would turn it into a huge size.
        std::vector<float> output (static_cast<std::size_t> (samples));
        float* outputs[] { output.data() };
        // There are no input channels, hence the null input pointer and the 0. The output buffer
        // lives only for this call, so a test cannot look at what the callback wrote into it.
        callback.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 1, samples, {});
    }
};

/** The real device layer with nothing open, whose rate, facts, loss and pair the test
    sets; it records the calls the controller makes of it. Its master and pair input
    callbacks are the real ones, driven by CallbackDriver. */
struct FakeDeviceManager final : Wizard::WizardAudioDeviceManager
{
    // Without a log the calls are simply not noted; the counters and flags work all the same.
    explicit FakeDeviceManager (CallLog* callLog = nullptr) : Wizard::WizardAudioDeviceManager (nullptr), log (callLog) {}

    Wizard::WizardAudioCallback& master() { return getMasterCallback(); }
    Wizard::WizardAudioCallback& pairInput() { return getPairInputCallback(); }

    void startLivenessWatch() override { note ("device.startLivenessWatch"); }
    double getCurrentSampleRate() override
    {
        // Even this read is logged, so a test that compares the whole log has to expect one entry
        // per query.
        note ("device.getCurrentSampleRate");
        return sampleRate;
    }
    std::optional<OpenDeviceFacts> openDeviceFacts() const override
    {
        // The hook is emptied before it runs, so a hook that reads the facts itself does not call
        // itself again. It runs before the facts are returned, so a change it makes to them is
        // already seen by this caller. A test can thus let the device change at the very moment it
        // is queried.
        if (onFactsRead)
            std::exchange (onFactsRead, nullptr)();
        return facts;
    }
    bool isDeviceLost() const override { return lost; }
    TimingAnchor readTimingAnchor() override { return timingAnchor; }
    bool hasCurrentDevice() const override { return currentDevice; }
    bool isSplitMode() const override { return split; }
    bool isPairOpen() const override { return pairOpen; }
    void startMeasurementSession() override
    {
        // A start is counted but not logged, whereas an end is both. A test of the order of calls
        // therefore sees only the end.
        ++measurementSessionStarts;
        measurementSessionActive = true;
    }
    void endMeasurementSession() override
    {
        note ("device.endMeasurementSession");
        // Counts each call, also one with no session active, so starts and ends can be compared to
        // find an unmatched end.
        ++measurementSessionEnds;
        measurementSessionActive = false;
    }
    void releaseDevice() override { ++releases; }
    bool isPairRunning() const noexcept override { return pairRunning; }
    std::optional<Wizard::PairClockFit> clockVerdictForCurrentEpoch (const Wizard::StreamEpoch&, int* stepCount) override
    {
        // The caller may pass null when it does not want the step count. The count is written even
        // when there is no fit, and the epoch is ignored: the same fit is returned for whichever
        // epoch is asked about.
        if (stepCount != nullptr)
            *stepCount = pairFitHeldSteps;
        return pairFit;
    }

    void stopLivenessWatch() override { note ("device.stopLivenessWatch"); }
    void setInputSilenceWatch (bool enabled) override { note (enabled ? "device.setInputSilenceWatch(true)" : "device.setInputSilenceWatch(false)"); }
    void shutdown() override { note ("device.shutdown"); }
    void setSpectrumAnalyzer (Wizard::SpectrumAnalyzer* analyzer) override
    {
        // Setting and clearing get different names in the log, since a teardown test has to tell a
        // null pointer from a real one. setLoopbackController below does the same.
        note (analyzer != nullptr ? "device.setSpectrumAnalyzer" : "device.clearSpectrumAnalyzer");
    }
    void stopInputMonitoring() override { note ("device.stopInputMonitoring"); }
    // Points into this object, so the ring is valid only as long as the fake is.
    Wizard::LevelEventRing* inputLevelEvents() override { return &levelEvents; }
    void setLoopbackController (Wizard::LoopbackController* controller) override
    {
        note (controller != nullptr ? "device.setLoopbackController" : "device.clearLoopbackController");
    }
    void removeAudioSource (juce::AudioSource*) override { note ("device.removeAudioSource"); }
    /** The test's answer: nothing is reopened. */
    juce::String resyncToNominalSampleRate (const juce::String&) override
    {
        note ("device.resyncToNominalSampleRate");
        return resyncError;
    }

    /** Every notification slot holds a callable. */
    bool allSlotsSet() const
    {
        // Checks the same seven slots as anySlotSet. The two are not opposites: with three of the
        // seven filled, this one is false and the other true. After wiring a test wants this one
        // true, after teardown the other one false. A slot added to the base has to be added to
        // both.
        return onDeviceListChanged && onStreamRestarted && onStreamHealed && onDeadStreamClosing && onInputSilent
               && onDeviceLost && onDeviceChanging;
    }
    bool anySlotSet() const
    {
        return onDeviceListChanged || onStreamRestarted || onStreamHealed || onDeadStreamClosing || onInputSilent
               || onDeviceLost || onDeviceChanging;
    }

    void note (const char* call) const
    {
        if (log != nullptr)
            log->add (call);
    }

    CallLog* log;
    double sampleRate = 0.0;
    std::optional<OpenDeviceFacts> facts;      // none: no open device
    mutable std::function<void()> onFactsRead; // runs once, as the facts are read
    bool lost = false;
    TimingAnchor timingAnchor;
    bool currentDevice = false;
    bool split = false;
    bool pairOpen = false;
    int measurementSessionStarts = 0;
    int measurementSessionEnds = 0;
    int releases = 0;
    bool pairRunning = false;
    std::optional<Wizard::PairClockFit> pairFit; // the pair clock's fit over the epoch; none: no fit
    int pairFitHeldSteps = 0;
    juce::String resyncError; // what a rate resync's reopen answers; empty: it did not fail
    Wizard::LevelEventRing levelEvents; // the input monitor's levels, as the test pushes them
};

/** Settings the test sets. */
struct FakeSettings final : Wizard::WizardSettings
{
    // Values are read straight from the fields, so a change by the test is seen at the next call.
    int ringBufferSize() const override { return ringSamples; }
    double preRollDurationSeconds() const override { return preRoll; }
    double postRollDurationSeconds() const override { return postRoll; }
    float uiZoom() const override { return zoom; }
    void setUiZoom (float value) override { zoom = value; }
    bool save() override
    {
        // Nothing is written anywhere; setUiZoom has changed the value already, and the count
        // shows whether a save was asked for.
        ++saves;
        return true;
    }

    int ringSamples = 1048576;
    double preRoll = 1.0;
    double postRoll = 2.0;
    float zoom = 1.0f;
    int saves = 0;
};

/** The upload queue as the page controller sees it, recording what the controller asks
    of it. Safe from any thread. */
struct FakeUploadManager final : Wizard::UploadManager
{
    FakeUploadManager() : Wizard::UploadManager ({}, nullptr, nullptr) {}
    ~FakeUploadManager() override { disableDiagRecordSink(); } // its routing is its own

    void addListener (Listener* listener) override
    {
        // A listener added twice is kept once, so that notifyAll does not reach it twice. Adding
        // is not logged, only removing.
        const std::lock_guard<std::mutex> lock (mutex);
        if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
            listeners.push_back (listener);
    }
    void removeListener (Listener* listener) override
    {
        // Noted before the lock is taken, so this mutex is never held together with that of the
        // log here. Removing an unknown listener changes nothing but still leaves its entry.
        note ("uploads.removeListener");
        const std::lock_guard<std::mutex> lock (mutex);
        listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
    }
    SessionState sessionState() const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return session;
    }
    bool hasPendingWork() const override { return pendingWork; }
    Wizard::WizardDebugLogger* getLogger() const override { return logger; }
    void cancelAllUploads() override { note ("uploads.cancelAllUploads"); }
    void abandonSession() override
    {
        note ("uploads.abandonSession");
        const std::lock_guard<std::mutex> lock (mutex);
        // Back to a default-made state, which sessionState returns until the test calls setSession
        // again.
        session = {};
    }
    void cancelUploadsForPosition (const juce::String& positionId) override
    {
        // Requests to the server go into their own list instead of the call log. For a position
        // "p1" the entry reads "cancel p1".
        const std::lock_guard<std::mutex> lock (mutex);
        serverCalls.add ("cancel " + positionId);
    }
    void purgeHeldDiagCaptures() override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        serverCalls.add ("purgeHeldDiagCaptures");
    }
    /** Recorded; the completion is kept for the test to answer (message thread). */
    void removeAllServerFiles (const juce::String& measurementId, std::function<void (bool)> onDone) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        serverCalls.add ("removeAll " + measurementId);
        // There is room for one completion. A second request before answerRemoveAll replaces the
        // first one's, which is then never called.
        removeAllDone = std::move (onDone);
    }
    void removeServerFilesBulk (const juce::String& measurementId, const juce::StringArray& fileNames,
                                std::function<void (bool)>) override
    {
        // The completion has no name here and is dropped, so the caller never hears the result.
        // Two files "a" and "b" of measurement "m1" give the entry "removeBulk m1 a,b".
        const std::lock_guard<std::mutex> lock (mutex);
        serverCalls.add ("removeBulk " + measurementId + " " + fileNames.joinIntoString (","));
    }
    /** The server calls above, in order. */
    juce::StringArray serverRequests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return serverCalls;
    }
    /** Answers the last bulk delete of every file. */
    void answerRemoveAll (bool ok)
    {
        // The completion is taken out under the lock but called after it, since it may call back
        // into this object and the mutex cannot be locked twice by one thread. Taking it also
        // empties the slot, so a second answer does nothing until a new request arrives.
        std::function<void (bool)> done;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            done = std::exchange (removeAllDone, nullptr);
        }
        if (done)
            done (ok);
    }
    void setSession (const SessionState& state)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        session = state;
    }
    void note (const char* call) const
    {
        if (log != nullptr)
            log->add (call);
    }
    void setManifestOwner (const juce::String& accountEmail) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        manifestOwners.add (accountEmail);
    }
    juce::String getServiceBaseUrl() const override { return serviceBaseUrl; }
    bool routeDiagCapture (const juce::File& file, const juce::String& uploadName) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // The capture is recorded whether or not it is accepted; acceptDiagCaptures decides only
        // what the caller is told.
        routed.add (file.getFileName() + " as " + uploadName);
        return acceptDiagCaptures;
    }
    bool routeDiagCapture (const juce::String& localPath, const juce::String& serverName, const juce::String& pairName,
                           const juce::String& capturedMeasurementId, std::uint64_t generation) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // For the path "/x/a.wav", server name "s", pair name "p", measurement "m1" and generation
        // 3, routed gets "a.wav as p" and routedStamps gets "s m1@3". The shorter overload adds no
        // stamp, so the two lists match by index only when every capture came through this one.
        routed.add (juce::File (localPath).getFileName() + " as " + pairName);
        routedStamps.add (serverName + " " + capturedMeasurementId + "@" + juce::String (static_cast<juce::int64> (generation)));
        return acceptDiagCaptures;
    }
    void abortAuthPark() override { ++parkAborts; }
    std::vector<UploadProgress> getAllUploadProgress() const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return progress;
    }
    void setProgress (std::vector<UploadProgress> files)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        progress = std::move (files);
    }
    void retryFailedUploads() override { ++retries; }
    bool hasActiveMeasurement() const override { return activeMeasurement; }
    void releaseLocalSession() override { ++localSessionReleases; }
    bool readPendingUploadManifest (PendingUploadManifest& out) const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // With no manifest set, out is left as the caller passed it.
        if (! manifest.has_value())
            return false;
        out = *manifest;
        return true;
    }
    void setManifest (std::optional<PendingUploadManifest> pending)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        manifest = std::move (pending);
    }
    void discardPendingManifest (const PendingUploadManifest& discarded) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Only the id is recorded. The manifest itself stays readable until the test replaces it
        // with setManifest.
        discardedIds.add (discarded.measurementId);
    }
    juce::StringArray discarded() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return discardedIds;
    }
    bool isParkedForAuth() const override { return parked; }
    void resumeAfterAuth() override
    {
        // Clears the parked state as well, so isParkedForAuth is false from here until the test
        // parks the queue again.
        ++resumes;
        parked = false;
    }

    juce::StringArray owners() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return manifestOwners;
    }

    /** Delivers every notification once to each listener, as the queue would on the
        message thread. */
    void notifyAll (const JobInfo& job)
    {
        // Walks a copy of the list without holding the mutex, so a listener may call back or
        // remove itself in the middle. One that another listener removes during the walk is still
        // called, so it has to stay alive until the walk ends.
        for (auto* listener : registered())
        {
            listener->uploadProgressChanged ({}, {});
            listener->jobStatusChanged (job);
            listener->uploadCompleted ({});
            listener->allUploadsCompleted();
            listener->authenticationRequired();
        }
    }

    std::vector<Listener*> registered() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return listeners;
    }

    // The atomic fields are read and changed without the mutex. The address, the logger and the
    // log pointer are plain fields, so a test sets them before other threads use the queue.
    std::atomic<int> parkAborts { 0 };
    std::atomic<int> retries { 0 };
    std::atomic<int> localSessionReleases { 0 };
    std::atomic<bool> activeMeasurement { false };
    std::atomic<int> resumes { 0 };
    std::atomic<bool> parked { false };
    juce::String serviceBaseUrl { "https://service.example" };
    std::atomic<bool> acceptDiagCaptures { true };
    std::atomic<bool> pendingWork { false };
    Wizard::WizardDebugLogger* logger = nullptr; // the queue's log
    CallLog* log = nullptr;                      // where the teardown's calls go, when set

    juce::StringArray routedCaptures() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return routed;
    }
    /** "<server name> <stamped measurement>@<lane generation>" per routed file. */
    juce::StringArray routedCaptureStamps() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return routedStamps;
    }

private:
    juce::StringArray routed;
    juce::StringArray serverCalls;
    std::function<void (bool)> removeAllDone;
    juce::StringArray routedStamps;
    // Guards the private fields of this struct. It is not recursive, so no method may call another
    // that locks it while holding it.
    mutable std::mutex mutex;
    SessionState session;
    std::vector<UploadProgress> progress;
    std::optional<PendingUploadManifest> manifest;
    juce::StringArray discardedIds;
    juce::StringArray manifestOwners;
    std::vector<Listener*> listeners;
};

/** The real playback manager with the calls the page controller makes recorded, its own
    listener list and a way to play the notifications. Message thread only. */
struct FakePlaybackManager final : Wizard::PlaybackManager
{
    explicit FakePlaybackManager (CallLog* callLog = nullptr) : Wizard::PlaybackManager (nullptr), log (callLog) {}

    void addListener (Listener* listener) override
    {
        if (log != nullptr)
            log->add ("playback.addListener");
        // The call is logged before the check, so a repeated add leaves a second entry though the
        // listener is kept once.
        if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
            listeners.push_back (listener);
    }
    void removeListener (Listener* listener) override
    {
        if (log != nullptr)
            log->add ("playback.removeListener");
        listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
    }
    void stopPlayback() override
    {
        if (log != nullptr)
            log->add ("playback.stopPlayback");
        // Reports the end to the listeners during the call itself, even when nothing was playing.
        // The loop walks the list itself and not a copy, so a listener must not add or remove
        // listeners from within playbackFinished.
        for (auto* listener : listeners)
            listener->playbackFinished();
    }
    ~FakePlaybackManager() override
    {
        // Shows a test at which point of the teardown the player ended, and so whether its
        // listeners were removed before that.
        if (log != nullptr)
            log->add ("~playback");
    }

    void playThrough()
    {
        // Plays one whole run at once: started, half way, finished. It leaves nothing in the log,
        // and the listeners must leave the list alone here too.
        for (auto* listener : listeners)
        {
            listener->playbackStarted();
            listener->playbackProgress (0.5);
            listener->playbackFinished();
        }
    }

    void setDeviceManager (Wizard::WizardAudioDeviceManager* manager) override
    {
        if (log != nullptr)
            log->add ("playback.setDeviceManager");
        // The pointer is only kept for the test to compare and is not passed to the real manager.
        deviceManager = manager;
    }

    CallLog* log;
    std::vector<Listener*> listeners;
    Wizard::WizardAudioDeviceManager* deviceManager = nullptr;
};

/** The session's objects as recording fakes: every call the controller makes of the
    factory and of what it made goes to the log, and the made objects stay reachable
    (the controller owns them). Message thread, except computeLoopbackPairMap. */
struct FakeSessionFactory final : Wizard::WizardSessionFactory
{
    /** The real processor, with the pair clock it is lent recorded. */
    struct Processor final : Wizard::MeasurementAudioProcessor
    {
        // The log is held by reference and belongs to the factory, so the factory has to outlive
        // the processor. The other objects made here depend on it in the same way.
        Processor (Wizard::IMeasurementDeviceLayer& layer, Wizard::WizardDebugLogger* logger,
                   Wizard::SweepResourceManager* sweeps, const Wizard::MeasurementProcessorSettings& settings, CallLog& callLog)
            : Wizard::MeasurementAudioProcessor (&layer, logger, sweeps, settings), log (callLog)
        {
        }
        void setPairClock (PairClock* newClock) override
        {
            log.add ("processor.setPairClock");
            // Kept for the test, then passed on, as the real processor needs the clock to work
            // with. A null pointer is logged under the same name; the field tells the two apart.
            clock = newClock;
            Wizard::MeasurementAudioProcessor::setPairClock (newClock);
        }
        CallLog& log;
        PairClock* clock = nullptr;
    };

    /** The real manager with the calls the page controller makes recorded; a stop reports
        the capture's end to its listener, as the capture engine does for a running one. */
    struct Manager final : Wizard::MeasurementManager
    {
        Manager (Wizard::WizardAudioDeviceManager& devices, Wizard::WizardDebugLogger* logger, CallLog& callLog)
            : Wizard::MeasurementManager (devices, logger), log (callLog)
        {
        }
        void setProcessor (std::unique_ptr<Wizard::MeasurementAudioProcessor> newProcessor) override
        {
            log.add ("measurement.setProcessor");
            Wizard::MeasurementManager::setProcessor (std::move (newProcessor));
        }
        void setStatusListener (StatusListener* listener) override
        {
            log.add (listener != nullptr ? "measurement.setStatusListener" : "measurement.clearStatusListener");
            // A copy of its own, for stopMeasurement below to report to; the base class gets the
            // listener too.
            statusListener = listener;
            Wizard::MeasurementManager::setStatusListener (listener);
        }
        void stopMeasurement() override
        {
            log.add ("measurement.stopMeasurement");
            // The real stop is not called. A listener that is still set hears of the end before
            // this call returns, first completed with 0, then stopped, even if nothing was
            // running. The extra log entry appears only then, so its absence shows that the
            // listener had been cleared before the stop.
            if (statusListener != nullptr)
            {
                log.add ("measurement.reportedStopToListener");
                statusListener->measurementCompleted (0);
                statusListener->measurementStopped();
            }
        }
        ~Manager() override { log.add ("~measurement"); }
        /** With geo starts scripted, each start is recorded and reported as running. */
        bool startGeoChannelMeasurement (int outputChannel, const Wizard::GeoSweepSpec& plan, int takes, float gain) override
        {
            // Unscripted, the call goes to the real manager. Scripted, it always succeeds and
            // keeps channel, takes and gain but not the plan: a call with channel 2, 3 takes and
            // gain 0.5 is stored as { 2, 3, 0.5 }.
            if (! scriptGeoStarts)
                return Wizard::MeasurementManager::startGeoChannelMeasurement (outputChannel, plan, takes, gain);
            geoStarts.push_back ({ outputChannel, takes, gain });
            return true;
        }
        struct GeoStart
        {
            int channel, takes;
            float gain;
        };
        bool scriptGeoStarts = false;
        std::vector<GeoStart> geoStarts;
        // Only counted: the real manager changes no mode, and pollCompletion below completes
        // nothing.
        void switchToMonitoringMode() override { ++monitoringSwitches; }
        void pollCompletion() override { ++completionPolls; }
        int monitoringSwitches = 0;
        int completionPolls = 0;
        CallLog& log;
        StatusListener* statusListener = nullptr;
    };

    /** The real loopback engine with its ping scripted: the window fills, the detection
        and a refused arm are what the test says. Its meters are the engine's own. */
    struct Loopback final : Wizard::LoopbackController
    {
        explicit Loopback (CallLog& callLog) : log (callLog) {}
        ~Loopback() override { log.add ("~loopback"); }
        void setOutToIn (const OutToIn* map) noexcept override
        {
            log.add (map != nullptr ? "loopback.setOutToIn" : "loopback.clearOutToIn");
            outToIn = map;
        }
        // A position of 0 is an armed ping too; -1 stands for none.
        bool isPingArmed() const noexcept override { return ping >= 0; }
        // The length must be above 0, otherwise an unset window would be complete as soon as a
        // ping is armed, as 0 reaches 0. With a length of 480, 479 filled samples are not enough
        // and 480 are, but only while a ping is armed.
        bool isPingWindowComplete() const noexcept override { return windowLength > 0 && ping >= 0 && filled >= windowLength; }
        bool consumeDetection (double& offset, double& correlation) override
        {
            // Both outputs are written even when false is returned. Nothing is used up: the same
            // detection comes back at each call until the test changes it, and the counter tells
            // how often it was taken.
            ++detectionsTaken;
            offset = detectedOffset;
            correlation = ncc;
            return detected;
        }
        std::int64_t armPing (std::int64_t position) override
        {
            // Refused attempts count as well. A refusal leaves an earlier ping armed, and arming
            // does not reset filled; only cancelPing does, so a test that arms again sets the fill
            // itself.
            ++pingsArmed;
            if (refuseArm)
                return -1;
            ping = position;
            return position;
        }
        void cancelPing() override
        {
            // Counts each call, also one without an armed ping.
            ++pingResets;
            ping = -1;
            filled = 0;
        }
        double pingWindowSeconds() const override { return windowSeconds; }

        CallLog& log;
        const OutToIn* outToIn = nullptr;
        std::int64_t ping = -1;
        int filled = 0;
        int windowLength = 0;
        bool detected = false;
        double detectedOffset = 0.0;
        double ncc = 0.0;
        bool refuseArm = false;
        double windowSeconds = 0.0;
        int detectionsTaken = 0;
        int pingsArmed = 0;
        int pingResets = 0;
    };

    /** A device layer without devices, for the localizer the tests stand in for. */
    struct NoLocalizationDevices final : Wizard::LocalizationDeviceLayer
    {
        // Here and below, queries answer with zero, false, none or a default value, and commands
        // do nothing. The layer holds no state, so one object can serve every localizer.
        double getCurrentSampleRate() override { return 0.0; }
        std::optional<OpenDevice> currentDevice() override { return std::nullopt; }
        bool isTwoDeviceMode() override { return false; }
        int pairDeviceBufferSize() override { return 0; }
        std::uint32_t currentStreamEpochNumber() const override { return 0; }
        std::int64_t mainStreamPosition() override { return 0; }
        std::optional<std::int64_t> pairInputStreamPosition() override { return std::nullopt; }
        void setMonitoringChannel (int) override {}
        void setLocalizationCapture (Wizard::MicRing*) override {}
        void setLocalizationProbeSource (Wizard::LocalizationSignalSource*) override {}
        void addAudioSource (juce::AudioSource*) override {}
        void removeAudioSource (juce::AudioSource*) override {}
        Wizard::StreamEpoch currentEpoch() const override { return {}; }
        std::optional<Wizard::PairClockFit> clockVerdictForCurrentEpoch (const Wizard::StreamEpoch&) override { return std::nullopt; }
        std::optional<Wizard::PairClockFit> clockVerdictNow (const Wizard::StreamEpoch&, std::int64_t) override { return std::nullopt; }
    };

    /** The localizer as the page controller sees it: the test sets whether it runs, its
        position and its epoch break, and counts the stops. */
    struct Localization final : Wizard::LocalizationController
    {
        explicit Localization (CallLog& callLog) : Wizard::LocalizationController (noDevices(), nullptr), log (callLog) {}
        ~Localization() override { log.add ("~localization"); }
        bool isRunning() const override { return running; }
        /** Keeps the request; runs when startResult says so. */
        bool start (const StartParams& params) override
        {
            // The request is kept before the outcome is decided, so started also lists those that
            // failed. A failed start leaves running false, even if it was true before.
            started.push_back (params);
            running = startResult;
            return startResult;
        }
        void stop() override
        {
            // Stops are counted even when nothing runs. A published position is not cleared, so
            // readSolution still returns it afterwards.
            ++stops;
            running = false;
        }
        bool hasEpochBreak() const override { return streamRestarted.load(); }
        bool readSolution (Solution& out, int& count) const override
        {
            // Both outputs are written even if nothing was published, in which case they hold the
            // default position and 0. The caller has to go by the returned flag.
            const std::lock_guard<std::mutex> lock (estimateLock);
            out = estimate;
            count = estimateCount;
            return estimateValid;
        }
        /** Publishes a position as the analysis would. */
        void publish (const Solution& solution, int count)
        {
            // Position, count and flag change under one lock, so a reader on another thread never
            // sees a new position with an old count.
            const std::lock_guard<std::mutex> lock (estimateLock);
            estimate = solution;
            estimateCount = count;
            estimateValid = true;
        }

        static NoLocalizationDevices& noDevices()
        {
            // The base constructor needs the layer before any member of Localization exists, so
            // the layer cannot be a member. A function-local static is made at the first call and
            // lasts until the program ends, longer than a localizer owned by a test.
            static NoLocalizationDevices devices;
            return devices;
        }

        CallLog& log;
        bool running = false;
        bool startResult = true;
        std::vector<StartParams> started;
        int stops = 0;
        std::atomic<bool> streamRestarted { false };
        mutable std::mutex estimateLock;
        Solution estimate;
        int estimateCount = 0;
        bool estimateValid = false;
    };

    struct Handshake final : Wizard::VasqHandshakeSession
    {
        void releaseForFlowExit() override { ++flowExitReleases; }
        int flowExitReleases = 0;
    };

    struct Archiver final : Wizard::DiagArchiver
    {
        explicit Archiver (CallLog& callLog) : log (callLog) {}
        void setRecordCallback (std::function<void (const Wizard::DiagRecord&)> callback) override
        {
            log.add ("archiver.setRecordCallback");
            // The fake never calls it; a test calls recordCallback itself to play a finished
            // record.
            recordCallback = std::move (callback);
        }
        void stop() override { ++stops; }
        void archiveTakeCapture (const Wizard::DiagRecord& record) override { rewritten.push_back (record); }
        void archive (Wizard::DiagRecord& record, const juce::AudioBuffer<float>& audio) override
        {
            // A copy, so later changes by the caller do not show here. Of the audio only the
            // length is kept, at the same index in archivedSamples.
            archived.push_back (record);
            archivedSamples.push_back (audio.getNumSamples());
        }
        void setOutputFolder (const juce::File& folder) override { outputFolder = folder; }
        // There is no way back: the first stop makes this true for the rest of the object's life.
        bool isStopped() const override { return stops.load() > 0; }
        ~Archiver() override { log.add ("~archiver"); }
        CallLog& log;
        std::function<void (const Wizard::DiagRecord&)> recordCallback;
        std::atomic<int> stops { 0 };
        std::vector<Wizard::DiagRecord> rewritten; // sidecars written again, message thread
        std::vector<Wizard::DiagRecord> archived;  // records queued with their audio, as they were then
        std::vector<int> archivedSamples;
        juce::File outputFolder;
    };

    struct Autosaver final : Wizard::MetadataAutosaver
    {
        // The setup is copied for the test to inspect and use; the base class is built without it.
        Autosaver (const Setup& setupToKeep, CallLog& callLog) : setup (setupToKeep), log (callLog) {}
        ~Autosaver() override { log.add ("~autosaver"); }
        /** While patchInFlight, work handed to runWhenPatchSettles waits for settle(). */
        bool isPatchInFlight() const override { return patchInFlight; }
        void runWhenPatchSettles (std::function<void()> work) override
        {
            // With no patch under way the work runs inside this call, before it returns. Otherwise
            // it is queued and runs in the order it was handed over.
            if (! patchInFlight)
                return work();
            waiting.push_back (std::move (work));
        }
        void idle() override
        {
            log.add ("autosaver.idle");
            MetadataAutosaver::idle();
        }
        // Recorded apart from the call log, which other tests compare whole.
        void setMeasurementId (const juce::String& id) override
        {
            measurementIds.add (id);
            MetadataAutosaver::setMeasurementId (id);
        }
        void markDirty() override
        {
            ++dirtyMarks;
            MetadataAutosaver::markDirty();
        }
        juce::StringArray measurementIds;
        int dirtyMarks = 0;
        void settle()
        {
            // The flag is cleared first, so that work which hands over more work gets it run at
            // once. The list is taken out before the loop, because running work may set the flag
            // and queue again; such entries wait for the next settle.
            patchInFlight = false;
            for (auto& work : std::exchange (waiting, {}))
                work();
        }
        Setup setup;
        CallLog& log;
        bool patchInFlight = false;
        std::vector<std::function<void()>> waiting;
    };

    /** The real input spectrum analyser; its thread runs once the test restarts it. */
    struct Spectrum final : Wizard::SpectrumAnalyzer
    {
        explicit Spectrum (CallLog& callLog) : log (callLog) {}
        ~Spectrum() override { log.add ("~spectrum"); }
        bool stopAnalyserThread (int timeoutMs) override
        {
            // The timeout is part of the entry: a stop with 500 is logged as
            // "spectrum.stopThread(500)". The real stop follows, and its result is returned.
            log.add ("spectrum.stopThread(" + std::to_string (timeoutMs) + ")");
            return Wizard::SpectrumAnalyzer::stopAnalyserThread (timeoutMs);
        }
        CallLog& log;
    };

    /** Objects the controller only holds, each noting its end under its name. */
    template <typename Base>
    struct Noted final : Base
    {
        // Whatever follows the log and the name goes on to the constructor of Base, so one
        // template fits bases with different arguments.
        template <typename... Args>
        Noted (CallLog& callLog, std::string nameToNote, Args&&... args)
            : Base (std::forward<Args> (args)...), log (callLog), name (std::move (nameToNote))
        {
        }
        // Runs before the destructor of Base, so the entry stands ahead of anything the base does
        // at its end. The override needs a virtual destructor in Base, else the template does not
        // compile.
        ~Noted() override { log.add ("~" + name); }
        CallLog& log;
        std::string name;
    };

    /** The real pair clock over the device layer, noting its end. */
    struct PairClock final : Wizard::MeasurementAudioProcessor::PairClock
    {
        PairClock (CallLog& callLog, Wizard::WizardAudioDeviceManager& devices)
            : log (callLog), real (Wizard::makeDeviceManagerPairClock (devices))
        {
        }
        ~PairClock() override { log.add ("~pairClock"); }
        // Each query goes on to the real clock, which is held rather than inherited from because a
        // factory function makes it. An override added to the base interface needs its own line
        // here.
        bool isPair() override { return real->isPair(); }
        std::int64_t framesForSide (int side) override { return real->framesForSide (side); }
        Wizard::StreamMapSource& deviceManager() override { return real->deviceManager(); }
        int bufferSizeForSide (int side) override { return real->bufferSizeForSide (side); }
        juce::String epochKey() override { return real->epochKey(); }
        void setHistorySeconds (double seconds) override { real->setHistorySeconds (seconds); }
        std::optional<Wizard::PairClockFit> clockVerdict() override { return real->clockVerdict(); }
        std::optional<Wizard::PairClockFit> clockVerdict (int& stepCount) override { return real->clockVerdict (stepCount); }
        CallLog& log;
        std::unique_ptr<Wizard::MeasurementAudioProcessor::PairClock> real;
    };

    std::unique_ptr<Wizard::SpectrumAnalyzer> makeSpectrumAnalyzer() override
    {
        log.add ("makeSpectrumAnalyzer");
        auto made = std::make_unique<Spectrum> (log);
        // The plain pointer is taken before the ownership moves to the caller. The other makers
        // with a field for their object work the same way.
        spectrum = made.get();
        return made;
    }
    std::unique_ptr<Wizard::TestToneGenerator> makeTestToneGenerator() override
    {
        log.add ("makeTestToneGenerator");
        return std::make_unique<Noted<Wizard::TestToneGenerator>> (log, "testTone");
    }
    std::unique_ptr<Wizard::LocalizationController> makeLocalizationController (Wizard::WizardAudioDeviceManager&, Wizard::WizardDebugLogger*) override
    {
        log.add ("makeLocalizationController");
        // The devices and the logger passed in are ignored, as the fake localizer runs on its own
        // empty layer.
        auto made = std::make_unique<Localization> (log);
        localization = made.get();
        return made;
    }
    std::unique_ptr<Wizard::MeasurementManager> makeMeasurementManager (Wizard::WizardAudioDeviceManager& devices, Wizard::WizardDebugLogger* logger) override
    {
        log.add ("makeMeasurementManager");
        auto made = std::make_unique<Manager> (devices, logger, log);
        measurementManager = made.get();
        return made;
    }
    std::unique_ptr<Wizard::MeasurementAudioProcessor> makeMeasurementAudioProcessor (Wizard::IMeasurementDeviceLayer& layer, Wizard::WizardDebugLogger* logger,
                                                                                      Wizard::SweepResourceManager* sweeps,
                                                                                      const Wizard::MeasurementProcessorSettings& settings) override
    {
        log.add ("makeMeasurementAudioProcessor");
        // The arguments are kept so that a test can check what the controller passed on; the
        // settings are a copy from the moment of the call.
        processorSweeps = sweeps;
        processorLogger = logger;
        processorSettings = settings;
        auto made = std::make_unique<Processor> (layer, logger, sweeps, settings, log);
        processor = made.get();
        return made;
    }
    std::unique_ptr<Wizard::MeasurementAudioProcessor::PairClock> makeDeviceManagerPairClock (Wizard::WizardAudioDeviceManager& devices) override
    {
        log.add ("makeDeviceManagerPairClock");
        return std::make_unique<PairClock> (log, devices);
    }
    std::unique_ptr<Wizard::OptimizedExportManager> makeOptimizedExportManager (Wizard::WizardDebugLogger*) override
    {
        log.add ("makeOptimizedExportManager");
        // No pointer is kept, as there is nothing to script: the test sees only the creation and
        // the end, as "makeOptimizedExportManager" and "~exportManager".
        return std::make_unique<Noted<Wizard::OptimizedExportManager>> (log, "exportManager");
    }
    std::unique_ptr<Wizard::LoopbackController> makeLoopbackController() override
    {
        log.add ("makeLoopbackController");
        auto made = std::make_unique<Loopback> (log);
        loopback = made.get();
        return made;
    }
    std::unique_ptr<Wizard::PlaybackManager> makePlaybackManager (Wizard::WizardDebugLogger*) override
    {
        log.add ("makePlaybackManager");
        auto made = std::make_unique<FakePlaybackManager> (&log);
        playback = made.get();
        return made;
    }
    std::unique_ptr<Wizard::DiagArchiver> makeDiagArchiver (Wizard::WizardDebugLogger*) override
    {
        log.add ("makeDiagArchiver");
        auto made = std::make_unique<Archiver> (log);
        archiver = made.get();
        return made;
    }
    std::unique_ptr<Wizard::MetadataAutosaver> makeMetadataAutosaver (const Wizard::MetadataAutosaver::Setup& setup) override
    {
        log.add ("makeMetadataAutosaver");
        auto made = std::make_unique<Autosaver> (setup, log);
        autosaver = made.get();
        return made;
    }
    Wizard::VasqHandshakeSession& handshakeSession() override
    {
        log.add ("handshakeSession");
        // Belongs to the factory and is only lent, unlike the made objects. Each access is logged,
        // whereas settings() below is not.
        return handshake;
    }
    Wizard::WizardSettings& settings() override { return settingsRecord; }

    void computeLoopbackPairMap (Wizard::PairSampleMap& result, Wizard::PairSampleMapCache&,
                                 Wizard::WizardAudioDeviceManager&) override
    {
        // May run off the message thread, so the count is atomic. The map and the hook are plain
        // fields, which a test sets before a fit can start.
        ++fitRequests;
        // Written before the hook runs, so whatever the hook changes comes after this result was
        // settled. The caller then holds a fit that the streams may have outdated, which is the
        // case a test wants to provoke.
        result = fit;
        if (duringFit)
            duringFit(); // what the streams do while the fit takes its time
    }

    void resetLiveLocateState (Wizard::LoopbackController&, Wizard::LocalizationController&) override
    {
        // Only noted; neither the loopback nor the localizer is touched.
        log.add ("resetLiveLocateState");
    }

    // The made objects refer to this log, also while they are destroyed, so the factory has to
    // outlive the controller that owns them.
    CallLog log;
    FakeSettings settingsRecord;
    Handshake handshake;
    Wizard::PairSampleMap fit; // no map unless the test gives one
    std::atomic<int> fitRequests { 0 };
    std::function<void()> duringFit; // run inside each fit, after its result is written

    // What the controller was given (owned by it).
    Manager* measurementManager = nullptr;
    // These pointers are null until the matching maker runs, and a second call replaces them.
    // Nothing resets them when the controller destroys its objects, so a test must not follow them
    // after that and reads the log instead.
    Processor* processor = nullptr;
    Wizard::SweepResourceManager* processorSweeps = nullptr;
    Wizard::WizardDebugLogger* processorLogger = nullptr;
    Wizard::MeasurementProcessorSettings processorSettings;
    Loopback* loopback = nullptr;
    Localization* localization = nullptr;
    FakePlaybackManager* playback = nullptr;
    Archiver* archiver = nullptr;
    Autosaver* autosaver = nullptr;
    Spectrum* spectrum = nullptr;
};
} // namespace RezovErizo::Testing

#pragma once

#include "plugin/engine/routing_engine_thread_safe.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo
{
class AudioBlockPath;
class ConfigurationApplyChain;
class LinkedInstances;
class PageNotices;
class SessionRestore;
class SnapshotRecall;
class WorkerAccounting;
struct AudioControls;
struct CalibrationCore;

/** The calibration load flow of one plug-in instance: a load thread per load, progress
    records for the page, the outcome polled on the message thread; the synchronous load
    the other flows call; the configuration manager's load handlers and the start-up
    auto-load; and the cancel tokens of every load in flight (the snapshot recall's, the
    preload's and the payload re-read's too), which the residency work waits on.

    Threads: beginNpzLoadFromFile, the completions and startStartupAutoLoad on the message
    thread; expectStartupAutoLoadLatency on the host's preparing thread;
    runCalibrationLoad on any thread but the audio thread, holding the calibration core's
    configApplyLock for the whole load; the progress, token and transfer calls on any
    thread. transferMutex guards the tokens, the transfers and the intended
    calibration; it is always taken alone. */
class CalibrationLoadFlow
{
public:
    using Token = std::shared_ptr<std::atomic<bool>>;

    static constexpr const char* kLoadYieldedText = "Load yielded to the session restore";
    static constexpr const char* kLoadCancelledText = "Load cancelled";
    static constexpr const char* kAutoLoadSkippedTitle = "Calibration not loaded";
    static constexpr const char* kLoadThreadFailedText = "Could not start load thread";
    static constexpr const char* kTransferProgressEvent = "onCalibrationTransferProgress";
    /** How often a load's completion looks at its result. */
    static constexpr int kLoadPollMs = 100;
    /** Files this large always show their load's progress. */
    static constexpr juce::int64 kAlwaysShowProgressBytes = 20971520;

    /** The outcome of one load: written by its load thread before done is set. */
    struct NPZLoadResult
    {
        juce::String message; // empty on success
        std::atomic<bool> done { false };
    };

    /** A transfer the page shows (a download or a load), by calibration id. */
    struct TransferRecord
    {
        juce::String calibrationId;
        juce::String filePath;
        juce::String phase; // "pending", "download", "load"; "error" and "idle" end it
        double progress = 0.0;
        bool indeterminate = false;
        juce::String message;
    };

    CalibrationLoadFlow (CalibrationCore& calibration, WorkerAccounting& workers, AudioControls& controls, PageNotices& notices,
                         ConfigurationApplyChain& applyChain, SessionRestore& sessionRestore, LinkedInstances& linked,
                         SnapshotRecall& recall, AudioBlockPath& audioPath);

    CalibrationLoadFlow (const CalibrationLoadFlow&) = delete;
    CalibrationLoadFlow& operator= (const CalibrationLoadFlow&) = delete;

    /** Starts a load of the file on a load thread and returns at once. onComplete, when
        given, is called once on the message thread with the outcome, and never once
        this processor is gone. Progress ("load", then "idle") is pushed when
        showProgress is set or the file is larger than 20 MiB, and only while the
        calibration is the one the user last chose (or the id is empty). */
    void beginNpzLoadFromFile (const juce::File& file, const juce::String& calibrationId, const juce::String& displayPath,
                               std::function<void (juce::Result)> onComplete, bool showProgress, bool userRequested);

    /** Loads a calibration file on the calling thread and puts it to work: the manager
        adopts it, then, when the host has prepared, the engine is built for the host's
        shape. A failed build does not fail the load (the warning tells the user). A
        load the user asked for abandons a pending session restore; one the user did
        not ask for yields to a restored session that did not ask for an auto-load.
        Ends with "Load cancelled" when the token is set before or after the file is
        read. Any thread except the audio thread. */
    juce::Result runCalibrationLoad (const juce::File& file,
                                     Token cancelToken = nullptr,
                                     const juce::String& calibrationId = {},
                                     RoutingEngineThreadSafe::IrBuildCache* cache = nullptr,
                                     bool userRequested = false);

    /** Records a transfer's phase and pushes it to the page as
        "onCalibrationTransferProgress". Any thread. */
    void pushCalibrationTransferProgress (const juce::String& calibrationId, const juce::String& filePath, const juce::String& phase,
                                          double progress, bool indeterminate, const juce::String& message);

    /** The configuration manager's synchronous and asynchronous loaders (construction). */
    void installCalibrationLoadHandlers();
    /** Construction: the auto-load of the newest calibration, started from the message
        loop once it runs, so that a plug-in made only to describe itself (as the LV2
        manifest step does, without a message loop) never looks at the user's folders. */
    void startStartupAutoLoad();
    /** Host preparation while nothing is loaded and the start-up auto-load has not yet
        begun: the latency of the calibration it will load (the newest of the folder) is
        expected from now, so that the host's first block already reports it. The
        preparing thread; it reads the calibrations folder. */
    void expectStartupAutoLoadLatency();

    //==============================================================================
    // Loads in flight

    /** A load's cancel token, set by cancelInFlightLoads until it is removed; the last
        removal starts a linked adoption put off while loads ran. */
    void addInFlightToken (Token token);
    void removeInFlightToken (const Token& token);
    /** The token whose flag is this one, or null. */
    Token findInFlightToken (const std::atomic<bool>* cancelFlag) const;
    /** Sets every token in flight. */
    void cancelInFlightLoads();
    bool noLoadsInFlight() const;
    std::vector<Token> getInFlightTokens() const;

    //==============================================================================
    // Transfers the page shows

    std::map<juce::String, TransferRecord> getActiveTransfers() const;
    /** The calibration the user last chose to load or download; empty for none. */
    juce::String getIntendedCalibrationId() const;
    void setIntendedCalibrationId (const juce::String& calibrationId);
    /** The calibration's progress is shown: it is the intended one, or it has no id. */
    bool isIntended (const juce::String& calibrationId) const;

    /** Teardown: no completion reports from here on. Message thread. */
    void detach() { masterReference.clear(); }

private:
    /** Set while the start-up auto-load's post waits for the message loop. */
    std::atomic<bool> startupAutoLoadWaiting { false };

    struct LoadCompletion;
    static void pollCompletion (std::shared_ptr<LoadCompletion> completion);

    CalibrationCore& calibration;
    WorkerAccounting& workers;
    AudioControls& controls;
    PageNotices& notices;
    ConfigurationApplyChain& applyChain;
    SessionRestore& sessionRestore;
    LinkedInstances& linked;
    SnapshotRecall& recall;
    AudioBlockPath& audioPath;

    mutable std::mutex transferMutex;
    std::vector<Token> inFlightLoadTokens;
    std::map<juce::String, TransferRecord> activeTransfers;
    juce::String intendedCalibrationId;

    JUCE_DECLARE_WEAK_REFERENCEABLE (CalibrationLoadFlow)
};
} // namespace RezovErizo

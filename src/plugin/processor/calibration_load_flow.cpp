// The calibration load flow: every user-facing load runs on a load thread of its own,
// reports its progress to the page and tells its caller the outcome on the message
// thread, through a result record the message thread looks at every 100 ms. The
// synchronous core, runCalibrationLoad, holds configApplyLock for the whole load.

#include "plugin/processor/calibration_load_flow.h"

#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/configuration_apply_chain.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/session_restore.h"
#include "plugin/processor/snapshot_recall.h"
#include "plugin/processor/worker_accounting.h"

#include "plugin/calibration/configuration_discovery.h"
#include "plugin/cloud/calibration_cloud.h"

#include "plugin/snapshots/linked_state.h"

#include <algorithm>
#include <array>

using RezovErizo::CalibrationLoadFlow;

namespace
{
using Token = std::shared_ptr<std::atomic<bool>>;

// Packs the identity into one comparable value, so that a load's completion can tell with a single
// != whether the calibration changed since the load began.
std::array<juce::String, 4> linkedIdentityOf (const RezovErizo::LinkedInstances& instances)
{
    const auto linked = instances.captureLinkedState (RezovErizo::LinkedField::Identity);
    return { linked.path, linked.fileName, linked.fileUuid, linked.calibrationId };
}

} // namespace

/** What a load's completion keeps until it has reported. */
struct CalibrationLoadFlow::LoadCompletion
{
    // Weak, because the timer callbacks that own this record can outlive the flow.
    juce::WeakReference<CalibrationLoadFlow> flow;
    // Shared with the load thread, which fills in the message and then sets done.
    std::shared_ptr<CalibrationLoadFlow::NPZLoadResult> result;
    bool showProgress = false;
    juce::String calibrationId;
    juce::String label;
    std::function<void (juce::Result)> onComplete;
    // The same pointer that sits in inFlightLoadTokens; removal finds the entry by it.
    Token token;
    /** A load the user started is published to linked instances once it has changed the
        calibration; these are the linked identity texts at its start (path, file name,
        uuid, id) and the recall number then: a recall started meanwhile decides instead. */
    bool startedInUserAction = false;
    std::array<juce::String, 4> identityAtStart;
    std::int32_t recallSequenceAtStart = 0;
};

// Runs from a timer and rearms itself until the load thread has set done. Each pending callback
// owns the completion, so nothing else has to keep it alive between two looks.
void CalibrationLoadFlow::pollCompletion (std::shared_ptr<LoadCompletion> completion)
{
    auto* flow = completion->flow.get();
    if (flow == nullptr)
        return; // the instance is gone: nothing is reported

    // The message may be read only after done is seen true: it is a plain string, and the atomic
    // flag is what makes the load thread's write to it visible here.
    if (! completion->result->done.load())
    {
        juce::Timer::callAfterDelay (CalibrationLoadFlow::kLoadPollMs, [completion] { pollCompletion (completion); });
        return;
    }

    // The token goes first, so an onComplete that asks noLoadsInFlight no longer finds this load
    // counted.
    flow->removeInFlightToken (completion->token);
    if (completion->showProgress && flow->isIntended (completion->calibrationId))
        flow->pushCalibrationTransferProgress (completion->calibrationId, completion->label, "idle", 0.0, false, {});

    // An empty message means success. Loading the calibration that was already current leaves the
    // four texts equal, so nothing is published; a cancelled load is not published either, even if
    // the manager had already adopted its file.
    if (completion->startedInUserAction && completion->result->message.isEmpty()
        && flow->recall.recallSeqCounter.load() == completion->recallSequenceAtStart
        && linkedIdentityOf (flow->linked) != completion->identityAtStart)
    {
        // The user action that began the load may be long over when this timer fires, so the
        // publish gets a user edit scope of its own.
        const RezovErizo::LinkedUserEditScope userEdit;
        flow->linked.publishLinked (RezovErizo::LinkedField::Identity, 0);
    }

    if (completion->onComplete)
    {
        const auto& message = completion->result->message;
        completion->onComplete (message.isEmpty() ? juce::Result::ok() : juce::Result::fail (message));
    }
}

CalibrationLoadFlow::CalibrationLoadFlow (CalibrationCore& calibrationToUse, WorkerAccounting& workersToUse, AudioControls& controlsToUse,
                                          PageNotices& noticesToUse, ConfigurationApplyChain& applyChainToUse,
                                          SessionRestore& sessionRestoreToUse, LinkedInstances& linkedToUse,
                                          SnapshotRecall& recallToUse, AudioBlockPath& audioPathToUse)
    : calibration (calibrationToUse),
      workers (workersToUse),
      controls (controlsToUse),
      notices (noticesToUse),
      applyChain (applyChainToUse),
      sessionRestore (sessionRestoreToUse),
      linked (linkedToUse),
      recall (recallToUse),
      audioPath (audioPathToUse)
{
}

// Returns at once. The order matters: record the state before the load, register the token, start
// the thread, then arm the poll. The outcome reaches onComplete only through that poll, also when
// no thread could be started.
void CalibrationLoadFlow::beginNpzLoadFromFile (const juce::File& file, const juce::String& calibrationId, const juce::String& displayPath,
                                                std::function<void (juce::Result)> onComplete, bool showProgress, bool userRequested)
{
    const auto path = file.getFullPathName();
    // A missing file counts as 0 bytes, so it does not turn the progress display on by itself; a
    // file above the limit does, whatever the caller passed.
    const juce::int64 size = path.isNotEmpty() && file.existsAsFile() ? file.getSize() : 0;
    const auto label = displayPath.isNotEmpty() ? displayPath : path;
    showProgress = showProgress || size > kAlwaysShowProgressBytes;

    // The intended id is tested when the post runs, not here, so a load the user has replaced by
    // then shows no progress.
    if (showProgress)
        notices.post ([this, calibrationId, label] {
            if (isIntended (calibrationId))
                pushCalibrationTransferProgress (calibrationId, label, "load", 0.0, true, {});
        });

    // Taken before the load thread starts, which may change the calibration at once.
    const bool startedInUserAction = RezovErizo::linkedUserEditDepth > 0;
    // Outside a user action the texts stay empty, since the completion compares them only when
    // startedInUserAction is set.
    const auto identityAtStart = startedInUserAction ? linkedIdentityOf (linked) : std::array<juce::String, 4> {};
    const auto recallSequenceAtStart = recall.recallSeqCounter.load();

    auto result = std::make_shared<NPZLoadResult>();
    auto token = std::make_shared<std::atomic<bool>> (false);
    // Registered before the thread exists, so a cancel that comes before the thread runs is not
    // lost: the thread tests the token first.
    addInFlightToken (token);
    const bool started = workers.launch ([this, path, result, token, calibrationId, userRequested] {
        juce::String message;
        if (token->load())
        {
            message = kLoadCancelledText;
        }
        else
        {
            // Every exception becomes a message. One that escaped would leave done unset, and the
            // poll would rearm itself without end.
            try
            {
                const auto status = runCalibrationLoad (juce::File (path), token, calibrationId, nullptr, userRequested);
                if (status.failed())
                    message = status.getErrorMessage();
            }
            catch (const std::exception& e)
            {
                message = juce::String ("Internal error: ") + e.what();
            }
            catch (...)
            {
                message = "Unknown internal error";
            }
        }
        // The message must be complete before done is set, because the poll reads it as soon as it
        // sees the flag.
        result->message = message;
        result->done.store (true);
    });
    // A thread that did not start is recorded like a failed load, so token removal, the idle
    // progress and the callback take the usual path.
    if (! started)
    {
        result->message = kLoadThreadFailedText;
        result->done.store (true);
    }

    // result and token are moved into the completion only now, after their last use here; the load
    // thread works on its own shared copies.
    auto completion = std::make_shared<LoadCompletion>();
    completion->flow = this;
    completion->result = std::move (result);
    completion->showProgress = showProgress;
    completion->calibrationId = calibrationId;
    completion->label = label;
    completion->onComplete = std::move (onComplete);
    completion->token = std::move (token);
    completion->startedInUserAction = startedInUserAction;
    completion->identityAtStart = identityAtStart;
    completion->recallSequenceAtStart = recallSequenceAtStart;
    juce::Timer::callAfterDelay (kLoadPollMs, [completion] { pollCompletion (completion); });
}

// The returned result speaks for reading and adopting the file. A null cancelToken makes the load
// uncancellable, and a null cache makes it prepare its own. Nothing after the file load undoes the
// adoption.
juce::Result CalibrationLoadFlow::runCalibrationLoad (const juce::File& file, Token cancelToken,
                                                      const juce::String& calibrationId,
                                                      RezovErizo::RoutingEngineThreadSafe::IrBuildCache* cache, bool userRequested)
{
    // A restore still waiting in the background must not replace what the user asked for.
    if (userRequested)
        sessionRestore.cancelPendingSessionRestore();

    const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
    // Declared after the lock, so on every return it is destroyed while configApplyLock is still
    // held. It has nothing to expect until begin is called with the file, past the early returns.
    ConfigurationApplyChain::LatencyExpectationScope expectation (applyChain);
    const auto cancelled = [&cancelToken] { return cancelToken != nullptr && cancelToken->load(); };
    // Waiting for the lock can take as long as another complete load, so the token is tested once
    // the lock is held.
    if (cancelled())
        return juce::Result::fail (kLoadCancelledText);

    // Once a session state has arrived, an automatic load gives way to it, unless the restore
    // itself asked for the auto-load.
    if (! userRequested && sessionRestore.sessionStateReceived.load())
    {
        // The inner block releases stateMutex before the diagnostic is sent. Taking it inside
        // configApplyLock keeps the lock order that CalibrationCore lays down.
        bool restoreAsked = false;
        {
            const std::lock_guard<std::mutex> stateLock (calibration.configManager.stateMutex);
            restoreAsked = calibration.configManager.autoLoadRequestedByRestore;
        }
        if (! restoreAsked)
        {
            notices.diagnostic ("startup auto-load: yielded to the session state (" + file.getFullPathName() + ")");
            // This text doubles as a signal: the asynchronous handler compares against the same
            // constant to tell yielding from failing.
            return juce::Result::fail (kLoadYieldedText);
        }
    }

    expectation.begin (file);
    const auto status = calibration.configManager.loadConfigurationFile (file, calibrationId);
    // A cancel during the file load takes precedence over its status text. This is also the last
    // look at the token; the engine build below receives only the workers' stop flag.
    if (cancelled())
        return juce::Result::fail (kLoadCancelledText); // what the manager adopted stays
    if (status.isNotEmpty())
        return juce::Result::fail (status);

    // Display names and peaks are cleared only now, so a load that failed or was cancelled leaves
    // them as they were.
    sessionRestore.resetInputDisplayNames();
    sessionRestore.resetOutputDisplayNames();
    audioPath.clearPeaks();

    // Both values are read once, so that build, preparation and any failure report refer to the
    // same shape even if the host changes it meanwhile.
    const double rate = calibration.hostSampleRate.load();
    const int block = calibration.hostBlockSize.load();
    // Without a host rate there is nothing to build for, yet the EQ layout and the page still have
    // to follow the new calibration.
    if (rate <= 0.0)
    {
        applyChain.applyEqChannelLayout(); // the host's preparation builds the engine
        notices.notifyConfigurationChanged();
        return juce::Result::ok();
    }

    bool prepared = false;
    try
    {
        // Declared outside the if, so the cache lives until loadIntoEngine has used it. A cache
        // passed in by the caller is used unchanged.
        RezovErizo::RoutingEngineThreadSafe::IrBuildCache ownCache;
        if (cache == nullptr)
            ownCache = applyChain.prepareIrBuildCache();
        RezovErizo::loadIntoEngine (calibration.configManager, calibration.engine, block, {}, cache != nullptr ? cache : &ownCache, rate, &workers.stopFlag());
        prepared = applyChain.prepareEngineForHost ("calibration load", block, rate);
        // A preparation that returns false and one that throws end in the same handler; here the
        // reason comes from the engine, below from the exception.
        if (! prepared)
            applyChain.handleEnginePrepareFailure (block, calibration.engine.getLastBuildFailure(), true, rate);
    }
    catch (const std::exception& e)
    {
        // The exception stops here, so the layout, bypass gains and page notice below are still
        // brought up to date.
        notices.diagnostic (juce::String ("calibration load: engine build threw: ") + e.what());
        applyChain.handleEnginePrepareFailure (block, e.what(), true, rate);
        prepared = false;
    }
    catch (...)
    {
        notices.diagnostic ("calibration load: engine build threw: unknown exception");
        applyChain.handleEnginePrepareFailure (block, "unknown exception", true, rate);
        prepared = false;
    }

    // These steps also run after a failed build. rebuildBypassEq multiplies the base gains the
    // engine holds at that moment, so it has to come after the build. Only the latency report
    // depends on a prepared engine.
    applyChain.applyEqChannelLayout();
    applyChain.rebuildBypassEq();
    notices.notifyConfigurationChanged();
    if (prepared)
        applyChain.updateReportedLatencyFromConfig();
    return juce::Result::ok(); // a failed build is reported by the warning, not as a failed load
}

// Keeps the table of running transfers and tells the page. A "load" phase stores or replaces the
// entry for its id, while "idle" and "error" erase it; the page receives the event in either case.
// Loads without an id share the entry of the empty string.
void CalibrationLoadFlow::pushCalibrationTransferProgress (const juce::String& calibrationId, const juce::String& filePath,
                                                           const juce::String& phase, double progress, bool indeterminate,
                                                           const juce::String& message)
{
    {
        const std::lock_guard<std::mutex> lock (transferMutex);
        if (phase != "idle" && phase != "error")
            activeTransfers[calibrationId] = TransferRecord { calibrationId, filePath, phase, progress, indeterminate, message };
        else
            activeTransfers.erase (calibrationId);
    }

    const auto record = RezovErizo::CalibrationCloud::transferRecord (calibrationId, filePath, phase, progress, indeterminate, message);

    // transferMutex is already released, so the push never runs under it. The record is captured
    // by value because the push may run after this call has returned; if the hop is refused, it
    // runs right here.
    const auto push = [this, record] { notices.pushToPage (kTransferProgressEvent, record); };
    if (! notices.hopToMessageThread (push))
        push();
}

// From here until removeInFlightToken the load counts as in flight.
void CalibrationLoadFlow::addInFlightToken (std::shared_ptr<std::atomic<bool>> token)
{
    const std::lock_guard<std::mutex> lock (transferMutex);
    inFlightLoadTokens.push_back (std::move (token));
}

// With two loads listed, removing the first leaves last false and removing the second makes it
// true. The decision is made under the lock but acted on after it, and exchange lets only one
// caller consume a pending adoption.
void CalibrationLoadFlow::removeInFlightToken (const std::shared_ptr<std::atomic<bool>>& token)
{
    bool last = false;
    {
        const std::lock_guard<std::mutex> lock (transferMutex);
        inFlightLoadTokens.erase (std::remove (inFlightLoadTokens.begin(), inFlightLoadTokens.end(), token), inFlightLoadTokens.end());
        last = inFlightLoadTokens.empty();
    }
    // A linked adoption put off while loads ran follows the last of them.
    if (last && linked.linkedAdoptPending.exchange (false))
        linked.postAdoptLinkedState();
}

// The first two handlers hold this directly, so they may be called only while the flow exists; the
// asynchronous one holds a weak reference and tests it again when the load completes.
void CalibrationLoadFlow::installCalibrationLoadHandlers()
{
    auto& manager = calibration.configManager;
    const std::lock_guard<std::mutex> lock (manager.handlerMutex);
    // Not asked for by the user: it yields to a pending session restore.
    manager.loadFileHandler = [this] (const juce::File& file) { return runCalibrationLoad (file, nullptr, {}, nullptr, false); };
    manager.autoLoadSkipHandler = [this] (const juce::File& file, const juce::String& reason) {
        notices.diagnostic ("startup auto-load: passed over " + file.getFullPathName() + ": " + reason);
        notices.showOrParkWarning (kAutoLoadSkippedTitle, file.getFileName() + " could not be loaded: " + reason
                                                              + ". The next newest calibration in the folder is tried instead.");
    };
    manager.asyncLoadFileHandler = [weak = juce::WeakReference<CalibrationLoadFlow> (this)] (const juce::File& file,
                                                                                           std::function<void (juce::Result)> done) {
        auto* flow = weak.get();
        if (flow == nullptr)
            return;
        // The empty id always counts as intended, and showProgress is false, so progress appears
        // only for a large file. The load is not marked as the user's, which is what allows it to
        // yield.
        flow->beginNpzLoadFromFile (file, {}, {}, [weak, done] (juce::Result result) {
            auto* self = weak.get();
            if (self == nullptr)
                return;
            const bool yielded = result.getErrorMessage() == CalibrationLoadFlow::kLoadYieldedText;
            // A yielded load leaves the flag set, and so does any failure while a restore is
            // running.
            if (result.failed() && ! yielded && ! self->controls.restoreInProgress.load())
                self->controls.awaitingCalibrationLoad.store (false); // nothing is on its way any more
            if (done)
                done (result);
            if (! yielded)
                return;
            // Read again, because a restore may have asked for the auto-load after the load had
            // decided to yield. In that case the auto-load is started over, after done has been
            // told about the yield.
            bool restoreAsked = false;
            {
                const std::lock_guard<std::mutex> stateLock (self->calibration.configManager.stateMutex);
                restoreAsked = self->calibration.configManager.autoLoadRequestedByRestore;
            }
            if (restoreAsked)
                self->calibration.configManager.startAutoLoadLatestConfiguration();
        }, false, false);
    };
}

// Needs both settings, enabled and loadOnStartup; they are read together under stateMutex, which
// is released before anything is posted.
void CalibrationLoadFlow::startStartupAutoLoad()
{
    auto& manager = calibration.configManager;
    bool autoLoad = false;
    {
        const std::lock_guard<std::mutex> lock (manager.stateMutex);
        autoLoad = manager.autoLoadSettings.enabled && manager.autoLoadSettings.loadOnStartup;
    }
    if (! autoLoad)
        return;
    // Both flags are set before the post, so other threads see the load as coming even while the
    // message thread is busy.
    controls.awaitingCalibrationLoad.store (true);
    startupAutoLoadWaiting.store (true);
    // Always posted, also on the message thread: a host that only describes the plug-in
    // (the LV2 manifest step) runs no message loop, so the post never runs there and the
    // calibrations folder is never read.
    notices.post ([this] {
        // Cleared before the auto-load starts, since from then on the load states its own latency
        // expectation.
        startupAutoLoadWaiting.store (false);
        calibration.configManager.startAutoLoadLatestConfiguration();
    });
}

// Applies only in the gap between announcing the startup load and running it, and only while
// neither a session state nor a calibration has arrived.
void CalibrationLoadFlow::expectStartupAutoLoadLatency()
{
    if (! startupAutoLoadWaiting.load() || sessionRestore.sessionStateReceived.load()
        || calibration.configManager.isConfigurationLoaded.load())
        return;
    // A forecast only: the auto-load may pass over the newest file and take the next one.
    const auto newest = RezovErizo::ConfigurationDiscovery::findLatestConfiguration();
    if (newest.isValid)
        // Once the auto-load has begun, its own load expects the file it picked.
        applyChain.expectedLatency.expect (newest.file, startupAutoLoadWaiting);
}

// Turns a raw flag pointer into shared ownership of its token. Only addresses are compared and
// cancelFlag is never dereferenced, so a pointer whose load has already left the list yields
// nullptr.
CalibrationLoadFlow::Token CalibrationLoadFlow::findInFlightToken (const std::atomic<bool>* cancelFlag) const
{
    const std::lock_guard<std::mutex> lock (transferMutex);
    for (const auto& candidate : inFlightLoadTokens)
        if (candidate.get() == cancelFlag)
            return candidate;
    return nullptr;
}

// Only asks: it does not wait for the loads to stop, and their tokens stay listed until
// pollCompletion removes them. The list is a copy, but its pointers lead to the same flags the
// load threads test.
void CalibrationLoadFlow::cancelInFlightLoads()
{
    for (auto& token : getInFlightTokens())
        token->store (true);
}

// A load counts until its completion has been polled, so this can still be false for about one
// poll interval after the thread has finished.
bool CalibrationLoadFlow::noLoadsInFlight() const
{
    const std::lock_guard<std::mutex> lock (transferMutex);
    return inFlightLoadTokens.empty();
}

std::vector<CalibrationLoadFlow::Token> CalibrationLoadFlow::getInFlightTokens() const
{
    const std::lock_guard<std::mutex> lock (transferMutex);
    return inFlightLoadTokens;
}

// Returns a copy, so the caller can walk it without the lock while loads go on changing the table.
std::map<juce::String, CalibrationLoadFlow::TransferRecord> CalibrationLoadFlow::getActiveTransfers() const
{
    const std::lock_guard<std::mutex> lock (transferMutex);
    return activeTransfers;
}

juce::String CalibrationLoadFlow::getIntendedCalibrationId() const
{
    const std::lock_guard<std::mutex> lock (transferMutex);
    return intendedCalibrationId;
}

// Changing the id silences the progress of loads for other ids but does not cancel them.
void CalibrationLoadFlow::setIntendedCalibrationId (const juce::String& calibrationId)
{
    const std::lock_guard<std::mutex> lock (transferMutex);
    intendedCalibrationId = calibrationId;
}

// With "B" intended, "A" gives false and "B" true; the empty id is true without looking. The
// caller must not hold transferMutex, which is not recursive.
bool CalibrationLoadFlow::isIntended (const juce::String& calibrationId) const
{
    if (calibrationId.isEmpty())
        return true;
    const std::lock_guard<std::mutex> lock (transferMutex);
    return calibrationId == intendedCalibrationId;
}

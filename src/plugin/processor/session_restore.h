#pragma once

#include "common/threads/guarded.h"
#include "plugin/processor/channel_display_names.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <memory>

namespace RezovErizo
{
struct AudioControls;
struct CalibrationCore;
class ConfigurationApplyChain;
class PageNotices;
class WorkerAccounting;

/** The calibration part of a session restore and the housekeeping of a calibration
    change: a counted worker resolves the saved calibration to a file (which may mean a
    download), restores it through the configuration manager and builds the engine when
    the host has already prepared. A newer state, a calibration the user loads, a snapshot
    recall and the instance's teardown each cancel the restore in flight; a cancelled or
    superseded restore does nothing more and shows no notice. A save during the restore
    writes the calibration under restore (copyCalibrationUnderRestore).

    Threads: launchConfigRestoreFromState on the host's thread (the state call);
    cancelPendingSessionRestore, copyCalibrationUnderRestore, the display-name resets and
    the flags on any thread; the worker on its own thread. The pending record guards
    itself and is never held while another lock is taken; the worker takes the
    calibration core's configApplyLock, then the manager's mutexes. */
class SessionRestore
{
public:
    /** The restore in flight, under its own mutex. */
    struct Pending
    {
        juce::ValueTree state;                 // the latest state whose restore has not finished: read once, never changed, shared
        bool active = false;                   // a restore of state is waiting or running
        int generation = 0;                    // advanced by every restore and every cancellation
        std::shared_ptr<std::atomic<bool>> cancelFlag;
        juce::String restoringCalibrationId;   // while the worker resolves the saved calibration
    };

    SessionRestore (CalibrationCore& calibration, WorkerAccounting& workers, AudioControls& controls,
                    ConfigurationApplyChain& applyChain, PageNotices& notices, Guarded<ChannelDisplayNames>& displayNames);

    SessionRestore (const SessionRestore&) = delete;
    SessionRestore& operator= (const SessionRestore&) = delete;

    /** Starts the calibration restore of a saved state (invalid: the restore of no
        calibration), cancelling the one before. The tree is kept as it is, not copied: it
        may hold a whole embedded calibration. */
    void launchConfigRestoreFromState (const juce::ValueTree& state);
    /** Abandons a restore that is still resolving or applying its calibration, and cancels
        the download it waits for. Never waits for the restore. */
    void cancelPendingSessionRestore();
    /** Teardown: the restore in flight gives up at its next check. */
    void stop();
    /** Copies the calibration identity and auto-load settings of the state under restore
        into root and returns that state, whose embedded calibration (when it has one) the
        caller writes out from there: it may be tens of megabytes. Invalid when no restore
        is pending. */
    juce::ValueTree copyCalibrationUnderRestore (juce::ValueTree& root);

    /** One empty display name per input (output) channel of the current configuration. */
    void resetInputDisplayNames();
    void resetOutputDisplayNames();

    /** A copy of the pending record, for tests and diagnostics. */
    Pending pending() const { return record.get(); }
    /** Test seam: edits the pending record as a restore in flight would leave it. */
    template <typename Edit>
    void editPendingForTest (Edit&& edit) { record.update (std::forward<Edit> (edit)); }

    /** The host handed over a saved state that started a restore; never cleared. */
    std::atomic<bool> sessionStateReceived { false };
    /** A restore has started once; from then on an auto-load it did not ask for yields. */
    std::atomic<bool> restorePending { false };
    /** True only while the host's state call runs; set by its first call. */
    std::atomic<bool> applyingHostState { false };
    std::atomic<bool> hostStateApplied { false };

private:
    void runSessionRestore (int generation, std::shared_ptr<std::atomic<bool>> cancelFlag);
    void finishPendingRestore (int generation);
    /** The display-name lists made exactly as long as the loaded configuration's channel lists. */
    void fitDisplayOverrides();

    CalibrationCore& calibration;
    WorkerAccounting& workers;
    AudioControls& controls;
    ConfigurationApplyChain& applyChain;
    PageNotices& notices;
    Guarded<ChannelDisplayNames>& displayNames;
    Guarded<Pending> record;
};
} // namespace RezovErizo

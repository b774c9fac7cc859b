#pragma once

#include "plugin/engine_mode/engine_prefs.h"
#include "plugin/engine_mode/gpu_capability.h"
#include "plugin/processor/page_sink.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo
{
class DebounceTimer;
class AudioBlockPath;
class ConfigurationApplyChain;
class EngineHealthPoll;
class EngineResidency;
class LinkedInstances;
class PageNotices;
class WorkerAccounting;
struct AudioControls;
struct CalibrationCore;
struct HostParameters;
struct SnapshotPosition;

/** Where one plug-in instance runs its convolution (the CPU, a GPU, or split between the
    two) for each host shape: the resolution of the engine request from the shared engine
    preferences and the process's GPU capability probe, the debounced engine rebuild after
    a change, and the engine page's functions (engine_modes.cpp, engine_page_functions.cpp).

    Threads: resolveEngineSettingsForGrain on the message thread or the thread that
    prepares the host shape; scheduleEngineModeRebuild on any thread; the page functions,
    requestGpuCapabilityProbe, applyEngineSettings and applyEngineModeRebuild on the
    message thread (the rebuild itself runs on a counted worker). engineRequestLock guards
    engineRequest, activeEngineCell and resolvedEngineCell and is held while the routing
    engine's request fields are written; it and the preferences lock are never held
    together. */
class EngineModes
{
public:
    EngineModes (CalibrationCore& calibration, WorkerAccounting& workers, AudioControls& controls, HostParameters& hostParams,
                 SnapshotPosition& position, PageNotices& notices, ConfigurationApplyChain& applyChain, AudioBlockPath& audioPath,
                 EngineHealthPoll& healthPoll, EngineResidency& residency, LinkedInstances& linked);
    ~EngineModes();

    EngineModes (const EngineModes&) = delete;
    EngineModes& operator= (const EngineModes&) = delete;

    using PageCompletion = RezovErizo::PageCompletion;

    static constexpr int kEngineModeDebounceMs = 300;
    static constexpr const char* kEngineModeRebuildContext = "engine-mode rebuild";
    /** The routing engine's build-acknowledgement slots that hold the out-of-memory
        notice's seen and dismissed build generations. */
    static constexpr int kOomNoticeSeenSlot = 0;
    static constexpr int kOomNoticeDismissedSlot = 1;

    /** Asks the process's probe for the GPU verdict; its answer re-resolves the engine
        settings, schedules a rebuild and refreshes the page. The probe thread counts as
        an in-flight worker. */
    void requestGpuCapabilityProbe();
    /** Resolves and applies the engine request for a host shape (the caller tag is not
        used); without force a shape resolved last time is left alone. */
    void resolveEngineSettingsForGrain (double sampleRate, int blockSize, bool force, const char* callerTag);
    /** A new request from the page: applied, remembered for the active cell and rebuilt
        after the debounce; an equal request changes nothing. */
    void applyEngineSettings (const EnginePrefs::Cell& settings);
    /** Writes the routing engine's request fields; the caller holds engineRequestLock. */
    void applyEngineCellToRequest (const EnginePrefs::Cell& cell);
    void invalidateResidentsForEngineRequest();
    void scheduleEngineModeRebuild();
    void applyEngineModeRebuild();
    static std::vector<std::int32_t> buildLatencyOptions (int blockSize, double sampleRate);

    /** What the editor's state push does before it builds the page state: asks for the
        probe while no verdict is published, and re-resolves a shape that was forced
        onto the CPU once it is. Message thread. */
    void refreshEngineModeForPageState();
    /** The periodic preference flush: writes when a change is at least 300 ms old. */
    void flushEnginePrefsIfDue (std::int64_t nowMs);
    /** Writes pending engine preferences now (host release, teardown); false when they
        stay pending. */
    bool writeEnginePrefs();

    EnginePrefs::Cell getEngineRequest() const;
    EnginePrefs::CellKey getActiveEngineCell() const;
    EnginePrefs::CellKey getResolvedEngineCell() const;
    /** The live batched convolver's status text when it reports one, else the routing
        engine's last status reason; empty when neither says anything. */
    juce::String getEngineStatusReason() const;

    // Engine page functions: the page's argument list (only its first element is read)
    // and the completion, which is always called once, with no value.
    void setRememberEngineSettings (const juce::Array<juce::var>& args, PageCompletion completion);
    void clearEngineOomNotice (const juce::Array<juce::var>& args, PageCompletion completion);
    void reportEngineOomNoticeSeen (const juce::Array<juce::var>& args, PageCompletion completion);
    void setClockKeepAlive (const juce::Array<juce::var>& args, PageCompletion completion);
    void setLatencyQ (const juce::Array<juce::var>& args, PageCompletion completion);
    void setHybridMode (const juce::Array<juce::var>& args, PageCompletion completion);
    void setGpuDevice (const juce::Array<juce::var>& args, PageCompletion completion);
    void setEngine (const juce::Array<juce::var>& args, PageCompletion completion);
    void setAutoBypassRendering (const juce::Array<juce::var>& args, PageCompletion completion);
    void setGainLimit (const juce::Array<juce::var>& args, PageCompletion completion);
    void setConstantLatency (const juce::Array<juce::var>& args, PageCompletion completion);


    /** Bound to engine_prefs.json in the application-support folder and read at
        construction. */
    EnginePrefs enginePrefs;
    /** The GPU probe this instance asks: the process's one, or a test's. Set before the
        first host preparation. */
    Gpu::CapabilityProbe* gpuCapability = &Gpu::Capability::processProbe();
    std::shared_ptr<Gpu::Capability::ProbeToken> gpuProbeToken =
        std::make_shared<Gpu::Capability::ProbeToken>();

    /** Guards engineRequest, activeEngineCell and resolvedEngineCell, and is held while
        the routing engine's request fields are written. */
    mutable std::mutex engineRequestLock;
    EnginePrefs::Cell engineRequest;
    /** The cell whose settings the page functions remember and log lines report. */
    EnginePrefs::CellKey activeEngineCell;
    /** The cell of the last resolution outside offline rendering. */
    EnginePrefs::CellKey resolvedEngineCell;
    /** The engine runs on the CPU although the request names a GPU: no verdict yet, or the
        remembered GPU is ambiguous. Written under engineRequestLock. */
    std::atomic<bool> engineForcedCpuForSession { false };
    /** Resolution asked for the probe once; never cleared. */
    std::atomic<bool> engineProbeRequested { false };
    /** An engine-mode rebuild is running. */
    std::atomic<bool> engineBusy { false };
    std::unique_ptr<DebounceTimer> engineModeDebounceTimer; // message thread; runs applyEngineModeRebuild

    /** Installs the GPU back ends for accelerated engine requests (construction). */
    void initialiseEngineModes();
    /** Teardown, after the wait: cancels the probe request and writes the preferences. */
    void finishEngineModes();

    /** Pushes the page state when a page is open. Message thread. */
    void pushEnginePageState();
    /** Pushes the page state, then completes a page function with no value. */
    void completePageFunction (const PageCompletion& completion, bool push);
    /** Teardown: the GPU verdict's late continuations find nothing. Message thread. */
    void detach() { masterReference.clear(); }

private:
    /** The page's cell: activeEngineCell when valid, else the host's current shape. */
    EnginePrefs::CellKey pageEngineCell() const;

    CalibrationCore& calibration;
    WorkerAccounting& workers;
    AudioControls& controls;
    HostParameters& hostParams;
    SnapshotPosition& position;
    PageNotices& notices;
    ConfigurationApplyChain& applyChain;
    AudioBlockPath& audioPath;
    EngineHealthPoll& healthPoll;
    EngineResidency& residency;
    LinkedInstances& linked;

    JUCE_DECLARE_WEAK_REFERENCEABLE (EngineModes)
};
} // namespace RezovErizo

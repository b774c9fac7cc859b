#pragma once

#include "common/threads/guarded.h"
#include "plugin/cloud/calibration_cloud.h"
#include "plugin/cloud/client_identifier.h"
#include "plugin/cloud/local_calibration_files.h"
#include "plugin/cloud/local_calibration_list.h"
#include "plugin/crash/crash_consent_functions.h"
#include "plugin/knob/tilmet_start.h"
#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/channel_display_names.h"
#include "plugin/processor/channel_variant.h"
#include "plugin/processor/configuration_apply_chain.h"
#include "plugin/processor/engine_health_poll.h"
#include "plugin/processor/engine_modes.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/input_spectrum_analyzer.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/local_library_links.h"
#include "plugin/processor/metering_page.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/plugin_sign_in.h"
#include "plugin/processor/processor_cloud_host.h"
#include "plugin/processor/processor_knob_host.h"
#include "plugin/processor/session_restore.h"
#include "plugin/processor/shared_settings_functions.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/snapshot_recall.h"
#include "plugin/processor/snapshot_slot_functions.h"
#include "plugin/processor/snapshot_transfer.h"
#include "plugin/processor/worker_accounting.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace RezovErizo
{
/** The body of one plug-in instance: everything RezovErizoProcessor (the
    juce::AudioProcessor the hosts see) does, held by shared pointer so that work started
    for the instance never outlives what it uses. It is built in the channel variants of
    RezovErizo::ChannelVariant (the fixed 16x16, 32x32 and 64x64 builds and the plain
    build). It owns the calibration's configuration manager, the routing engine that runs
    it and the user input EQ, runs the engine once per host block with volume, gain limit,
    dim, mute, input and output mute/solo, bypass and metering, follows the host's rate,
    block size and bus layout, and keeps the engine in step with the current calibration
    (the configuration apply chain).

    Lifetime: the host-facing processor owns the core; every worker thread it starts
    (launchCountedWorker, the load threads, the off-thread releases) holds a shared
    pointer to it as well. The processor's destructor stops and cancels the work, waits
    at most kWorkerWaitMs for the counted workers, detaches the host (from then on no
    worker reaches the parameters, the bus layout or the latency report), clears the weak
    references every posted continuation holds, and lets its pointer go. A worker that
    outlived the wait finishes on the core into nothing: an engine it builds is destroyed
    on its own thread instead of published, its results reach no page and no host, and
    when it drops the last pointer the core is deleted on the message thread (release).

    The work is done by collaborators, each owning its state and stating its thread
    contract in its class comment; they are built with references to the records and
    peers they use (declared below in construction order), never to the core. The core
    keeps what spans them: host preparation, the saved state, the calibration unload and
    the teardown.

    Threads: of what stays here:
    - prepareToPlay, releaseResources, the state calls: a host thread, while the audio
      thread is not running; processBlock forwards to audioPath on the audio thread.
    - changeListenerCallback and the page notices' second halves: the message thread.
    - hostParams: the host's threads, the audio thread, the message thread and the
      resident fill's items (which run under workerOwner, revoked before the host goes);
      never the other workers.

    Construction and destruction are quick and leave nothing behind: no thread runs and
    no file is written until the host prepares the processor or a calibration is loaded. */
class ProcessorCore : public std::enable_shared_from_this<ProcessorCore>
{
public:
    using ChannelVariant = RezovErizo::ChannelVariant;
    using BlockStatus = RezovErizo::AudioBlockPath::BlockStatus;
    using FaderMatch = RezovErizo::FaderMatch;
    using CachedCalibration = RezovErizo::Residency::CachedCalibration;
    using PendingRecallIdentity = RezovErizo::SnapshotPosition::PendingRecallIdentity;
    using SnapshotIdentity = RezovErizo::SnapshotPosition::SnapshotIdentity;
    /** A page function's completion; every page function completes once, with no value. */
    using PageCompletion = RezovErizo::PageCompletion;

    static constexpr int kMeterChannels = RezovErizo::AudioControls::kChannels;
    static constexpr int kSnapshotSlots = RezovErizo::HostParameters::kSnapshotSlots;
    static constexpr int kMaxHostChannels = RezovErizo::kMaxPlainChannels;
    static constexpr int kWorkerWaitMs = 10000;
    /** Longest wait at destruction for the message thread to finish a task it started. */
    static constexpr int kMessageThreadPassWaitMs = 2000;

    /** host: the juce::AudioProcessor the hosts see, which owns the parameters; used on
        the host's threads, the audio thread and the message thread only, and cleared by
        detachHost at teardown. */
    ProcessorCore (ChannelVariant variant, juce::AudioProcessor& host);
    ~ProcessorCore();

    /** Makes a core whose last owner, when that is a worker that outlived the teardown,
        hands it to the message thread to be deleted (see release). */
    static std::shared_ptr<ProcessorCore> create (ChannelVariant variant, juce::AudioProcessor& host);
    /** Once the host's parameters are in place: posts the start-up auto-load, joins the
        shared snapshot store and starts the health poll. */
    void start();

    //==============================================================================
    // What the host-facing processor forwards

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock);
    void releaseResources();
    void processBlock (juce::AudioBuffer<float>& buffer) { audioPath.processBlock (buffer); }
    double getTailLengthSeconds() const;
    void getStateInformation (juce::MemoryBlock& destData);
    void setStateInformation (const void* data, int sizeInBytes);
    bool isBusesLayoutSupported (const juce::AudioProcessor::BusesLayout& layouts) const;
    /** The configuration manager's change messages (message thread). */
    void changeListenerCallback (juce::ChangeBroadcaster* source);

    //==============================================================================
    // Host preparation

    void prepareToPlayImpl (double sampleRate, int blockSize);
    /** A rate change in host preparation: drops the calibration cache's entries and the
        resident engines of other rates, stops a fill, and asks the health poll for the
        sweep, fill and preload of the new rate; posts the message-thread clean-up. */
    void forgetWorkAtOtherRates (double sampleRate, int blockSize);
    /** The message-thread clean-up after a rate change: a preloader that is not running
        for the current rate stops (a preload is then deferred to the poll), and entries
        it stored at another rate meanwhile go. */
    void dropCacheEntriesAfterRateChange (double carriedRate);

    //==============================================================================
    // The saved state ("RezovErizoState"): the plain settings are read and written here,
    // on the host's thread; the calibration part is sessionRestore's.

    /** The saved state: the RezovErizoState tree as juce::ValueTree::writeToStream writes it. */
    void getStateInformationImpl (juce::MemoryBlock& destData);
    /** Applies a saved state's plain settings at once and starts its calibration restore;
        a blob that is no RezovErizoState tree changes nothing. */
    void setStateInformationImpl (const void* data, int sizeInBytes);
    static void readChannelFlagList (const juce::ValueTree& state, const char* property,
                                     std::array<std::atomic<bool>, kMeterChannels>& flags);

    //==============================================================================
    // Across the collaborators (message thread)

    /** Takes the loaded calibration's engine out of service and unloads the calibration;
        clears everything the page shows of it. */
    void unloadCalibration();
    /** Reads the live calibration's dropped payload from its file again, on a counted
        thread of its own. */
    void rehydrateLiveFromDiskAsync();
    /** The page that receives events and state pushes; null while there is none.
        Attaching a page shows a warning parked while there was none. */
    void attachPage (RezovErizo::PageSink* page);
    /** "triggers" or "discrete"; the next block only records the parameter values. */
    void setSnapshotHostParamMode (const juce::String& mode);

    ChannelVariant getChannelVariant() const noexcept { return variant; }
    /** N: 16, 32, 64, or 0 in the plain build. */
    int getCanonicalChannels() const noexcept { return RezovErizo::canonicalChannelsOf (variant); }
    double getHostSampleRate() const noexcept { return calibration.hostSampleRate.load(); }
    int getHostBlockSize() const noexcept { return calibration.hostBlockSize.load(); }
    int getInFlightWorkers() const { return workers.inFlight(); }

    //==============================================================================
    // Teardown, run by the host-facing processor's destructor on the thread the host
    // destroys it on (processor_teardown.cpp): stopWork stops every source of new work
    // and cancels the work in flight, waitForInFlightWorkers waits a bounded time for the
    // counted workers, detachHost writes the engine preferences, releases the resident
    // engines on this thread and detaches from the host and from every posted
    // continuation. Counted workers hold the core and the in-flight count's block, so one
    // that outlives the wait finishes into memory that still exists.

    /** Teardown, first phase: no store delivery, change message, timer tick, preload, fill
        or worker starts from here on, and every load, restore and download is cancelled.
        listener: the host-facing processor, as the manager's change listener. */
    void stopWork (juce::ChangeListener& listener);
    /** Teardown, last phase, after the wait: late work finds no host and no processor. */
    void detachHost();
    /** The shared pointer's deleter. The core is deleted on the message thread, where its
        JUCE objects (the weak-reference masters posted continuations read, the manager's
        change broadcaster) belong: at once when it runs there or there is none; waited
        for (bounded) when the host-facing processor's destructor lets it go on another
        thread; posted when the last owner is a worker that outlived the teardown (whose
        build was dropped on its own thread already). */
    static void release (ProcessorCore* core);
    /** The host-facing processor's last step: lets its pointer go; when that was the last
        one the core is deleted before this returns. */
    static void releaseFromTeardown (std::shared_ptr<ProcessorCore>&& core);
    /** Cancels this instance's calibration downloads (the other instances' go on) and
        its list requests. */
    void cancelOwnTransfers();
    /** Waits until no counted worker runs, at most workerWaitMs from now; true when none
        runs. */
    bool waitForInFlightWorkers() { return workers.waitForAll (workerWaitMs); }
    /** Runs work on the message thread, waited for at most kMessageThreadPassWaitMs (here
        when the message thread is this one, there is none, or it does not come in time),
        so that it never meets a change message or a posted continuation running there. */
    static void runOnMessageThreadForTeardown (const std::function<void()>& work);

    /** How long teardown waits for the counted workers; kWorkerWaitMs unless a test
        shortens it. */
    int workerWaitMs = kWorkerWaitMs;

private:
    const ChannelVariant variant;

public:
    //==============================================================================
    // Records and collaborators, in construction order. A collaborator may be handed a
    // peer declared after it: it only keeps the reference until its first call.

    /** The host-facing processor and its parameters (owned by it; see the class comment
        for the threads that may use them). */
    RezovErizo::HostParameters hostParams;
    /** The work in flight for this instance; stopped first thing at teardown. */
    RezovErizo::WorkerAccounting workers { [this] { return std::static_pointer_cast<void> (weak_from_this().lock()); } };
    /** The calibration, its engine and EQ, and the host's and the engine's shapes. */
    RezovErizo::CalibrationCore calibration;
    /** The values the audio thread reads once per block. */
    RezovErizo::AudioControls controls;
    /** The active snapshot, the fader match, the recall in flight and the shared settings. */
    RezovErizo::SnapshotPosition position;
    /** The page, the editors, and the notices to them. */
    RezovErizo::PageNotices notices { calibration, position };
    /** The page's per-channel display names. */
    RezovErizo::Guarded<RezovErizo::ChannelDisplayNames> displayNames;
    /** The audio path: one host block at a time on the audio thread. */
    RezovErizo::AudioBlockPath audioPath { variant, calibration, controls, hostParams, spectrumAnalyzer };
    /** The spectrum behind the user-EQ graph. */
    RezovErizo::InputSpectrumAnalyzer spectrumAnalyzer;

    /** Calibration loads, their progress and the cancel tokens of the loads in flight. */
    RezovErizo::CalibrationLoadFlow loadFlow { calibration, workers, controls, notices, applyChain, sessionRestore, linked, recall, audioPath };
    /** The configuration apply chain, the bypass EQ and the engine warnings. */
    RezovErizo::ConfigurationApplyChain applyChain { calibration, workers, hostParams, notices, position, residency, loadFlow, audioPath };
    /** Resident engines, the resident fill, the snapshot preload and the calibration
        cache they share. */
    RezovErizo::EngineResidency residency { variant, calibration, workers, controls, hostParams, position, notices, applyChain, engineModes, healthPoll, loadFlow, sessionRestore };
    /** The calibration part of a session restore and the housekeeping of a calibration change. */
    RezovErizo::SessionRestore sessionRestore { calibration, workers, controls, applyChain, notices, displayNames };
    /** The recall of a snapshot slot. */
    RezovErizo::SnapshotRecall recall { calibration, controls, hostParams, position, notices, workers, linked, loadFlow, applyChain, residency, audioPath };
    /** This instance's part in the linked state it shares with the user's other instances. */
    RezovErizo::LinkedInstances linked { calibration, controls, hostParams, position, notices, sessionRestore, loadFlow, recall, meteringPage, workers, residency };
    /** Where the convolution runs, the engine preferences and the engine page functions. */
    RezovErizo::EngineModes engineModes { calibration, workers, controls, hostParams, position, notices, applyChain, audioPath, healthPoll, residency, linked };
    /** The engine health poll, the clock keep-alive and the fullscreen guard. */
    RezovErizo::EngineHealthPoll healthPoll { calibration, workers, controls, hostParams, position, notices, applyChain, audioPath, engineModes, residency, recall };
    /** The metering page functions and the page's view settings. */
    RezovErizo::MeteringPage meteringPage { controls, hostParams, notices, linked, engineModes, spectrumAnalyzer, displayNames };
    /** The snapshot page functions: the slots, the shared settings, export and import. */
    RezovErizo::SnapshotSlotFunctions snapshotSlotFunctions { calibration, controls, hostParams, position, notices, recall, residency };
    RezovErizo::SharedSettingsFunctions sharedSettingsFunctions { position, notices, linked, audioPath, residency, [this] { rehydrateLiveFromDiskAsync(); } };
    RezovErizo::SnapshotTransfer snapshotTransfer { position, notices, recall };
    /** The sign-in, made once the message loop runs. */
    RezovErizo::PluginSignIn signIn;
    /** The page's crash-report consent functions; their upload is a counted worker. */
    RezovErizo::CrashConsentFunctions crashConsent { workers, [this]() -> RezovErizo::Wizard::AuthenticationService& { return signIn.authentication(); },
                                                     RezovErizo::pluginBuildTag (getCanonicalChannels()) };
    /** The calibration cloud services: server downloads, the server list, selection. */
    RezovErizo::ProcessorCloudHost cloudHost { this, getCanonicalChannels(), calibration, workers, notices, loadFlow, recall, signIn, localCalibrations };
    RezovErizo::CalibrationCloud cloud { cloudHost };
    /** The page and the user loads as the page sign-in and the calibration library use them. */
    RezovErizo::InstancePageEvents pageEvents { notices };
    RezovErizo::InstanceUserLoads userLoads { loadFlow };
    /** The calibration files on this computer: the page's local list, and import, local
        load and upgrade (message thread; their workers are counted in workers). */
    RezovErizo::LocalCalibrationList localCalibrations { calibration.configManager, pageEvents };
    RezovErizo::LocalCalibrationFiles localFiles { calibration.configManager, workers, pageEvents, userLoads, localCalibrations };
    /** The hardware knob's turns and presses on this instance's parameters (message
        thread; the knob tick drives it). */
    RezovErizo::ProcessorKnobHost knobHost { hostParams, controls, notices, linked, recall, meteringPage, position };
    RezovErizo::KnobPlugin::KnobParameterControl knob { knobHost };
    /** Starts Tilmet when the page's knob panel asks and the host allows it (message
        thread; the teardown ends a running launch). */
    RezovErizo::KnobPlugin::TilmetStartLink tilmetLink;
    RezovErizo::KnobPlugin::TilmetStart tilmetStart { tilmetLink, RezovErizo::KnobPlugin::TilmetStart::processBlockReason() };
    /** The knob client, made in the first host preparation, and the tick that keeps the
        knob state and publishes to it (message thread; teardown stops the tick first and
        the client goes with it, after the launcher). */
    RezovErizo::KnobPlugin::KnobTick knobTick { knobHost, knob, tilmetStart };
    /** Makes and starts the knob client once, named after the host. Message thread. */
    void startKnobClient();

private:
    int eqChannelCount() const;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ProcessorCore)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProcessorCore)
};
} // namespace RezovErizo

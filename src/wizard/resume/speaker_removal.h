#pragma once

#include "wizard/resume/speaker_removal_state.h"
#include "wizard/resume/stored_measurement_read.h"
#include "wizard/resume/speaker_removal_host.h"
#include "wizard/upload/request_workers.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class UploadManager;
class WizardDebugLogger;
struct WizardState;
struct TimingState;
class SessionTiming;

/** The speaker-removal bookkeeping that every reset of the local session clears. */
struct SpeakerRemovalState
{
    bool inFlight = false; // also known as speakerRemovalInFlight and speakerRemovalSaving
    juce::Array<int> disabledSpeakerChannels; // switched off, removal not committed; also known as pendingSpeakerRemovals
    juce::Array<int> unconfirmedSpeakerRemovals;
    juce::var storedSpeakerLayout; // {speaker_names, speaker_channels}, or void
    bool envelopesPending = false;
    bool geoManifestPending = false;
    bool arrivalsPending = false;
    bool signInRequired = false;
};

/** Removing a speaker from the measurement: the page's request, which the service carries
    out on every stored position before the local session is pruned; the resync of the local
    layout with the service's; the book of removals whose answer was lost and their settling
    by reading what the service stores; every outcome's event for the page; and the pruning
    of every local trace of a removed speaker. It owns the removal bookkeeping
    (SpeakerRemovalState); the counting rule and the stored-layout judgements are
    speaker_removal_state.h's.

    Threads: every member belongs to the message thread; no lock. A service request runs on
    a thread of its own with copies and comes back through the message thread, and not once
    this object is gone. The host, the wizard state, the session's timing, the upload manager and
    the logger outlive this object; the timing state is read here and changed through
    SessionTiming's operations. */
class SpeakerRemoval
{
public:
    using Host = SpeakerRemovalHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    SpeakerRemoval (Host& host, WizardState& wizardState, SessionTiming& timing, UploadManager* uploads, WizardDebugLogger* logger);
    ~SpeakerRemoval();

    SpeakerRemovalState& state() noexcept { return removal; }
    const SpeakerRemovalState& state() const noexcept { return removal; }

    /** Forgets the stored layout, the switched-off and unconfirmed speakers and the pending
        sidecar rewrites; a request in flight and the sign-in flag stay. */
    void clearBookkeeping();

    // The page's calls.
    void removeSpeakerFromMeasurements (const juce::Array<juce::var>& args, Completion completion);
    void resyncSpeakersFromServer (const juce::Array<juce::var>& args, Completion completion);
    void reconcileReenabledSpeakers (const juce::Array<juce::var>& args, Completion completion);

    /** Rewrites the sidecars a speaker-layout change left pending, once none is outstanding. */
    void flushPendingSidecars();
    /** The switched-on channels with unconfirmed removals, in that list's order. */
    juce::Array<int> reenabledUnconfirmedChannels() const;
    /** Drops this session's canonical Left reference once no capture or main Left speaker holds it. */
    void dropStaleLeftReference (const juce::String& reason);

private:
    friend struct Testing::ControllerProbe;

    using StoredMeasurementReadCallback = std::function<void (SpeakerRemoval&, const StoredMeasurementRead&)>;

    // The removal state's rules over the wizard's speakers (speaker_removal.cpp).
    MeasuredSpeakerFacts measuredSpeakerFacts() const;
    /** Sets the sign-in-required flag and sends "onAuthRequired". */
    void signalAuthRequired();
    /** Reads the stored measurement on a worker and hands the classified answer to the
        callback on the message thread (not once this object is gone). The removal flag is
        held meanwhile. False, and no callback, when no read was started (an id that is
        empty or would change the address included). */
    bool launchStoredMeasurementRead (const juce::String& measurementId, const juce::String& token,
                                      StoredMeasurementReadCallback callback);
    /** The upload session's measurement id, read under its lock; empty without one. */
    juce::String uploadSessionMeasurementId() const;

    // The request and the resync (speaker_removal_request.cpp).
    void handleRemoveSpeakerFromMeasurements (int physicalChannel);
    void handleRemoveSpeakerAnswer (const NetworkHelper::Response& response, const juce::String& measurementId,
                                    int physicalChannel, int compactIndex, int speakerCountBefore);
    void handleResyncSpeakersFromServer (int physicalChannel, const juce::String& code);
    void applySpeakerResync (const StoredMeasurementRead& read, int physicalChannel, const juce::String& code);

    // Every outcome for the page, and the settling of unconfirmed removals (speaker_removal_results.cpp).
    void pushSpeakerRemovalResult (bool ok, int physicalChannel, int compactIndex, int speakerCount, bool serverSynced,
                                   const juce::String& status, const juce::String& code, const juce::String& message,
                                   bool groupsCleared, bool noResponse, bool allowReconcile, const juce::String& kind);
    bool applyServerSideSpeakerRemoval (int physicalChannel, bool serverSynced, const juce::String& status);
    bool reconcileUnconfirmedSpeakerRemoval (int physicalChannel, int compactIndex, int speakerCount, const juce::String& code,
                                             const juce::String& message, const juce::String& kind);
    void handleReconcileReenabledSpeakers();
    void applyReenabledReconciliation (const StoredMeasurementRead& read);
    void pushSpeakerRemovalReconciled (int outcome, const juce::Array<int>& removed, const juce::Array<int>& addBack,
                                       const juce::Array<int>& kept, bool groupsCleared, const juce::String& message);

    // Every local trace of a removed speaker (speaker_removal_prune.cpp).
    /** Returns whether every speaker group was cleared. */
    bool pruneSpeakerFromSession (int physicalChannel, int compactIndex);

    Host& host;
    WizardState& wizardState;
    SessionTiming& sessionTiming;
    const TimingState& timing; // sessionTiming's
    UploadManager* const uploadManager;
    WizardDebugLogger* const logger;
    SpeakerRemovalState removal;

    // The request threads log into the logger, so they end with this object.
    RequestWorkers requests;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SpeakerRemoval)
    JUCE_DECLARE_NON_COPYABLE (SpeakerRemoval)
};
} // namespace RezovErizo::Wizard

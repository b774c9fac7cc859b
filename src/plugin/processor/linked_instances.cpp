// Linked state: every instance of the user meets the others in the shared snapshot
// store's one linked record. A user's change on this instance is published there (only
// inside a user action, so that adopting another instance's change never echoes back);
// the store's deliveries of the other instances' changes, and of the slots and shared
// settings, arrive through the store listener on the message thread. A calibration
// identity that arrives is resolved to a local file on a worker; only the newest
// resolution is acted on.

#include "plugin/processor/linked_instances.h"

#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/metering_page.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/session_restore.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/snapshot_recall.h"
#include "plugin/processor/worker_accounting.h"

#include "plugin/calibration/calibration_paths.h"
#include "plugin/snapshots/linked_state_rules.h"

#include <cmath>

using RezovErizo::LinkedInstances;

// Only binds references, so the objects passed in must outlive this one. Contact with the store
// begins in joinSnapshotStore and ends in leaveSnapshotStore.
LinkedInstances::LinkedInstances (CalibrationCore& calibrationToUse, AudioControls& controlsToUse, HostParameters& hostParamsToUse,
                                  SnapshotPosition& positionToUse, PageNotices& noticesToUse, SessionRestore& sessionRestoreToUse,
                                  CalibrationLoadFlow& loadFlowToUse, SnapshotRecall& recallToUse, MeteringPage& meteringPageToUse,
                                  WorkerAccounting& workersToUse, EngineResidency& residencyToUse)
    : calibration (calibrationToUse),
      controls (controlsToUse),
      hostParams (hostParamsToUse),
      position (positionToUse),
      notices (noticesToUse),
      sessionRestore (sessionRestoreToUse),
      loadFlow (loadFlowToUse),
      recall (recallToUse),
      meteringPage (meteringPageToUse),
      workers (workersToUse),
      residency (residencyToUse)
{
}

void LinkedInstances::setVolumeGain (float gain, bool withinOpenGesture)
{
    // Clamped before anyone is told: with the limit on, a gain of 1.5 reaches the host, the page
    // and the linked record as 1.0.
    if (controls.gainLimit.load() && gain > 1.0f)
        gain = 1.0f;
    // A knob being dragged already holds a gesture open; a second begin inside it would break the
    // begin and end pairing that hosts expect.
    if (! withinOpenGesture)
        hostParams.volumeParam->beginChangeGesture();
    // The host takes the normalised 0 to 1 value. This must come before publishLinked, which reads
    // the gain back from the parameter.
    hostParams.volumeParam->setValueNotifyingHost (hostParams.volumeParam->convertTo0to1 (gain));
    if (! withinOpenGesture)
        hostParams.volumeParam->endChangeGesture();
    notices.notifyParameterChanged ("volume");
    publishLinked (RezovErizo::LinkedField::VolumeDb, 0); // only inside a user action
}

void LinkedInstances::applyLinkedSettings (const RezovErizo::SnapshotSettings& settings)
{
    position.sharedSettings.set (settings);
    calibration.configManager.shareMemory.store (settings.shareMemory);
    controls.hostParamMode.store (settings.hostParamMode);

    // The calibration cache follows keepInMemory at once, also when another instance
    // switched it: switched off, it lets every entry go and stops its preloader.
    residency.calibrationCache.setEnabled (settings.keepInMemory);
    residency.calibrationCache.trimToCurrentBudget();

    residency.updateResidentEnginesEnabled();
    if (residency.residencyWanted())
        residency.requestResidentFill();
}

namespace RezovErizo
{
// Counters rather than flags, so that scopes can nest: the end of an inner scope leaves the outer
// one in force. They are per thread, so a user action on one thread permits no publishing on
// another.
thread_local std::int32_t linkedUserEditDepth = 0;
thread_local std::int32_t linkedRecallStartDepth = 0;
} // namespace RezovErizo

namespace LinkedField = RezovErizo::LinkedField;
using RezovErizo::LinkedState;
namespace Rules = RezovErizo::LinkedStateRules;

namespace
{
/** The field kinds in the order their records are handed to the store. */
constexpr std::uint32_t kPublishOrder[] = { LinkedField::Identity, LinkedField::DimAmountDb, LinkedField::Dim,
                                            LinkedField::Bypass,   LinkedField::Mute,        LinkedField::VolumeDb,
                                            LinkedField::GainLimit, LinkedField::UserEq };

// Ids are compared as text, so blanks at the ends and letter case must not count: " AB12 " and
// "ab12" become equal.
juce::String normalised (const juce::String& text)
{
    return text.trim().toLowerCase();
}

// The cast to the base class is needed because AudioParameterBool declares getValue private. A
// null parameter counts as off.
bool isOn (juce::AudioParameterBool* parameter)
{
    return parameter != nullptr && static_cast<const juce::AudioProcessorParameter*> (parameter)->getValue() >= 0.5f;
}
} // namespace

//==============================================================================
void LinkedInstances::joinSnapshotStore()
{
    position.snapshotStore = RezovErizo::SharedSnapshotStore::getShared (RezovErizo::getAppSupportFolder());
    // Registered before the state and the settings are read, so that a change made after the
    // reading is still delivered.
    position.snapshotStore->addListener (&snapshotStoreListener);
    postAdoptLinkedState();
    applyLinkedSettings (position.snapshotStore->getSettings());
    recall.refreshSnapshotCalibrationSets();
}

void LinkedInstances::leaveSnapshotStore()
{
    // The store pointer stays set after this, so a null check elsewhere does not tell whether the
    // listener has left.
    if (position.snapshotStore != nullptr)
        position.snapshotStore->removeListener (&snapshotStoreListener);
}

//==============================================================================
LinkedState LinkedInstances::captureLinkedState (std::uint32_t fields) const
{
    // The identity and the EQ text are filled only when asked for; the other values are read
    // whatever fields says.
    LinkedState own;
    if ((fields & LinkedField::Identity) != 0)
    {
        const auto state = calibration.configManager.getStateSnapshot();
        if (state.loaded)
        {
            own.path = state.configPath;
            // "/cal/room.npz" gives "room.npz"; a path without a slash is taken whole.
            const auto slash = state.configPath.lastIndexOfChar ('/');
            own.fileName = slash < 0 ? state.configPath : state.configPath.substring (slash + 1);
            own.fileUuid = normalised (state.uuid);
            own.calibrationId = normalised (state.calibrationId);
        }
    }
    own.dimAmountDb = static_cast<double> (meteringPage.dimAmountDb);
    own.dim = isOn (hostParams.dimParam);
    own.bypass = isOn (hostParams.bypassParam);
    own.mute = controls.muted.load();
    const double gain = hostParams.volumeParam != nullptr ? static_cast<double> (hostParams.volumeParam->get()) : 0.0;
    // The logarithm of 0 is minus infinity, so a gain of 0 goes straight to the floor. A gain of
    // 0.5 gives about -6.02 dB; 0.000001 would be -120 dB and is raised to -100.
    own.volumeDb = gain > 0.0 ? std::max (kLinkedVolumeFloorDb, 20.0 * std::log10 (gain)) : kLinkedVolumeFloorDb;
    own.gainLimit = controls.gainLimit.load() ? 1.0 : 0.0;
    if ((fields & LinkedField::UserEq) != 0)
        own.userEQ = calibration.userEq.getStateJson();
    own.activeSlot = linkedActiveSlot.load();
    const auto seq = linkedRecallSeq.load();
    // The stamps come from the recall this instance last started or followed, not from the store's
    // present number.
    own.recallSeq = own.identityAtSeq = own.volumeAtSeq = own.eqAtSeq = seq;
    // Set regardless of fields, so a caller that left out Identity or UserEq must not use those
    // values from the result.
    own.present = LinkedField::AllFields;
    return own;
}

bool LinkedInstances::publishLinked (unsigned int fields, unsigned long long expectedRecallSeq)
{
    if (RezovErizo::linkedUserEditDepth <= 0)
        return false;
    // Other fields changed while a recall starts are dropped here. A call without the Recall bit
    // ends up with 0 and leaves at the next check.
    if (RezovErizo::linkedRecallStartDepth > 0)
        fields &= LinkedField::Recall;
    if (fields == 0 || sessionRestore.applyingHostState.load() || position.snapshotStore == nullptr)
        return false;

    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        // The depth counter belongs to the calling thread, so the posted callback opens its own
        // scope, without which the second call would be refused. Only the field kinds travel
        // along; the values are captured when the callback runs.
        notices.post ([this, fields, expectedRecallSeq] {
            const RezovErizo::LinkedUserEditScope scope;
            publishLinked (fields, expectedRecallSeq);
        });
        return false;
    }

    const auto cur = position.snapshotStore->getLinkedState();
    // A nonzero expectedRecallSeq ties the publish to one recall: if 7 is expected and the store
    // has moved on to 8, nothing goes out. Zero means no such tie.
    if (! cur.syncOn || sessionRestore.applyingHostState.load() || (expectedRecallSeq != 0 && expectedRecallSeq != cur.recallSeq))
        return false;

    const auto own = captureLinkedState (fields);
    const bool ownRecallRunning = position.recallInFlight.load() != 0;
    bool handed = false;
    for (const auto kind : kPublishOrder)
    {
        if ((fields & kind) == 0)
            continue;
        // Only an untied publish may be skipped as redundant; one tied to a recall is handed over
        // even if the store already holds the same value.
        if (expectedRecallSeq == 0 && Rules::isRedundant (cur, kind, own, ownRecallRunning))
            continue;
        // One record per kind: each carries the whole capture, and kind names the field it stands
        // for.
        RezovErizo::LinkedPublish publish;
        publish.kind = kind;
        publish.state = own;
        publish.seq = expectedRecallSeq;
        position.snapshotStore->publishLinked (publish, &snapshotStoreListener);
        handed = true;
    }

    if ((fields & LinkedField::Recall) != 0)
    {
        RezovErizo::LinkedPublish publish;
        publish.kind = LinkedField::Recall;
        publish.state.activeSlot = linkedActiveSlot.load();
        // The next number after the state read above: with the store at 7, this recall becomes 8.
        publish.state.recallSeq = cur.recallSeq + 1;
        publish.advancesRecall = true;
        position.snapshotStore->publishLinked (publish, &snapshotStoreListener);
        // Taken over here as well, so that later captures stamp their identity, volume and EQ with
        // the new recall.
        linkedRecallSeq.store (cur.recallSeq + 1);
        handed = true;
    }
    return handed;
}

//==============================================================================
void LinkedInstances::adoptLinkedState (std::uint32_t mask, const LinkedState& s)
{
    // Recall is handled on its own below. Only the identity, volume and EQ carry their own
    // sequence stamps, so only these are tested for staleness.
    auto m = mask & ~LinkedField::Recall;
    for (const auto kind : { LinkedField::Identity, LinkedField::VolumeDb, LinkedField::UserEq })
        if (Rules::isStale (s, kind))
            m &= ~kind;

    if ((mask & LinkedField::Recall) != 0 && s.activeSlot >= 0)
    {
        // Raised before the recall starts, so that it is already up for whatever the start sets
        // off.
        linkedAdoptPending.store (true);
        // Slot and number are taken over only if the recall really starts. If it is refused, the
        // fields are applied directly below.
        if (recall.snapshotBeginRecallAs (s.activeSlot, true))
        {
            linkedActiveSlot.store (s.activeSlot);
            linkedRecallSeq.store (s.recallSeq);
            return; // the other fields follow once the recall's load has ended
        }
    }

    // A record without path and ids names no calibration, so this instance keeps its own.
    if ((m & LinkedField::Identity) != 0 && (s.path.isNotEmpty() || s.fileUuid.isNotEmpty() || s.calibrationId.isNotEmpty()))
        applyLinkedIdentity (s);

    // The gain limit must come before the volume, whose clamp reads the flag stored here. If the
    // limit arrives alone, a present gain of 1.8 is still pulled down to 1.0.
    if ((m & LinkedField::GainLimit) != 0)
    {
        controls.gainLimit.store (s.gainLimit != 0.0);
        if (s.gainLimit != 0.0 && hostParams.volumeParam->get() > 1.0f)
        {
            HostParameters::setQuietly (*hostParams.volumeParam, 1.0f);
            notices.notifyParameterChanged ("volume");
        }
        notices.notifyParameterChanged ("gainLimit");
    }
    if ((m & LinkedField::VolumeDb) != 0)
    {
        // The reverse of captureLinkedState: -6.02 dB gives about 0.5, while the floor gives
        // exactly 0, not 0.00001, so silence stays silence.
        auto gain = s.volumeDb > kLinkedVolumeFloorDb ? static_cast<float> (std::pow (10.0, s.volumeDb / 20.0)) : 0.0f;
        if (controls.gainLimit.load() && gain > 1.0f)
            gain = 1.0f;
        HostParameters::setQuietly (*hostParams.volumeParam, gain);
        notices.notifyParameterChanged ("volume");
    }
    if ((m & LinkedField::Bypass) != 0)
    {
        HostParameters::setQuietly (*hostParams.bypassParam, s.bypass ? 1.0f : 0.0f);
        // Bypass is held both in the host parameter and in this atomic, so both are set.
        controls.bypassState.store (s.bypass);
        notices.notifyParameterChanged ("bypass");
    }
    if ((m & LinkedField::Dim) != 0)
    {
        HostParameters::setQuietly (*hostParams.dimParam, s.dim ? 1.0f : 0.0f);
        notices.notifyParameterChanged ("dim");
    }
    if ((m & LinkedField::DimAmountDb) != 0)
    {
        // jlimit would let a NaN through, so a value that is not finite becomes 0 dB, which means
        // no attenuation. Finite ones are clamped: -95 becomes -80.
        const double amount = std::isfinite (s.dimAmountDb) ? s.dimAmountDb : kLinkedDimMaxDb;
        meteringPage.setDimAmountDb (static_cast<float> (juce::jlimit (kLinkedDimMinDb, kLinkedDimMaxDb, amount)));
        notices.notifyParameterChanged ("dimAmount");
        // Returns false at once while no user edit scope is open on this thread.
        publishLinked (LinkedField::DimAmountDb, 0);
    }
    if ((m & LinkedField::Mute) != 0)
    {
        controls.muted.store (s.mute);
        notices.notifyParameterChanged ("mute");
        publishLinked (LinkedField::Mute, 0);
    }
    // An empty text leaves this instance's EQ as it is.
    if ((m & LinkedField::UserEq) != 0 && s.userEQ.isNotEmpty())
        calibration.userEq.setStateJsonIfChanged (s.userEQ, false);
}

void LinkedInstances::postAdoptLinkedState()
{
    notices.post ([this] {
        if (position.snapshotStore == nullptr)
            return;
        // Read when the callback runs, not when it was posted, so the newest record is adopted.
        const auto cur = position.snapshotStore->getLinkedState();
        if (! cur.syncOn)
            return;
        if (! loadFlow.noLoadsInFlight())
        {
            // Only the flag is kept, not the record.
            linkedAdoptPending.store (true);
            return;
        }
        // SyncOn is masked out because it is the switch for linking, not a value to take over.
        adoptLinkedState (Rules::diff (captureLinkedState (LinkedField::AllFields), cur) & ~LinkedField::SyncOn, cur);
        notices.pushPageState();
    });
}

void LinkedInstances::applyLinkedIdentity (const LinkedState& s)
{
    // Taken before the early return below, so that even an identity already loaded here
    // invalidates a resolution still running. fetch_add returns the old value: with 4 stored, this
    // call gets 5.
    const auto generation = linkedIdentityGeneration.fetch_add (1) + 1;

    const auto own = captureLinkedState (LinkedField::AllFields);
    // The file uuid decides if this instance has one; the path counts only without it. The same
    // path with another uuid is therefore resolved anew.
    if (own.fileUuid.isNotEmpty() ? own.fileUuid == normalised (s.fileUuid) : (own.path.isNotEmpty() && own.path == s.path))
    {
        linkedCalUnavailable.store (false);
        return;
    }

    RezovErizo::ConfigurationManager::CalibrationIdentity identity;
    identity.fileName = s.fileName;
    identity.uuid = normalised (s.fileUuid);
    identity.calibrationId = normalised (s.calibrationId);
    // juce::File expects an absolute path, so any other is passed on as empty and the search
    // relies on the name and ids.
    identity.configPath = s.path.isNotEmpty() && juce::File::isAbsolutePath (s.path) ? juce::File (s.path).getFullPathName() : juce::String();

    // A worker that cannot be started gives the adoption up silently.
    workers.launch ([this, identity, generation] {
        juce::File file;
        // An exception must not escape the worker. It becomes an empty file, which
        // finishLinkedIdentity reports as unavailable.
        try
        {
            file = calibration.configManager.resolveIdentityToFile (identity);
        }
        catch (...)
        {
            file = juce::File();
        }
        notices.post ([this, file, generation] { finishLinkedIdentity (file, generation); });
    });
}

void LinkedInstances::finishLinkedIdentity (const juce::File& file, unsigned int generation)
{
    // Resolutions can finish in any order: result 4 arriving after 5 was issued is dropped without
    // touching the flag or the page.
    if (generation != linkedIdentityGeneration.load())
        return;
    if (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory())
    {
        linkedCalUnavailable.store (true);
    }
    else
    {
        linkedCalUnavailable.store (false);
        // A running load is not interrupted. The file found here is then not kept; only the
        // pending flag remains.
        if (loadFlow.noLoadsInFlight())
            loadFlow.beginNpzLoadFromFile (file, {}, {}, nullptr, false, true); // the linked choice replaces a pending restore
        else
            linkedAdoptPending.store (true);
    }
    notices.pushPageState();
}

void LinkedInstances::setLinkedSync (bool on)
{
    if (position.snapshotStore == nullptr)
        return;
    // Only the change from off to on goes past this point. Switching off sends the empty record,
    // and switching on again while already on republishes the whole state.
    if (! on || position.snapshotStore->isSyncOn())
    {
        republishLinkedIfSynced (on);
        return;
    }

    // Turning linking on: this instance's whole state goes out with it. A recall in
    // flight publishes its end state again once it is done.
    if (position.recallInFlight.load() != 0)
        linkedRepublishPending = true;
    // Sent even during a recall, unlike the full republish below, because this record also carries
    // the switch itself.
    RezovErizo::LinkedPublish publish;
    publish.kind = LinkedField::SyncOn;
    publish.syncOn = true;
    publish.full = true;
    publish.state = captureLinkedState (LinkedField::AllFields);
    // captureLinkedState does not set syncOn, so it is set by hand.
    publish.state.syncOn = true;
    position.snapshotStore->publishLinked (publish, &snapshotStoreListener);
}

void LinkedInstances::republishLinkedIfSynced (bool full)
{
    if (position.snapshotStore == nullptr || ! position.snapshotStore->isSyncOn())
        return;
    RezovErizo::LinkedPublish publish;
    publish.kind = LinkedField::SyncOn;
    publish.syncOn = full;
    if (! full)
    {
        // An empty record marked off: this instance no longer takes part.
        linkedRepublishPending = false;
        position.snapshotStore->publishLinked (publish, &snapshotStoreListener);
        return;
    }
    if (position.recallInFlight.load() != 0)
    {
        linkedRepublishPending = true;
        notices.pushPageState();
        return;
    }
    publish.full = true;
    publish.state = captureLinkedState (LinkedField::AllFields);
    publish.state.syncOn = true;
    position.snapshotStore->publishLinked (publish, &snapshotStoreListener);
}

//==============================================================================
void LinkedInstances::handleSnapshotSlotsChanged (std::uint32_t slotMask)
{
    // Bit n of the mask stands for slot n: slot 2 is tested with 4. The index check comes first
    // because -1, no active slot, must not be used as a shift. A slot that changed but still has
    // content stays active.
    const int current = position.activeSnapshotSlot.load();
    if (RezovErizo::SnapshotSlotTable::isSlotIndex (current) && (slotMask & (1u << current)) != 0
        && position.snapshotStore->getSlot (current).empty)
    {
        // The slot number is cleared inside the identity's update, so that both change together.
        position.activeSnapshotIdentity.update ([this] (RezovErizo::SnapshotPosition::SnapshotIdentity& identity) {
            position.activeSnapshotSlot.store (-1);
            identity = {};
        });
    }
    recall.refreshSnapshotCalibrationSets();
    position.snapshotUiDirty.store (true);
    notices.refreshSnapshotUi();
}

void LinkedInstances::handleSnapshotSettingsChanged()
{
    applyLinkedSettings (position.snapshotStore->getSettings());
    position.snapshotUiDirty.store (true);
    notices.refreshSnapshotUi();
}

void LinkedInstances::handleLinkedStateChanged (std::uint32_t fieldMask, const LinkedState& state)
{
    // With linking off, nothing is adopted and only the page is refreshed.
    if (state.syncOn)
    {
        // When the switch itself changed, the delivered mask gives way to a full comparison, so
        // that every differing field is adopted.
        if ((fieldMask & LinkedField::SyncOn) != 0)
            fieldMask = Rules::diff (captureLinkedState (LinkedField::AllFields), state);
        if (loadFlow.noLoadsInFlight())
            adoptLinkedState (fieldMask & ~LinkedField::SyncOn, state);
        else
            linkedAdoptPending.store (true);
    }
    notices.pushPageState();
}

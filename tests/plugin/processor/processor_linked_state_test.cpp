// Linked state between processors: two instances in this process share one store; a
// peer process hosts an instance of its own on the same store files. Volume, mute, EQ
// and the calibration identity follow from one instance to the other within the rules:
// numbers closer than the tolerance are not sent again, stale fields are not adopted,
// nothing is published outside a user action or while the host restores the state, and
// only the newest identity resolution is acted on.

#include "snapshot_recall_test_support.h"

#include "support/helper_process.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

using LinkedInstances = LinkedPairTest<>;

// Volume goes out with setVolumeGain alone, while mute and EQ are written straight into a core and
// need an explicit publishLinked for their field. The last step runs from b to a, so both
// directions are covered.
TEST_F (LinkedInstances, VolumeMuteAndEqFollowTheOtherInstance)
{
    asUser (*a, [] (RezovErizoProcessor& p) { p.core().linked.setVolumeGain (0.5f); });
    EXPECT_TRUE (waitUntil ([this] { return std::abs (b->core().hostParams.volumeParam->get() - 0.5f) < 1.0e-4f; }, 5000));

    asUser (*a, [] (RezovErizoProcessor& p) {
        p.core().controls.muted.store (true);
        p.core().linked.publishLinked (LinkedField::Mute, 0);
    });
    EXPECT_TRUE (waitUntil ([this] { return b->core().controls.muted.load(); }, 5000));

    // The EQ is edited on b this time. -4.5 has an exact binary form, so the wait below can
    // compare the adopted value with == instead of a tolerance.
    asUser (*b, [] (RezovErizoProcessor& p) {
        p.core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (-4.5), false);
        p.core().linked.publishLinked (LinkedField::UserEq, 0);
    });
    EXPECT_TRUE (waitUntil ([this] { return masterDbOf (a->core().calibration.userEq.getStateJson()) == -4.5; }, 5000));
    // Runs whatever the EQ adoption left in the message queue, so that an echo from b would
    // already have changed a's volume when it is read.
    flushMessages();
    EXPECT_NEAR (a->core().hostParams.volumeParam->get(), 0.5f, 1.0e-4f) << "adoption did not echo back";
}

TEST_F (LinkedInstances, TheCalibrationIdentityLoadsTheSameFileOnTheOther)
{
    // The load runs outside asUser, so it is the publish of the Identity field below that tells b
    // about the file.
    ASSERT_TRUE (a->core().loadFlow.runCalibrationLoad (gainDelayCalibration(), nullptr, {}, nullptr, true).wasOk());
    asUser (*a, [] (RezovErizoProcessor& p) { EXPECT_TRUE (p.core().linked.publishLinked (LinkedField::Identity, 0)); });
    // b has to find the file and load it, not just copy a number, hence the longer limit of ten
    // seconds. The compared path is the full one, so another file with the same contents would not
    // pass.
    EXPECT_TRUE (waitUntil ([this] {
        return b->core().calibration.configManager.getStateSnapshot().configPath == gainDelayCalibration().getFullPathName();
    }, 10000));
    EXPECT_FALSE (b->core().linked.linkedCalUnavailable.load());
}

TEST_F (LinkedInstances, AnIdentityNotFoundHereIsMarkedUnavailable)
{
    // The record is built by hand and handed straight to b's adoptLinkedState, so neither a nor
    // the store takes part. The present mask names Identity alone, which keeps the other default
    // fields of the struct out of the adoption.
    LinkedState s;
    s.syncOn = true;
    s.path = "/nowhere/calibration_0badf00d.npz";
    s.fileName = "calibration_0badf00d.npz";
    s.present = LinkedField::Identity;
    runOnMessageThread ([&] { b->core().linked.adoptLinkedState (LinkedField::Identity, s); });
    // The flag alone is not enough: the check that nothing was loaded means something only when no
    // worker is left that could still load a file.
    EXPECT_TRUE (waitUntil ([this] { return b->core().linked.linkedCalUnavailable.load() && b->core().getInFlightWorkers() == 0; }, 10000));
    EXPECT_FALSE (b->core().calibration.configManager.isConfigurationLoaded.load());
}

// deltaDb is added to the volume the store holds, and sent is the value publishLinked must return
// for the result.
struct ToleranceCase
{
    const char* name;
    double deltaDb;
    bool sent;
};

class LinkedVolumeTolerance : public LinkedInstances, public ::testing::WithParamInterface<ToleranceCase>
{
};

TEST_P (LinkedVolumeTolerance, NumbersWithinTheToleranceAreNotSentAgain)
{
    const auto& c = GetParam();
    asUser (*a, [] (RezovErizoProcessor& p) { p.core().linked.setVolumeGain (0.5f); });
    // The offset is counted from what the store really holds, about -6.0206 dB for a gain of 0.5,
    // so rounding on the way into the record cannot shift a case across the limit.
    const double storedDb = store().getLinkedState().volumeDb;
    bool sent = false;
    asUser (*a, [&] (RezovErizoProcessor& p) {
        // Turns decibels into a gain with 10^(dB/20) and then into the 0 to 1 range that
        // setValueNotifyingHost expects. With -6.0206 dB stored, the Beyond case gives about
        // 0.500115 and the Within case about 0.500023.
        p.core().hostParams.volumeParam->setValueNotifyingHost (p.core().hostParams.volumeParam->convertTo0to1 ((float) std::pow (10.0, (storedDb + c.deltaDb) / 20.0)));
        sent = p.core().linked.publishLinked (LinkedField::VolumeDb, 0);
    });
    EXPECT_EQ (sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P (Cases, LinkedVolumeTolerance,
                          ::testing::Values (ToleranceCase { "Within", 0.0004, false }, ToleranceCase { "Beyond", 0.002, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

// The first four flags set up the conditions of one publish. reachesTheStore is the expected
// result, for the shared record as well as for b.
struct PublishGateCase
{
    const char* name;
    bool userAction;
    bool hostRestoring;
    bool syncOn;
    bool fromWorkerThread;
    bool reachesTheStore;
};

class LinkedPublishGate : public LinkedInstances, public ::testing::WithParamInterface<PublishGateCase>
{
};

TEST_P (LinkedPublishGate, OnlyAUserActionOutsideTheStateRestorePublishes)
{
    const auto& c = GetParam();
    // The fixture starts with linking on. The switch and the flush come before the record is
    // copied, so the switch itself does not show up as a difference between before and after.
    if (! c.syncOn)
    {
        switchSyncOn (store(), false);
        flushMessages();
    }
    const auto before = store().getLinkedState();
    // a is muted locally in every case, so only the gate decides whether the value leaves the
    // instance.
    a->core().controls.muted.store (true);
    // Sets by hand the flag that marks a running host restore. It is cleared only after the flush
    // below, so a publish that had moved to the message thread would still meet it.
    a->core().sessionRestore.applyingHostState.store (c.hostRestoring);

    const auto publish = [&] {
        if (c.userAction)
        {
            // The scope covers only this call. In the worker thread case the publish runs on
            // another thread, and the action open on the calling thread must still count there.
            const LinkedUserEditScope scope;
            a->core().linked.publishLinked (LinkedField::Mute, 0);
        }
        else
        {
            a->core().linked.publishLinked (LinkedField::Mute, 0);
        }
    };
    if (c.fromWorkerThread)
        publish(); // the test thread is a worker: the publish moves to the message thread
    else
        runOnMessageThread (publish);
    // Lets a publish that was moved to the message thread, and the delivery to b, run before the
    // results are read.
    flushMessages();
    a->core().sessionRestore.applyingHostState.store (false);

    const auto after = store().getLinkedState();
    // A value in the record counts only when its bit is set in present, so both are tested: a mute
    // value without the Mute bit would be no published field.
    EXPECT_EQ (after.mute && (after.present & LinkedField::Mute) != 0, c.reachesTheStore);
    EXPECT_EQ (b->core().controls.muted.load(), c.reachesTheStore && c.syncOn);
    if (! c.reachesTheStore)
    {
        // A refused publish must leave no trace, so the mask of fields held by the record has to
        // be the same as before.
        EXPECT_EQ (after.present, before.present);
    }
}

// UserAction is the passing case. The next three each change one condition of it: no user action,
// a running restore, linking off. The last two repeat the cases with and without a user action
// from a worker thread, and the answer must not depend on the thread.
INSTANTIATE_TEST_SUITE_P (Cases, LinkedPublishGate,
                          ::testing::Values (PublishGateCase { "UserAction", true, false, true, false, true },
                                             PublishGateCase { "OutsideAUserAction", false, false, true, false, false },
                                             PublishGateCase { "WhileTheHostRestoresTheState", true, true, true, false, false },
                                             PublishGateCase { "WithLinkingOff", true, false, false, false, false },
                                             PublishGateCase { "UserActionOnAWorkerThread", true, false, true, true, true },
                                             PublishGateCase { "WorkerThreadOutsideAUserAction", false, false, true, true, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Volume and EQ carry the recall number they were written at. Volume was written at 3 while the
// record stands at recall 4, so it is stale and skipped; EQ was written at 4 and is taken. Mute
// and the dim amount get no such number here and are adopted. One stale field must not block the
// rest.
TEST_F (LinkedInstances, StaleFieldsAreNotAdoptedTheOthersAre)
{
    LinkedState s;
    s.syncOn = true;
    s.recallSeq = 4;
    s.volumeDb = -20.0;
    s.volumeAtSeq = 3; // written before the latest recall
    s.userEQ = eqWithMasterDb (-7.0);
    s.eqAtSeq = 4;
    s.mute = true;
    s.dimAmountDb = -100.0;
    s.present = LinkedField::VolumeDb | LinkedField::UserEq | LinkedField::Mute | LinkedField::DimAmountDb;
    // Taken before the adoption, so the check does not depend on which default volume a new
    // instance starts with.
    const float volumeBefore = b->core().hostParams.volumeParam->get();
    runOnMessageThread ([&] { b->core().linked.adoptLinkedState (s.present, s); });

    EXPECT_FLOAT_EQ (b->core().hostParams.volumeParam->get(), volumeBefore);
    EXPECT_DOUBLE_EQ (masterDbOf (b->core().calibration.userEq.getStateJson()), -7.0);
    EXPECT_TRUE (b->core().controls.muted.load());
    // The record asks for -100 dB and the instance ends at -80, the lower end of what it accepts.
    EXPECT_FLOAT_EQ (b->core().meteringPage.dimAmountDb, -80.0f) << "the dim amount is clamped";
}

// volumeDb is what the record carries, gainLimit is b's own setting, and gain is the linear
// parameter value that must come out.
struct AdoptedVolumeCase
{
    const char* name;
    double volumeDb;
    bool gainLimit;
    float gain;
};

class LinkedVolumeAdoption : public LinkedInstances, public ::testing::WithParamInterface<AdoptedVolumeCase>
{
};

TEST_P (LinkedVolumeAdoption, SetsTheGainWithinTheLimit)
{
    const auto& c = GetParam();
    // The limit belongs to the adopting instance and is not part of the record, so it has to be in
    // place before the adoption applies the volume.
    b->core().controls.gainLimit.store (c.gainLimit);
    LinkedState s;
    s.syncOn = true;
    s.volumeDb = c.volumeDb;
    s.present = LinkedField::VolumeDb;
    runOnMessageThread ([&] { b->core().linked.adoptLinkedState (LinkedField::VolumeDb, s); });
    EXPECT_NEAR (b->core().hostParams.volumeParam->get(), c.gain, 1.0e-5f);
}

// 6 dB is a gain of 10^(6/20) = 1.99526, which the limit cuts to 1.0. -100 dB would be 0.00001,
// but the result stops at 0.0001, which is -80 dB. The tolerance of 0.00001 is small enough to
// tell those two apart.
INSTANTIATE_TEST_SUITE_P (Cases, LinkedVolumeAdoption,
                          ::testing::Values (AdoptedVolumeCase { "FloorGivesTheLowestGain", -100.0, false, 0.0001f },
                                             AdoptedVolumeCase { "AboveZeroWithTheLimit", 6.0, true, 1.0f },
                                             AdoptedVolumeCase { "AboveZeroWithoutTheLimit", 6.0, false, 1.9952623f }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (LinkedInstances, OnlyTheNewestIdentityResolutionIsActedOn)
{
    LinkedState found, missing;
    found.path = gainDelayCalibration().getFullPathName();
    missing.path = "/nowhere/calibration_0badf00d.npz";
    // Both identities are applied in one step on the message thread, so nothing the first one
    // posts there can run before the second has replaced it.
    runOnMessageThread ([&] {
        b->core().linked.applyLinkedIdentity (found);
        b->core().linked.applyLinkedIdentity (missing);
    });
    // The flag comes from the missing file, the newer request. Waiting for zero workers makes sure
    // that the older search has ended too, and the flush that follows delivers whatever it posted.
    EXPECT_TRUE (waitUntil ([this] { return b->core().linked.linkedCalUnavailable.load() && b->core().getInFlightWorkers() == 0; }, 10000));
    flushMessages();
    EXPECT_FALSE (b->core().calibration.configManager.isConfigurationLoaded.load()) << "the older resolution found a file but was dropped";
}

TEST_F (LinkedInstances, AnIdentityAlreadyLoadedVoidsAnOlderResolution)
{
    // b already holds the file that the second identity names, so that identity needs no load. It
    // must still void the search begun for the first one, or b would end up on the other
    // calibration.
    ASSERT_TRUE (b->core().loadFlow.runCalibrationLoad (gainDelayCalibration(), nullptr, {}, nullptr, true).wasOk());
    LinkedState other, same;
    other.path = recipeCalibration().getFullPathName();
    other.fileUuid = "ab12-cd";
    same.path = gainDelayCalibration().getFullPathName();
    runOnMessageThread ([&] {
        b->core().linked.applyLinkedIdentity (other);
        b->core().linked.applyLinkedIdentity (same);
    });
    EXPECT_TRUE (waitUntil ([this] { return b->core().getInFlightWorkers() == 0; }, 10000));
    // Flushed twice because a message handled in the first pass may post another one, which the
    // second pass then runs.
    flushMessages();
    flushMessages();
    EXPECT_EQ (b->core().calibration.configManager.getStateSnapshot().configPath, gainDelayCalibration().getFullPathName());
}

TEST_F (LinkedInstances, AChangeThatArrivesDuringALoadIsAdoptedAfterIt)
{
    // The token makes b look as if a load were running, without the timing of a real one. The same
    // shared pointer is kept, since it is what removes the entry again below.
    auto token = std::make_shared<std::atomic<bool>> (false);
    b->core().loadFlow.addInFlightToken (token);
    asUser (*a, [] (RezovErizoProcessor& p) { p.core().linked.setVolumeGain (0.25f); });
    flushMessages();
    EXPECT_NE (b->core().hostParams.volumeParam->get(), 0.25f) << "not while the load runs";
    // The change is not lost while the load runs: b notes that an adoption is due.
    EXPECT_TRUE (b->core().linked.linkedAdoptPending.load());

    // Nothing more is published from here on, so b can only reach 0.25 by taking up the postponed
    // change once the last load is gone.
    b->core().loadFlow.removeInFlightToken (token);
    EXPECT_TRUE (waitUntil ([this] { return std::abs (b->core().hostParams.volumeParam->get() - 0.25f) < 1.0e-4f; }, 5000));
}

TEST_F (LinkedInstances, ARecallOnOneInstanceIsFollowedByTheOther)
{
    // -10.0 is the volume stored in the slot, checked on b below. The slot is written and recalled
    // on a alone, so b learns of it through the shared store.
    ASSERT_TRUE (putSlot (*a, 9, recallSlot (gainDelayCalibration(), -6.0, -10.0)));
    ASSERT_TRUE (beginRecall (*a, 9));
    ASSERT_TRUE (settleRecall (*a));
    EXPECT_TRUE (waitUntil ([this] { return b->core().position.activeSnapshotSlot.load() == 9; }, 10000));
    // The slot number says which recall b follows, not that it has finished. Volume and
    // calibration are read after b has settled.
    settleRecall (*b);
    EXPECT_NEAR (volumeDbOf (*b), -10.0, 1.0e-3);
    EXPECT_EQ (b->core().calibration.configManager.getStateSnapshot().configPath, gainDelayCalibration().getFullPathName());
    // b takes over a's recall number instead of drawing one of its own. Had it published a recall
    // in turn, the number in the store would have moved on from a's.
    EXPECT_EQ (b->core().linked.linkedRecallSeq.load(), a->core().linked.linkedRecallSeq.load());
    EXPECT_EQ (store().getLinkedState().recallSeq, a->core().linked.linkedRecallSeq.load()) << "the follower published no recall of its own";
}

TEST_F (LinkedInstances, ASyncRecordMakesTheOtherTakeOverEveryDifferingField)
{
    // The three values are written directly, without a publish, so a and the shared record differ
    // until republishLinkedIfSynced sends the whole state.
    a->core().controls.muted.store (true);
    a->core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (-2.5), false);
    setPlainValue (*a->core().hostParams.volumeParam, 0.125f);
    runOnMessageThread ([this] { a->core().linked.republishLinkedIfSynced (true); });

    // The fields are taken over one after another: wait for the last of them too.
    EXPECT_TRUE (waitUntil ([this] {
        return b->core().controls.muted.load() && std::abs (b->core().hostParams.volumeParam->get() - 0.125f) < 1.0e-4f
            && masterDbOf (b->core().calibration.userEq.getStateJson()) == -2.5;
    }, 5000));
    // The same three values are checked again one by one, so that after a timeout the output names
    // the field that did not arrive.
    EXPECT_TRUE (b->core().controls.muted.load());
    EXPECT_NEAR (b->core().hostParams.volumeParam->get(), 0.125f, 1.0e-4f);
    EXPECT_DOUBLE_EQ (masterDbOf (b->core().calibration.userEq.getStateJson()), -2.5);
}

TEST_F (LinkedInstances, AHostStateRestoredOnALinkedInstanceTakesTheSharedRecordOverAgain)
{
    asUser (*a, [] (RezovErizoProcessor& p) { p.core().linked.setVolumeGain (0.5f); });
    ASSERT_TRUE (waitUntil ([this] { return std::abs (b->core().hostParams.volumeParam->get() - 0.5f) < 1.0e-4f; }, 5000));

    // A session saved at unity: restoring it must not leave b out of step with the record.
    juce::MemoryBlock unity;
    {
        // A third processor in the same home joins the same store, and it is used only to make the
        // saved state. Its adoption has to run first, as it would otherwise overwrite the unity
        // volume set below.
        auto fresh = makeProcessor (ChannelVariant::plain);
        flushMessages(); // its own adoption of the record has run
        setPlainValue (*fresh->core().hostParams.volumeParam, 1.0f);
        fresh->getStateInformation (unity);
    }
    // The restore brings in a volume of 1.0. It must not reach the store, which keeps 20 *
    // log10(0.5), about -6.02 dB, and b has to return to that value by itself.
    b->setStateInformation (unity.getData(), (int) unity.getSize());
    EXPECT_NEAR (store().getLinkedState().volumeDb, 20.0 * std::log10 (0.5), 1.0e-3);
    EXPECT_TRUE (waitUntil ([this] { return std::abs (b->core().hostParams.volumeParam->get() - 0.5f) < 1.0e-4f; }, 5000))
        << "volume " << b->core().hostParams.volumeParam->get();
}

TEST_F (LinkedInstances, RepublishingWithoutTakingPartSwitchesLinkingOff)
{
    ASSERT_TRUE (store().isSyncOn());
    // With false the instance declines to take part, and this switches linking off for everyone on
    // the store. The wait is needed since the record may change after the call returns.
    runOnMessageThread ([this] { a->core().linked.republishLinkedIfSynced (false); });
    EXPECT_TRUE (waitUntil ([this] { return ! store().getLinkedState().syncOn; }, 5000));
    EXPECT_FALSE (store().isSyncOn());

    // Once off, neither form publishes anything.
    const auto before = store().getLinkedState();
    // Both forms are tried with linking off. The true form must not switch it on again, and an
    // unchanged recallSeq shows that no new recall was recorded.
    runOnMessageThread ([this] {
        a->core().linked.republishLinkedIfSynced (true);
        a->core().linked.republishLinkedIfSynced (false);
    });
    flushMessages();
    EXPECT_FALSE (store().getLinkedState().syncOn);
    EXPECT_EQ (store().getLinkedState().recallSeq, before.recallSeq);
}

// The page's switch: off, then on again, and the other instance follows once it is on.
TEST_F (LinkedInstances, TheSwitchTurnsLinkingOffAndOnAgain)
{
    ASSERT_TRUE (store().isSyncOn());
    runOnMessageThread ([this] { a->core().linked.setLinkedSync (false); });
    EXPECT_TRUE (waitUntil ([this] { return ! store().isSyncOn(); }, 5000));

    // The mute is set while linking is off, so b cannot have heard of it. Switching on must send
    // a's current state along, or b would stay unmuted.
    a->core().controls.muted.store (true);
    runOnMessageThread ([this] { a->core().linked.setLinkedSync (true); });
    EXPECT_TRUE (waitUntil ([this] { return store().isSyncOn(); }, 5000));
    EXPECT_TRUE (store().getLinkedState().syncOn);
    EXPECT_TRUE (waitUntil ([this] { return b->core().controls.muted.load(); }, 5000)) << "the state went out with it";
}

TEST_F (LinkedInstances, WithLinkingOffADeliveryOnlyRefreshesThePage)
{
    RecordingPageSink page;
    runOnMessageThread ([&] { b->core().attachPage (&page); });
    flushMessages();
    // Attaching a page may push to it by itself, so the count is taken after the flush and the
    // check below looks at the increase only.
    const auto pushes = page.pushCount();
    LinkedState s;
    s.syncOn = false;
    s.mute = true;
    s.present = LinkedField::Mute;
    // The handler is called directly with a record whose syncOn is false. The Mute bit and value
    // are set, yet b must ignore them and push to its page exactly once.
    runOnMessageThread ([&] { b->core().linked.handleLinkedStateChanged (LinkedField::Mute, s); });
    EXPECT_FALSE (b->core().controls.muted.load());
    EXPECT_EQ (page.pushCount(), pushes + 1);
    // The page is a local object, so it is detached before the test body ends and destroys it.
    runOnMessageThread ([&] { b->core().attachPage (nullptr); });
}

// text is the spelling to be parsed, applied the mode that both instances must end up with.
struct HostParamModeCase
{
    const char* name;
    const char* text;
    RezovErizo::HostParamMode applied;
};

class SharedSettingsFollowed : public LinkedInstances, public ::testing::WithParamInterface<HostParamModeCase>
{
};

TEST_P (SharedSettingsFollowed, TheHostParameterModeOfTheStoreIsApplied)
{
    const auto& c = GetParam();
    // Starts b in the opposite mode, so the check can pass only if the setting was really applied.
    // For the Triggers case b begins as discrete.
    b->core().controls.hostParamMode.store (c.applied == RezovErizo::HostParamMode::triggers ? RezovErizo::HostParamMode::discrete
                                                                                               : RezovErizo::HostParamMode::triggers);
    auto settings = store().getSettings();
    // The text is matched with its case: "triggers" gives triggers, while "Triggers" falls back to
    // discrete.
    settings.hostParamMode = RezovErizo::SnapshotSettings::hostParamModeFromText (c.text);
    settings.constantLatency = ! settings.constantLatency; // a change every instance hears of
    store().setSettings (settings);
    // Waits on the flipped latency setting and not on the mode, so a mode that was not applied
    // shows up as a wrong value below instead of a timeout.
    EXPECT_TRUE (waitUntil ([&] { return b->core().position.sharedSettings.get().constantLatency == settings.constantLatency; }, 5000));
    flushMessages();
    EXPECT_EQ (b->core().controls.hostParamMode.load(), c.applied);
    EXPECT_EQ (a->core().controls.hostParamMode.load(), c.applied);
}

INSTANTIATE_TEST_SUITE_P (Cases, SharedSettingsFollowed,
                          ::testing::Values (HostParamModeCase { "Triggers", "triggers", RezovErizo::HostParamMode::triggers },
                                             HostParamModeCase { "CapitalisedIsDiscrete", "Triggers", RezovErizo::HostParamMode::discrete },
                                             HostParamModeCase { "Discrete", "discrete", RezovErizo::HostParamMode::discrete }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================

TEST (LinkedProcesses, VolumeMuteEqAndIdentityFollowBetweenTwoProcesses)
{
    // Has to come first: both the local processor and the peer find their store files through this
    // home.
    TempHome home; // the peer inherits it
    auto local = makeProcessor (ChannelVariant::plain);
    switchSyncOn (*local->core().position.snapshotStore);
    // Linking must be on in the files themselves before the peer starts, because the peer shares
    // no memory with this process.
    flushStore (*local->core().position.snapshotStore);

    HelperProcess peer (helperExecutable (LINKED_PROCESSOR_PEER));
    ASSERT_EQ (peer.readLine (20000), "ready");

    runOnMessageThread ([&] {
        const LinkedUserEditScope scope;
        local->core().linked.setVolumeGain (0.25f);
    });
    // The peer waits at most 10 s by itself and the request 15 s, so a miss comes back as the
    // peer's own answer before the request gives up.
    EXPECT_EQ (peer.request ("wait-volume 0.25 10000", 15000), "seen");

    EXPECT_EQ (peer.request ("mute 1"), "ok");
    EXPECT_TRUE (waitUntil ([&] { return local->core().controls.muted.load(); }, 10000));

    EXPECT_EQ (peer.request ("eq -3.5"), "ok");
    EXPECT_TRUE (waitUntil ([&] { return masterDbOf (local->core().calibration.userEq.getStateJson()) == -3.5; }, 10000));

    ASSERT_TRUE (local->core().loadFlow.runCalibrationLoad (gainDelayCalibration(), nullptr, {}, nullptr, true).wasOk());
    runOnMessageThread ([&] {
        const LinkedUserEditScope scope;
        EXPECT_TRUE (local->core().linked.publishLinked (LinkedField::Identity, 0));
    });
    EXPECT_EQ (peer.request ("wait-path " + gainDelayCalibration().getFullPathName() + " 10000", 15000), "seen");

    // Outside a user action nothing leaves this process.
    local->core().controls.muted.store (false);
    // The mute was turned on by the peer above. It is cleared here and published with no edit
    // scope open, so the peer must keep its own mute.
    local->core().linked.publishLinked (LinkedField::Mute, 0);
    // Here the timeout is the wanted answer: the peer watches for 600 ms and must not see the mute
    // go off.
    EXPECT_EQ (peer.request ("wait-mute 0 600", 5000), "timeout");

    // The peer is asked to quit and waited for while the home and the local processor still exist,
    // so its shutdown still finds the store files.
    peer.send ("quit");
    peer.finish (20000);
    local.reset();
}
} // namespace

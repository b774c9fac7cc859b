// The loudspeaker page's natives on a headless controller: enable switches and the pending
// removals, names and their groups, types and the geometry manifest, the Left/Right pins and the
// identify tone.

#include "../../wizard/shell/faked_session_controller.h"

#include "support/wait_until.h"
#include "wizard/audio/capture/geo_test_sweep_source.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/device_selection/stream_watch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// Drives the loudspeaker page's natives through call() or native() and checks what they leave
// behind in the speaker table, the controller's removal record, the pins and the tone generator,
// and which events they push to the page. The table lives in the shared state, so the helpers read
// and write it on the message thread, as onController does for controller internals. Tests that
// use the table size it with speakers() first. clearScripts() before an action makes the event
// counts that follow belong to that action alone.
class SpeakerSettingsTest : public FakedSessionController
{
protected:
    // Gives the parallel columns of the table the same row count and overwrites earlier flags, so
    // a loop can call it again to start afresh. It leaves the pending removals alone; a test that
    // needs that list empty has to clear it itself.
    void speakers (int rows, bool on = true)
    {
        runOnMessageThread ([&] {
            auto& table = state.speakerTable;
            table.enabled.assign ((size_t) rows, on);
            table.isSub.assign ((size_t) rows, false);
            table.isHeight.assign ((size_t) rows, false);
            table.values.assign ((size_t) rows, 0.0f);
            table.names.clear();
            for (int i = 0; i < rows; ++i)
                table.names.add ({});
        });
    }

    // Copies the list in its own order with duplicates kept, so comparing the result with { 2 }
    // also proves that channel 2 is listed once.
    std::vector<int> pendingRemovals()
    {
        std::vector<int> out;
        onController ([&] (WebWizardController& c) {
            for (const int ch : Probe::speakerRemoval (c).disabledSpeakerChannels)
                out.push_back (ch);
        });
        return out;
    }

    // The row must lie inside the table last set up by speakers(); the index is not checked here.
    bool enabled (int row) const
    {
        bool on = false;
        runOnMessageThread ([&] { on = state.speakerTable.enabled[(size_t) row]; });
        return on;
    }

    /** Arms the autosaver for a save, as a change in a live measurement leaves it, and switches
        the channel off in the same turn of the message loop (before its debounce can end); the
        autosaver's state afterwards. */
    Wizard::MetadataAutosaver::State switchOffWithSaveArmed (int channel)
    {
        // Starts at a state no caller expects, so a lambda that did not run could not pass for
        // Idle.
        auto after = Wizard::MetadataAutosaver::State::Failed;
        onController ([&] (WebWizardController& c) {
            auto* saver = Probe::metadataAutosaver (c);
            saver->setMeasurementId ("m1");
            saver->markDirty();
            // Proves that the arming took. Without this, an Idle result afterwards would also come
            // from a saver that had nothing to save.
            EXPECT_EQ (saver->getState(), Wizard::MetadataAutosaver::State::Pending);
            // The native is invoked in place, because this code already runs inside the message
            // loop turn that must not end before the state is read. Its completion value is of no
            // interest here.
            native ("setSpeakerEnabled") (juce::Array<juce::var> { channel, false }, [] (const juce::var&) {});
            after = saver->getState();
        });
        return after;
    }
};

// Walks channel 2 through off, off again, off by a missing flag, and on. A push to the page goes
// with a change of the table, while idling the autosaver goes with the request, even if the table
// stays as it was.
TEST_F (SpeakerSettingsTest, SwitchingOffListsAPendingRemovalOnceAndHoldsTheMetadataSave)
{
    speakers (4);
    clearScripts();
    EXPECT_EQ (switchOffWithSaveArmed (2), Wizard::MetadataAutosaver::State::Idle);
    EXPECT_FALSE (enabled (2));
    EXPECT_EQ (events ("onSpeakerConfig").size(), 1u);

    // The helper arms the saver anew, so this second round tests the hold on a channel whose flag
    // no longer changes.
    clearScripts();
    EXPECT_EQ (switchOffWithSaveArmed (2), Wizard::MetadataAutosaver::State::Idle) << "idled again when already off";
    EXPECT_EQ (pendingRemovals(), std::vector<int> { 2 });
    EXPECT_TRUE (events ("onSpeakerConfig").empty());

    call ("setSpeakerEnabled", { 2 }); // a missing flag is false
    EXPECT_EQ (pendingRemovals(), std::vector<int> { 2 });

    clearScripts();
    // Switching on undoes both halves of the switch-off, the flag in the table and the entry in
    // the list, and pushes once.
    call ("setSpeakerEnabled", { 2, true });
    EXPECT_TRUE (enabled (2));
    EXPECT_TRUE (pendingRemovals().empty());
    EXPECT_EQ (events ("onSpeakerConfig").size(), 1u);
}

TEST_F (SpeakerSettingsTest, SidecarRewritesHeldForARemovalGoOutOnceTheLastSwitchedOffSpeakerReturns)
{
    // Channel 1 is the only switched-off speaker holding back an arrivals rewrite; a native
    // that leaves the list empty lets the rewrite go, one that keeps it listed holds it.
    struct Case
    {
        const char* native;
        juce::Array<juce::var> args;
        // The value expected in arrivalsPending after the call: true while the rewrite waits,
        // false once it has been let go.
        bool stillHeld;
    };
    // The table starts with all speakers on although channel 1 is listed. The toggle therefore
    // switches channel 1 off, yet it still takes the entry out and releases the rewrite. Switching
    // off channel 2 makes the list { 1, 2 }, and switching off channel 1 leaves { 1 }; both keep
    // it held.
    const std::vector<Case> cases {
        { "setSpeakerEnabled", { 1, true }, false },
        { "toggleSpeaker", { 1 }, false },
        { "setSpeakerEnabled", { 2, false }, true }, // a second speaker now holds it
        { "setSpeakerEnabled", { 1, false }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.native) + " " + c.args[0].toString());
        // Needed in each round, since the earlier cases leave speakers switched off.
        speakers (3);
        onController ([] (WebWizardController& w) {
            auto& removal = Probe::speakerRemoval (w);
            // The controller is shared by the cases. The third one leaves channels 1 and 2 listed,
            // and a leftover 2 would keep the rewrite held in later rounds whatever the native
            // did.
            removal.disabledSpeakerChannels.clearQuick();
            removal.disabledSpeakerChannels.add (1);
            removal.arrivalsPending = true;
        });
        call (c.native, c.args);
        onController ([&] (WebWizardController& w) { EXPECT_EQ (Probe::speakerRemoval (w).arrivalsPending, c.stillHeld); });
    }
}

// Covers a table and a list that disagree: the flag says on while a removal is still pending. The
// native must clean the list even though the flag does not change, and with no change in the table
// there is nothing to push.
TEST_F (SpeakerSettingsTest, SwitchingOnAnOnLoudspeakerWithdrawsItsRemovalWithoutAPush)
{
    speakers (3);
    onController ([] (WebWizardController& c) { Probe::speakerRemoval (c).disabledSpeakerChannels.add (1); });
    clearScripts();
    call ("setSpeakerEnabled", { 1, true });
    EXPECT_TRUE (pendingRemovals().empty());
    EXPECT_TRUE (enabled (1));
    EXPECT_TRUE (events ("onSpeakerConfig").empty());

    // Outside the table, negative or missing: nothing changes.
    for (const auto& args : { juce::Array<juce::var> { 3, false }, juce::Array<juce::var> { -1, false }, juce::Array<juce::var> {} })
    {
        // A refused call still completes exactly once, with a void value. Channel 3 is the first
        // index past a table of three rows.
        EXPECT_EQ (call ("setSpeakerEnabled", args), std::vector<juce::var> { juce::var() });
        EXPECT_TRUE (pendingRemovals().empty());
    }
    // Row 0 would be off if the call without arguments had been read as channel 0 with a false
    // flag.
    EXPECT_TRUE (enabled (0));
}

// Out-of-range channels are not all treated alike: a negative one changes no flag but still pushes
// the config, while one past the end or a missing one does nothing.
TEST_F (SpeakerSettingsTest, ToggleFlipsInsideTheTableAndAlwaysResyncsForANegativeChannel)
{
    speakers (2);
    // Listed although the speaker is on, so the toggle below switches it off. Unlike
    // setSpeakerEnabled with false, that leaves the list empty.
    onController ([] (WebWizardController& c) { Probe::speakerRemoval (c).disabledSpeakerChannels.add (1); });
    call ("toggleSpeaker", { 1 });
    EXPECT_FALSE (enabled (1));
    EXPECT_TRUE (pendingRemovals().empty()) << "a toggle withdraws a pending removal";

    clearScripts();
    call ("toggleSpeaker", { -1 });
    EXPECT_EQ (events ("onSpeakerConfig").size(), 1u);
    EXPECT_TRUE (enabled (0));

    clearScripts();
    // Index 2 is the first one past a table of two rows.
    call ("toggleSpeaker", { 2 });
    call ("toggleSpeaker");
    EXPECT_TRUE (events ("onSpeakerConfig").empty());
    EXPECT_TRUE (enabled (0)) << "a missing channel is not channel 0";
}

TEST_F (SpeakerSettingsTest, NamesGrowOnlyWithinTheTableAndRenameTheGroupsThatFollowThem)
{
    speakers (4);
    onController ([this] (WebWizardController&) {
        // Three of the groups share loudspeaker 2, so only the user lock and the LFE flag can
        // explain why their names come out differently. The first one has no name yet and takes
        // the speaker's.
        Wizard::WizardState::SpeakerGroup follows, locked, lfe, other;
        follows.mainSpeaker = 2;
        locked.mainSpeaker = 2;
        locked.nameLockedByUser = true;
        locked.name = "Mine";
        lfe.mainSpeaker = 2;
        lfe.isLfe = true;
        lfe.name = "LFE";
        other.mainSpeaker = 1;
        other.name = "Other";
        state.speakerGroups = { follows, locked, lfe, other };
    });
    clearScripts();
    call ("setSpeakerName", { 2, "Centre" });
    const auto pushed = events ("onSpeakerGroups");
    // A single push carries the whole list of groups in stored order, whichever of them were
    // renamed.
    ASSERT_EQ (pushed.size(), 1u);
    EXPECT_EQ (pushed[0]["groups"][0]["name"].toString(), "Centre");
    EXPECT_EQ (pushed[0]["groups"][1]["name"].toString(), "Mine");
    EXPECT_EQ (pushed[0]["groups"][2]["name"].toString(), "LFE");
    EXPECT_EQ (pushed[0]["groups"][3]["name"].toString(), "Other");
    EXPECT_TRUE (events ("onSpeakerConfig").empty()) << "the page already shows the name";

    clearScripts();
    // The name is still stored, as the check of names[0] at the end shows; just the group push is
    // left out.
    call ("setSpeakerName", { 0, "Left" });
    EXPECT_TRUE (events ("onSpeakerGroups").empty()) << "no group follows loudspeaker 0";

    // Beyond the table (no device is open): refused with a warning, nothing grows.
    for (const auto& args : { juce::Array<juce::var> { 7, "Far" }, juce::Array<juce::var> { 100000000, "Huge" },
                              juce::Array<juce::var> { -1, "Neg" } })
    {
        // Counted as a difference, because the warnings of earlier rounds stay in the log.
        const int before = linesStartingWith ("WebWizard: setSpeakerName ignored - channel ");
        call ("setSpeakerName", args);
        EXPECT_EQ (linesStartingWith ("WebWizard: setSpeakerName ignored - channel "), before + 1);
    }
    runOnMessageThread ([&] {
        EXPECT_EQ (state.speakerTable.names.size(), 4);
        EXPECT_EQ (state.speakerTable.names[0], "Left");
        EXPECT_EQ (state.speakerTable.names[2], "Centre");
    });
}

// The type words are matched without regard to case, and an unknown word such as "tweeter" counts
// as a plain speaker. The second half ties the type to the role a geometry row was measured with.
TEST_F (SpeakerSettingsTest, TypeWordsSetTheFlagsAndAMisfitGeometryRoleMarksTheManifest)
{
    speakers (3);
    struct Case
    {
        const char* word;
        bool sub, height;
    };
    // The order matters, since each word meets the flags the previous one left. "height" after
    // "SUBWOOFER" shows that the sub flag is cleared, and "Speaker" after "height" shows the same
    // for the height flag.
    for (const auto& c : { Case { "SUBWOOFER", true, false }, Case { "height", false, true }, Case { "Speaker", false, false },
                           Case { "tweeter", false, false } })
    {
        SCOPED_TRACE (c.word);
        call ("setSpeakerType", { 1, c.word });
        runOnMessageThread ([&] {
            EXPECT_EQ (state.speakerTable.isSub[1], c.sub);
            EXPECT_EQ (state.speakerTable.isHeight[1], c.height);
        });
    }

    // A geometry row of channel 2 measured as "front": a height type no longer fits. A pending
    // removal holds the rewrite back, so the mark stays visible.
    onController ([] (WebWizardController& c) {
        Wizard::GeoSpeakerRow row;
        row.channel = 2;
        row.role = "front";
        Probe::sessionFiles (c).geoSpeakerRows.add (row);
        Probe::speakerRemoval (c).disabledSpeakerChannels.add (0);
    });
    struct RoleCase
    {
        const char* word;
        bool marked;
    };
    for (const auto& c : { RoleCase { "Speaker", false }, RoleCase { "Subwoofer", false }, RoleCase { "Height", true } })
    {
        SCOPED_TRACE (c.word);
        // Reset before each word, so that a mark can only come from the call that follows.
        onController ([] (WebWizardController& controller) { Probe::speakerRemoval (controller).geoManifestPending = false; });
        call ("setSpeakerType", { 2, c.word });
        onController ([&] (WebWizardController& controller) { EXPECT_EQ (Probe::speakerRemoval (controller).geoManifestPending, c.marked); });
    }
}

TEST_F (SpeakerSettingsTest, PinsNeedTwoDistinctNumbers)
{
    struct Case
    {
        juce::Array<juce::var> args;
        int left, right;
    };
    // Both pins are set or both become -1; there is no half result. A repeated channel, a negative
    // one, a missing one and a number sent as text are refused. Fractions are cut off, so 4.7
    // becomes 4.
    const std::vector<Case> cases {
        { { 1, 4 }, 1, 4 },     { { 2, 2 }, -1, -1 }, { { 3, -1 }, -1, -1 }, { { juce::var ("2"), 3 }, -1, -1 },
        { { 1.0, 4.7 }, 1, 4 }, { { 5 }, -1, -1 },    { {}, -1, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (c.args), true));
        // Starts from pins that no case expects, so -1 proves the old pair was cleared and not
        // merely left alone.
        onController ([] (WebWizardController& controller) {
            Probe::deviceState (controller).leftPinChannel = 7;
            Probe::deviceState (controller).rightPinChannel = 8;
        });
        call ("setLeftRightPin", c.args);
        onController ([&] (WebWizardController& controller) {
            EXPECT_EQ (Probe::device (controller).leftPinChannel, c.left);
            EXPECT_EQ (Probe::device (controller).rightPinChannel, c.right);
        });
    }
}

// Pulls the audio by hand from the generator the controller set up, so the test needs no running
// device callback.
TEST_F (SpeakerSettingsTest, IdentifyPlaysPinkNoiseOnOneChannelAtTheHeadroomLevel)
{
    speakers (4);
    // The faked device counts as open at 48000 Hz, which makes the 48000 samples pulled below one
    // second.
    devices.currentDevice = true;
    devices.sampleRate = 48000.0;
    onController ([] (WebWizardController& c) { Probe::captureState (c).headroomGain = 0.25f; });
    call ("identifySpeaker", { 2, -40 });

    // A borrowed pointer. It is read again after the second identify and after the stop, which
    // relies on the controller keeping the same generator.
    Wizard::TestToneGenerator* tone = nullptr;
    onController ([&] (WebWizardController& c) { tone = Probe::testTone (c); });
    ASSERT_NE (tone, nullptr);
    EXPECT_EQ (tone->getOutputChannel(), 2);
    EXPECT_FLOAT_EQ (tone->getLevel(), 0.25f) << "the page's -40 dB is not used";
    // No block has been pulled yet, so the fade-in has not moved on.
    EXPECT_EQ (tone->getNoiseState(), Wizard::TestToneGenerator::NoiseState::FadingIn);

    // One second of the tone: noise on channel 2 only.
    juce::AudioBuffer<float> out (4, 48000);
    // A new AudioBuffer holds undefined samples, and the silent channels are compared with exactly
    // zero.
    out.clear();
    juce::AudioSourceChannelInfo info (&out, 0, out.getNumSamples());
    tone->getNextAudioBlock (info);
    for (int ch : { 0, 1, 3 })
        EXPECT_EQ (out.getMagnitude (ch, 0, out.getNumSamples()), 0.0f) << ch;
    const float peak = out.getMagnitude (2, 0, out.getNumSamples());
    // The bound lies well under the level of 0.25 because noise has no fixed peak.
    EXPECT_GT (peak, 0.05f);
    // Measures samples 24000 to 47999, the second half of the second.
    EXPECT_GT (out.getRMSLevel (2, 24000, 24000), 0.01f) << "still sounding after the fade-in";

    // Headroom above full scale is capped at 1.
    onController ([] (WebWizardController& c) { Probe::captureState (c).headroomGain = 2.0f; });
    call ("identifySpeaker", { 1 });
    EXPECT_FLOAT_EQ (tone->getLevel(), 1.0f);
    EXPECT_EQ (tone->getOutputChannel(), 1);

    // Starting a tone may itself take a source out of the mixer, so just the difference across
    // stopIdentify counts.
    const int removalsBefore = [&] {
        int n = 0;
        for (const auto& entry : parts.log.all())
            n += entry == "device.removeAudioSource" ? 1 : 0;
        return n;
    }();
    call ("stopIdentify");
    int removals = 0;
    for (const auto& entry : parts.log.all())
        removals += entry == "device.removeAudioSource" ? 1 : 0;
    EXPECT_EQ (removals, removalsBefore + 1) << "the tone leaves the mixer";
    EXPECT_NE (tone->getNoiseState(), Wizard::TestToneGenerator::NoiseState::On);
}

// Sets up a sweep by hand, with its source, id and parked channel but without playing it, and
// expects identifying a speaker to stop it and report that to the page.
TEST_F (SpeakerSettingsTest, IdentifyEndsARunningGeometryTestSweep)
{
    speakers (2);
    onController ([] (WebWizardController& c) {
        auto& watch = Probe::streamWatch (c);
        watch.geoTestSweepSource = std::make_unique<Wizard::GeoTestSweepSource>();
        Probe::geometry (c).testSweepActive = true;
        Probe::geometry (c).currentTestId = 5;
        Probe::geometry (c).testParkedChannel = 1;
    });
    call ("identifySpeaker", { 0 });
    const auto done = events ("onGeoTestSweepDone");
    ASSERT_EQ (done.size(), 1u);
    EXPECT_EQ ((int) done[0]["test_id"], 5);
    EXPECT_TRUE ((bool) done[0]["stopped"]);
    // The line repeats the id and the parked channel set above. Nothing was pulled from the
    // source, hence played=0/0.
    EXPECT_EQ (linesStartingWith ("WebWizard: geoTestSweep STOP id=5 parked=1 played=0/0 (Identify started)"), 1);
}

// playIdentifyTone accounts for one monitoring switch, and identifySpeaker called after it adds
// none.
TEST_F (SpeakerSettingsTest, GeometryPageIdentifyKeepsTheInputMeterRunning)
{
    speakers (2);
    int before = 0;
    // Taken as a baseline, since setting up the controller may already have switched monitoring.
    onController ([&] (WebWizardController&) { before = parts.measurementManager->monitoringSwitches; });
    call ("playIdentifyTone", { 1 });
    onController ([&] (WebWizardController& c) {
        EXPECT_EQ (parts.measurementManager->monitoringSwitches, before + 1);
        EXPECT_EQ (Probe::testTone (c)->getOutputChannel(), 1);
    });
    call ("identifySpeaker", { 0 });
    onController ([&] (WebWizardController&) { EXPECT_EQ (parts.measurementManager->monitoringSwitches, before + 1); });
}
} // namespace
} // namespace RezovErizo::Testing

// Removing a speaker from the running controller: its refusals, the service's answers, the
// pruning of the local session, the results and reconciliations the page sees, and the
// resync with the stored layout, against the stand-in service.

#include "standin_controller_fixture.h"

#include "support/temp_home.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"

#include <gtest/gtest.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::NetworkHelper;
using Probe = ControllerProbe;

namespace
{
// Each case starts from a known speaker table and removal state, plays the page through call(),
// and reads the events that come back. State is touched on the message thread only, so the helpers
// copy values out there instead of returning references.
class SpeakerRemovalTest : public StandinControllerTest
{
protected:
    /** A fresh speaker table (unnamed outputs unless given) and removal state. */
    void speakers (std::vector<bool> enabled, juce::Array<int> switchedOff = {}, juce::StringArray names = {})
    {
        runOnMessageThread ([&] {
            setSpeakerTable (enabled, names);
            auto& removal = Probe::speakerRemoval (*controller);
            // The reset comes before the switched-off list is set. The other order would wipe that
            // list, and marks from an earlier case must not carry over.
            removal = {};
            removal.disabledSpeakerChannels = switchedOff;
            // -1 means that no channel is being captured. A case that wants a running capture sets
            // a channel index afterwards.
            Probe::captureState (*controller).listeningChannelIndex = -1;
        });
    }
    // An empty id leaves the session inactive, in which case a removal is done locally without
    // asking the service.
    void boundTo (const juce::String& id)
    {
        Wizard::UploadManager::SessionState session;
        session.active = id.isNotEmpty();
        session.measurementId = id;
        uploads.setSession (session);
    }
    // Gives a void value when no result was sent, so the callers can tell silence from a refusal.
    juce::var lastResult()
    {
        const auto found = events ("onSpeakerRemovalResult");
        return found.empty() ? juce::var() : found.back();
    }
    bool enabledFlag (int channel)
    {
        bool on = false;
        runOnMessageThread ([&] { on = state.speakerTable.enabled[static_cast<std::size_t> (channel)]; });
        return on;
    }
    // Copies the whole removal state on the message thread, so the test can look at it while the
    // controller goes on working.
    auto removalState()
    {
        std::remove_reference_t<decltype (Probe::speakerRemoval (*controller))> copy;
        runOnMessageThread ([&] { copy = Probe::speakerRemoval (*controller); });
        return copy;
    }
};
} // namespace

// The checks run in a fixed order: channel, removal already running, last speaker, capture
// running, uploads. The cases raise later obstacles as well, so the code that comes back shows
// which check is made first. A change of order would change what the user is told.
TEST_F (SpeakerRemovalTest, RefusalsComeInTheirOrderAndChangeNothing)
{
    const struct
    {
        const char* name;
        juce::Array<juce::var> args;
        std::vector<bool> enabled;
        bool inFlight, measuring, failedUpload;
        const char* code;
        const char* message;
        // Counts the speakers before the asked channel. With outputs off, on, channel 1 is compact
        // 0; with both on it is 1. An invalid channel has no place and gives -1.
        int compactIndex;
    } cases[] {
        { "no channel", {}, { true, true }, false, false, false, "invalid_channel", "That is not a speaker on this device.", -1 },
        { "a text channel", { "1" }, { true, true }, false, false, false, "invalid_channel", "That is not a speaker on this device.", -1 },
        { "negative", { -1 }, { true, true }, false, false, false, "invalid_channel", "That is not a speaker on this device.", -1 },
        { "equal to the count", { 2 }, { true, true }, true, true, true, "invalid_channel", "That is not a speaker on this device.", -1 },
        { "a removal running", { 1 }, { false, true }, true, true, true, "removal_in_flight",
          "A speaker is already being removed. Wait for it to finish.", 0 },
        { "the last speaker, asked channel off", { 1 }, { false, false, false }, false, true, true, "last_speaker",
          "This is the only measured speaker. Clear the measurements instead.", 0 },
        { "a capture running", { 1 }, { true, true }, false, true, true, "measurement_active",
          "Stop the measurement in progress before changing the speaker layout.", 1 },
        { "a failed upload", { 1 }, { true, true }, false, false, true, "upload_in_flight",
          "Wait for the uploads to finish, then try again.", 1 },
    };
    boundTo ("m1");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        speakers (c.enabled);
        Wizard::UploadManager::UploadProgress progress;
        // A failed upload blocks the removal just like a running one, while a completed upload
        // does not.
        progress.state = c.failedUpload ? progress.failedState : progress.completeState;
        uploads.setProgress ({ progress });
        runOnMessageThread ([&] {
            Probe::speakerRemoval (*controller).inFlight = c.inFlight;
            Probe::captureState (*controller).listeningChannelIndex = c.measuring ? 0 : -1;
        });
        call ("removeSpeakerFromMeasurements", c.args);
        const auto result = lastResult();
        ASSERT_TRUE (result.isObject());
        EXPECT_FALSE (static_cast<bool> (result["ok"]));
        EXPECT_EQ (result["code"].toString(), c.code);
        EXPECT_EQ (result["message"].toString(), c.message);
        EXPECT_EQ (result["kind"].toString(), "refused");
        EXPECT_EQ (static_cast<int> (result["compactIndex"]), c.compactIndex);
        for (std::size_t ch = 0; ch < c.enabled.size(); ++ch)
            EXPECT_EQ (enabledFlag (static_cast<int> (ch)), c.enabled[ch]);
    }
    // Although a server measurement is bound, a refused removal must not reach the service.
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (SpeakerRemovalTest, SignedOutTheUserIsAskedToSignInFirst)
{
    boundTo ("m1");
    speakers ({ true, true });
    call ("removeSpeakerFromMeasurements", { 1 });
    const auto scripts = this->scripts();
    ASSERT_EQ (events ("onAuthRequired").size(), 1u);
    EXPECT_EQ (lastResult()["code"].toString(), "not_authenticated");
    // Remembers the first place of the sign-in request and the last place of the result. The
    // comparison therefore holds only if the page was asked to sign in before any result was sent.
    int auth = -1, result = -1;
    for (int i = 0; i < scripts.size(); ++i)
    {
        if (scripts[i].contains ("onAuthRequired") && auth < 0)
            auth = i;
        if (scripts[i].contains ("onSpeakerRemovalResult"))
            result = i;
    }
    EXPECT_LT (auth, result);
    EXPECT_TRUE (enabledFlag (1));
}

// Output 1 is off in the table but listed as switched off, so its recordings still belong to the
// measurement. It counts as the second speaker, which makes this removal allowed and leaves one.
// No sign-in is needed, since nothing goes to the service.
TEST_F (SpeakerRemovalTest, ASwitchedOffSpeakerStillCountsAndGoesLocallyWithoutAServerMeasurement)
{
    boundTo ({});
    speakers ({ true, false }, { 1 });
    call ("removeSpeakerFromMeasurements", { 1 });
    const auto result = lastResult();
    EXPECT_TRUE (static_cast<bool> (result["ok"]));
    EXPECT_FALSE (static_cast<bool> (result["serverSynced"]));
    EXPECT_EQ (static_cast<int> (result["compactIndex"]), 1);
    EXPECT_EQ (static_cast<int> (result["speakerCount"]), 1);
    EXPECT_EQ (result["kind"].toString(), "");
    EXPECT_TRUE (removalState().disabledSpeakerChannels.isEmpty());
    EXPECT_EQ (standin.requestCount(), 0u);
}

// The local session changes only after the service has accepted. The request names the speaker by
// compact place, by output and by name and gives the count before removal, so the service can
// notice that its layout differs.
TEST_F (SpeakerRemovalTest, TheServiceRemovesFirstAndTheSessionFollows)
{
    signIn ("tok");
    boundTo ("m1");
    speakers ({ true, true, true });
    runOnMessageThread ([&] {
        // The table built above has no names, so the "C" in the request comes from this stored
        // layout.
        Probe::speakerRemoval (*controller).storedSpeakerLayout = json (R"({"speaker_names":["L","C","R"],"speaker_channels":[0,1,2]})");
    });
    standin.script ("POST", "/api/measurements/m1/remove-speaker",
                    { StandinAnswer::json (200, R"({"status":"removed","speaker_count":2,"counts":{"deleted":3,"renumbered":1,"geo_deleted":0}})") });
    call ("removeSpeakerFromMeasurements", { 1 });
    // The answer arrives later, so the test has to wait for the event before it looks at the
    // requests or the state.
    const auto result = waitForEvent ("onSpeakerRemovalResult");
    const auto requests = standin.requests ("POST", "/api/measurements/m1/remove-speaker");
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer tok");
    // Parsing and printing again evens out the spacing, so the comparison covers keys, values and
    // key order.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (requests[0].body), true),
               R"({"compact_index": 1, "physical_channel": 1, "speaker_count_before": 3, "speaker_name": "C"})");
    EXPECT_TRUE (static_cast<bool> (result["ok"]));
    EXPECT_TRUE (static_cast<bool> (result["serverSynced"]));
    EXPECT_EQ (result["status"].toString(), "removed");
    EXPECT_EQ (static_cast<int> (result["speakerCount"]), 2);
    EXPECT_FALSE (enabledFlag (1));
    const auto after = removalState();
    EXPECT_FALSE (after.inFlight);
    // The stored layout loses the name and the channel at the same place. The remaining channels
    // keep their output numbers, 0 and 2, and are not closed up.
    EXPECT_EQ (juce::JSON::toString (after.storedSpeakerLayout, true), R"({"speaker_names": ["L", "R"], "speaker_channels": [0, 2]})");
    EXPECT_EQ (linesStartingWith ("WebWizard: remove-speaker ch=1 ccc=1 status=removed speakers=2 deleted=3 renumbered=1 geo_deleted=0"), 1);
}

// Answers are handed straight to the handler. With no connection or a gateway status such as 502
// or 523 nobody can say whether the removal happened, which gives no_answer. 500 and 505 are
// server errors, a layout mismatch is changed_elsewhere, and the rest are refusals.
TEST_F (SpeakerRemovalTest, FailedAnswersAreSortedByKindAndChangeNothingLocally)
{
    const struct
    {
        const char* name;
        int status;
        const char* body;
        const char* error;
        int channel;
        bool noResponse;
        const char* kind;
        const char* code;
        // Taken from the first text there is: the error or the service's message, then the error
        // code, then the HTTP status. The 409 with an empty message therefore shows
        // "speaker_mismatch".
        const char* message;
        // Set only when there was no answer and the speaker is switched off. Channel 0 is still
        // on, so the 502 case leaves no mark.
        bool unconfirmed;
    } cases[] {
        { "no connection, switched off", 0, "", "Connection refused", 1, true, "no_answer", "", "Connection refused", true },
        { "gateway, switched on", 502, "", "", 0, true, "no_answer", "", "HTTP 502", false },
        { "origin unreachable", 523, "", "", 1, true, "no_answer", "", "HTTP 523", true },
        { "offline capture", 503, "", "Offline capture mode: request not sent", 1, false, "refused", "",
          "Offline capture mode: request not sent", false },
        { "layout differs", 409, R"({"error":{"code":"speaker_mismatch","message":""}})", "", 1, false, "changed_elsewhere",
          "speaker_mismatch", "speaker_mismatch", false },
        { "count differs", 409, R"({"detail":{"code":"speaker_count_mismatch","message":"Counts differ"}})", "", 1, false,
          "changed_elsewhere", "speaker_count_mismatch", "Counts differ", false },
        { "server error", 500, "", "", 1, false, "server_error", "", "HTTP 500", false },
        { "version not supported", 505, "", "", 1, false, "server_error", "", "HTTP 505", false },
        { "bad request", 400, R"({"detail":"Bad channel"})", "", 1, false, "refused", "", "Bad channel", false },
    };
    boundTo ("m1");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Channel 1 is switched off but still counted, so there are three speakers and each
        // compact place equals its output. That is why the same number can be passed for both
        // below.
        speakers ({ true, false, true }, { 1 });
        NetworkHelper::Response response;
        response.statusCode = c.status;
        response.body = c.body;
        response.error = c.error;
        runOnMessageThread ([&] { Probe::handleRemoveSpeakerAnswer (*controller, response, "m1", c.channel, c.channel, 3); });
        const auto result = lastResult();
        EXPECT_FALSE (static_cast<bool> (result["ok"]));
        // Stays true for these failures although nothing was removed, so ok has to be read along
        // with it.
        EXPECT_TRUE (static_cast<bool> (result["serverSynced"]));
        EXPECT_EQ (static_cast<bool> (result["noResponse"]), c.noResponse);
        EXPECT_EQ (result["kind"].toString(), c.kind);
        EXPECT_EQ (result["code"].toString(), c.code);
        EXPECT_EQ (result["message"].toString(), c.message);
        EXPECT_EQ (static_cast<bool> (result["unconfirmed"]), c.unconfirmed);
        EXPECT_TRUE (enabledFlag (0));
        EXPECT_TRUE (enabledFlag (2));
    }
    EXPECT_EQ (standin.requestCount(), 0u);
}

// The accepted answer for "m0" arrives while "m1" is bound, so nothing may be pruned and the count
// stays at 3. For the bound session a count that is absent, 0, huge or unreadable is replaced by
// the local one, 3 - 1 = 2.
TEST_F (SpeakerRemovalTest, AnAcceptedAnswerForAnotherSessionOrWithoutACountIsReadSafely)
{
    boundTo ("m1");
    const struct
    {
        const char* name;
        const char* id;
        const char* body;
        bool ok;
        const char* code;
        int speakerCount;
    } cases[] {
        { "session moved", "m0", R"({"status":"removed","speaker_count":2})", false, "session_changed", 3 },
        { "no count", "m1", R"({"status":"removed"})", true, "", 2 },
        { "count zero", "m1", R"({"speaker_count":0})", true, "", 2 },
        { "count huge", "m1", R"({"speaker_count":1e300})", true, "", 2 },
        { "not an object", "m1", R"([1])", true, "", 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        speakers ({ true, true, true });
        NetworkHelper::Response response;
        response.statusCode = 200;
        response.body = c.body;
        runOnMessageThread ([&] { Probe::handleRemoveSpeakerAnswer (*controller, response, c.id, 2, 2, 3); });
        const auto result = lastResult();
        EXPECT_EQ (static_cast<bool> (result["ok"]), c.ok);
        EXPECT_EQ (result["code"].toString(), c.code);
        EXPECT_EQ (static_cast<int> (result["speakerCount"]), c.speakerCount);
        // A local prune switches the output off, so the flag must be the opposite of ok.
        EXPECT_EQ (enabledFlag (2), ! c.ok);
    }
}

// Server names end in the compact place, so removing place 1 turns 001002.wav into 001001.wav. The
// preview has to move to the new key with it, or the remaining speaker would show the removed
// one's curve.
TEST_F (SpeakerRemovalTest, PruningRenumbersTheRemainingRecordingsAndTheirPreviews)
{
    speakers ({ true, true, true });
    const auto folder = uniqueTempChild ("prune");
    ASSERT_TRUE (folder.createDirectory());
    juce::StringArray local;
    for (int slot = 0; slot < 3; ++slot)
    {
        const auto file = folder.getChildFile ("take" + juce::String (slot) + ".wav");
        ASSERT_TRUE (file.replaceWithText ("x"));
        local.add (file.getFullPathName());
    }
    runOnMessageThread ([&] {
        Wizard::RecordedPosition position;
        position.displayIndex = 1;
        position.stableId = 4;
        position.channels = { 0, 1, 2 };
        position.uploadNames = { "001000.wav", "001001.wav", "001002.wav" };
        position.files = local;
        Probe::captureState (*controller).recordedPositions = { position };
        auto& previews = Probe::sessionFiles (*controller).envelopePreviews;
        for (int slot = 0; slot < 3; ++slot)
            previews.set (position.uploadNames[slot], juce::Array<juce::var> { slot });
        // The return value tells whether the speaker groups were cleared. There are no groups
        // here, so it is false.
        EXPECT_FALSE (Probe::pruneSpeakerFromSession (*controller, 1, 1));
        const auto& pruned = Probe::captureState (*controller).recordedPositions[0];
        EXPECT_EQ (pruned.uploadNames, juce::StringArray ({ "001000.wav", "001001.wav" }));
        // Channels are output numbers and keep their values; only the server names close the gap.
        EXPECT_EQ (pruned.channels, juce::Array<int> ({ 0, 2 }));
        EXPECT_EQ (previews["001001.wav"], juce::var (juce::Array<juce::var> { 2 }));
        EXPECT_FALSE (previews.contains ("001002.wav"));
    });
    EXPECT_FALSE (juce::File (local[1]).exists());
    // Only the server name is renumbered. The local recording keeps its path, and just the removed
    // speaker's file is deleted.
    EXPECT_TRUE (juce::File (local[2]).exists());
    EXPECT_FALSE (enabledFlag (1));
    EXPECT_EQ (linesStartingWith ("WebWizard: pruned speaker ch=1 (compact 1) from 1/1 position(s); 2 server wav(s) renumbered locally"), 1);
    folder.deleteRecursively();
}

// A nearfield file belongs to two speakers, the row it was taken at and the output that played.
// Removing 2 or 5 takes the entry, its preview and the file on disk; removing 3 touches none of
// them.
TEST_F (SpeakerRemovalTest, ANearfieldFileGoesWithEitherItsRowOrItsOutput)
{
    for (const int channel : { 2, 5, 3 })
    {
        SCOPED_TRACE (channel);
        speakers ({ true, true, true, true, true, true });
        const auto file = juce::File::createTempFile (".wav");
        ASSERT_TRUE (file.replaceWithText ("x"));
        runOnMessageThread ([&] {
            auto& files = Probe::sessionFiles (*controller);
            Wizard::GeoCaptureFile geo;
            geo.path = file.getFullPathName();
            geo.serverName = "geo/002005.wav";
            geo.row = 2;
            geo.channel = 5;
            files.geoCaptureFiles = { geo };
            files.envelopePreviews.clear();
            // The preview is kept under the server name, which is how pruning finds it along with
            // the file.
            files.envelopePreviews.set ("geo/002005.wav", juce::Array<juce::var> { 1 });
            Probe::pruneSpeakerFromSession (*controller, channel, channel);
            const bool gone = channel != 3;
            EXPECT_EQ (files.geoCaptureFiles.isEmpty(), gone);
            EXPECT_EQ (files.envelopePreviews.contains ("geo/002005.wav"), ! gone);
            EXPECT_EQ (file.exists(), ! gone);
        });
        // Tidies up after the last case, where the file is meant to survive.
        file.deleteFile();
    }
}

// An ordinary group cannot go on without its main speaker, and losing one clears all groups, the
// LFE group included. Losing any other member only takes that speaker out.
TEST_F (SpeakerRemovalTest, GroupsLoseTheSpeakerAndAnOrdinaryMainClearsThemAll)
{
    using Group = Wizard::WizardState::SpeakerGroup;
    const struct
    {
        const char* name;
        int channel;
        bool groupsCleared;
        std::size_t groupsLeft;
        int lfeMain;
        std::vector<int> lfeSupport;
        // Goes to -1 when the removed speaker was the reference, even though the group itself
        // stays.
        int lfeTimingRef;
    } cases[] {
        { "an ordinary main", 0, true, 0, 0, {}, 0 },
        { "an ordinary support", 1, false, 2, 5, { 3, 4 }, 3 },
        { "the LFE timing reference", 3, false, 2, 5, { 4 }, -1 },
        { "an LFE group's main", 5, false, 2, -1, { 3, 4 }, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        speakers ({ true, true, true, true, true, true });
        runOnMessageThread ([&] {
            Group ordinary;
            ordinary.name = "Front";
            ordinary.mainSpeaker = 0;
            ordinary.supportSpeakers = { 1 };
            Group lfe;
            lfe.name = "LFE";
            lfe.isLfe = true;
            lfe.mainSpeaker = 5;
            lfe.supportSpeakers = { 3, 4 };
            lfe.lfeTimingReference = 3;
            state.speakerGroups = { ordinary, lfe };
            EXPECT_EQ (Probe::pruneSpeakerFromSession (*controller, c.channel, c.channel), c.groupsCleared);
            ASSERT_EQ (state.speakerGroups.size(), c.groupsLeft);
            // The LFE group is second in the list, so its fields can be read only where both
            // groups are left.
            if (c.groupsLeft == 2)
            {
                EXPECT_EQ (state.speakerGroups[1].mainSpeaker, c.lfeMain);
                EXPECT_EQ (state.speakerGroups[1].supportSpeakers, c.lfeSupport);
                EXPECT_EQ (state.speakerGroups[1].lfeTimingReference, c.lfeTimingRef);
            }
        });
    }
    // An LFE group without members left goes.
    runOnMessageThread ([&] {
        // The group has no main and one support. Removing that support leaves it empty, which is
        // when an LFE group is dropped.
        Group lfe;
        lfe.isLfe = true;
        lfe.supportSpeakers = { 4 };
        state.speakerGroups = { lfe };
        Probe::pruneSpeakerFromSession (*controller, 4, 4);
        EXPECT_TRUE (state.speakerGroups.empty());
    });
}

// The removed speaker is channel 2, not the left channel 0 of the reference. The reference still
// goes, because the session holds no recordings that it could apply to.
TEST_F (SpeakerRemovalTest, TheCanonicalLeftReferenceGoesOnceNoCaptureRemains)
{
    speakers ({ true, true, true });
    runOnMessageThread ([&] {
        auto& timing = Probe::timingState (*controller);
        timing.canonicalTimingReference = json (R"({"left_channel": 0})");
        timing.canonicalLeftReferenceHeld = true;
        Probe::pruneSpeakerFromSession (*controller, 2, 2);
        EXPECT_FALSE (timing.canonicalLeftReferenceHeld);
        EXPECT_TRUE (timing.canonicalTimingReference.isVoid());
    });
    EXPECT_EQ (linesStartingWith ("WebWizard: dropped the in-session canonical Left reference (speaker removed) - no capture remains"), 1);
}

// Pins down the keys and their order, so a key that is added, renamed or moved shows up here.
TEST_F (SpeakerRemovalTest, TheResultEventCarriesItsKeysInOrder)
{
    speakers ({ true, true, true }, {}, { "Left", "Right" });
    runOnMessageThread ([&] { Probe::pushSpeakerRemovalResult (*controller, false, 2, 2, 3); });
    const auto result = lastResult();
    juce::StringArray keys;
    for (const auto& property : result.getDynamicObject()->getProperties())
        keys.add (property.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "ok,physicalChannel,speakerName,groupsCleared,compactIndex,speakerCount,positionCount,"
                                          "serverSynced,status,code,kind,message,noResponse,unconfirmed,positions");
    // Only two names were given, so channel 2 has none and is called by its number counted from 1.
    EXPECT_EQ (result["speakerName"].toString(), "Speaker 3");
    EXPECT_EQ (result["kind"].toString(), "refused");
    runOnMessageThread ([&] { Probe::pushSpeakerRemovalResult (*controller, true, 0, 0, 2); });
    EXPECT_EQ (lastResult()["speakerName"].toString(), "Left");
    // A failure without an answer from the service counts as "refused", while a success has an
    // empty kind.
    EXPECT_EQ (lastResult()["kind"].toString(), "");
}

// Settles speakers switched on again while their removal was unconfirmed. With stored channels, a
// speaker not listed is removed. Without them the number of names decides, but only for a single
// speaker: two names against three local speakers mean that it is gone, three mean that it is
// kept.
TEST_F (SpeakerRemovalTest, ReenabledSpeakersAreSettledAgainstTheStoredLayout)
{
    const struct
    {
        const char* name;
        juce::Array<int> unconfirmed;
        int status;
        const char* body;
        bool ok, gone, unreadable;
        juce::Array<int> removed, addBack, kept;
    } cases[] {
        { "one fewer name", { 2 }, 200, R"({"measurement_id":"m1","meta":{"speaker_names":["L","C"]}})", true, false, false, { 2 }, { 2 }, {} },
        { "as many names", { 2 }, 200, R"({"measurement_id":"m1","meta":{"speaker_names":["L","C","R"]}})", true, false, false, {}, {}, { 2 } },
        { "two without channels", { 1, 2 }, 200, R"({"measurement_id":"m1","meta":{"speaker_names":["L"]}})", false, false, true, {}, {}, {} },
        { "channels without it", { 2 }, 200, R"({"measurement_id":"m1","meta":{"speaker_names":["L","C"],"speaker_channels":[0,1]}})", true,
          false, false, { 2 }, { 2 }, {} },
        { "gone", { 1, 2 }, 404, R"({"detail":"Measurement not found"})", true, true, false, { 1, 2 }, { 1, 2 }, {} },
    };
    signIn();
    boundTo ("m1");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Drops the events of the previous case, so that the wait and the result count below see
        // this case alone.
        clearScripts();
        speakers ({ true, true, true });
        runOnMessageThread ([&] { Probe::speakerRemoval (*controller).unconfirmedSpeakerRemovals = c.unconfirmed; });
        standin.script ("GET", "/api/measurements/m1", { StandinAnswer::json (c.status, c.body) });
        call ("reconcileReenabledSpeakers");
        const auto event = waitForEvent ("onSpeakerRemovalReconciled");
        // Turns the event's array into integers; a value that is no array gives an empty list.
        auto list = [] (const juce::var& v) {
            juce::Array<int> out;
            if (const auto* items = v.getArray())
                for (const auto& item : *items)
                    out.add (static_cast<int> (item));
            return out;
        };
        EXPECT_EQ (static_cast<bool> (event["ok"]), c.ok);
        EXPECT_EQ (static_cast<bool> (event["gone"]), c.gone);
        EXPECT_EQ (static_cast<bool> (event["layoutUnreadable"]), c.unreadable);
        EXPECT_EQ (list (event["removed"]), c.removed);
        EXPECT_EQ (list (event["addBack"]), c.addBack);
        EXPECT_EQ (list (event["kept"]), c.kept);
        for (const int channel : c.removed)
            EXPECT_FALSE (enabledFlag (channel));
        const auto results = events ("onSpeakerRemovalResult");
        ASSERT_EQ (results.size(), static_cast<std::size_t> (c.removed.size()));
        for (const auto& result : results)
        {
            // With the measurement gone there is nothing left to be in step with, so serverSynced
            // is false and no status is given.
            EXPECT_EQ (static_cast<bool> (result["serverSynced"]), ! c.gone);
            EXPECT_EQ (result["status"].toString(), c.gone ? "" : "already_removed");
        }
        if (c.unreadable)
            EXPECT_EQ (removalState().unconfirmedSpeakerRemovals, c.unconfirmed);
    }
}

// The service lists outputs 0 and 2 while the session has 0, 1 and 2, so output 1 is pruned and
// reported as already removed. The service's layout then becomes the stored one.
TEST_F (SpeakerRemovalTest, AResyncPrunesWhatTheServiceNoLongerHolds)
{
    signIn();
    boundTo ("m1");
    speakers ({ true, true, true });
    standin.script ("GET", "/api/measurements/m1",
                    { StandinAnswer::json (200, R"({"measurement_id":"m1","meta":{"speaker_names":["L","R"],"speaker_channels":[0,2]}})") });
    call ("resyncSpeakersFromServer", { 1, "speaker_count_mismatch" });
    const auto resynced = waitForEvent ("onSpeakerRemovalResynced");
    EXPECT_TRUE (static_cast<bool> (resynced["ok"]));
    const auto results = events ("onSpeakerRemovalResult");
    ASSERT_EQ (results.size(), 1u);
    EXPECT_EQ (static_cast<int> (results[0]["physicalChannel"]), 1);
    EXPECT_EQ (results[0]["status"].toString(), "already_removed");
    EXPECT_TRUE (static_cast<bool> (results[0]["serverSynced"]));
    EXPECT_FALSE (enabledFlag (1));
    EXPECT_EQ (juce::JSON::toString (removalState().storedSpeakerLayout, true), R"({"speaker_names": ["L", "R"], "speaker_channels": [0, 2]})");

    // A channel the service still holds keeps its unconfirmed mark unless the layouts were
    // said to differ.
    for (const char* code : { "upload_in_flight", "speaker_mismatch" })
    {
        SCOPED_TRACE (code);
        clearScripts();
        speakers ({ true, false, true }, { 1 });
        runOnMessageThread ([&] { Probe::speakerRemoval (*controller).unconfirmedSpeakerRemovals = { 1 }; });
        standin.script ("GET", "/api/measurements/m1",
                        { StandinAnswer::json (200, R"({"measurement_id":"m1","meta":{"speaker_names":["L","C","R"],"speaker_channels":[0,1,2]}})") });
        call ("resyncSpeakersFromServer", { 1, code });
        EXPECT_TRUE (static_cast<bool> (waitForEvent ("onSpeakerRemovalResynced")["ok"]));
        // With upload_in_flight the first removal may still be on its way, so the mark stays. With
        // speaker_mismatch, and the speaker still in the stored layout, the doubt is settled and
        // the mark goes.
        EXPECT_EQ (removalState().unconfirmedSpeakerRemovals.contains (1), juce::String (code) == "upload_in_flight");
    }

    // Without a measurement, or with a read running, nothing is asked.
    clearScripts();
    boundTo ({});
    call ("resyncSpeakersFromServer", { 1, "" });
    EXPECT_FALSE (static_cast<bool> (waitForEvent ("onSpeakerRemovalResynced")["ok"]));
    // One read from the first resync and one from each of the two codes make three, so the call
    // without a measurement added none.
    EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/m1"), 3u);
}

// A refusal does not show what became of an earlier removal that got no answer. The stored layout
// is therefore read first: if the speaker is absent there, the refusal turns into a success; if it
// is present, the refusal is shown as it came.
TEST_F (SpeakerRemovalTest, ALaterRefusalForAnUnconfirmedRemovalIsSettledByTheStoredLayout)
{
    const struct
    {
        const char* name;
        const char* code;
        const char* storedChannels;
        bool read, ok, stillUnconfirmed;
        const char* status;
    } cases[] {
        { "the service already removed it", "speaker_mismatch", "[0,2]", true, true, false, "already_removed" },
        { "the service still holds it, layouts differ", "speaker_mismatch", "[0,1,2]", true, false, false, "" },
        { "the service still holds it, uploads running", "upload_in_flight", "[0,1,2]", true, false, true, "" },
        { "a removal running is shown as it is", "removal_in_flight", "[0,2]", false, false, true, "" },
    };
    signIn();
    boundTo ("m1");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        // Lets the read count below start from zero for each case.
        standin.clearRequests();
        speakers ({ true, false, true }, { 1 });
        runOnMessageThread ([&] { Probe::speakerRemoval (*controller).unconfirmedSpeakerRemovals = { 1 }; });
        // The names are chosen to match the number of channels, as a list of a different length
        // would be refused.
        const auto names = juce::String (c.storedChannels) == "[0,2]" ? R"(["L","R"])" : R"(["L","C","R"])";
        standin.script ("GET", "/api/measurements/m1",
                        { StandinAnswer::json (200, std::string (R"({"measurement_id":"m1","meta":{"speaker_names":)") + names
                                                        + R"(,"speaker_channels":)" + c.storedChannels + "}}") });
        NetworkHelper::Response response;
        response.statusCode = 409;
        response.body = juce::String (R"({"error":{"code":")") + c.code + R"(","message":"Refused"}})";
        runOnMessageThread ([&] { Probe::handleRemoveSpeakerAnswer (*controller, response, "m1", 1, 1, 3); });
        const auto result = waitForEvent ("onSpeakerRemovalResult");
        EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/m1"), c.read ? 1u : 0u);
        EXPECT_EQ (static_cast<bool> (result["ok"]), c.ok);
        EXPECT_EQ (result["status"].toString(), c.status);
        EXPECT_EQ (static_cast<bool> (result["unconfirmed"]), c.stillUnconfirmed);
        if (! c.ok)
            EXPECT_EQ (result["code"].toString(), c.code);
        EXPECT_EQ (removalState().unconfirmedSpeakerRemovals.contains (1), c.stillUnconfirmed);
    }
}

// A removal asked for while metadata is being saved is held back and sent once the save has ended.
// The session is looked at again at that point, because it may have moved to another measurement
// while waiting.
TEST_F (SpeakerRemovalTest, ARemovalWaitsForAMetadataSaveInFlight)
{
    signIn();
    speakers ({ true, true, true });
    standin.script ("POST", "/api/measurements/m1/remove-speaker", { StandinAnswer::json (200, R"({"status":"removed"})") });
    for (const bool sessionMoves : { false, true })
    {
        SCOPED_TRACE (sessionMoves ? "the session moved meanwhile" : "same session");
        clearScripts();
        standin.clearRequests();
        boundTo ("m1");
        speakers ({ true, true, true });
        // Marks a save as running without sending one, so the test decides when it ends through
        // settle().
        runOnMessageThread ([&] { parts.autosaver->patchInFlight = true; });
        call ("removeSpeakerFromMeasurements", { 1 });
        EXPECT_TRUE (events ("onSpeakerRemovalResult").empty());
        // The waiting removal already counts as running, which is why a second one is refused at
        // once.
        EXPECT_TRUE (removalState().inFlight);
        call ("removeSpeakerFromMeasurements", { 2 }); // refused while the first waits
        ASSERT_EQ (events ("onSpeakerRemovalResult").size(), 1u);
        EXPECT_EQ (events ("onSpeakerRemovalResult")[0]["code"].toString(), "removal_in_flight");
        if (sessionMoves)
            boundTo ("m2");
        runOnMessageThread ([&] { parts.autosaver->settle(); });
        // The refusal of the second removal was the first result event, so the answer to the
        // waiting one is the second.
        const auto result = waitForEvent ("onSpeakerRemovalResult", 2);
        EXPECT_EQ (static_cast<bool> (result["ok"]), ! sessionMoves);
        EXPECT_EQ (result["code"].toString(), sessionMoves ? "session_changed" : "");
        // After the move to "m2" the old request must not be sent at all, since it would remove a
        // speaker from a measurement that is no longer open.
        EXPECT_EQ (standin.requestCount ("POST", "/api/measurements/m1/remove-speaker"), sessionMoves ? 0u : 1u);
        EXPECT_EQ (enabledFlag (1), sessionMoves);
        // The running mark has to be cleared when the removal is given up as well, or each later
        // one would be refused.
        EXPECT_FALSE (removalState().inFlight);
    }
}

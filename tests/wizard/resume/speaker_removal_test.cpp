// Speaker removal on its own, without a service measurement: the local removal's counting and
// pruning as the page sees it, the held-back sidecar rewrites, and the canonical Left
// reference's drop, with a host that records what the page, the log and the pushes were told.

#include "wizard/resume/speaker_removal.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/geometry/geo_capture_file.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every event (name and payload), log line and call; the capture lists and the Left
    channels are the test's. */
struct RecordingRemovalHost final : Wizard::SpeakerRemovalHost
{
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        // Copying a var that holds an object shares the object, so a payload changed after the
        // push would also read changed here.
        events.push_back ({ event.toStdString(), payload });
    }
    void pushToPage (const juce::String& event) override { events.push_back ({ event.toStdString(), {} }); }
    void log (int level, const juce::String& message) override
    {
        // Every level other than warning is recorded with the "I " prefix, so these lines tell
        // warnings from the rest and nothing finer.
        lines.push_back ((level == Wizard::WizardDebugLogger::warning ? "W " : "I ") + message.toStdString());
    }

    juce::String serviceBaseAddress() const override { return "http://127.0.0.1:9"; }
    juce::String signInToken() override { return {}; }
    Wizard::MetadataAutosaver* metadataAutosaver() override { return nullptr; }
    bool resumeFlowActive() const override { return false; }
    bool measurementActive() const override { return measuring; }

    // The calls go into one list in the order they arrive, which lets a test check sequence as
    // well as presence.
    void writeEnvelopesSidecar() override { calls.push_back ("envelopes"); }
    void writeGeoManifest() override { calls.push_back ("manifest"); }
    void writeArrivalsSidecar() override { calls.push_back ("arrivals"); }
    // These three leave no trace in calls, so an exact comparison of that list says nothing about
    // whether they ran.
    void syncMetadataAutosaver() override {}
    void syncSpeakerConfigWithDevice() override {}
    void markKeptMeasurementChanged() override {}
    void pushSpeakerGroups() override { calls.push_back ("groups"); }
    void pushSessionRateState() override { calls.push_back ("rate"); }
    void stopPlayback() override { calls.push_back ("stop"); }

    int leftTimingReferenceChannel() const override { return leftReference; }
    int leftOutputChannel() const override { return leftOutput; }
    void applyCrossSessionOffset() override { calls.push_back ("offset"); }

    // The lists are handed out by reference, so whatever the removal prunes is changed directly in
    // this host's members.
    juce::Array<Wizard::RecordedPosition>& recordedPositions() override { return positions; }
    // The two counts are set by the test and are not derived from the lists, so a case can claim
    // captures without building any.
    int recordedPositionCount() const override { return positionCount; }
    int recordedGeoCaptureCount() const override { return geoCaptureCount; }
    juce::Array<int>& listeningChannels() override { return listening; }
    juce::Array<int>& positionChannels() override { return positionList; }
    juce::HashMap<juce::String, juce::var>& envelopePreviews() override { return previews; }
    juce::Array<juce::var>& positionArrivals() override { return arrivals; }
    juce::Array<juce::var>& geoArrivals() override { return geoArrivalList; }
    juce::Array<Wizard::GeoCaptureFile>& geoCaptureFiles() override { return geoFiles; }
    juce::Array<Wizard::GeoCapture>& geoCaptures() override { return geoCaptureList; }

    juce::var lastEvent (const std::string& name) const
    {
        // The search runs from the newest event back, so an earlier push of the same name can't
        // hide the latest one. A name never pushed gives a void var, which callers can tell apart
        // with isObject().
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name)
                return it->second;
        return {};
    }

    std::vector<std::pair<std::string, juce::var>> events;
    std::vector<std::string> lines, calls;
    bool measuring = false;
    // A Left channel of -1 means there is none, so a test has to name a Left speaker before
    // removing one can affect the timing.
    int leftReference = -1, leftOutput = -1, positionCount = 0, geoCaptureCount = 0;
    juce::Array<Wizard::RecordedPosition> positions;
    juce::Array<int> listening, positionList;
    juce::HashMap<juce::String, juce::var> previews;
    juce::Array<juce::var> arrivals, geoArrivalList;
    juce::Array<Wizard::GeoCaptureFile> geoFiles;
    juce::Array<Wizard::GeoCapture> geoCaptureList;
};

Wizard::WizardState::SpeakerGroup group (int main, std::vector<std::int32_t> support, bool lfe = false)
{
    // An LFE group is built with -1 as its main speaker and lives by its supports alone, which is
    // why losing the last one matters in the group cases.
    Wizard::WizardState::SpeakerGroup g;
    g.mainSpeaker = main;
    g.supportSpeakers = std::move (support);
    g.isLfe = lfe;
    return g;
}

class SpeakerRemovalTest : public ::testing::Test
{
protected:
    void speakers (std::vector<bool> enabled)
    {
        wizardState.speakerTable.enabled = enabled;
        // Both vectors must keep the same length, because they are indexed by the same output
        // channel. No output is marked as a sub.
        wizardState.speakerTable.isSub.assign (enabled.size(), false);
    }
    // The channel travels in an argument array, and the completion callback is ignored, so the
    // tests judge a removal by the events, calls and state it leaves behind.
    void remove (int channel) { removal.removeSpeakerFromMeasurements (juce::Array<juce::var> { juce::var (channel) }, [] (juce::var) {}); }

    Wizard::WizardState wizardState;
    Wizard::SessionTiming sessionTiming;
    // This is a reference into sessionTiming, so values set through it are the ones the removal
    // reads, and its changes show up here at once.
    Wizard::TimingState& timing = sessionTiming.state(); // the cases' set-up and their checks
    RecordingRemovalHost host;
    // Members are initialised in declaration order, and the removal is constructed from the three
    // objects above it, so it has to stay declared after them.
    Wizard::SpeakerRemoval removal { host, wizardState, sessionTiming, nullptr, nullptr };
};

TEST_F (SpeakerRemovalTest, ALocalRemovalCountsSwitchedOffSpeakersAndPrunesTheGroups)
{
    // In the first row outputs 0 and 1 lie below channel 2, so its compact index is 2, and 0, 1
    // and 3 remain, so the count is 3. Its group only loses one of two supports, so both groups
    // stay. The two refused rows still report an index, with the count unchanged.
    const struct
    {
        const char* name;
        std::vector<bool> enabled;
        juce::Array<int> switchedOff;
        bool measuring;
        int channel;
        const char* code; // empty: removed
        int compactIndex, speakerCount;
        bool groupsCleared;
        std::size_t groupsLeft;
    } cases[] {
        { "a switched-off output below still counts", { true, false, true, true }, { 1 }, false, 2, "", 2, 3, false, 2 },
        { "the main speaker of an ordinary group clears every group", { true, true, true, true }, {}, false, 0, "", 0, 3, true, 0 },
        { "the only support of an LFE group takes that group with it", { true, true, true, true }, {}, false, 3, "", 3, 3, false, 1 },
        { "the last measured speaker stays", { false, true, false, false }, {}, false, 1, "last_speaker", 0, 1, false, 2 },
        { "nothing changes while a measurement runs", { true, true, true, true }, {}, true, 2, "measurement_active", 2, 4, false, 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        speakers (c.enabled);
        // All rows share one fixture and a removal edits the groups, so they are rebuilt each
        // time. The removal's state is reset as well, or one row's switched-off outputs would
        // shift the next row's indexes.
        wizardState.speakerGroups = { group (0, { 1, 2 }), group (-1, { 3 }, true) };
        removal.state() = {};
        removal.state().disabledSpeakerChannels = c.switchedOff;
        // Set on every row, since the host would otherwise carry a running measurement over into
        // the next case.
        host.measuring = c.measuring;
        host.events.clear();

        remove (c.channel);
        const auto result = host.lastEvent ("onSpeakerRemovalResult");
        // This has to stop the case: without the event the result is void, and the checks below
        // would compare empty defaults.
        ASSERT_TRUE (result.isObject());
        const bool removed = std::string (c.code).empty();
        EXPECT_EQ ((bool) result["ok"], removed);
        EXPECT_EQ (result["code"].toString(), juce::String (c.code));
        EXPECT_EQ ((int) result["compactIndex"], c.compactIndex);
        EXPECT_EQ ((int) result["speakerCount"], c.speakerCount);
        EXPECT_EQ ((bool) result["groupsCleared"], c.groupsCleared);
        EXPECT_FALSE ((bool) result["serverSynced"]) << "no service measurement was asked";
        EXPECT_EQ (wizardState.speakerGroups.size(), c.groupsLeft);
        // A removal turns the output off in the speaker table, while a refusal leaves its flag as
        // the row set it.
        EXPECT_EQ ((bool) wizardState.speakerTable.enabled[(std::size_t) c.channel], c.enabled[(std::size_t) c.channel] && ! removed);
        // Outputs in the switched-off list still count as measured, so a removed one entered there
        // would keep its place in the compact indexes.
        EXPECT_FALSE (removal.state().disabledSpeakerChannels.contains (c.channel) && removed);
    }
}

TEST_F (SpeakerRemovalTest, RemovingTheLeftReferenceSpeakerInvalidatesTheFiducialAndTheOffset)
{
    // With three outputs on, taking away 1 and then 0 still leaves 2, so neither call is refused
    // as the last speaker.
    speakers ({ true, true, true });
    timing.leftFiducialEstablished = true;
    timing.leftReferenceChannel = 0;
    timing.timingReferenceMode = "nearfield_left";
    timing.leftFiducial = 12.5;
    timing.crossSessionOffsetApplied = true;
    timing.crossSessionOffset = 0.25;
    // Channel 0 is the Left reference for the host as well as in the timing state, so removing 1
    // touches neither.
    host.leftReference = 0;

    remove (1);
    EXPECT_TRUE (timing.leftFiducialEstablished) << "another speaker leaves the Left reference alone";
    // The call list is not cleared between the two removals, so this check also ensures that the
    // later "rate" entry comes from removing channel 0.
    EXPECT_EQ (std::find (host.calls.begin(), host.calls.end(), "rate"), host.calls.end());

    remove (0);
    EXPECT_FALSE (timing.leftFiducialEstablished);
    EXPECT_TRUE (timing.timingReferenceMode.isEmpty());
    // NaN marks the fiducial as unset. It never compares equal, even to itself, so it needs isnan
    // where the offset can be compared with 0.0.
    EXPECT_TRUE (std::isnan (timing.leftFiducial));
    EXPECT_FALSE (timing.crossSessionOffsetApplied);
    EXPECT_EQ (timing.crossSessionOffset, 0.0);
    EXPECT_NE (std::find (host.calls.begin(), host.calls.end(), "rate"), host.calls.end())
        << "the Left speaker's removal tells the page the session rate state again";
}

TEST_F (SpeakerRemovalTest, PendingSidecarsWaitUntilNoLayoutChangeIsOutstanding)
{
    const struct
    {
        const char* name;
        // Each row sets exactly one condition, which proves that each of the three holds the
        // rewrites back by itself. The lambdas capture nothing, so they convert to plain function
        // pointers.
        void (*outstanding) (Wizard::SpeakerRemovalState&);
    } cases[] {
        { "a switched-off speaker", [] (Wizard::SpeakerRemovalState& s) { s.disabledSpeakerChannels.add (1); } },
        { "a removal in flight", [] (Wizard::SpeakerRemovalState& s) { s.inFlight = true; } },
        { "an unconfirmed removal", [] (Wizard::SpeakerRemovalState& s) { s.unconfirmedSpeakerRemovals.add (2); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto& state = removal.state();
        state = {};
        state.arrivalsPending = state.envelopesPending = state.geoManifestPending = true;
        c.outstanding (state);
        host.calls.clear();

        removal.flushPendingSidecars();
        EXPECT_TRUE (host.calls.empty());
        // A held-back flush must keep the flag, or the rewrite would be lost rather than
        // postponed.
        EXPECT_TRUE (state.arrivalsPending);

        // Starting again from an empty state clears the outstanding change, so this time the flush
        // may go ahead.
        state = {};
        state.arrivalsPending = state.envelopesPending = state.geoManifestPending = true;
        removal.flushPendingSidecars();
        // The second flush finds the flags already spent. If they were not cleared, "arrivals"
        // would appear twice below.
        removal.flushPendingSidecars();
        EXPECT_EQ (host.calls, std::vector<std::string> { "arrivals" })
            << "without an upload session only the arrivals sidecar is local, and it is written once";
        EXPECT_FALSE (state.envelopesPending || state.geoManifestPending) << "the rewrites are spent even when not sent";
    }
}

TEST_F (SpeakerRemovalTest, TheCanonicalLeftReferenceStaysOnlyWhileCapturesAndALeftSpeakerHoldIt)
{
    // Keeping the reference takes both a capture of either kind and a Left speaker. One nearfield
    // capture with the Left channel at -1 loses it with a warning, as a capture still exists; with
    // no captures left the drop is only informational.
    const struct
    {
        const char* name;
        int positionCount, geoCaptureCount, leftReference;
        bool kept;
        const char* line;
    } cases[] {
        { "captures and a Left speaker", 2, 0, 0, true, nullptr },
        { "nearfield captures without a Left speaker", 0, 1, -1, false,
          "W WebWizard: dropped the in-session canonical Left reference (position deleted) - its Left speaker (ch 3) is no longer a main speaker" },
        { "a Left speaker without captures", 0, 0, 0, false,
          "I WebWizard: dropped the in-session canonical Left reference (position deleted) - no capture remains" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Both fields are set again for every row because a drop clears them. The 3 here is the
        // channel named in the warning, which can't come from the host, since its Left channel is
        // -1 in that row.
        timing.canonicalTimingReference = juce::JSON::parse (R"({"left_channel": 3})");
        timing.canonicalLeftReferenceHeld = true;
        host.positionCount = c.positionCount;
        host.geoCaptureCount = c.geoCaptureCount;
        host.leftReference = c.leftReference;
        host.lines.clear();
        host.calls.clear();

        // The reason passed in appears word for word in the brackets of the logged line.
        removal.dropStaleLeftReference ("position deleted");
        EXPECT_EQ (timing.canonicalLeftReferenceHeld, c.kept);
        EXPECT_EQ (timing.canonicalTimingReference.isVoid(), ! c.kept);
        // A kept reference must be silent: no log line and no push. Leaving the loop body here
        // also matters because this row's line is null, and building a std::string from a null
        // pointer is undefined.
        if (c.kept)
        {
            EXPECT_TRUE (host.lines.empty());
            EXPECT_TRUE (host.calls.empty());
            continue;
        }
        EXPECT_EQ (host.lines, std::vector<std::string> { c.line });
        EXPECT_EQ (host.calls, (std::vector<std::string> { "offset", "rate" })) << "the offset is worked out again before the page hears";
    }
}
} // namespace
} // namespace RezovErizo::Testing

// The loudspeaker page and the groups page on their own, with hosts that record every request:
// what switching a loudspeaker off or on asks of the speaker removal, the table's push and the
// metadata save, in which order the identify tone takes the output, and which group edits send the
// list back to the page.

#include "wizard/capture_flow/speaker_groups_page.h"
#include "wizard/capture_flow/speaker_settings.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/capture_flow/speaker_group_rules.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_neighbours.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Strings = std::vector<std::string>;

/** Records every request as one line; the pending list, the geometry rows, the device and the
    tone are the test's. */
struct RecordingSpeakerHost final : Wizard::SpeakerSettingsHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void syncSpeakerConfigWithDevice() override { calls.push_back ("syncTable"); }
    void pushSpeakerGroups() override { calls.push_back ("pushGroups"); }
    void pushSessionRateState() override { calls.push_back ("rateState"); }
    // Hands out the list itself, so the settings edit it in place without leaving a line in calls.
    // The tests therefore compare pending separately from the recorded requests.
    juce::Array<int>& pendingRemovals() override { return pending; }
    void markGeoManifestPending() override { calls.push_back ("manifestPending"); }
    void flushPendingSidecars() override { calls.push_back ("flushSidecars"); }
    void syncMetadataAutosaver() override { calls.push_back ("syncMetadata"); }
    void holdMetadataSaves() override { calls.push_back ("holdMetadata"); }
    const juce::Array<Wizard::GeoSpeakerRow>& geoSpeakerRows() const override { return geoRows; }
    int openOutputCount() const override { return outputs; }
    bool deviceOpen() const override { return open; }
    double deviceRateHz() const override { return 48000.0; }
    // Null once a test has reset tone, which is how the case without a tone generator is played.
    Wizard::TestToneGenerator* testTone() override { return tone.get(); }
    void addToMixer (Wizard::TestToneGenerator&) override { calls.push_back ("mixerAdd"); }
    void removeFromMixer (Wizard::TestToneGenerator&) override { calls.push_back ("mixerRemove"); }
    void switchToMonitoring() override { calls.push_back ("monitoring"); }
    void endGeoTestSweep() override { calls.push_back ("endGeoSweep"); }

    // Returns the lines since the last take() and empties the list, so each case starts with none.
    Strings take() { return std::exchange (calls, {}); }

    Strings calls;
    juce::Array<int> pending;
    juce::Array<Wizard::GeoSpeakerRow> geoRows;
    int outputs = 0;
    bool open = true;
    std::unique_ptr<Wizard::TestToneGenerator> tone = std::make_unique<Wizard::TestToneGenerator>();
};

class SpeakerSettingsRules : public ::testing::Test
{
protected:
    // Rows 0 and 2 start enabled and row 1 disabled, so the cases can ask both for a real change
    // and for a state the row already has.
    SpeakerSettingsRules()
    {
        wizardState.speakerTable.enabled = { true, false, true };
        wizardState.speakerTable.isSub = { false, false, false };
        wizardState.speakerTable.isHeight = { false, false, false };
    }

    // Runs one native and checks that it answered with a void value before returning. The
    // completion writes to a local variable, so a native that kept it for later would write to a
    // flag that no longer exists.
    void call (void (Wizard::SpeakerSettings::*native) (const juce::Array<juce::var>&, Wizard::SpeakerSettings::Completion),
               juce::Array<juce::var> args)
    {
        bool completed = false;
        (settings.*native) (args, [&completed] (juce::var value) { completed = value.isVoid(); });
        EXPECT_TRUE (completed);
    }

    RecordingSpeakerHost host;
    Wizard::WizardState wizardState;
    Wizard::DeviceState device;
    // The settings read this value when a tone starts instead of keeping a copy from construction:
    // a test raises it later and the next tone follows.
    float headroomGain = 0.25f;
    // Declared last because it is built from the members above; it is then constructed after them
    // and destroyed before them.
    Wizard::SpeakerSettings settings { host, wizardState, device, headroomGain };
};

using Settings = Wizard::SpeakerSettings;

// Switching off lists the channel as a pending removal and holds the metadata saves; switching on
// withdraws it and lets the saves and sidecars go.
TEST_F (SpeakerSettingsRules, SwitchingALoudspeakerOffOrOnKeepsThePendingRemovalAndTheSavesInStep)
{
    struct Case
    {
        const char* name;
        juce::Array<int> pendingBefore;
        juce::Array<juce::var> args;
        std::vector<bool> enabledAfter;
        juce::Array<int> pendingAfter;
        Strings calls;
    };
    // The table is synchronised only when a flag really changes. Row 1 is already off, so { 1,
    // false } only holds the saves, while { 1, true } flips it and pushes the table first. A
    // channel past the three rows, or none at all, leaves the pending list and the saves alone.
    const std::vector<Case> cases {
        { "off: listed, the table pushed, saves held", {}, { 0, false }, { false, false, true }, { 0 },
          { "syncTable", "holdMetadata" } },
        { "off again: listed once, no push", { 1 }, { 1, false }, { true, false, true }, { 1 }, { "holdMetadata" } },
        { "on: withdrawn, pushed, then the save and the held sidecars", { 1 }, { 1, true }, { true, true, true }, {},
          { "syncTable", "syncMetadata", "flushSidecars" } },
        { "on while on: withdrawn without a push", { 2 }, { 2, true }, { true, false, true }, {}, { "syncMetadata", "flushSidecars" } },
        { "outside the table: nothing", { 1 }, { 3, false }, { true, false, true }, { 1 }, {} },
        { "no channel: nothing", { 1 }, {}, { true, false, true }, { 1 }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The previous case may have flipped a row, so the table and the pending list are both set
        // anew.
        wizardState.speakerTable.enabled = { true, false, true };
        host.pending = c.pendingBefore;
        call (&Settings::nativeSetSpeakerEnabled, c.args);
        EXPECT_EQ (wizardState.speakerTable.enabled, c.enabledAfter);
        EXPECT_EQ (host.pending, c.pendingAfter);
        // Compares the whole list, so an extra request fails the case just as a missing or
        // misplaced one does.
        EXPECT_EQ (host.take(), c.calls);
    }
}

// A toggle carries no wanted state, only a channel. Row 1 starts off and comes on; it also stands
// in the pending list, from which it has to disappear.
TEST_F (SpeakerSettingsRules, AToggleWithdrawsThePendingRemovalBeforeTheTableAndTheSidecarsGoOut)
{
    struct Case
    {
        const char* name;
        juce::Array<juce::var> args;
        std::vector<bool> enabledAfter;
        Strings calls;
    };
    const std::vector<Case> cases {
        { "inside the table", { 1 }, { true, true, true }, { "syncTable", "flushSidecars" } },
        { "a negative channel flips nothing but still resyncs", { -1 }, { true, false, true }, { "syncTable", "flushSidecars" } },
        { "past the table: nothing", { 3 }, { true, false, true }, {} },
        { "no channel: nothing", {}, { true, false, true }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        wizardState.speakerTable.enabled = { true, false, true };
        // The list also holds -1, so the negative channel shows that its entry is withdrawn
        // although no row flips.
        host.pending = { 1, -1 };
        call (&Settings::nativeToggleSpeaker, c.args);
        EXPECT_EQ (wizardState.speakerTable.enabled, c.enabledAfter);
        EXPECT_EQ (host.take(), c.calls);
        // Cases that expect no request are left out: one of them has no argument to look up, the
        // other names a channel that was not pending.
        if (! c.calls.empty())
        {
            EXPECT_FALSE (host.pending.contains ((int) c.args[0]));
        }
    }
}

// Both pages first end the geometry test sweep and take the old tone off the mixer, then add the
// tone again. The geometry page switches to monitoring between the two mixer steps.
TEST_F (SpeakerSettingsRules, TheIdentifyToneEndsTheTestSweepAndTheOldToneBeforeItTakesTheOutput)
{
    struct Case
    {
        const char* name;
        void (Settings::*native) (const juce::Array<juce::var>&, Settings::Completion);
        juce::Array<juce::var> args;
        bool tone;
        Strings calls;
        // Here -1 is the channel a fresh generator reports, so it means that no tone was set up.
        // It is not compared when the case runs without a tone.
        int channel;
    };
    // The first case sends -40.0 as a second argument, yet the level must be the fixture's gain of
    // 0.25. Without a channel the loudspeaker page does not even end the sweep; without a
    // generator the sweep still ends and monitoring still starts, and only the mixer steps drop
    // out.
    const std::vector<Case> cases {
        { "the loudspeaker page", &Settings::nativeIdentifySpeaker, { 2, -40.0 }, true,
          { "endGeoSweep", "mixerRemove", "mixerAdd" }, 2 },
        { "the geometry page keeps the meter", &Settings::nativePlayIdentifyTone, { 1 }, true,
          { "endGeoSweep", "mixerRemove", "monitoring", "mixerAdd" }, 1 },
        { "no channel on the loudspeaker page: no tone", &Settings::nativeIdentifySpeaker, {}, true, {}, -1 },
        { "without a tone nothing reaches the mixer", &Settings::nativePlayIdentifyTone, { 1 }, false,
          { "endGeoSweep", "monitoring" }, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new generator for each case, so that channel and level cannot be left over from the
        // one before.
        host.tone = c.tone ? std::make_unique<Wizard::TestToneGenerator>() : nullptr;
        call (c.native, c.args);
        EXPECT_EQ (host.take(), c.calls);
        if (host.tone != nullptr)
        {
            EXPECT_EQ (host.tone->getOutputChannel(), c.channel);
            if (c.channel >= 0)
                EXPECT_FLOAT_EQ (host.tone->getLevel(), 0.25f) << "the page's headroom argument is ignored";
        }
    }

    host.tone = std::make_unique<Wizard::TestToneGenerator>();
    // A gain above one is limited: 3.0 must arrive at the tone as 1.0.
    headroomGain = 3.0f;
    call (&Settings::nativeIdentifySpeaker, { 0 });
    EXPECT_FLOAT_EQ (host.tone->getLevel(), 1.0f) << "held at full scale";
    call (&Settings::nativeStopIdentify, {});
    // The list covers both calls, as nothing was taken in between: the identify gives the first
    // three lines and the stop only the last, so stopping does not end a sweep again.
    EXPECT_EQ (host.take(), (Strings { "endGeoSweep", "mixerRemove", "mixerAdd", "mixerRemove" }));
}

// A pair that is not accepted clears both pins to -1 instead of keeping the old ones, and the rate
// state is pushed either way.
TEST_F (SpeakerSettingsRules, PinsNeedTwoDistinctNumbersAndTheRateStateFollowsEveryCall)
{
    struct Case
    {
        juce::Array<juce::var> args;
        int left, right;
    };
    // Equal channels, a string and a missing second value all clear the pair. A double counts as a
    // number, so { 1.0, 4 } gives the pins 1 and 4.
    const std::vector<Case> cases {
        { { 0, 1 }, 0, 1 }, { { 2, 2 }, -1, -1 }, { { "0", 1 }, -1, -1 }, { { 3 }, -1, -1 }, { { 1.0, 4 }, 1, 4 }, { {}, -1, -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (c.args), true).toStdString());
        // No case expects 7, so a call that left the pins untouched would show.
        device.leftPinChannel = device.rightPinChannel = 7;
        call (&Settings::nativeSetLeftRightPin, c.args);
        EXPECT_EQ (device.leftPinChannel, c.left);
        EXPECT_EQ (device.rightPinChannel, c.right);
        EXPECT_EQ (host.take(), Strings { "rateState" });
    }
}

/** Records the log, each push of the groups and each reset. */
struct RecordingGroupsHost final : Wizard::SpeakerGroupsPageHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushSpeakerGroups() override { calls.push_back ("pushGroups"); }
    // Only records the request and leaves the groups alone, which is why the reset case still
    // expects two groups afterwards.
    void resetSpeakerGroups() override { calls.push_back ("reset"); }

    Strings take() { return std::exchange (calls, {}); }

    Strings calls;
};

using Groups = Wizard::SpeakerGroupsPage;

// A refused create sends the list although nothing changed; a refused update, delete or reorder
// leaves the page without an event.
TEST (SpeakerGroupsPageRules, EveryAcceptedEditAndARefusedCreateSendTheListBackOtherRefusalsDoNot)
{
    struct Case
    {
        const char* name;
        void (Groups::*native) (const juce::Array<juce::var>&, Groups::Completion);
        juce::Array<juce::var> args;
        int groupsBefore;
        int groupsAfter;
        Strings calls;
    };
    const auto object = [] (const char* json) { return juce::JSON::parse (json); };
    // hostLogLine marks the level in the prefix: the refusal is expected with "log? " and the two
    // settings with "log ". With two groups, index 2 is the first past the list. The settings are
    // logged but send no list.
    const std::vector<Case> cases {
        { "create", &Groups::nativeCreateGroup, { object (R"({"name": "L"})") }, 2, 3, { "pushGroups" } },
        { "create at the maximum", &Groups::nativeCreateGroup, { object ("{}") }, Wizard::maxSpeakerGroups, Wizard::maxSpeakerGroups,
          { "log? WebWizard: createGroup refused \xe2\x80\x94 at the 32-group maximum", "pushGroups" } },
        { "update", &Groups::nativeUpdateGroup, { object (R"({"index": 1, "name": "R"})") }, 2, 2, { "pushGroups" } },
        { "update without an index", &Groups::nativeUpdateGroup, { object (R"({"name": "R"})") }, 2, 2, {} },
        { "delete", &Groups::nativeDeleteGroup, { 0 }, 2, 1, { "pushGroups" } },
        { "delete without an index", &Groups::nativeDeleteGroup, {}, 2, 2, {} },
        { "delete past the list", &Groups::nativeDeleteGroup, { 2 }, 2, 2, {} },
        { "reorder", &Groups::nativeReorderGroups, { juce::var (juce::Array<juce::var> { 1, 0 }) }, 2, 2, { "pushGroups" } },
        { "reorder without an order", &Groups::nativeReorderGroups, { "1,0" }, 2, 2, {} },
        { "clear", &Groups::nativeClearAllGroups, {}, 2, 0, { "pushGroups" } },
        { "reset for a new measurement", &Groups::nativeResetSpeakerGroupsForNewMeasureFlow, {}, 2, 2, { "reset" } },
        { "channel order", &Groups::nativeSetChannelOrder, { "[1,0]" }, 2, 2, { "log WebWizard: setChannelOrder = [1,0]" } },
        { "THX crossovers", &Groups::nativeSetUseThxCrossovers, { true }, 2, 2, { "log WebWizard: setUseThxCrossovers = true" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Host, state and page are new for each case, and the page comes after the two objects it
        // is built from.
        RecordingGroupsHost host;
        Wizard::WizardState wizardState;
        // The groups are default-constructed; these cases check how many remain and what was
        // requested, not what the groups contain.
        wizardState.speakerGroups.resize ((size_t) c.groupsBefore);
        Groups page { host, wizardState };
        bool completed = false;
        (page.*c.native) (c.args, [&completed] (juce::var value) { completed = value.isVoid(); });
        EXPECT_TRUE (completed);
        EXPECT_EQ ((int) wizardState.speakerGroups.size(), c.groupsAfter);
        EXPECT_EQ (host.take(), c.calls);
    }

    // A refused reorder says why and sends nothing.
    RecordingGroupsHost host;
    Wizard::WizardState wizardState;
    wizardState.speakerGroups.resize (2);
    Groups page { host, wizardState };
    // The order has the right length for two groups, but its second 0 repeats the first, so it is
    // refused as a duplicate.
    page.nativeReorderGroups ({ juce::var (juce::Array<juce::var> { 0, 0 }) }, [] (juce::var) {});
    const auto calls = host.take();
    // Exactly one line means that the warning was not followed by a push of the groups.
    ASSERT_EQ (calls.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the wording open.
    EXPECT_EQ (calls[0].rfind ("log? ", 0), 0u);
}
} // namespace
} // namespace RezovErizo::Testing

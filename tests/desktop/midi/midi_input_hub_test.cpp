// The MIDI input hub on the simulated inputs: matching stored entries to the system's list
// (same names, reordering, empty identifiers, renames, reused identifiers), hot-plug, the
// per-device rings and their filter, open errors and closing reasons, with the log lines.

#include "desktop/midi/midi_input_hub.h"
#include "midi_test_support.h"

#include "platform/midi/simulated/simulated_midi_inputs.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::Platform::Midi::SimulatedMidiInputs;
using RezovErizo::Testing::flushMessages;
using RezovErizo::Testing::runOnMessageThread;
using RezovErizo::Testing::waitUntil;
using velko::vasq::MidiInputHub;
using velko::vasq::midi::DeviceSetting;
using namespace velko::vasq::testing;

// Keeps the hub on the message thread: it is built, started and destroyed there, and its callbacks
// write the members that the tests read through runOnMessageThread.
class MidiHubTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetLog();
        runOnMessageThread ([&] { makeHub(); });
    }
    void TearDown() override
    {
        runOnMessageThread ([&] { hub.reset(); });
        flushMessages();
    }
    // Also called by tests that need a second hub, for a restart or for fresh inputs. It wires the
    // callbacks but does not start the hub, so stored settings and flags can be set first. The
    // counters and flags below are not reset and add up over both hubs.
    void makeHub()
    {
        hub = std::make_unique<MidiInputHub> (inputs);
        hub->onChanged = [this] (bool opened, bool settings) {
            ++changes;
            // The flags stay set once raised, so a test can check them after several
            // notifications.
            openedAny = openedAny || opened;
            settingsChanged = settingsChanged || settings;
        };
        // Drains as soon as the hub reports messages, so a test that wants full rings has to keep
        // the message thread busy.
        hub->onMessages = [this] { hub->drain ([this] (const MidiInputHub::Message& m) { received.push_back (m); }); };
    }
    /** Lets a list notification reach the hub and its rescan run. */
    void settle()
    {
        // The second pass picks up work that was queued while the first one ran.
        flushMessages();
        flushMessages();
    }
    // Throws on a bad index instead of reading past the end. The reference does not outlive the
    // hub.
    MidiInputHub::DeviceEntry& entry (size_t i) { return *hub->entries.at (i); }

    std::shared_ptr<SimulatedMidiInputs> inputs = std::make_shared<SimulatedMidiInputs>();
    std::unique_ptr<MidiInputHub> hub;
    int changes = 0;
    bool openedAny = false, settingsChanged = false;
    std::vector<MidiInputHub::Message> received;
};

// Two devices share a name, so only the identifier tells them apart. Binding them by name and
// place would put the disabled flag on the wrong one after the swap.
TEST_F (MidiHubTest, SameNamedDevicesKeepTheirSettingsWhenTheListingOrderSwaps)
{
    inputs->plug ("seq:20", "Pad");
    inputs->plug ("seq:24", "Pad");
    std::vector<DeviceSetting> stored;
    runOnMessageThread ([&] {
        // With nothing stored, each listed device gets an entry, and occurrence numbers those with
        // the same name from 0.
        hub->start ({});
        ASSERT_EQ (hub->entries.size(), 2u);
        EXPECT_EQ (entry (0).occurrence, 0);
        EXPECT_EQ (entry (1).occurrence, 1);
        entry (1).enabled = false;
        // Taken before the hub is destroyed, as a saved session would be.
        stored = hub->settings();
        hub.reset();
    });
    // No hub exists at this moment, so the new order is met at the next start and not through a
    // notification.
    inputs->reorder ({ "seq:24", "seq:20" });
    runOnMessageThread ([&] {
        makeHub();
        hub->start (stored);
        ASSERT_EQ (hub->entries.size(), 2u);
        // The entries keep the stored order although the listing now begins with "seq:24".
        EXPECT_EQ (entry (0).identifier, "seq:20");
        EXPECT_TRUE (entry (0).enabled);
        EXPECT_EQ (entry (0).occurrence, 1); // its place in the listing now
        EXPECT_EQ (entry (1).identifier, "seq:24");
        EXPECT_FALSE (entry (1).enabled);
        EXPECT_EQ (entry (1).occurrence, 0);
        EXPECT_TRUE (settingsChanged);
    });
}

TEST_F (MidiHubTest, AnEmptyStoredIdentifierBindsByNameAndTakesTheLiveOne)
{
    inputs->plug ("seq:30", "Keys");
    runOnMessageThread ([&] {
        // The fields are identifier, name, occurrence and enabled. The disabled flag is there to
        // show that the stored entry was bound: a newly seen device would start enabled.
        hub->start ({ { "", "Keys", 0, false } });
        ASSERT_EQ (hub->entries.size(), 1u);
        EXPECT_EQ (entry (0).identifier, "seq:30");
        EXPECT_TRUE (entry (0).present);
        EXPECT_FALSE (entry (0).enabled);
        // The identifier taken from the live device has to be saved, so this counts as a settings
        // change.
        EXPECT_TRUE (settingsChanged);
    });
}

// An identifier that comes back with another name is treated as a different device. The old
// settings are kept aside, and the new device does not inherit them.
TEST_F (MidiHubTest, ARenamedDeviceLeavesItsOldEntryUnderANewIdentifier)
{
    struct Case
    {
        bool squatter; // another device already carries "seq:40~Old"
        const char* oldEntryId;
    };
    // The parked identifier is the old one plus "~" and the old name. If a device already has
    // that, "~2" is added, so no two entries share an identifier.
    for (const auto& c : { Case { false, "seq:40~Old" }, Case { true, "seq:40~Old~2" } })
    {
        resetLog();
        // Each case needs its own device list, so the hub made in SetUp is replaced together with
        // its inputs.
        inputs = std::make_shared<SimulatedMidiInputs>();
        inputs->plug ("seq:40", "New name");
        if (c.squatter)
            inputs->plug ("seq:40~Old", "Squatter");
        runOnMessageThread ([&] {
            makeHub();
            hub->start ({ { "seq:40", "Old", 0, true } });
            // The parked old entry and the new device make two, and the squatter makes three.
            ASSERT_EQ (hub->entries.size(), c.squatter ? 3u : 2u);
            EXPECT_EQ (entry (0).identifier, c.oldEntryId);
            EXPECT_FALSE (entry (0).present);
            EXPECT_EQ (entry (1).identifier, "seq:40");
            EXPECT_EQ (entry (1).name, "New name");
            EXPECT_TRUE (entry (1).enabled);
            EXPECT_TRUE (settingsChanged);
        });
        EXPECT_EQ (countLines ("device id reused by another device: Old [seq:40] -> [" + juce::String (c.oldEntryId) + "]"), 1);
        EXPECT_EQ (countLines ("device seen: New name [seq:40]"), 1);
    }
}

TEST_F (MidiHubTest, UnpluggingAnOpenInputClosesItAndReplugReopens)
{
    inputs->plug ("seq:50", "Fader");
    runOnMessageThread ([&] {
        // Set before start, so that start itself opens the input. A hub that is not active only
        // lists its devices.
        hub->setActive (true);
        hub->start ({});
        EXPECT_TRUE (entry (0).open);
    });
    EXPECT_EQ (inputs->openPorts ("seq:50"), 1);
    inputs->unplug ("seq:50");
    settle();
    runOnMessageThread ([&] {
        EXPECT_FALSE (entry (0).open);
        EXPECT_FALSE (entry (0).present);
    });
    EXPECT_EQ (inputs->openPorts ("seq:50"), 0);
    const auto lines = midiLines();
    // indexOf gives -1 for an absent line. Without the check on closed, the order check below
    // would pass even if the close was never logged.
    const auto closed = lines.indexOf ("device closed (missing): Fader [seq:50]");
    const auto missing = lines.indexOf ("device missing: Fader");
    ASSERT_GE (closed, 0) << lines.joinIntoString ("\n");
    EXPECT_GT (missing, closed);
    EXPECT_TRUE (lines.contains ("device list changed (hot-plug notification)"));

    inputs->plug ("seq:50", "Fader");
    settle();
    // The entry was kept while the device was away, so plugging it in again reopens it without any
    // call from the test.
    runOnMessageThread ([&] { EXPECT_TRUE (entry (0).open); });
    EXPECT_EQ (countLines ("device opened: Fader [seq:50]"), 2);
}

TEST_F (MidiHubTest, AFullRingDropsAndCountsWhileOtherDevicesStillQueue)
{
    inputs->plug ("a", "A");
    inputs->plug ("b", "B");
    runOnMessageThread ([&] {
        hub->setActive (true);
        hub->start ({});
        // The message thread is held here, so nothing drains while the sender fills the rings.
        for (int i = 0; i < 1025; ++i)
            inputs->send ("a", { 0xB0, 7, (std::uint8_t) (i & 127) });
        for (int i = 0; i < 3; ++i)
            inputs->send ("b", { 0x90, 60, 100 });
        // The sender works on its own thread, so the drop count is final only once it has
        // finished.
        inputs->waitUntilSent();
        // A ring holds 1024 messages, so of 1025 exactly one is lost. The second device has its
        // own ring and loses none.
        EXPECT_EQ (hub->droppedTotal(), 1);
    });
    // The hub can drain only after the block above releases the message thread. 1024 + 3 = 1027
    // messages are expected.
    ASSERT_TRUE (waitUntil ([&] {
        int n = 0;
        runOnMessageThread ([&] { n = (int) received.size(); });
        return n == 1027;
    }));
    runOnMessageThread ([&] {
        // Device by device, each in arrival order.
        EXPECT_EQ (received.front().entryId, entry (0).entryId);
        // The last message kept from the first device has index 1023, so its value is 127. The one
        // dropped was the newest, not the oldest: a ring that overwrote would end with 1024 & 127
        // = 0.
        EXPECT_EQ (received[1023].data2, 1023 & 127);
        EXPECT_EQ (received.back().entryId, entry (1).entryId);
        EXPECT_EQ (received.back().status, 0x90);
    });
}

TEST_F (MidiHubTest, OnlyNotesControlChangesAndPitchBendReachTheEngine)
{
    inputs->plug ("a", "A");
    runOnMessageThread ([&] {
        hub->setActive (true);
        hub->start ({});
    });
    // Key pressure, program change, channel pressure, a system exclusive message and a clock tick,
    // none of which a mapping can use.
    for (const auto& bytes : std::vector<std::vector<std::uint8_t>> { { 0xA0, 60, 10 }, { 0xC0, 5 }, { 0xD0, 40 }, { 0xF0, 0x7E, 0x01, 0xF7 }, { 0xF8 } })
        inputs->send ("a", bytes);
    // Sent after the unwanted ones. Once these two have arrived, anything the filter had let
    // through would have come before them.
    inputs->send ("a", { 0xE3, 0x01, 0x40 });
    inputs->send ("a", { 0x85, 60 }); // two bytes: data2 is 0
    inputs->waitUntilSent();
    ASSERT_TRUE (waitUntil ([&] {
        size_t n = 0;
        runOnMessageThread ([&] { n = received.size(); });
        return n == 2;
    }));
    runOnMessageThread ([&] {
        // The status byte is passed on whole, with the channel in its low four bits.
        EXPECT_EQ (received[0].status, 0xE3);
        EXPECT_EQ (received[0].data2, 0x40);
        EXPECT_EQ (received[1].status, 0x85);
        EXPECT_EQ (received[1].data2, 0);
        // Filtered messages are not losses, so they do not count as dropped.
        EXPECT_EQ (hub->droppedTotal(), 0);
    });
}

TEST_F (MidiHubTest, ARepeatedOpenErrorIsLoggedOnceAndRetriedUntilItOpens)
{
    inputs->plug ("seq:60", "Busy");
    inputs->setOpenFails ("seq:60", true);
    runOnMessageThread ([&] {
        hub->setActive (true);
        hub->start ({});
        EXPECT_EQ (entry (0).lastError, MidiInputHub::openErrorText);
        // Start has already reported the first failure, so only the retries are counted.
        changes = 0;
        hub->retryFailedOpens();
        hub->retryFailedOpens();
        EXPECT_EQ (changes, 0); // the same text again is no change
    });
    // Three attempts failed, the start and two retries, but the text is logged only when it
    // changes.
    EXPECT_EQ (countLines ("open error: Busy [seq:60]: Could not open this MIDI device. Another application may be using it."), 1);
    inputs->setOpenFails ("seq:60", false);
    runOnMessageThread ([&] {
        hub->retryFailedOpens();
        EXPECT_TRUE (entry (0).open);
        EXPECT_TRUE (entry (0).lastError.isEmpty());
        // An open made by a retry is also reported through onChanged, which is how the engine
        // learns to forget half-received 14-bit pairs.
        EXPECT_TRUE (openedAny);
    });
}

TEST_F (MidiHubTest, DisablingAndGoingIdleCloseWithTheirReasons)
{
    inputs->plug ("x", "X");
    inputs->plug ("y", "Y");
    runOnMessageThread ([&] {
        hub->setActive (true);
        hub->start ({});
        // Changing the flag closes nothing by itself. reconcile compares the entries with what
        // should be open and returns true because something changed.
        entry (0).enabled = false;
        bool opened = false;
        EXPECT_TRUE (hub->reconcile (opened));
        // Closes the remaining input directly, with no reconcile call needed here.
        hub->setActive (false);
        EXPECT_FALSE (entry (1).open);
        EXPECT_TRUE (entry (1).idle);
        EXPECT_FALSE (entry (0).idle); // disabled, so not waiting
        hub->stop();
    });
    EXPECT_EQ (countLines ("device closed (disabled): X [x]"), 1);
    EXPECT_EQ (countLines ("device closed (idle): Y [y]"), 1);
    EXPECT_EQ (inputs->openPorts ("x") + inputs->openPorts ("y"), 0);
}

TEST_F (MidiHubTest, ASuspendedHubKeepsItsEntriesAndOpensNothing)
{
    inputs->plug ("s", "Stored");
    runOnMessageThread ([&] {
        // Set before start, which would otherwise scan the system and open the device.
        hub->suspended = true;
        hub->setActive (true);
        hub->start ({ { "s", "Stored", 0, true } });
        ASSERT_EQ (hub->entries.size(), 1u);
        // The device is plugged in, but a suspended hub does not match its entries against the
        // system's list, so the entry stays as stored.
        EXPECT_FALSE (entry (0).present);
        hub->retryFailedOpens();
    });
    // A hot-plug change must not wake the hub either: no open and no log line may follow.
    inputs->unplug ("s");
    settle();
    EXPECT_EQ (inputs->successfulOpens ("s"), 0);
    EXPECT_TRUE (midiLines().isEmpty());
}

TEST_F (MidiHubTest, ControlCharactersInNamesAreEscapedInLogLines)
{
    // Device names come from outside the program. A raw newline would split one log entry in two,
    // and the second half would look like a line of its own.
    inputs->plug ("id\n1", "Evil\n[midi] forged\x01");
    runOnMessageThread ([&] { hub->start ({}); });
    EXPECT_EQ (countLines ("device seen: Evil\\n[midi] forged\\x01 [id\\n1]"), 1);
}
} // namespace

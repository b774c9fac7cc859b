// The knob tick against the fake Tilmet on the real local channel (knob_tick_fixture.h),
// and its pure parts: the L_PUBLISH payload, the name cut and the crash-report context.

#include "knob_tick_fixture.h"

namespace RezovErizo::KnobPlugin
{
namespace
{
//==============================================================================
TEST (KnobPublishPayload, ReportsLevelsAndFlags)
{
    const struct
    {
        const char* what;
        KnobPublishInputs inputs;
        bool echoValid;
        uint16_t echo;
        // 16-bit values, low byte first: the level at byte 4, the ceiling at 6, the floor at 8 and
        // the dim at 10, all in hundredths of a dB; the flags are at 13 and the echo id at 14. A
        // dim of -30 dB is -3000, or 0xF448, and is sent as 48 F4.
        Bytes expected;
    } cases[] = {
        { "unity, limit on", { 1.0, true, -30.0f, false, false, false }, false, 0,
          { 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xE0, 0x48, 0xF4, 0, 0x04, 0, 0 } },
        { "zero gain is the floor; limit off gives the ceiling 1204", { 0.0, false, 0.0f, true, true, true }, false, 0,
          { 0, 0, 0, 0, 0xC0, 0xE0, 0xB4, 0x04, 0xC0, 0xE0, 0, 0, 0, 0x0B, 0, 0 } },
        { "a loud gain saturates at 1204", { 100.0, false, 0.0f, false, false, false }, false, 0,
          { 0, 0, 0, 0, 0xB4, 0x04, 0xB4, 0x04, 0xC0, 0xE0, 0, 0, 0, 0, 0, 0 } },
        { "a faint gain saturates at -8000", { 1e-6, true, 0.0f, false, false, false }, false, 0,
          { 0, 0, 0, 0, 0xC0, 0xE0, 0, 0, 0xC0, 0xE0, 0, 0, 0, 0x04, 0, 0 } },
        { "dim rounds half away from zero; an echo is flagged", { 1.0, true, -0.125f, false, false, false }, true, 0x1234,
          { 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xE0, 0xF3, 0xFF, 0, 0x14, 0x34, 0x12 } },
        { "dim below the floor is the floor", { 1.0, true, -120.0f, false, false, false }, false, 0,
          { 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xE0, 0xC0, 0xE0, 0, 0x04, 0, 0 } },
    };
    // Gain 100 is 40 dB, or 4000, and is held at 1204; gain 1e-6 is -120 dB, or -12000, and is
    // held at -8000. A dim of -0.125 dB is -12.5 and becomes -13, or 0xFFF3. In the flags the
    // limit gives 0x04 and an echo adds 0x10, hence 0x14.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto payload = KnobTick::publishPayload (c.inputs, c.echoValid, c.echo);
        EXPECT_EQ (Bytes (payload.begin(), payload.end()), c.expected);
    }
}

TEST (KnobNameCut, NeverEndsInsideACharacter)
{
    const std::string ascii21 (21, 'a');
    const std::string ascii20 (20, 'a');
    const struct
    {
        const char* what;
        std::string name;
        std::string expected;
    } cases[] = {
        { "30 ASCII characters", std::string (30, 'x'), std::string (22, 'x') },
        { "a two-byte character starting at byte 22", ascii21 + "\xc3\xa9", ascii21 },
        { "a two-byte character ending at byte 22", ascii20 + "\xc3\xa9" + "z", ascii20 + "\xc3\xa9" },
        { "a three-byte character cut after two bytes", ascii20 + "\xe2\x82\xac", ascii20 },
        { "a four-byte character cut after three bytes", std::string (19, 'a') + "\xf0\x9f\x8e\x9b", std::string (19, 'a') },
        { "short names stay", "Mix", "Mix" },
        { "empty", "", "" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The limit counts bytes, not characters, and a character that does not fit is dropped
        // whole: 20 letters and a three-byte character make 23 bytes, so 20 remain and not 22.
        EXPECT_EQ (KnobTick::cutName (c.name.c_str(), 22), c.expected);
    }
}

TEST (KnobCrashContext, NamesTheLinkAndEveryKnownKnob)
{
    KnobPanelState state;
    // Without a valid status the link reads NO_CHANNEL, and without a committed list no count is
    // given. That differs from a committed list with no rows, which reads as 0 knobs below.
    EXPECT_EQ (KnobTick::crashContext (state), "Knob helper link: NO_CHANNEL; knob list not received\n");

    state.statusValid = true;
    state.status.state = 4;
    state.list.committedValid = true;
    EXPECT_EQ (KnobTick::crashContext (state), "Knob helper link: CONNECTED; 0 known knob(s)\n");

    // The count decides how many entries are written. first and second are references into state,
    // so later changes to them show in the next call.
    state.list.committedCount = 2;
    auto& first = state.list.committed[0];
    first.flags = 3;
    first.carrier = 2;
    // Only the first six of the eight id bytes are printed, in stored order.
    first.deviceId = { 1, 2, 3, 4, 5, 6, 7, 8 };
    first.pairedAt = 1699974000000; // 2023-11-14, 15:00 UTC
    auto& second = state.list.committed[1];
    // Carrier 9 is written as none, and a pairing time left at its default as a dash.
    second.carrier = 9;
    second.deviceId = { 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0, 1 };
    state.firmwareValid = true;
    state.firmware.deviceId = first.deviceId;
    // Matched to the first knob by device id and padded to four digits, so 345 becomes 1.0.0345.
    // The second knob has no such report and reads unknown.
    state.firmware.currentBuild = 345;
    state.notes.count = 1;
    state.notes.entries[0].deviceId = second.deviceId;
    state.notes.entries[0].kind = 2;
    EXPECT_EQ (KnobTick::crashContext (state), "Knob helper link: CONNECTED; 2 known knob(s)\n"
                                               "knob 010203040506 CONNECTED [in use] [authenticated] ble fw 1.0.0345 bound 2023-11-14\n"
                                               "knob aabbccddeeff UNAVAILABLE none fw unknown bound -\n");

    state.status.state = 9;
    // A build in the row itself wins over the firmware report, which still says 345.
    first.firmwareBuild = 12;
    // 70 characters cover the first line (43 with its line break) and the 27 up to CONNECTED: the
    // knob keeps its own state while the link reads UNKNOWN.
    EXPECT_EQ (KnobTick::crashContext (state).substr (0, 70), "Knob helper link: UNKNOWN; 2 known knob(s)\n"
                                                              "knob 010203040506 CONNECTED");
    EXPECT_NE (KnobTick::crashContext (state).find ("fw 1.0.0012"), std::string::npos);
}

//==============================================================================
TEST_F (KnobTickTest, PublishesOnlyWhatChanged)
{
    host.inputs = { 1.0, true, -30.0f, false, false, false };
    becomeTarget();
    // Two ticks without a change must add no frame. Had one been sent, the second frame below
    // would still hold a dim of -3000.
    tick.tick();
    tick.tick();
    host.inputs.dimAmountDb = -20.0f;
    tick.tick();
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_PUBLISH).size() >= 2; }));
    const auto published = framesOfType (LocalFrame::L_PUBLISH);
    ASSERT_EQ (published.size(), 2u);
    EXPECT_EQ (published[0], (Bytes { 0x4B, 1, 4, 16, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xE0, 0x48, 0xF4, 0, 4, 0, 0 }));
    // Index 18 is payload byte 10, the low byte of the dim: -2000 is 0xF830.
    EXPECT_EQ (published[1][18], 0x30); // -2000
    EXPECT_EQ (published[1][19], 0xF8);

    // Losing the knob stops the publishing; a new target sends the whole state again.
    send (LocalFrame::L_TARGET, { 0 });
    // The loss has to be seen first, as the wait in becomeTarget() would otherwise be met by the
    // old value.
    ASSERT_TRUE (tickUntil ([&] { return ! tick.panel().knobTarget; }));
    becomeTarget();
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_PUBLISH).size() == 3; }));
    // Same bytes as the last frame: the comparison with what was sent before starts afresh for a
    // new target.
    EXPECT_EQ (framesOfType (LocalFrame::L_PUBLISH)[2], published[1]);
}

TEST_F (KnobTickTest, PublishesTheSnapshotListAfterItsNames)
{
    host.slots.filled[0] = true;
    host.slots.names[0] = juce::String (std::string (30, 'n'));
    host.slots.filled[3] = true;
    host.slots.names[3] = juce::String::fromUTF8 ((std::string (21, 'a') + "\xc3\xa9").c_str());
    // Not one of the filled slots, which is why the list frame below carries 255 as its active
    // slot.
    host.slots.activeSlot = 12;
    becomeTarget();
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_SNAPSHOTS).size() == 1; }));
    // 13 is L_SNAPNAME and 12 is L_SNAPSHOTS: both names go out before the list that refers to
    // them.
    EXPECT_EQ (typesFrom (LocalFrame::L_SNAPNAME), (std::vector<int> { 13, 13, 12 }));
    const auto names = framesOfType (LocalFrame::L_SNAPNAME);
    Bytes first { 0x4B, 1, 13, 24, 7, 0, 0, 0, 0, 0 };
    // Header, slot and a zero byte make 10; filling up to 32 adds 22 name bytes, so the 30 letters
    // were cut to 22.
    first.resize (32, 'n');
    EXPECT_EQ (names[0], first);
    Bytes fourth { 0x4B, 1, 13, 24, 7, 0, 0, 0, 3, 0 };
    // The 21 letters end at index 30. The two-byte character would pass the 22-byte limit, so it
    // is left out whole and a zero fills the last byte.
    fourth.resize (31, 'a');
    fourth.push_back (0);
    EXPECT_EQ (names[1], fourth);
    // The mask 0x0009 has bits 0 and 3 set, for the two filled slots.
    EXPECT_EQ (framesOfType (LocalFrame::L_SNAPSHOTS)[0], (Bytes { 0x4B, 1, 12, 8, 7, 0, 0, 0, 0x09, 0x00, 255, 10, 0, 0, 0, 0 }));

    // A slot change is looked at when marked; an unchanged list sends nothing, an active
    // empty slot is none.
    host.slots.activeSlot = 3;
    tick.markSnapshotsChanged();
    tick.tick();
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_SNAPSHOTS).size() == 2; }));
    EXPECT_EQ (framesOfType (LocalFrame::L_SNAPSHOTS)[1][10], 3);
    tick.markSnapshotsChanged();
    tick.tick();
    host.slots.activeSlot = 5;
    tick.markSnapshotsChanged();
    tick.tick();
    // Had the unchanged list gone out above, it would be the third frame and carry 3, not 255.
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_SNAPSHOTS).size() == 3; }));
    EXPECT_EQ (framesOfType (LocalFrame::L_SNAPSHOTS)[2][10], 255);

    // A store that is reloading keeps the list waiting.
    host.slots.unavailable = true;
    host.slots.activeSlot = 0;
    tick.markSnapshotsChanged();
    tick.tick();
    host.slots.unavailable = false;
    // No new mark is needed: the one set while the store was unavailable is still pending.
    tick.tick();
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_SNAPSHOTS).size() == 4; }));
    EXPECT_EQ (framesOfType (LocalFrame::L_SNAPSHOTS)[3][10], 0);
    // Four lists with two names each give 4 x 3 = 12 frames. The names are thus sent again even
    // when only the active slot changed, and no other type came in between.
    EXPECT_EQ (typesFrom (LocalFrame::L_SNAPNAME).size(), 12u);
}

TEST_F (KnobTickTest, AsksAgainForAnIncompleteListEverySecond)
{
    send (LocalFrame::L_KNOB_ROW, row (5, 0, 3, 11));
    send (LocalFrame::L_KNOB_ROW, row (5, 2, 3, 13));
    const auto& list = tick.panel().list;
    // Rows 0 and 2 set bits 0 and 2 of the mask; the missing bit 1 keeps the list incomplete.
    ASSERT_TRUE (tickUntil ([&] { return list.receivedMask == 0b101; }));
    EXPECT_TRUE (list.incomplete);
    EXPECT_EQ (list.assemblyStart, 1000);

    // 999 ms after the start is too early. At 1000 ms the request goes out and assemblyStart moves
    // to the current time, so the next one is due at 3000.
    clock.now = 1999;
    tick.tick();
    EXPECT_EQ (list.assemblyStart, 1000);
    clock.now = 2000;
    tick.tick();
    EXPECT_EQ (list.assemblyStart, 2000);
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_LIST_AGAIN).size() == 1; }));
    EXPECT_EQ (framesOfType (LocalFrame::L_LIST_AGAIN)[0], (Bytes { 0x4B, 1, 19, 0, 7, 0, 0, 0 }));
    clock.now = 3000;
    tick.tick();
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_LIST_AGAIN).size() == 2; }));

    // An older generation is ignored; a newer one starts over.
    send (LocalFrame::L_KNOB_ROW, row (4, 1, 3, 12));
    sync();
    EXPECT_EQ (list.receivedMask, 0b101u);
    clock.now = 3500;
    send (LocalFrame::L_KNOB_ROW, row (6, 0, 2, 21));
    ASSERT_TRUE (tickUntil ([&] { return list.generation == 6; }));
    EXPECT_EQ (list.receivedMask, 0b1u);
    EXPECT_EQ (list.assemblyStart, 3500);
    // No generation has been complete so far, so there is nothing committed to show.
    EXPECT_FALSE (list.committedValid);

    // Read before the last row is sent, so that the push made on committing counts as new.
    const int pushes = host.pushes;
    send (LocalFrame::L_KNOB_ROW, row (6, 1, 2, 22, 3, 1699974000000));
    ASSERT_TRUE (tickUntil ([&] { return list.committedValid; }));
    EXPECT_FALSE (list.incomplete);
    EXPECT_EQ (list.committedCount, 2);
    EXPECT_GT (host.pushes, pushes);
    EXPECT_NE (host.context.find ("2 known knob(s)"), std::string::npos);

    // A list of no rows commits at once.
    send (LocalFrame::L_KNOB_ROW, { 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 });
    ASSERT_TRUE (tickUntil ([&] { return list.generation == 7; }));
    EXPECT_TRUE (list.committedValid);
    EXPECT_EQ (list.committedCount, 0);
    // Compared from the semicolon on, which leaves the link state open but lets no knob line
    // follow.
    EXPECT_EQ (host.context.substr (host.context.find (';')), "; 0 known knob(s)\n");
}

TEST_F (KnobTickTest, TheSeventeenthNoteReplacesTheLeastRecentlyUpdated)
{
    for (uint64_t id = 1; id <= 16; ++id)
    {
        auto note = idBytes (id);
        note.insert (note.end(), { 0x11, 0 });
        send (LocalFrame::L_KNOB_NOTE, note);
    }
    // This makes knob 2 the one updated longest ago, so note 17 takes its place. Without the
    // update knob 1 would be the one to go.
    auto update = idBytes (1);
    update.insert (update.end(), { 0x13, 2 }); // knob 1 now connected
    send (LocalFrame::L_KNOB_NOTE, update);
    auto newest = idBytes (17);
    newest.insert (newest.end(), { 0x10, 0 });
    send (LocalFrame::L_KNOB_NOTE, newest);

    const auto& notes = tick.panel().notes;
    const auto id = [] (uint64_t word) {
        KnobDeviceId bytes {};
        for (size_t i = 0; i < 8; ++i)
            bytes[i] = static_cast<uint8_t> (word >> (8 * i));
        return bytes;
    };
    // Frames are applied in order, so once note 17 is there, the 16 notes and the update before it
    // are in as well.
    ASSERT_TRUE (tickUntil ([&] { return notes.find (id (17)) != nullptr; }));
    EXPECT_EQ (notes.count, 16);
    EXPECT_EQ (notes.find (id (2)), nullptr);
    ASSERT_NE (notes.find (id (1)), nullptr);
    // Kind 3 comes from 0x13 and carrier 2 from the byte after it. The update changed the existing
    // entry, so the count stayed at 16.
    EXPECT_EQ (notes.find (id (1))->kind, 3);
    EXPECT_EQ (notes.find (id (1))->carrier, 2);
    EXPECT_NE (notes.find (id (3)), nullptr);
}

TEST_F (KnobTickTest, AChannelLossForgetsTheKnobButNotTheWish)
{
    tick.panel().wantsKnob = true;
    becomeTarget();
    send (LocalFrame::L_KNOB_ROW, row (1, 0, 1, 5, 1));
    ASSERT_TRUE (tickUntil ([&] { return tick.panel().list.committedValid; }));
    tick.panel().pairing.open = true;
    // Far beyond the clock's 1000, so it is the channel loss that clears it below and not an
    // expired deadline.
    tick.panel().pairing.deadlineMs = 99999;

    tilmet.closeConnections();
    ASSERT_TRUE (tickUntil ([&] { return ! tick.panel().list.committedValid; }));
    const auto& panel = tick.panel();
    EXPECT_EQ (host.context, "Knob helper link: NO_CHANNEL; knob list not received\n");
    EXPECT_FALSE (panel.knobTarget);
    EXPECT_FALSE (panel.statusValid);
    EXPECT_FALSE (panel.pairing.open);
    EXPECT_EQ (panel.pairing.deadlineMs, 0);
    EXPECT_EQ (panel.notes.count, 0);
    EXPECT_TRUE (panel.wantsKnob);
    // The generation number stays although the rows are forgotten.
    EXPECT_EQ (panel.list.generation, 1);
    const auto publishes = framesOfType (LocalFrame::L_PUBLISH).size();
    tick.tick();
    // The channel was closed and the clock stood still, so this loss must not be logged as
    // silence.
    EXPECT_EQ (linesWith ("knob client: no frame"), 0);

    // Back up and driving again, the whole state goes out once more.
    ASSERT_TRUE (tickUntil ([&] { return client->isRegistered(); }));
    becomeTarget();
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_PUBLISH).size() == publishes + 1; }));
}

TEST_F (KnobTickTest, ASilentChannelIsDroppedOncePerSpell)
{
    // Exactly 10000 ms without a frame is still accepted; 10001 ms is not.
    clock.now += 10000;
    tick.tick();
    EXPECT_EQ (linesWith ("knob client: no frame"), 0);
    clock.now += 1;
    tick.tick();
    tick.tick();
    ASSERT_TRUE (waitUntil ([&] { return linesWith ("knob client: channel down (silent)") == 1; }));
    tick.tick();
    EXPECT_EQ (linesWith (juce::String::fromUTF8 ("knob client: no frame for 10001 ms \xe2\x80\x94 dropping the channel")), 1);
    // Three ticks ran past the limit, yet the line was logged once.
    EXPECT_EQ (linesWith ("knob client: no frame"), 1);
}

TEST_F (KnobTickTest, LosingTheKnobClearsTheWishWithoutTellingTilmet)
{
    tick.panel().wantsKnob = true;
    // The panel and the client each hold the wish, so both are set. This call also accounts for
    // the single request expected below.
    client->setWantsKnob (true);
    send (LocalFrame::L_TARGET, { 0 });
    ASSERT_TRUE (tickUntil ([&] { return ! tick.panel().wantsKnob; }));
    EXPECT_FALSE (client->getWantsKnob());
    becomeTarget();
    // The publish serves as a marker: a request sent when the wish was cleared would have gone out
    // before it and be counted below.
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_PUBLISH).size() == 1; }));
    const auto asks = framesOfType (LocalFrame::L_REQ_TARGET);
    ASSERT_EQ (asks.size(), 1u);
    EXPECT_EQ (asks[0][8], 1);
}

TEST_F (KnobTickTest, TurnsMoveTheVolumeOnlyWhileDriven)
{
    // 10-byte input: unused u32, delta +100, two unused bytes, id 9.
    const Bytes turn { 0, 0, 0, 0, 100, 0, 0, 0, 9, 0 };
    send (LocalFrame::L_KNOB_INPUT, turn);
    // The turn has been handled once this returns, so the unchanged gain means it was refused and
    // not merely late.
    sync();
    EXPECT_FLOAT_EQ (parameters.gain, 1.0f);
    EXPECT_FALSE (knob.hasEcho());

    becomeTarget();
    const int before = host.userActions;
    send (LocalFrame::L_KNOB_INPUT, turn);
    ASSERT_TRUE (tickUntil ([&] { return knob.hasEcho(); }));
    EXPECT_GT (host.userActions, before);
    // Unity gain is level 0 and the delta counts hundredths of a dB, so +100 is 1 dB up, a gain of
    // about 1.122.
    EXPECT_EQ (DeltaApplier::levelOfGain (parameters.gain), 100);
    // The first publish came with becoming the target; the second carries the moved volume and the
    // echo.
    ASSERT_TRUE (waitUntil ([&] { return framesOfType (LocalFrame::L_PUBLISH).size() == 2; }));
    const auto echoed = framesOfType (LocalFrame::L_PUBLISH)[1];
    // Payload bytes 4, 13 and 14: the low byte of the level, the flags with the echo bit 0x10, and
    // the low byte of the turn's id.
    EXPECT_EQ (echoed[12], 100);
    EXPECT_EQ (echoed[21] & 0x10, 0x10);
    EXPECT_EQ (echoed[22], 9);

    // A press acts only with the acted kind.
    send (LocalFrame::L_KNOB_PRESS, { 0, 0, 0, 0, 1, 1, 0, 0 });
    send (LocalFrame::L_KNOB_PRESS, { 0, 0, 0, 0, 1, 2, 0, 0 });
    sync (4);
    EXPECT_EQ (parameters.mutes, 1);
}

TEST_F (KnobTickTest, RecordsPairingAnswersOnlyForItsOwnRequest)
{
    const struct
    {
        const char* what;
        bool open;
        uint8_t state;
        uint8_t carrier;
        bool taken;
        bool staysOpen;
        int64_t deadline;
    } cases[] = {
        { "an answer to another instance", false, 3, 0, false, false, 0 },
        { "an adoption every instance shows", false, 0, 2, true, false, 0 },
        { "an exchange started", true, 4, 2, true, true, 1000 + 135000 },
        { "an exchange failed", true, 2, 1, true, true, 1000 + 135000 },
        { "a window expired", true, 3, 0, true, false, 0 },
    };
    // States 4 and 2 leave the window open and restart its time at the clock's 1000 plus 135000
    // ms. State 3 closes it and clears the deadline, but is ignored when no window is open; state
    // 0 is taken even then.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto& pairing = tick.panel().pairing;
        pairing = {};
        pairing.open = c.open;
        // asked, problem and the deadline start at values a taken answer must replace. 900000 lies
        // far ahead of the clock, so no tick ends the window by itself.
        pairing.asked = true;
        pairing.problem = 1;
        pairing.deadlineMs = 900000;
        send (LocalFrame::L_PAIR_STATE, { c.state, c.carrier, 0, 0 });
        sync();
        EXPECT_EQ (pairing.resultValid, c.taken);
        if (c.taken)
        {
            EXPECT_EQ (pairing.result, c.state);
            EXPECT_EQ (pairing.carrier, c.carrier);
            EXPECT_FALSE (pairing.asked);
            EXPECT_EQ (pairing.problem, 0);
            EXPECT_EQ (pairing.open, c.staysOpen);
            EXPECT_EQ (pairing.deadlineMs, c.deadline);
        }
        else
        {
            // The preset is untouched, so an ignored answer does not restart or clear the time.
            EXPECT_EQ (pairing.deadlineMs, 900000);
        }
    }

    // No answer before the deadline.
    auto& pairing = tick.panel().pairing;
    pairing = {};
    pairing.open = true;
    pairing.deadlineMs = 1010;
    // One millisecond before the deadline nothing happens; reaching it, at 1010, is enough to end
    // the wait.
    clock.now = 1009;
    tick.tick();
    EXPECT_EQ (pairing.problem, 0);
    clock.now = 1010;
    const int pushes = host.pushes;
    tick.tick();
    EXPECT_EQ (pairing.problem, RadioPairing::noAnswer);
    EXPECT_FALSE (pairing.open);
    EXPECT_EQ (pairing.deadlineMs, 0);
    // Expiry pushes the page exactly once.
    EXPECT_EQ (host.pushes, pushes + 1);
}

TEST_F (KnobTickTest, ChoosesItsPeriod)
{
    tick.tick();
    EXPECT_EQ (pacer->period(), KnobTick::kSlowPeriodMs); // up, another instance drives
    becomeTarget();
    EXPECT_EQ (pacer->period(), KnobTick::kFastPeriodMs); // no status yet
    sync (0);
    EXPECT_EQ (pacer->period(), KnobTick::kSlowPeriodMs); // no knob
    sync (4);
    EXPECT_EQ (pacer->period(), KnobTick::kFastPeriodMs); // connected

    tilmet.closeConnections();
    ASSERT_TRUE (tickUntil ([&] { return client->getStatus() == KnobClient::notReachable; }));
    // The recorder changes only through runEvery(), so 0 means the tick turned its own pacing off
    // when the channel became unreachable. wakeHere() starts it again at the fast period.
    EXPECT_EQ (pacer->period(), 0);
    tick.wakeHere();
    EXPECT_EQ (pacer->period(), KnobTick::kFastPeriodMs);
    tick.stop();
    EXPECT_EQ (pacer->period(), 0);
    // After stop() a wake must change nothing, unlike after a lost channel.
    tick.wakeHere();
    EXPECT_EQ (pacer->period(), 0);
}
} // namespace
} // namespace RezovErizo::KnobPlugin

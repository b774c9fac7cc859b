// The page's knob functions on a knob tick whose client is registered with the fake
// Tilmet (knob_tick_fixture.h): the frames they send and the pairing fields they set.

#include "plugin/knob/knob_page_natives.h"

#include "knob_tick_fixture.h"

namespace RezovErizo::KnobPlugin
{
namespace
{
// Stands in for the page. Time is the fixture's atomic clock, so a test moves it by adding to
// clock.now instead of waiting, and the two outgoing calls are just counted or recorded.
class RecordingPage final : public KnobPageNatives::Page
{
public:
    explicit RecordingPage (Clock& c) : clock (c) {}
    int64_t nowMs() override { return clock.now.load(); }
    void pushPageState() override { ++pushes; }
    void republishLinkedIfSynced (bool on) override { linked.push_back (on); }

    Clock& clock;
    int pushes = 0;
    std::vector<bool> linked;
};

struct KnobPageNativesTest : KnobTickTest
{
    // Members are built in the order they are declared, and natives takes page, so page has to
    // stay above it.
    RecordingPage page { clock };
    KnobPageNatives natives { tick, start, link, page };

    /** Waits for the frames of a type to reach count. */
    std::vector<Bytes> awaitFrames (uint8_t type, size_t count)
    {
        // The result holds all frames of the type so far, possibly more than count, in the order
        // received. Frames pile up over a test, so callers pass a running total and not the number
        // they just caused.
        EXPECT_TRUE (waitUntil ([&] { return framesOfType (type).size() >= count; }));
        return framesOfType (type);
    }

    /** Frames are sent in order: a sentinel frame after the calls proves that the calls
        before it sent no frame of the type. */
    size_t countAfterSentinel (uint8_t type)
    {
        // The earlier sentinels are counted first, so this works repeatedly within one test.
        // forgetKnob also resets the pairing fields, so check those before calling this.
        const auto sentinels = framesOfType (LocalFrame::L_FORGET_ALL).size();
        natives.forgetKnob ({});
        awaitFrames (LocalFrame::L_FORGET_ALL, sentinels + 1);
        return framesOfType (type).size();
    }
};

// Each row starts from a stale problem and a stale result, which shows that an accepted code
// clears them.
TEST_F (KnobPageNativesTest, RadioPairingCodes)
{
    const struct
    {
        const char* code;
        bool sent;
        Bytes payload;
        // "0042" has its four digits but travels as the number 42, low byte first: 0x2A, 0x00. An
        // empty text is accepted too and sends 0xFF, 0xFF in place of a code.
        bool withCode;
    } cases[] = {
        { "12a4", false, {}, false },
        { "123", false, {}, false },
        { "0042", true, { 1, 0, 0x2A, 0x00 }, true },
        { "", true, { 1, 0, 0xFF, 0xFF }, false },
    };
    // Counts the accepted rows, because the frames of earlier rows are still in the list;
    // frames.back() is then the frame of the current row.
    size_t sent = 0;
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.code);
        auto& pairing = tick.panel().pairing;
        pairing = {};
        pairing.problem = 2;
        pairing.resultValid = true;
        // Moving the clock for each row makes the deadline differ from the previous one, so a
        // deadline left over from an earlier row would fail.
        clock.now += 1000;
        natives.setKnobRadioPairing ({ true, c.code });
        if (! c.sent)
        {
            // A refused code must leave the total where the accepted rows put it.
            EXPECT_EQ (countAfterSentinel (LocalFrame::L_PAIR_RADIO), sent);
            continue;
        }
        ++sent;
        const auto frames = awaitFrames (LocalFrame::L_PAIR_RADIO, sent);
        // The payload starts after an eight byte header.
        EXPECT_EQ (Bytes (frames.back().begin() + 8, frames.back().end()), c.payload);
        EXPECT_TRUE (pairing.open);
        EXPECT_TRUE (pairing.asked);
        EXPECT_FALSE (pairing.resultValid);
        EXPECT_EQ (pairing.problem, 0);
        EXPECT_EQ (pairing.withCode, c.withCode);
        EXPECT_EQ (pairing.codeEntered, c.withCode);
        EXPECT_EQ (pairing.deadlineMs, clock.now.load() + 135000);
    }
}

// Complements the frame check above: a refusal must keep the previous result and its deadline,
// too.
TEST_F (KnobPageNativesTest, RefusedCodesChangeNothing)
{
    auto& pairing = tick.panel().pairing;
    pairing.problem = 2;
    pairing.resultValid = true;
    pairing.deadlineMs = 5;
    natives.setKnobRadioPairing ({ true, "12a4" });
    natives.setKnobRadioPairing ({ true, "123" });
    EXPECT_EQ (pairing.problem, 2);
    EXPECT_TRUE (pairing.resultValid);
    EXPECT_EQ (pairing.deadlineMs, 5);
}

// Opening allows 135 s, of which 35 s remain at the first close; closing shortens that to 5 s. A
// second close one second later still sends a frame but must not push the deadline back to
// closedAt + 6000.
TEST_F (KnobPageNativesTest, ClosingGivesTilmetFiveSeconds)
{
    auto& pairing = tick.panel().pairing;
    natives.setKnobRadioPairing ({ true, "1234" });
    clock.now += 100000;
    natives.setKnobRadioPairing ({ false, "" });
    const auto closedAt = clock.now.load();
    EXPECT_EQ (pairing.deadlineMs, closedAt + 5000);
    clock.now += 1000;
    natives.setKnobRadioPairing ({ false, "" });
    EXPECT_EQ (pairing.deadlineMs, closedAt + 5000);
    const auto frames = awaitFrames (LocalFrame::L_PAIR_RADIO, 3);
    EXPECT_EQ (Bytes (frames[1].begin() + 8, frames[1].end()), (Bytes { 0, 0, 0xFF, 0xFF }));

    // Closing what this instance never opened clears the deadline.
    pairing = {};
    pairing.deadlineMs = 77;
    natives.setKnobRadioPairing ({ false, "" });
    EXPECT_EQ (pairing.deadlineMs, 0);
}

TEST_F (KnobPageNativesTest, NothingIsSentWithoutARegistration)
{
    tilmet.setRegisteredId (0);
    tilmet.closeConnections();
    // The calls below mean something only once the client has noticed the loss, so the test stops
    // here if it never does.
    ASSERT_TRUE (tickUntil ([&] { return client->getStatus() != KnobClient::channelUp || ! client->isRegistered(); }));
    auto& pairing = tick.panel().pairing;
    pairing.open = true;
    pairing.deadlineMs = 123;
    natives.setKnobRadioPairing ({ true, "" });
    EXPECT_FALSE (pairing.open);
    EXPECT_EQ (pairing.deadlineMs, 0);
    // The page needs to learn that the request never left, so the attempt closes the pairing and
    // leaves a problem instead of a running deadline.
    EXPECT_EQ (pairing.problem, RadioPairing::notSent);

    // forgetKnob clears the pairing fields all the same.
    pairing.open = true;
    pairing.resultValid = true;
    pairing.asked = true;
    pairing.deadlineMs = 9;
    natives.forgetKnob ({});
    EXPECT_FALSE (pairing.open);
    EXPECT_FALSE (pairing.resultValid);
    EXPECT_FALSE (pairing.asked);
    EXPECT_EQ (pairing.problem, 0);
    EXPECT_EQ (pairing.deadlineMs, 0);
    EXPECT_TRUE (framesOfType (LocalFrame::L_PAIR_RADIO).empty());
}

// Fifteen digits, seventeen digits and the all-zero id are refused before anything is sent or
// wantsKnob changes.
TEST_F (KnobPageNativesTest, SelectAndForgetByIdTakeOnlySixteenDigits)
{
    natives.selectKnobHere ({ "010203040506070" });
    natives.selectKnobHere ({ "01020304050607080" });
    natives.forgetKnobId ({ "0000000000000000" });
    EXPECT_EQ (countAfterSentinel (LocalFrame::L_KNOB_SELECT), 0u);
    // The sentinel sent by the line above came after the forget call as well, so its arrival
    // covers this type too.
    EXPECT_TRUE (framesOfType (LocalFrame::L_KNOB_FORGET_ID).empty());
    EXPECT_FALSE (tick.panel().wantsKnob);

    natives.selectKnobHere ({ "0102030405060708" });
    const auto select = awaitFrames (LocalFrame::L_KNOB_SELECT, 1);
    // Byte 2 is the type (17) and byte 3 the payload length (9). After the 7 in four bytes, low
    // byte first, come the eight id bytes and a final 1.
    EXPECT_EQ (select[0], (Bytes { 0x4B, 1, 17, 9, 7, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1 }));
    EXPECT_TRUE (tick.panel().wantsKnob);
    EXPECT_TRUE (client->getWantsKnob());
    // Choosing a knob by id sets wantsKnob here and in the client, yet the select frame is not
    // accompanied by a target request.
    EXPECT_TRUE (framesOfType (LocalFrame::L_REQ_TARGET).empty());

    natives.forgetKnobId ({ "A1B2C3D4E5F60001" });
    const auto forget = awaitFrames (LocalFrame::L_KNOB_FORGET_ID, 1);
    EXPECT_EQ (forget[0], (Bytes { 0x4B, 1, 18, 8, 7, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0, 1 }));
}

// The offer is the id in a status frame of state 3. The right id in capitals is refused like a
// different id, although other calls accept capitals: the text must match the lower case form
// exactly.
TEST_F (KnobPageNativesTest, ConfirmsOnlyTheOfferedKnobByItsExactText)
{
    send (LocalFrame::L_STATUS, { 3, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0, 1 });
    // Until the status has been read there is no offer to compare with.
    ASSERT_TRUE (tickUntil ([&] { return tick.panel().statusValid; }));
    natives.confirmKnobPair ({ true, "A1B2C3D4E5F60001" });
    natives.confirmKnobPair ({ true, "0102030405060708" });
    EXPECT_EQ (countAfterSentinel (LocalFrame::L_CONFIRM_PAIR), 0u);
    // A false answer is also sent; its payload is four zero bytes followed by the id.
    natives.confirmKnobPair ({ false, "a1b2c3d4e5f60001" });
    const auto confirm = awaitFrames (LocalFrame::L_CONFIRM_PAIR, 1);
    EXPECT_EQ (confirm[0], (Bytes { 0x4B, 1, 11, 12, 7, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0, 1 }));
}

TEST_F (KnobPageNativesTest, TargetPanelAndLinkedSync)
{
    const int pushes = page.pushes;
    natives.setKnobTarget ({ true });
    EXPECT_TRUE (tick.panel().wantsKnob);
    EXPECT_TRUE (client->getWantsKnob());
    EXPECT_EQ (awaitFrames (LocalFrame::L_REQ_TARGET, 1)[0], (Bytes { 0x4B, 1, 8, 1, 7, 0, 0, 0, 1 }));
    natives.setKnobTarget ({});
    EXPECT_FALSE (tick.panel().wantsKnob);
    // Index 8 is the first payload byte, 1 to take the knob and 0 to give it up.
    EXPECT_EQ (awaitFrames (LocalFrame::L_REQ_TARGET, 2)[1][8], 0);

    natives.knobControllerShown ({ true });
    EXPECT_TRUE (link.panelShown);
    natives.setLinkedSync ({ true });
    natives.setLinkedSync ({ false });
    EXPECT_EQ (page.linked, (std::vector<bool> { true, false }));
    // Two target calls, one panel call and two sync calls each push the page state once, which
    // makes five.
    EXPECT_EQ (page.pushes, pushes + 5);
}
} // namespace
} // namespace RezovErizo::KnobPlugin

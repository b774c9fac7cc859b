// The radio pairing window on the engine: opened, given a code and closed by instances
// with L_PAIR_RADIO; how it ends (5 s search, 120 s lifetime, a spent code, a close) and
// what every instance and the link child are told.

#include "knob_admitted_engine.h"

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
std::vector<uint8_t> pairRadio (bool open, uint16_t code, uint8_t byte1 = 0)
{
    return { uint8_t (open ? 1 : 0), byte1, uint8_t (code & 0xFF), uint8_t (code >> 8) };
}

std::vector<uint8_t> pairState (uint8_t result, uint8_t detail) { return { result, detail, 0, 0 }; }

/** The L_PAIR_STATE payloads a connection received. */
std::vector<std::vector<uint8_t>> statesOf (AdmittedEngine& b, uint32_t connection) { return b.sent (connection, LocalFrame::L_PAIR_STATE); }
} // namespace

TEST (KnobPairingWindow, A120SecondWindowEndsAsRadioOffUnlessTheRadioCameOnOrACodeWasTyped)
{
    struct Case
    {
        const char* name;
        uint8_t radioAnswer; // 0: the child never answered
        bool codeTyped;
        uint8_t result;
    };
    for (const auto& c : { Case { "radio off", 2, false, 5 }, Case { "radio on", 1, false, 3 }, Case { "no answer", 0, false, 5 },
                           Case { "a code was typed", 2, true, 3 } })
    {
        SCOPED_TRACE (c.name);
        AdmittedEngine b;
        b.registerInstance (2);
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, KnobEngine::noPairingCode));
        const auto opened = b.now;
        EXPECT_EQ (b.sent (5, LocalFrame::L_PAIR_RADIO).back(), (std::vector<uint8_t> { 1, 1, 0xFF, 0xFF }))
            << "a code-less window lets the child power the radio";
        EXPECT_EQ (b.lastMask(), 8 | 4 | 2);
        if (c.radioAnswer != 0)
            b.childFrame (LocalFrame::L_RADIO_ASK, { 1, c.radioAnswer, 0, 0 });
        if (c.codeTyped)
        {
            b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
            // A knob started the exchange in time, so the 5 s search no longer ends the window.
            b.onEngine ([] (KnobEngine& e, int64_t) { e.pairingState().window.codeDeadline = 0; });
        }
        b.now = opened + 119999 - 1;
        b.advance (1);
        EXPECT_TRUE (b.view.pairingWindow().open) << "not before 120000 ms";
        b.advance (1);
        EXPECT_FALSE (b.view.pairingWindow().open);
        for (const uint32_t connection : { 1u, 2u })
            EXPECT_EQ (statesOf (b, connection), (std::vector<std::vector<uint8_t>> { pairState (c.result, 0) })) << connection;
        EXPECT_EQ (b.sent (5, LocalFrame::L_PAIR_RADIO).back(), (std::vector<uint8_t> { 0, 0, 0xFF, 0xFF }));
        EXPECT_EQ (b.lastMask(), 8) << "nothing remembered and no window: USB only";
    }
}

TEST (KnobPairingWindow, ACodeNoKnobTookWithin5000MsEndsTheWindowWithoutSpendingIt)
{
    AdmittedEngine b;
    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 4711));
    EXPECT_EQ (b.sent (5, LocalFrame::L_PAIR_RADIO).back(), (std::vector<uint8_t> { 1, 0, 0xFF, 0xFF }))
        << "the code itself never goes to the child";
    b.advance (4999);
    EXPECT_TRUE (b.view.pairingWindow().open);
    b.advance (1);
    EXPECT_FALSE (b.view.pairingWindow().open);
    EXPECT_EQ (statesOf (b, 1), (std::vector<std::vector<uint8_t>> { pairState (3, 0) }));

    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 4711));
    EXPECT_TRUE (b.view.pairingWindow().open) << "the code was not spent: it opens a new window";
    EXPECT_EQ (b.view.pairingWindow().code, 4711);
}

TEST (KnobPairingWindow, ASpentCodeIsRefusedToItsTyperWhileTheWindowStaysOpen)
{
    AdmittedEngine b;
    b.registerInstance (2);
    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
    const auto opened = b.view.pairingWindow().openedAt;
    b.onEngine ([] (KnobEngine& e, int64_t now) { e.spendPairingCode (now, true); });
    for (const uint32_t connection : { 1u, 2u })
        EXPECT_EQ (statesOf (b, connection), (std::vector<std::vector<uint8_t>> { pairState (2, 0) })) << connection;
    auto window = b.view.pairingWindow();
    EXPECT_TRUE (window.open);
    EXPECT_EQ (window.code, KnobEngine::noPairingCode);

    b.instanceFrameOn (2, 2, LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
    EXPECT_EQ (statesOf (b, 2).size(), 2u);
    EXPECT_EQ (statesOf (b, 2).back(), pairState (2, 0));
    EXPECT_EQ (statesOf (b, 1).size(), 1u) << "only the one who typed it";
    EXPECT_EQ (b.view.pairingWindow().code, KnobEngine::noPairingCode);

    b.instanceFrameOn (2, 2, LocalFrame::L_PAIR_RADIO, pairRadio (true, 4321), 700);
    window = b.view.pairingWindow();
    EXPECT_EQ (window.code, 4321);
    EXPECT_EQ (window.codeDeadline, b.now + 5000) << "a new code restarts the 5 s search";
    EXPECT_EQ (window.openedAt, opened) << "an update does not extend the lifetime";
    EXPECT_EQ (window.opener, 1u) << "nor move the opener";
}

TEST (KnobPairingWindow, OnlyItsOpenerClosesTheWindowWhileItIsConnected)
{
    AdmittedEngine b;
    b.registerInstance (2);
    b.registerInstance (3);
    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, KnobEngine::noPairingCode));
    b.instanceFrameOn (2, 2, LocalFrame::L_PAIR_RADIO, pairRadio (false, KnobEngine::noPairingCode));
    EXPECT_EQ (statesOf (b, 2), (std::vector<std::vector<uint8_t>> { pairState (0, 0) }));
    EXPECT_TRUE (statesOf (b, 3).empty());
    EXPECT_TRUE (b.view.pairingWindow().open);

    b.closeConnection (1);
    b.instanceFrameOn (2, 2, LocalFrame::L_PAIR_RADIO, pairRadio (false, KnobEngine::noPairingCode));
    EXPECT_FALSE (b.view.pairingWindow().open) << "its opener has gone";
    EXPECT_EQ (statesOf (b, 3), (std::vector<std::vector<uint8_t>> { pairState (0, 0) }));

    b.instanceFrameOn (3, 3, LocalFrame::L_PAIR_RADIO, pairRadio (false, KnobEngine::noPairingCode));
    EXPECT_EQ (statesOf (b, 3).size(), 2u) << "a close with no window tells the closer";
    EXPECT_EQ (statesOf (b, 2).size(), 2u);
}

TEST (KnobPairingWindow, CodesAboveFourDigitsOrASecondByteCloseTheConnection)
{
    struct Case
    {
        std::vector<uint8_t> payload;
        bool closes;
    };
    for (const auto& c : { Case { pairRadio (true, 9999), false }, Case { pairRadio (true, 0xFFFF), false },
                           Case { pairRadio (true, 10000), true }, Case { pairRadio (true, 0xFFFE), true },
                           Case { pairRadio (false, 0xFFFF, 1), true }, Case { { 2, 0, 0xFF, 0xFF }, true } })
    {
        AdmittedEngine b;
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, c.payload);
        EXPECT_EQ (b.connectionClosed (1), c.closes) << int (c.payload[0]) << " " << int (c.payload[1]) << " " << int (c.payload[2] | (c.payload[3] << 8));
    }
}

TEST (KnobPairingWindow, ARadioAnswerWithoutACodeLessWindowChangesNothing)
{
    AdmittedEngine b;
    b.childFrame (LocalFrame::L_RADIO_ASK, { 1, 1, 0, 0 });
    EXPECT_TRUE (b.f->traced ("knob: bluetooth: the radio power ask was answered \"on\" (the child asked the OS)"));
    EXPECT_EQ (b.view.pairingWindow().radioAnswer, 0);
    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
    b.childFrame (LocalFrame::L_RADIO_ASK, { 0, 2, 0, 0 });
    EXPECT_EQ (b.view.pairingWindow().radioAnswer, 0) << "a window opened with a code asks for no radio";
}

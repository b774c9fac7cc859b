// Wi-Fi dial orders on the engine: a RETURN to Wi-Fi that falls due while another order
// is pending goes out when that order ends. The engine runs on a fake local service and
// a clock of the test's own, with the simulated link child admitted on connection 5.

#include "knob_admitted_engine.h"

using namespace RezovErizo;
using namespace RezovErizo::Testing;

TEST (KnobWifiDials, AReturnOwedWhileAnOrderIsPendingGoesOutWhenThatOrderEnds)
{
    struct Case
    {
        const char* name;
        bool answered; // the pending order's result comes, or it times out at 3000 ms
    };
    for (const auto& c : { Case { "answered", true }, Case { "timed out", false } })
    {
        SCOPED_TRACE (c.name);
        AdmittedEngine b; // its one instance is driven
        const auto id = knobId (1);
        b.remember ({ id });
        b.onEngine ([id] (KnobEngine& e, int64_t) { e.store().active = id; });
        const auto passReport = [&b] (uint8_t advertised) {
            b.childFrame (LocalFrame::L_WIFI_STATE, { 0x40, 0x50, 1, advertised, 0, 0, 0, 0, 0, 0 });
            b.childFrame (LocalFrame::L_WIFI_SIGHTING, { 0, 0, 1, 0 });
        };
        passReport (1); // in use on another computer: probed
        const auto probe = b.sent (5, LocalFrame::L_WIFI_DIAL);
        ASSERT_EQ (probe.size(), 1u);
        ASSERT_EQ (probe[0][3], 2) << "PROBE";
        const int64_t probedAt = b.now;

        // It comes over USB, prefers Wi-Fi, and is seen free there: a RETURN is owed.
        ASSERT_TRUE (establish (b, 3, 4, id));
        b.wire (3, 4, KnobHost::Wire::TRANSPORT_PREF, { 2 });
        passReport (0);
        EXPECT_EQ (b.sent (5, LocalFrame::L_WIFI_DIAL).size(), 1u) << "it waits for the probe";

        if (c.answered)
            b.childFrame (LocalFrame::L_WIFI_DIAL_RESULT, { 0x40, 0x50, 1, 3, probe[0][6], probe[0][7], 0, 0 });
        else
        {
            b.now = probedAt + 3000 - 2;
            b.advance (1);
            EXPECT_EQ (b.sent (5, LocalFrame::L_WIFI_DIAL).size(), 1u) << "not before the probe's 3000 ms";
            b.advance (1);
        }
        const auto dials = b.sent (5, LocalFrame::L_WIFI_DIAL);
        ASSERT_EQ (dials.size(), 2u);
        EXPECT_EQ (dials[1][3], 8) << "RETURN";
        const uint16_t first = uint16_t (probe[0][6] | (probe[0][7] << 8)), second = uint16_t (dials[1][6] | (dials[1][7] << 8));
        EXPECT_EQ (second, first + 1) << "order ids rise";
    }
}

// A remembered knob that shows its pairing page is dialled for the pairing window once a
// code is typed, however late: the code asks for a pass, whose report dials it.
TEST (KnobWifiDials, ACodeTypedLateDialsARememberedKnobShowingItsPairingPage)
{
    for (const int64_t typedAfterMs : { int64_t { 10000 }, int64_t { 60000 } })
    {
        SCOPED_TRACE (typedAfterMs);
        AdmittedEngine b;
        b.remember ({ knobId (1) });
        const auto cadences = [&b] { return b.sent (5, LocalFrame::L_WIFI_CADENCE); };
        const auto passReport = [&b, &cadences] {
            const auto pass = cadences().back();
            b.childFrame (LocalFrame::L_WIFI_STATE, { 0x40, 0x50, 1, 0, 1, 0, 0, 0, 0, 0 }); // free, pairing page shown
            b.childFrame (LocalFrame::L_WIFI_SIGHTING, { pass[2], pass[3], 1, 0 });
        };
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, { 1, 0, 0xFF, 0xFF }); // the Pair click, no code yet
        const auto opened = b.now;
        passReport();
        EXPECT_TRUE (b.sent (5, LocalFrame::L_WIFI_DIAL).empty()) << "no code, no pairing dial";

        b.advance (opened + typedAfterMs - b.now);
        const auto asked = cadences().size();
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, { 1, 0, 0x2C, 0x1A }); // 6700
        ASSERT_EQ (cadences().size(), asked + 1) << "the code asks for a pass";
        passReport();
        const auto dials = b.sent (5, LocalFrame::L_WIFI_DIAL);
        ASSERT_EQ (dials.size(), 1u);
        EXPECT_EQ (dials[0][3], 4) << "PAIR_WINDOW";
        EXPECT_EQ (dials[0][4], 1) << "bypassing a hold-off";
    }
}

// The radio pairing window on the engine: opened, given a code and closed by instances
// with L_PAIR_RADIO; how it ends (5 s search, 120 s lifetime, a spent code, a close) and
// what every instance and the link child are told.

#include "exchange_test_knob.h"
#include "knob_admitted_engine.h"

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// Builds the four bytes an instance sends: open or close, a second byte, and the code with its low
// byte first. Code 1234 is 0x04D2, so opening with it gives { 1, 0, 0xD2, 0x04 }.
std::vector<uint8_t> pairRadio (bool open, uint16_t code, uint8_t byte1 = 0)
{
    return { uint8_t (open ? 1 : 0), byte1, uint8_t (code & 0xFF), uint8_t (code >> 8) };
}

// The tests below expect result 0 for a close, with detail 1 when a knob was adopted, 2 for a
// spent code, 3 for a window that ran out, 4 with detail 1 during a code exchange, and 5 or 6 when
// the radio was off or not usable.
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
    // With no code typed the child's answer picks the result: off or no answer gives 5, on gives
    // 3, no adapter or unsupported gives 6. Once a code was typed the result is 3, whatever the
    // child said.
    for (const auto& c : { Case { "radio off", 2, false, 5 }, Case { "radio on", 1, false, 3 }, Case { "no answer", 0, false, 5 },
                           Case { "a code was typed", 2, true, 3 }, Case { "no adapter", 4, false, 6 },
                           Case { "unsupported", 5, false, 6 }, Case { "no adapter, a code was typed", 4, true, 3 } })
    {
        SCOPED_TRACE (c.name);
        AdmittedEngine b;
        b.registerInstance (2);
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, KnobEngine::noPairingCode));
        const auto opened = b.now;
        // Connection 5 is the link child, while 1 and 2 are instances. The second byte is 1 only
        // for a window opened without a code.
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
        // The clock is put at 119998 ms after the opening, so the two steps of 1 ms land on
        // 119999, where the window must still be open, and on 120000, where it must end.
        b.now = opened + 119999 - 1;
        b.advance (1);
        EXPECT_TRUE (b.view.pairingWindow().open) << "not before 120000 ms";
        b.advance (1);
        EXPECT_FALSE (b.view.pairingWindow().open);
        // Comparing the whole list shows that each instance was told exactly once, and nothing
        // before the end.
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
    // The search lasts 5000 ms from the typed code: at 4999 the window is open, one millisecond
    // later it has closed with result 3.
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
    // The code is spent directly on the engine, without a knob. Both instances hear of it, and the
    // window stays open but holds no code until a new one is typed.
    b.onEngine ([] (KnobEngine& e, int64_t now) { e.radioPairingWindow().spendCode (now, true); });
    for (const uint32_t connection : { 1u, 2u })
        EXPECT_EQ (statesOf (b, connection), (std::vector<std::vector<uint8_t>> { pairState (2, 0) })) << connection;
    auto window = b.view.pairingWindow();
    EXPECT_TRUE (window.open);
    EXPECT_EQ (window.code, KnobEngine::noPairingCode);

    // Typing the spent code again is refused with the same result 2, but only to the connection
    // that sent it, and the window does not take the code.
    b.instanceFrameOn (2, 2, LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
    EXPECT_EQ (statesOf (b, 2).size(), 2u);
    EXPECT_EQ (statesOf (b, 2).back(), pairState (2, 0));
    EXPECT_EQ (statesOf (b, 1).size(), 1u) << "only the one who typed it";
    EXPECT_EQ (b.view.pairingWindow().code, KnobEngine::noPairingCode);

    // Another code is accepted, even from an instance that did not open the window. Only the code
    // and its 5 s deadline change.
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
    // Connection 1 opened the window and is still there, so this close is answered to its sender
    // alone and has no other effect.
    b.instanceFrameOn (2, 2, LocalFrame::L_PAIR_RADIO, pairRadio (false, KnobEngine::noPairingCode));
    EXPECT_EQ (statesOf (b, 2), (std::vector<std::vector<uint8_t>> { pairState (0, 0) }));
    EXPECT_TRUE (statesOf (b, 3).empty());
    EXPECT_TRUE (b.view.pairingWindow().open);

    // Once the opener's connection has gone, another instance may close the window, and then all
    // those still connected are told.
    b.closeConnection (1);
    b.instanceFrameOn (2, 2, LocalFrame::L_PAIR_RADIO, pairRadio (false, KnobEngine::noPairingCode));
    EXPECT_FALSE (b.view.pairingWindow().open) << "its opener has gone";
    EXPECT_EQ (statesOf (b, 3), (std::vector<std::vector<uint8_t>> { pairState (0, 0) }));

    // With no window left only the sender is answered: connection 3 gets its second state, while
    // connection 2 stays at the two it had.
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
    // Codes 0 to 9999 are valid, and so is 0xFFFF, which stands for no code; 10000 and 0xFFFE are
    // not. The first byte must be 0 or 1, and a second byte of 1 from an instance is refused as
    // well.
    for (const auto& c : { Case { pairRadio (true, 9999), false }, Case { pairRadio (true, 0xFFFF), false },
                           Case { pairRadio (true, 10000), true }, Case { pairRadio (true, 0xFFFE), true },
                           Case { pairRadio (false, 0xFFFF, 1), true }, Case { { 2, 0, 0xFF, 0xFF }, true } })
    {
        AdmittedEngine b;
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, c.payload);
        EXPECT_EQ (b.connectionClosed (1), c.closes) << int (c.payload[0]) << " " << int (c.payload[1]) << " " << int (c.payload[2] | (c.payload[3] << 8));
    }
}

TEST (KnobPairingWindow, ARadioAnswerOfNoBluetoothKeepsTheWindowOpenForAWifiKnob)
{
    // Without Bluetooth a Wi-Fi knob can still be paired in the window: no answer of the
    // child ends it before its time (its end at 120 s says which, above).
    for (const uint8_t answer : { 1, 2, 3, 4, 5 })
    {
        SCOPED_TRACE (static_cast<int> (answer));
        AdmittedEngine b;
        b.registerInstance (2);
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, KnobEngine::noPairingCode));
        // All five answers are tried. Each is only remembered for the end of the window, so
        // neither instance may be told anything yet.
        b.childFrame (LocalFrame::L_RADIO_ASK, { 1, answer, 0, 0 });
        EXPECT_TRUE (b.view.pairingWindow().open);
        for (const uint32_t connection : { 1u, 2u })
            EXPECT_TRUE (statesOf (b, connection).empty()) << connection;
        // The code the person reads off a Wi-Fi knob goes into the same window.
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 4321));
        EXPECT_TRUE (b.view.pairingWindow().open);
        EXPECT_EQ (b.view.pairingWindow().code, 4321);
    }
}

TEST (KnobPairingWindow, ARadioAnswerWithoutACodeLessWindowChangesNothing)
{
    AdmittedEngine b;
    // This answer comes while no window is open: it is traced, but must not be kept for a window
    // that opens later.
    b.childFrame (LocalFrame::L_RADIO_ASK, { 1, 1, 0, 0 });
    EXPECT_TRUE (b.f->traced ("knob: bluetooth: the radio power ask was answered \"on\" (the child asked the OS)"));
    EXPECT_EQ (b.view.pairingWindow().radioAnswer, 0);
    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
    b.childFrame (LocalFrame::L_RADIO_ASK, { 0, 2, 0, 0 });
    EXPECT_EQ (b.view.pairingWindow().radioAnswer, 0) << "a window opened with a code asks for no radio";
}

namespace
{
/** A Wi-Fi knob on link 9 that runs the code exchange with the engine's session. */
struct WifiKnobOnEngine
{
    AdmittedEngine& b;
    TestKnob knob;
    KnobHost::WireEncoder encoder;
    std::array<uint8_t, 8> nonce { 1, 2, 3, 4, 5, 6, 7, 8 };
    // Position in the child's full list of L_WIRE_TX frames, counted over all links. Setting it
    // back to 0 makes fromHost return this link's frames from the start again.
    size_t seen = 0;
    // The host's last WELCOME and REVEAL bodies. authenticate reads fixed ranges of welcome, so a
    // WELCOME must have been stored first.
    Bytes welcome, hostReveal;

    uint8_t link = 9;

    explicit WifiKnobOnEngine (AdmittedEngine& bench, uint8_t onLink = 9) : b (bench), link (onLink) {}

    // Plays the link child: encodes a wire frame, puts the four-byte local header with the link
    // number before it, and hands it to the engine as something received by radio.
    void send (uint8_t type, const Bytes& body)
    {
        uint8_t frame[Wire::maxFrameBytes];
        const auto length = encoder.encode (type, body.data(), body.size(), frame);
        Bytes payload { 1, 1, link, 0 };
        payload.insert (payload.end(), frame, frame + length);
        b.childFrame (LocalFrame::L_WIRE_RX, payload);
    }
    /** The host's frames to link 9 since the last call: type and body. */
    std::vector<std::pair<uint8_t, Bytes>> fromHost()
    {
        std::vector<std::pair<uint8_t, Bytes>> out;
        const auto tx = b.sent (5, LocalFrame::L_WIRE_TX);
        // The index also passes frames for other links, so they are not looked at again. The link
        // number is byte 2 of the local header; after those four bytes comes the wire frame, with
        // its type at byte 3, and the body lies between its header and its check bytes.
        for (; seen < tx.size(); ++seen)
            if (tx[seen][2] == link)
                out.push_back ({ tx[seen][4 + 3], Bytes (tx[seen].begin() + 4 + Wire::headerBytes, tx[seen].end() - Wire::checkBytes) });
        return out;
    }
    void hello()
    {
        // The link has to be reported as up before a frame can arrive on it. A 0 in the second
        // byte, as other tests send it, reports that the link has gone.
        b.childFrame (LocalFrame::L_CARRIER, { 1, 1, link, 0 });
        Bytes body (28, 0);
        body[0] = 0x40; // lists its hosts, claims none
        // The knob's id takes bytes 4 to 11 and its nonce bytes 12 to 19. The same nonce goes into
        // the proof in authenticate, so the two must agree.
        std::copy (knob.id.begin(), knob.id.end(), body.begin() + 4);
        std::copy (nonce.begin(), nonce.end(), body.begin() + 12);
        body[20] = 2;
        send (Wire::HELLO, body);
    }
    /** Answers the host until it stops sending. */
    void runExchange()
    {
        // Ends when a tick brings no more frames for this link. The limit of 100 passes keeps an
        // engine that went on sending from hanging the test.
        for (int pass = 0; pass < 100; ++pass)
        {
            b.advance (1); // the tick offers the code
            const auto frames = fromHost();
            if (frames.empty())
                return;
            for (const auto& [type, body] : frames)
            {
                if (type == Wire::WELCOME)
                {
                    // Kept for authenticate. Bytes 8 to 23 are the host's identity, which the knob
                    // needs for its own side of the exchange.
                    welcome = body;
                    std::copy (body.begin() + 8, body.begin() + 24, knob.identity.begin());
                }
                // Stored before the knob answers, because answer receives it along with the frame.
                if (type == Wire::REVEAL)
                    hostReveal = body;
                for (const auto& [answerType, answerBody] : knob.answer (type, body, hostReveal))
                    send (answerType, answerBody);
            }
        }
    }
    /** AUTH with the delivered key; true when AUTHOK came back. */
    bool authenticate()
    {
        // The proof covers the tag, the knob's role and id, the host identity from bytes 8 to 23
        // of WELCOME, the knob's nonce and bytes 24 to 31 of WELCOME. A change in the order or in
        // one part gives another tag, and no AUTHOK.
        Bytes input { Proofs::proofTag[0], Proofs::proofTag[1], 2, Proofs::knobRole[0] };
        input.insert (input.end(), knob.id.begin(), knob.id.end());
        input.insert (input.end(), welcome.begin() + 8, welcome.begin() + 24);
        input.insert (input.end(), nonce.begin(), nonce.end());
        input.insert (input.end(), welcome.begin() + 24, welcome.begin() + 32);
        send (Wire::AUTH, tag16 (knob.pairingKey.data(), 32, input));
        for (const auto& [type, body] : fromHost())
            if (type == Wire::AUTHOK)
                return true;
        return false;
    }
};
} // namespace

TEST (KnobPairingWindow, AWiFiKnobWithTheTypedCodeIsAdoptedAndAWrongCodeIsSpent)
{
    struct Case
    {
        const char* name;
        uint16_t knobCode;
        Fault fault;
        std::vector<Bytes> states; // what each instance is told
    };
    const uint16_t typed = 6748;
    // The wrong code differs from 6748 in a single bit: clearing bit 9 takes away 512 and leaves
    // 6236, which is still a valid four-digit code. All three cases begin with state 4, because
    // the exchange starts before anyone knows whether the codes agree.
    for (const auto& c : { Case { "the right code", typed, Fault::none, { pairState (4, 1), pairState (0, 1) } },
                           Case { "a wrong code", uint16_t (typed ^ (1 << 9)), Fault::none, { pairState (4, 1), pairState (2, 0) } },
                           Case { "a forged seal", typed, Fault::badTag, { pairState (4, 1), pairState (2, 0) } } })
    {
        SCOPED_TRACE (c.name);
        AdmittedEngine b;
        b.registerInstance (2);
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, typed));
        WifiKnobOnEngine k (b);
        k.knob.code = c.knobCode;
        k.knob.fault = c.fault;
        k.knob.pairingKey.fill (0x77);
        k.hello();
        k.runExchange();
        const bool right = c.fault == Fault::none && c.knobCode == typed;
        if (right)
        {
            // All rounds and the AUTH must succeed before the knob is recorded; that adoption also
            // closes the window and gives state 0 with detail 1.
            EXPECT_EQ (k.knob.round, CodeExchange::rounds);
            EXPECT_TRUE (k.authenticate());
            EXPECT_EQ (b.view.recordCount(), 1u) << "adopted";
            EXPECT_FALSE (b.view.pairingWindow().open);
        }
        else
        {
            EXPECT_TRUE (b.view.pairingWindow().open) << "the window stays open for the knob's new code";
            EXPECT_EQ (b.view.pairingWindow().code, KnobEngine::noPairingCode);
            // The third number is the link, so it is this knob's link that was ended.
            EXPECT_EQ (b.closes().back(), (std::array<int, 4> { 1, 3, 9, 2 }));
            EXPECT_EQ (b.view.recordCount(), 0u);
        }
        for (const uint32_t connection : { 1u, 2u })
            EXPECT_EQ (statesOf (b, connection), c.states) << connection;
    }
}

TEST (KnobPairingWindow, OneKnobAtATimeRunsTheExchangeAndOneThatLeftAfterTheSealResumesWithoutIt)
{
    AdmittedEngine b;
    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
    WifiKnobOnEngine first (b, 9), second (b, 10);
    // A different last id byte makes the engine see two knobs; the code is the same, so only the
    // link order decides who gets it.
    second.knob.id[7] = 0x99;
    first.knob.code = second.knob.code = 1234;
    first.knob.pairingKey.fill (0x21);
    first.hello();
    second.hello();
    b.advance (1);
    // Counts the KEX frames sent to a link so far. It rewinds seen and then consumes the whole
    // list.
    const auto kexTo = [] (WifiKnobOnEngine& k) {
        size_t n = 0;
        k.seen = 0;
        for (const auto& [type, body] : k.fromHost())
            n += type == Wire::KEX;
        return n;
    };
    EXPECT_EQ (kexTo (first), 1u) << "the first in link order";
    EXPECT_EQ (kexTo (second), 0u) << "no code for a second knob while the exchange runs";

    // kexTo has already read past the WELCOME and KEX for this knob, so they must be read again or
    // runExchange would find nothing to answer.
    first.seen = 0;
    first.runExchange();
    ASSERT_EQ (first.knob.round, CodeExchange::rounds);
    // It leaves before its AUTH: the delivered key is held for its return.
    b.childFrame (LocalFrame::L_CARRIER, { 1, 0, 9, 0 });
    EXPECT_EQ (b.logged ("helper a delivered pairing secret is held for the knob's return"), 1u);
    WifiKnobOnEngine back (b, 11);
    // The same knob on a new link: the copy carries over its id and the key agreed in the
    // exchange.
    back.knob = first.knob;
    back.welcome.clear();
    back.hello();
    b.advance (1);
    bool kex = false;
    // Read by hand rather than through runExchange, which would answer a KEX; here the point is
    // that none is sent. The new WELCOME is needed for the proof that follows.
    for (const auto& [type, body] : back.fromHost())
    {
        kex = kex || type == Wire::KEX;
        if (type == Wire::WELCOME)
            back.welcome = body;
    }
    EXPECT_FALSE (kex) << "it resumes with the held key";
    ASSERT_FALSE (back.welcome.empty());
    EXPECT_TRUE (back.authenticate());
    EXPECT_EQ (b.view.recordCount(), 1u);
}

TEST (KnobPairingWindow, AKnobThatDoesNotComeBackWithin6050MsAfterTheSealHasSpentTheCode)
{
    AdmittedEngine b;
    b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 1234));
    WifiKnobOnEngine k (b, 9);
    k.knob.code = 1234;
    k.hello();
    k.runExchange();
    ASSERT_EQ (k.knob.round, CodeExchange::rounds);
    // The link goes down after the last round but before AUTH, so the host holds the key and waits
    // for the knob.
    b.childFrame (LocalFrame::L_CARRIER, { 1, 0, 9, 0 });
    const auto left = b.now;
    ASSERT_EQ (statesOf (b, 1), (std::vector<std::vector<uint8_t>> { pairState (4, 1) })) << "held, not spent yet";
    // Set to 6048 ms after the knob left: the first step reaches 6049, where nothing new is sent,
    // and the second reaches 6050, where the code counts as spent.
    b.now = left + 6050 - 2;
    b.advance (1);
    EXPECT_EQ (statesOf (b, 1).size(), 1u);
    b.advance (1);
    EXPECT_EQ (statesOf (b, 1).back(), pairState (2, 0));
    EXPECT_TRUE (b.view.pairingWindow().open);
    EXPECT_EQ (b.view.pairingWindow().spentCode, 1234);
}

// A code typed at the person's pace, long after the knob was seen and its first link was
// given up for want of a code, or after a wrong code was spent: the typed code asks the
// child for a discovery pass at once, and the knob that comes back takes the code.
TEST (KnobPairingWindow, ACodeTypedLateAsksForADiscoveryPassAndPairsTheKnobThatComesBack)
{
    struct Case
    {
        const char* name;
        int64_t typedAfterMs; // after the knob was welcomed
        bool wrongCodeFirst;
        std::vector<Bytes> states;
    };
    for (const auto& c : { Case { "10 s later", 10000, false, { pairState (4, 1), pairState (0, 1) } },
                           Case { "a minute later", 60000, false, { pairState (4, 1), pairState (0, 1) } },
                           Case { "10 s after a wrong code", 10000, true,
                                  { pairState (4, 1), pairState (2, 0), pairState (4, 1), pairState (0, 1) } } })
    {
        SCOPED_TRACE (c.name);
        AdmittedEngine b;
        // The requests for a Wi-Fi discovery pass that the engine has sent to the child.
        const auto cadences = [&b] { return b.sent (5, LocalFrame::L_WIFI_CADENCE); };
        // Reports the latest pass as finished by returning the pass id from bytes 2 and 3 of its
        // request.
        const auto passDone = [&b, &cadences] {
            const auto pass = cadences().back();
            b.childFrame (LocalFrame::L_WIFI_SIGHTING, { pass[2], pass[3], 1, 0 });
        };
        // The engine may have asked for passes before the window opened, so the test counts from
        // here.
        const auto before = cadences().size();
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, KnobEngine::noPairingCode));
        ASSERT_EQ (cadences().size(), before + 1) << "the window's opening asks for a pass";
        passDone();

        WifiKnobOnEngine first (b, 9);
        first.knob.code = 6748;
        first.hello();
        b.advance (1);
        const auto welcomedAt = b.now;
        if (c.wrongCodeFirst)
        {
            // 1357 is not the knob's code. The exchange spends it and ends the link, and typing it
            // had asked for a pass of its own, which is reported done before the test goes on.
            b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 1357));
            first.runExchange();
            EXPECT_EQ (b.closes().back(), (std::array<int, 4> { 1, 3, 9, 2 })) << "the wrong code's link is ended";
            passDone();
        }
        else
        {
            // Without a code the knob leaves WELCOME unanswered, and after 5000 ms the engine
            // gives the link up.
            b.advance (5000);
            EXPECT_EQ (b.logged ("wifi link 9 handshake timed out (WELCOME unanswered)"), 1u);
            EXPECT_EQ (b.closes().back(), (std::array<int, 4> { 1, 5, 9, 0 }))
                << "the silent link is cycled with no hold, so that the knob is dialled again";
        }
        b.childFrame (LocalFrame::L_CARRIER, { 1, 0, 9, 0 });
        // Only the rest of the time is added. In the first case 5000 ms have already passed since
        // the welcome, so 5000 more make the 10 s. Even the minute stays within the window's 120 s
        // lifetime.
        b.advance (welcomedAt + c.typedAfterMs - b.now);

        const auto asked = cadences().size();
        // In the wrong-code case an earlier code was typed as well, so the trace is compared with
        // its count up to now and not with 1.
        const auto restarts = b.f->countTraces ("knob: the Pair click restarted the 5 s search ");
        b.instanceFrame (LocalFrame::L_PAIR_RADIO, pairRadio (true, 6748));
        ASSERT_EQ (cadences().size(), asked + 1) << "the typed code asks for a pass at once";
        EXPECT_NE (cadences().back(), cadences()[asked - 1]) << "a new pass id";
        EXPECT_EQ (b.f->countTraces ("knob: the Pair click restarted the 5 s search "), restarts + 1);
        passDone();

        // It has the same default id as the first, so to the engine this is the same knob
        // returning on link 10.
        WifiKnobOnEngine back (b, 10);
        back.knob.code = 6748;
        back.knob.pairingKey.fill (0x5a);
        back.hello();
        back.runExchange();
        EXPECT_EQ (back.knob.round, CodeExchange::rounds);
        EXPECT_TRUE (back.authenticate());
        EXPECT_EQ (b.view.recordCount(), 1u) << "adopted";
        // The full history of the instance: a wrong code adds its own 4 and 2 before the 4 and 0
        // of the successful pairing, and giving up the silent link adds nothing.
        EXPECT_EQ (statesOf (b, 1), c.states);
    }
}

// The Bluetooth LE carrier on a simulated radio in virtual time: its start and stop, radio
// requests, sends and known-knob lists, the connection policy, the GATT link, and the
// proven file it keeps.
#include "common/knob/knob_wire_frame.h"
#include "knob/link/knob_ble_delegate.h"
#include "knob/link/knob_ble_link.h"

#include "support/simulated_ble_radio.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

using namespace RezovErizo;
using RezovErizo::Testing::SimulatedBleRadio;
using Bytes = std::vector<uint8_t>;

namespace
{
// The two ids differ in their second character, so knobA sorts before knobB. The stop test relies
// on that when it expects the down lines in key order.
const std::string knobA = "0A000000-0000-4000-8000-00000000000A";
const std::string knobB = "0B000000-0000-4000-8000-00000000000B";

// Turns the carrier's callbacks into text lines that a test can compare whole or by prefix. The
// lines are behind a mutex because the carrier's queue and the test's own thread can both reach
// them.
class RecordingPeerSink : public KnobTransportSink
{
public:
    // Keeps the length and the flag but not the bytes: 63 bytes from knobA with flag 1 become
    // "data <knobA> 63 1".
    void onPeerData (int, const std::string& key, const uint8_t* data, size_t length, uint8_t flag) override
    {
        add ("data " + key + " " + std::to_string (length) + " " + std::to_string (flag));
    }
    // The carrier's number comes first, so a test looks for "2 up" or "2 down" to pick out the
    // link edges.
    void onPeerState (int carrier, const std::string& key, bool up) override
    {
        add (std::to_string (carrier) + (up ? " up " : " down ") + key);
    }
    // A null text adds nothing after the kind, since building a std::string from a null pointer is
    // undefined. With a text the line reads like "note 3 refused an encrypted access".
    void onCarrierNote (int, uint8_t kind, bool, uint16_t, const char* text) override
    {
        add ("note " + std::to_string (kind) + (text != nullptr ? std::string (" ") + text : std::string()));
    }
    // Log lines and adapter addresses are left out, so a test that compares all() exactly sees
    // data, link edges, notes and radio answers and nothing else.
    void log (int, const char*) override {}
    void onAdapterAddress (int, uint64_t, bool) override {}
    // The three numbers are the carrier, whether the answer came later (0 for at once) and the
    // code: "radio 2 0 3" is carrier 2 answering at once with code 3.
    void onRadioAnswer (int carrier, uint8_t later, uint8_t code) override
    {
        add ("radio " + std::to_string (carrier) + " " + std::to_string (later) + " " + std::to_string (code));
    }

    // Returns a copy, so a test can walk the lines while callbacks go on adding to the list.
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> hold (mutex);
        return lines;
    }
    // rfind with position 0 can match at the start alone, which makes it a prefix test. It filters
    // the copy from all() and must not take the mutex itself: all() locks it, and a std::mutex
    // cannot be locked twice by one thread.
    std::vector<std::string> matching (const std::string& prefix)
    {
        std::vector<std::string> out;
        for (auto& line : all())
            if (line.rfind (prefix, 0) == 0)
                out.push_back (line);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold (mutex);
        lines.clear();
    }

private:
    void add (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (mutex);
        lines.push_back (line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Builds a 38-byte frame that carries a knob's three-byte tag at offsets 15 to 17. The checksum
// covers the first 36 bytes and goes in the last two, low byte first, so it has to be computed
// after the tag and every other byte are in place.
Bytes tagFrame (const uint8_t* tag)
{
    Bytes frame (38, 0);
    frame[0] = 'Q';
    frame[1] = 'K';
    frame[2] = 2;
    frame[3] = 1;
    frame[5] = 28;
    std::memcpy (frame.data() + 15, tag, 3);
    const uint16_t crc = KnobHost::Wire::crc16 (frame.data(), 36);
    frame[36] = static_cast<uint8_t> (crc & 0xff);
    frame[37] = static_cast<uint8_t> (crc >> 8);
    return frame;
}

// Fixture that joins a carrier to a simulated radio, a recording sink and a proven file in a
// temporary home. Tests call the carrier from their own thread, then use settle() or advance() to
// let its queue work before they look at the sink, the radio log or the carrier's state.
class BleCarrier : public ::testing::Test
{
protected:
    BleCarrier()
    {
        folder = home.home().getChildFile ("knob");
        folder.createDirectory();
        proven = folder.getChildFile ("orskel_ble_proven.txt");
        // The carrier gets its radio and its queue through factories, so a start after a stop can
        // ask for new ones. The sink and the radio are members declared before the carrier and so
        // exist by now.
        carrier = std::make_unique<KnobBleLinkMac> (sink, radio.factory(), proven, [this] {
            auto queue = std::make_shared<KnobBleSerialQueue> ("knob.ble", true);
            lastQueue = queue;
            return queue;
        });
    }

    // Ends the carrier while the sink, radio and temporary home it works with still exist.
    // Declaring the carrier as the last member gives the same order, so new members that it uses
    // belong above it.
    ~BleCarrier() override { carrier.reset(); }

    // Asked for afresh at each use, because a pointer kept across a stop and a start could be to
    // the earlier run's queue.
    std::shared_ptr<KnobBleSerialQueue> queue() { return carrier->currentQueue(); }
    // Lets posted work run, so that what a call such as setAllowlist or notify set going can be
    // checked on the next line. Does nothing when the carrier has no queue.
    void settle()
    {
        if (auto q = queue())
            q->drain();
    }
    // Moves the queue's virtual clock, so waits of seconds or minutes in these tests cost no real
    // time.
    void advance (int64_t ms)
    {
        if (auto q = queue())
            q->advanceBy (ms);
    }
    // Needs a carrier with a queue: unlike settle() and advance(), it does not check for null.
    int64_t now() { return queue()->now(); }

    // Room for ten tags, so callers pass ten at most; the test of an overlong list calls
    // setAllowlist directly. An empty vector sends a count of 0, which clears the known knobs.
    void knownTags (const std::vector<std::array<uint8_t, 3>>& tags)
    {
        uint8_t list[10][3] {};
        size_t n = 0;
        for (auto& tag : tags)
            std::memcpy (list[n++], tag.data(), 3);
        carrier->setAllowlist (list, n);
    }

    SimulatedBleRadio::Knob knob (const std::string& id)
    {
        SimulatedBleRadio::Knob k;
        k.id = id;
        return k;
    }

    /** Starts with one known knob and waits until the given knobs are usable. */
    void startWithUsable (std::initializer_list<std::string> ids, const std::vector<std::array<uint8_t, 3>>& tags = { { 1, 2, 3 } })
    {
        // The knobs are on the radio before the start, so the first scan can already find them.
        for (auto& id : ids)
            radio.addKnob (knob (id));
        knownTags (tags);
        carrier->setPairingWindow (true); // first contacts one after another, also while one is up
        // A failed ASSERT in a helper returns from the helper alone: the test is marked failed,
        // but its remaining lines still run.
        ASSERT_TRUE (carrier->start());
        // Waits in two stages of up to 20 virtual seconds each: first for a record of each knob,
        // then for listPeers to name as many keys as there are ids. With no ids both stages end at
        // once and the clock does not move.
        for (int i = 0; i < 20 && carrier->currentState()->peers.size() < ids.size(); ++i)
            advance (1000);
        for (int i = 0; i < 20; ++i)
        {
            // A new vector each round, so the count cannot include keys from an earlier round.
            std::vector<std::string> keys;
            carrier->listPeers (keys);
            if (keys.size() == ids.size())
                break;
            advance (1000);
        }
        std::vector<std::string> keys;
        carrier->listPeers (keys);
        ASSERT_EQ (keys.size(), ids.size());
    }

    // Declared first and therefore destroyed last, so the folder with the proven file outlasts the
    // carrier.
    Testing::TempHome home;
    juce::File folder, proven;
    RecordingPeerSink sink;
    SimulatedBleRadio radio;
    std::shared_ptr<KnobBleSerialQueue> lastQueue;
    std::unique_ptr<KnobBleLinkMac> carrier;
};
} // namespace

TEST_F (BleCarrier, StartTwiceBuildsOneStackAndAFailedStartMayBeRetried)
{
    radio.setCentralsAvailable (false);
    EXPECT_FALSE (carrier->start());
    EXPECT_STREQ (carrier->statusWord(), "no-stack");
    EXPECT_FALSE (carrier->hasLiveLink());

    radio.setCentralsAvailable (true);
    EXPECT_TRUE (carrier->start());
    EXPECT_TRUE (carrier->start());
    // One central after three starts: the failed attempt made none, and the second successful
    // start found the carrier running and kept the stack it had.
    EXPECT_EQ (radio.centralsMade(), 1);
    settle();
    EXPECT_STREQ (carrier->statusWord(), "no-device");
    carrier->stop();
    EXPECT_STREQ (carrier->statusWord(), "stopped");
}

TEST_F (BleCarrier, AUsableKnobCarriesFramesBothWays)
{
    startWithUsable ({ knobA });
    EXPECT_TRUE (carrier->hasLiveLink());
    EXPECT_STREQ (carrier->statusWord(), "up");
    EXPECT_EQ (sink.matching ("2 up"), std::vector<std::string> { "2 up " + knobA });

    const Bytes frame (46, 7);
    EXPECT_TRUE (carrier->sendToPeer (knobA, frame.data(), frame.size()));
    settle();
    ASSERT_EQ (radio.knob (knobA).writes.size(), 1u);
    EXPECT_EQ (radio.knob (knobA).writes[0], frame);

    // Lengths on both sides of the limit: 63 bytes are passed on, while 64 bytes and an empty
    // notification are dropped without a line in the sink.
    radio.notify (knobA, Bytes (63, 1));
    radio.notify (knobA, Bytes (64, 1));
    radio.notify (knobA, Bytes {});
    settle();
    EXPECT_EQ (sink.matching ("data"), std::vector<std::string> { "data " + knobA + " 63 1" });
}

TEST_F (BleCarrier, StopReportsReadyPeersDownInKeyOrderThenStopped)
{
    // knobB is added first, so down lines in the order A, B come from the keys and not from the
    // order of arrival.
    startWithUsable ({ knobB, knobA });
    sink.clear();
    carrier->stop();
    // Checked without settle(): the down edges have been reported by the time stop() returns.
    EXPECT_EQ (sink.all(), (std::vector<std::string> { "2 down " + knobA, "2 down " + knobB }));
    EXPECT_STREQ (carrier->statusWord(), "stopped");
    // The vector starts with an entry to show that listPeers on a stopped carrier leaves the
    // caller's list as it was, neither clearing nor adding.
    std::vector<std::string> keys { "kept" };
    carrier->listPeers (keys);
    EXPECT_EQ (keys, std::vector<std::string> { "kept" });
    EXPECT_FALSE (carrier->hasLiveLink());
}

TEST_F (BleCarrier, ATeardownThatNeverEndsDoesNotHoldStopUp)
{
    startWithUsable ({ knobA });
    std::mutex gate;
    std::unique_lock<std::mutex> closed (gate);
    // The task blocks on a mutex that this thread already holds, so nothing behind it on the queue
    // can run. It holds the gate by reference, so the gate must outlive the task.
    queue()->post ([&gate] { std::lock_guard<std::mutex> wait (gate); });
    sink.clear();
    carrier->stop(); // waits 2000 ms for the stuck queue, then goes on
    // The down edge is reported although the queue is still blocked, so it cannot depend on the
    // teardown having run there.
    EXPECT_EQ (sink.all(), std::vector<std::string> { "2 down " + knobA });
    EXPECT_STREQ (carrier->statusWord(), "stopped");
    closed.unlock();
    // With the gate open the queue can finish the teardown late, on its own thread, so the test
    // polls until the radio's central is gone.
    EXPECT_TRUE (Testing::waitUntil ([this] { return ! radio.hasLiveCentral(); }));
}

TEST_F (BleCarrier, SendsAreRefusedOnBadLengthsAndAFullQueue)
{
    startWithUsable ({ knobA });
    // An ATT write spends 3 bytes of the MTU on its header, so 49 leaves 46 for a frame: 46 bytes
    // fit and 47 are refused. A length of 0, 64 bytes, and a key with no usable link are refused
    // as well.
    EXPECT_EQ (carrier->currentState()->peers.at (knobA)->attMtu.load(), 49u);
    const Bytes big (64, 1), justTooLong (47, 1), fits (46, 1);
    EXPECT_FALSE (carrier->sendToPeer (knobA, big.data(), 0));
    EXPECT_FALSE (carrier->sendToPeer (knobA, big.data(), big.size()));
    EXPECT_FALSE (carrier->sendToPeer (knobA, justTooLong.data(), justTooLong.size()));
    EXPECT_FALSE (carrier->sendToPeer (knobB, fits.data(), fits.size()));

    // Hold the queue so that nothing posted runs yet.
    std::mutex gate;
    std::unique_lock<std::mutex> closed (gate);
    queue()->post ([&gate] { std::lock_guard<std::mutex> wait (gate); });
    // With the queue held, accepted frames pile up unwritten. The limit is 32 and the 33rd is
    // refused; once the queue drains, the radio has exactly 32 writes, so the refused frame was
    // not kept, and there is room to send again.
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE (carrier->sendToPeer (knobA, fits.data(), fits.size())) << i;
    EXPECT_FALSE (carrier->sendToPeer (knobA, fits.data(), fits.size()));
    closed.unlock();
    settle();
    EXPECT_EQ (radio.knob (knobA).writes.size(), 32u);
    EXPECT_TRUE (carrier->sendToPeer (knobA, fits.data(), fits.size()));
}

TEST_F (BleCarrier, RadioRequestsAreAnsweredFromWhatTheCarrierKnows)
{
    radio.setRadioState (KnobBleRadio::unauthorised);
    ASSERT_TRUE (carrier->start());
    settle();
    EXPECT_STREQ (carrier->statusWord(), "unauthorised");
    carrier->requestRadioPower();
    // The answer is there without settle() and with later at 0: the carrier already knows that it
    // is not authorised (code 3), so it does not make the stack again, and the count of centrals
    // stays at 1.
    EXPECT_EQ (sink.matching ("radio"), std::vector<std::string> { "radio 2 0 3" });
    EXPECT_EQ (radio.centralsMade(), 1);
    carrier->stop();

    sink.clear();
    radio.setRadioState (KnobBleRadio::poweredOn);
    ASSERT_TRUE (carrier->start());
    settle();
    carrier->requestRadioPower();
    EXPECT_EQ (sink.matching ("radio"), std::vector<std::string> { "radio 2 0 1" });
    carrier->stop();

    // Radio off: the stack is made again with the power alert, and the system's answer
    // comes once the radio is on.
    sink.clear();
    radio.setRadioState (KnobBleRadio::poweredOff);
    ASSERT_TRUE (carrier->start());
    settle();
    EXPECT_STREQ (carrier->statusWord(), "radio-off");
    carrier->requestRadioPower();
    settle();
    EXPECT_TRUE (radio.lastPowerAlert());
    // One central for each of the three starts, and a fourth made by the request, which replaces
    // the third with one that has the power alert. The answer now has later at 1, because it
    // waited for the radio's new state.
    EXPECT_EQ (radio.centralsMade(), 4);
    EXPECT_EQ (sink.matching ("radio"), std::vector<std::string> { "radio 2 1 1" });
    radio.setRadioState (KnobBleRadio::poweredOff);
    radio.setRadioState (KnobBleRadio::poweredOn);
    settle();
    EXPECT_EQ (sink.matching ("radio").size(), 1u); // once per arming
}

// A request made while stopped is remembered and raises the power alert at the next start. Closing
// the pairing window before that start withdraws it, which is why the first start here has no
// alert and the second has one.
TEST_F (BleCarrier, ARadioRequestWhileStoppedWaitsForTheNextStartUnlessTheWindowCloses)
{
    radio.setRadioState (KnobBleRadio::poweredOff);
    radio.setPowerOnWhenAsked (false);
    carrier->requestRadioPower();
    EXPECT_TRUE (sink.matching ("radio").empty());
    carrier->setPairingWindow (false);
    ASSERT_TRUE (carrier->start());
    EXPECT_FALSE (radio.lastPowerAlert());
    carrier->stop();

    carrier->requestRadioPower();
    ASSERT_TRUE (carrier->start());
    EXPECT_TRUE (radio.lastPowerAlert());
    settle();
    EXPECT_TRUE (sink.matching ("radio").empty()); // the radio stays off: no answer yet
    // Any final state ends the wait, not just power: unsupported gives code 5 with later at 1.
    radio.setRadioState (KnobBleRadio::unsupported);
    settle();
    EXPECT_EQ (sink.matching ("radio"), std::vector<std::string> { "radio 2 1 5" });
}

TEST_F (BleCarrier, ACarrierThatCouldNotStartAnswersARadioRequestByWhy)
{
    struct Case
    {
        const char* word; // what the failed start found missing
        uint8_t answer;   // 2 off, 4 no adapter, 5 unsupported
    };
    for (const auto& c : { Case { "no-bluez", 2 }, Case { "no-bus", 4 }, Case { "no-adapter", 4 }, Case { "no-stack", 5 } })
    {
        SCOPED_TRACE (c.word);
        for (const bool askedFirst : { false, true })
        {
            SCOPED_TRACE (askedFirst ? "asked before the start" : "asked after a failed start");
            RecordingPeerSink answers;
            // The factory reports failure by returning no central and writing the reason through
            // its last argument. The carrier keeps that word as its status and derives the code
            // from it, so "no-bus" gives "radio 2 0 4".
            KnobBleLinkMac failing (answers, [word = c.word] (KnobBleCentralDelegate&, KnobBlePost, bool, const char** unavailable) {
                *unavailable = word;
                return std::unique_ptr<KnobBleCentral>();
            }, proven, [] { return std::make_shared<KnobBleSerialQueue> ("knob.ble", true); });
            if (askedFirst)
                failing.requestRadioPower();
            EXPECT_FALSE (failing.start());
            EXPECT_STREQ (failing.statusWord(), c.word);
            if (! askedFirst)
                failing.requestRadioPower();
            // Exactly one answer in either order. Asked first, the request is still open when the
            // start fails and is answered then; asked afterwards, it is answered from the word the
            // failed start left.
            EXPECT_EQ (answers.matching ("radio"), std::vector<std::string> { "radio 2 0 " + std::to_string (c.answer) });
        }
    }
}

TEST_F (BleCarrier, KnownKnobListsAreCheckedAndAnEmptyListClearsTheProvenTable)
{
    proven.replaceWithText (knobA + " 010203\n" + knobB + " 040506\n");
    // One tag more than a list may hold. The whole list is refused rather than cut to ten, so
    // allowKnown is still false after the start.
    const uint8_t tags[11][3] {};
    carrier->setAllowlist (tags, 11);
    ASSERT_TRUE (carrier->start());
    settle();
    EXPECT_FALSE (carrier->currentState()->allowKnown);
    knownTags ({ { 1, 2, 3 }, { 4, 5, 6 } });
    settle();
    EXPECT_EQ (carrier->currentState()->provenIds.size(), 2u);

    // The same set in another order posts nothing: a marker shows what ran.
    carrier->currentState()->knownCount = 99;
    knownTags ({ { 4, 5, 6 }, { 1, 2, 3 } });
    settle();
    EXPECT_EQ (carrier->currentState()->knownCount, 99);
    carrier->currentState()->knownCount = 2;

    knownTags ({});
    settle();
    EXPECT_EQ (carrier->currentState()->provenTable.count, 0u);
    EXPECT_TRUE (carrier->currentState()->provenIds.empty());
    // Clearing empties the file but keeps it: it still exists, with a size of 0.
    EXPECT_TRUE (proven.existsAsFile());
    EXPECT_EQ (proven.getSize(), 0);
}

// The table holds 16 records, and a record that is proven or has a connect requested may not be
// evicted. The work is posted because the records belong to the queue's thread, and the lambda
// holds the state by value so that it stays alive until then.
TEST_F (BleCarrier, SixteenBusyRecordsLeaveNoRoomForANewPeripheral)
{
    ASSERT_TRUE (carrier->start());
    settle();
    auto state = carrier->currentState();
    queue()->post ([state] {
        for (int i = 0; i < 16; ++i)
        {
            char id[37];
            std::snprintf (id, sizeof (id), "%08X-0000-4000-8000-000000000000", i + 1);
            bool created = false;
            auto peer = state->findOrAddPeer (id, created);
            // Even records are held by being proven and odd ones by a requested connect, so both
            // reasons are covered and no record is idle.
            peer->proven = (i % 2) == 0;
            peer->connectRequested = (i % 2) == 1;
        }
        // Set to true beforehand to show that a refused call writes false itself.
        bool created = true;
        EXPECT_EQ (state->findOrAddPeer (knobA, created), nullptr);
        EXPECT_FALSE (created);
        // The first key is "00000001-...", the record made at i = 0, which nothing but its proven
        // flag held. Clearing that flag makes it idle, so it gives way to knobA and the size stays
        // at 16.
        state->peers.begin()->second->proven = false; // one idle, unproven record makes room
        EXPECT_NE (state->findOrAddPeer (knobA, created), nullptr);
        EXPECT_TRUE (created);
        EXPECT_EQ (state->peers.size(), 16u);
    });
    settle();
}

TEST_F (BleCarrier, RadioOffDropsUsableKnobsAndRadioOnScansAtOnce)
{
    startWithUsable ({ knobA, knobB });
    sink.clear();
    radio.setRadioState (KnobBleRadio::poweredOff);
    settle();
    EXPECT_EQ (sink.matching ("2 down").size(), 2u);
    EXPECT_STREQ (carrier->statusWord(), "radio-off");
    EXPECT_TRUE (carrier->currentState()->peers.empty());

    const int scansBefore = radio.scansStarted();
    radio.setRadioState (KnobBleRadio::poweredOn);
    settle();
    // No virtual time passes between the radio coming on and this check, so the scan does not wait
    // out a gap first.
    EXPECT_EQ (radio.scansStarted(), scansBefore + 1);
}

struct GattCase
{
    const char* name;
    size_t maxWrite;
    // Whether the secure read is answered before the subscription. The link must come up in either
    // order.
    bool secureFirst;
    bool bonded;
    int otherSecureError;
    // The ATT MTU expected in the peer's record, 3 more than maxWrite; 0 skips the check, for a
    // row whose knob need not have a record left.
    uint32_t attMtu;
    bool usable;
    const char* word;
};

class BleGattLink : public BleCarrier, public ::testing::WithParamInterface<GattCase>
{
};

TEST_P (BleGattLink, SetsTheLinkUpOrSaysWhy)
{
    const auto& c = GetParam();
    auto k = knob (knobA);
    k.maxWrite = c.maxWrite;
    k.secureAnswerFirst = c.secureFirst;
    k.bonded = c.bonded;
    k.secureOtherErrorCode = c.otherSecureError;
    radio.addKnob (k);
    knownTags ({ { 1, 2, 3 } });
    ASSERT_TRUE (carrier->start());
    advance (100);
    EXPECT_EQ (carrier->hasLiveLink(), c.usable);
    EXPECT_STREQ (carrier->statusWord(), c.word);
    if (c.attMtu != 0)
        EXPECT_EQ (carrier->currentState()->peers.at (knobA)->attMtu.load(), c.attMtu);
}

// The first two rows sit on either side of the limit: 45 bytes a write is refused and 46 is
// enough. The last row's read error is neither a success nor a pairing refusal, so after 100 ms
// the link is still waiting. The names become part of the test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P (Cases, BleGattLink,
                          ::testing::Values (GattCase { "mtu45", 45, true, true, 0, 48, false, "mtu-refused" },
                                             GattCase { "mtu46", 46, true, true, 0, 49, true, "up" },
                                             GattCase { "subscriptionFirst", 46, false, true, 0, 49, true, "up" },
                                             GattCase { "refusedRead", 46, true, false, 0, 0, false, "unpaired" },
                                             GattCase { "readNotPermitted", 46, true, true, 2, 49, false,
                                                        "connected-not-ready" }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (BleCarrier, AReadThatIsNeitherAnsweredNorRefusedEndsAtTheReadyDeadline)
{
    auto k = knob (knobA);
    k.secureOtherErrorCode = 2;
    radio.addKnob (k);
    knownTags ({ { 1, 2, 3 } });
    ASSERT_TRUE (carrier->start());
    // The two steps bracket the deadline: no note after 9 seconds, and one by 11 seconds, when the
    // unfinished read is treated as a refusal.
    advance (9000);
    EXPECT_TRUE (sink.matching ("note 3").empty());
    advance (2000);
    EXPECT_EQ (sink.matching ("note 3"), std::vector<std::string> { "note 3 refused an encrypted access" });
    EXPECT_STREQ (carrier->statusWord(), "unpaired");

    // Opening the pairing window forgets the refusal.
    carrier->setPairingWindow (true);
    settle();
    EXPECT_STRNE (carrier->statusWord(), "unpaired");
}

TEST_F (BleCarrier, AFirstContactIsGivenUpOnTheCurveAndOnlyOneRunsAtATime)
{
    auto a = knob (knobA), b = knob (knobB);
    a.connectable = b.connectable = false; // both advertise; neither connect completes
    radio.addKnob (a);
    radio.addKnob (b);
    knownTags ({ { 1, 2, 3 } });
    ASSERT_TRUE (carrier->start());
    settle();
    // Counts connects to either knob in the radio's log, so a second attempt running beside the
    // first would show.
    const auto connects = [this] {
        int n = 0;
        for (auto& line : radio.log())
            n += line.rfind ("connect ", 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ (connects(), 1);
    const int64_t issued = now();
    // 0 stands for not given up yet. If the note never comes, the difference below is not positive
    // and the lower bound fails.
    int64_t gaveUp = 0;
    for (int i = 0; i < 1200 && gaveUp == 0; i += 10)
    {
        advance (10);
        if (! sink.matching ("note 3 the connect never completed").empty())
            gaveUp = now();
        else
            EXPECT_EQ (connects(), 1);
    }
    EXPECT_GE (gaveUp - issued, 500);
    // The wait is drawn between 500 and 1000 ms; the clock moves in steps of 10 ms, so the end may
    // be seen a little late.
    EXPECT_LE (gaveUp - issued, 1011);
}

TEST_F (BleCarrier, AProvenKnobOutOfRangeKeepsOnePendingConnect)
{
    // Written before the start so that the carrier loads knobA as already proven. Its connect is
    // then left pending for the whole two minutes, where a first contact would be given up after
    // at most about a second.
    proven.replaceWithText (knobA + " 010203\n");
    auto a = knob (knobA);
    a.inRange = false;
    radio.addKnob (a);
    knownTags ({ { 1, 2, 3 } });
    ASSERT_TRUE (carrier->start());
    advance (120000);
    int connects = 0;
    for (auto& line : radio.log())
        connects += line == "connect " + knobA ? 1 : 0;
    EXPECT_EQ (connects, 1);
    EXPECT_TRUE (sink.matching ("note 3").empty());
}

TEST_F (BleCarrier, ScanWindowsLastSixSecondsWithGapsOnTheCurve)
{
    knownTags ({ { 1, 2, 3 } });
    ASSERT_TRUE (carrier->start());
    settle();
    ASSERT_TRUE (radio.scanning());
    const int64_t opened = now();
    while (radio.scanning())
        advance (1);
    // Measured in steps of 1 ms: the window is found closed at the first millisecond past its six
    // seconds.
    EXPECT_EQ (now() - opened, 6001);
    // The range of the gap doubles after each empty window. The drawn length varies within the
    // range, so the test checks bounds, with 2 ms to spare for the steps.
    const int64_t bounds[][2] = { { 500, 1000 }, { 1000, 2000 }, { 2000, 4000 } };
    for (auto& bound : bounds)
    {
        const int64_t closed = now();
        while (! radio.scanning())
            advance (1);
        EXPECT_GE (now() - closed, bound[0]);
        EXPECT_LE (now() - closed, bound[1] + 2);
        while (radio.scanning())
            advance (1);
    }
}

TEST_F (BleCarrier, AUsableKnobWithTheWindowClosedStopsScanning)
{
    startWithUsable ({ knobA });
    // startWithUsable() left the window open, which keeps the scan going for further knobs even
    // with one up.
    carrier->setPairingWindow (false);
    settle();
    EXPECT_FALSE (radio.scanning());
}

TEST_F (BleCarrier, DroppingAUsablePeerKeepsItAwayForTwoSeconds)
{
    startWithUsable ({ knobA });
    carrier->setPairingWindow (false);
    // Taken before the drop, so the measured time away cannot come out shorter than the hold
    // itself.
    const int64_t dropped = now();
    carrier->dropRefusedPeer (knobA);
    settle();
    EXPECT_FALSE (carrier->hasLiveLink());
    while (! carrier->hasLiveLink() && now() - dropped < 10000)
        advance (10);
    EXPECT_GE (now() - dropped, 2000);
}

TEST_F (BleCarrier, RetryNowTriesAHeldKnobAtOnce)
{
    startWithUsable ({});
    // Added once the carrier runs: a knob there from the start could already be up when
    // the start's check for no usable knob runs.
    SimulatedBleRadio::Knob k = knob (knobA);
    // retryNow() finds a knob by this address, while dropRefusedPeer() and the sink use its id.
    k.address = 0xAABBCCDDEEFFull;
    radio.addKnob (k);
    carrier->setPairingWindow (false);
    knownTags ({ { 1, 2, 3 } });
    for (int i = 0; i < 20 && ! carrier->hasLiveLink(); ++i)
        advance (1000);
    ASSERT_TRUE (carrier->hasLiveLink());
    const int64_t dropped = now();
    carrier->dropRefusedPeer (knobA);
    settle();
    ASSERT_FALSE (carrier->hasLiveLink());

    // An address no knob has changes nothing; the knob's own is tried at once, well
    // before its two seconds' hold ends.
    carrier->retryNow (0x010203040506ull);
    settle();
    EXPECT_FALSE (carrier->hasLiveLink());
    carrier->retryNow (0xAABBCCDDEEFFull);
    for (int i = 0; i < 100 && ! carrier->hasLiveLink(); ++i)
        advance (1);
    EXPECT_TRUE (carrier->hasLiveLink());
    EXPECT_LT (now() - dropped, 2000);
}

TEST_F (BleCarrier, TagFramesFromProvenKnobsFillTheProvenFile)
{
    startWithUsable ({ knobA });
    const uint8_t tag[3] { 1, 2, 3 };
    radio.notify (knobA, tagFrame (tag));
    settle();
    // A line is the knob's id, a space and its tag in hex. The tag 1, 2, 3 is in the known list;
    // the tag 9, 9, 9 further down is not, and it changes nothing.
    EXPECT_EQ (proven.loadFileAsString().toStdString(), knobA + " 010203\n");
    // Every rewrite is a rename, so a new inode shows a rewrite.
    const auto inode = [this] {
        struct stat info {};
        ::stat (proven.getFullPathName().toRawUTF8(), &info);
        return info.st_ino;
    };
    const auto written = inode();
    radio.notify (knobA, tagFrame (tag)); // the newest entry with the same tag: no rewrite
    settle();
    EXPECT_EQ (inode(), written);

    const uint8_t unknown[3] { 9, 9, 9 };
    radio.notify (knobA, tagFrame (unknown));
    settle();
    EXPECT_EQ (proven.loadFileAsString().toStdString(), knobA + " 010203\n");
}

TEST_F (BleCarrier, WithNothingToLookForNoTickIsArmedUntilTheWindowOpens)
{
    ASSERT_TRUE (carrier->start()); // radio on, no known knob, window closed
    settle();
    auto state = carrier->currentState();
    ASSERT_STREQ (carrier->statusWord(), "no-device");
    EXPECT_FALSE (radio.scanning());
    // Each armed tick is a queue task a millisecond ahead; an idle carrier has none.
    for (int i = 0; i < 20; ++i)
    {
        advance (1);
        EXPECT_FALSE (state->tickArmed) << "armed for " << state->tickAt << " at " << now();
    }
    carrier->setPairingWindow (true);
    settle();
    EXPECT_TRUE (radio.scanning());
    EXPECT_TRUE (state->tickArmed);
    // The one thing left to wait for is the end of the scan that has just opened, so the tick is
    // set for exactly then.
    EXPECT_EQ (state->tickAt, now() + ZevovOvozBleDelegate::scanWindowMs);
}

TEST_F (BleCarrier, ATagFrameMovesAnOlderEntryLastAndAnEleventhKnobDropsTheOldest)
{
    // Ten proven knobs that are not here, oldest first, all with known tags.
    std::vector<std::array<uint8_t, 3>> tags;
    std::vector<std::string> away;
    std::string text;
    for (uint8_t n = 1; n <= 10; ++n)
    {
        // Knob n has the tag 10 00 n, so the first line is "000000C1-0000-4000-8000-000000000001
        // 100001". An id of 36 characters, a space and 6 hex digits make 43, which fits the buffer
        // with its end mark.
        tags.push_back ({ 0x10, 0, n });
        char line[48];
        std::snprintf (line, sizeof (line), "%08X-0000-4000-8000-%012X 1000%02x", 0xC0 + n, n, n);
        away.push_back (line);
        text += away.back() + "\n";
    }
    // Line ends are fixed to "\n" so that the file can be compared byte for byte with the text.
    proven.replaceWithText (text, false, false, "\n");
    startWithUsable ({ knobA, knobB }, tags);
    // Becoming usable does not touch the file; it takes a tag frame to add knobA or knobB.
    ASSERT_EQ (proven.loadFileAsString().toStdString(), text);
    const auto inode = [this] {
        struct stat info {};
        ::stat (proven.getFullPathName().toRawUTF8(), &info);
        return info.st_ino;
    };
    const auto lines = [this] {
        juce::StringArray read;
        read.addLines (proven.loadFileAsString());
        read.removeEmptyStrings();
        std::vector<std::string> out;
        for (auto& line : read)
            out.push_back (line.toStdString());
        return out;
    };
    // Each row starts from the file the row before it left, so their order matters. In the last
    // row away[2] has the tag 100003 too and stays first: entries are told apart by knob, not by
    // tag. The reference members point into away, which must not change while the table is in use.
    const struct
    {
        const std::string& knob;
        uint8_t tag;
        bool rewritten;
        const std::string& first;      // the file's oldest line after the frame
        std::vector<std::string> last; // and its newest lines
    } cases[] = {
        { knobA, 1, true, away[1], { away[9], knobA + " 100001" } }, // an eleventh knob: the oldest goes
        { knobB, 2, true, away[2], { knobA + " 100001", knobB + " 100002" } },
        { knobA, 1, true, away[2], { away[9], knobB + " 100002", knobA + " 100001" } }, // not the newest: moved last
        { knobA, 1, false, away[2], { knobB + " 100002", knobA + " 100001" } },         // already the newest
        { knobA, 3, true, away[2], { knobB + " 100002", knobA + " 100003" } },          // a new tag
    };
    for (const auto& c : cases)
    {
        const auto before = inode();
        const uint8_t tag[3] { 0x10, 0, c.tag };
        radio.notify (c.knob, tagFrame (tag));
        settle();
        const auto now = lines();
        // Ten entries remain after every row, whether the frame added a knob, moved one or changed
        // nothing.
        ASSERT_EQ (now.size(), 10u);
        const auto context = c.knob + " tag " + std::to_string (c.tag) + ":\n" + proven.loadFileAsString().toStdString();
        EXPECT_EQ (inode() != before, c.rewritten) << context;
        EXPECT_EQ (now.front(), c.first) << context;
        EXPECT_EQ (std::vector<std::string> (now.end() - static_cast<long> (c.last.size()), now.end()), c.last) << context;
    }
}

/*
 * Runs the pairing policy, its record store and the frames it sends to a child connection through
 * a KnobEngine on a fake clock. The bench queues closures that the engine thread runs, and the
 * caller blocks until its closure has finished, so assertions about engine state happen on the
 * thread that owns it. Two clocks are in play: record times come from a settable wall clock, while
 * deadlines take the engine time or a time passed in by hand. Results are then read from the
 * records, the pairing file in a temporary home, the traces and the frames sent.
 */
#include "knob/agent/knob_authenticated_file.h"
#include "knob/agent/knob_engine.h"
#include "platform/machine_identity.h"
#include "knob_engine_fixture.h"

#include "common/knob/knob_local_frame.h"

#include <future>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
using Id = KnobPairingStore::Id;

// Byte 0 keeps the id from being all zero, which holdDeliveredSecret refuses. The number lands in
// bytes 3 and 7, so knob (3) starts C0 00 00 03, and ids stay distinct for n from 0 to 255.
Id knob (int n)
{
    Id id {};
    id[0] = 0xC0;
    id[3] = static_cast<uint8_t> (n);
    id[7] = static_cast<uint8_t> (n);
    return id;
}

// Every byte is 0x10 + n, so one byte tells whose key came back: keyOf (5) is 0x15 throughout.
std::array<uint8_t, 32> keyOf (int n)
{
    std::array<uint8_t, 32> key {};
    key.fill (static_cast<uint8_t> (0x10 + n));
    return key;
}

/** An engine on a fake clock whose policy the test calls on the engine thread, with a
    wall clock of its own for the records' times. */
class PolicyBench
{
public:
    // The engine is built in the body, when every member already exists: its callback uses lock
    // and tasks, which are declared after bench and so are not yet constructed while bench itself
    // is initialised.
    PolicyBench()
    {
        machineId.replaceWithText ("policy-test-machine\n");
        Platform::setMachineIdFiles ({ machineId });
        // The identity is cached per process, so a value left by an earlier bench would otherwise
        // hide the file set just above.
        forgetCachedMachineIdentity();
        bench = std::make_unique<EngineOnFakeClock> ([this] (KnobEngine& e, int64_t) { runQueued (e); });
        // From here the store stamps records with wall instead of real time. The assignment goes
        // through the engine thread because the store is used there.
        onEngine ([this] (KnobEngine& e) { e.store().wallClock = [this] { return wall.load(); }; });
    }

    ~PolicyBench()
    {
        // The engine must go first. Its callback and wall clock capture this, and by default lock
        // and tasks would be destroyed before bench, since members die in reverse order of
        // declaration.
        bench.reset();
        Platform::setMachineIdFiles ({});
        forgetCachedMachineIdentity();
    }

    /** Runs fn on the engine thread and waits for it. */
    void onEngine (std::function<void (KnobEngine&)> fn)
    {
        // The queued closure holds fn and done by reference, which works because this function
        // stays on the stack until the promise is fulfilled. Don't call it from the engine thread:
        // it would wait for a task that the same thread has to run. An ASSERT that fails inside fn
        // ends fn alone, and the promise is still set.
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard<std::mutex> hold (lock);
            tasks.push_back ([&] (KnobEngine& e) {
                fn (e);
                done.set_value();
            });
        }
        // The fake clock brings no wake-up of its own here, so the engine is woken about every
        // millisecond until the task has run.
        while (finished.wait_for (std::chrono::milliseconds (1)) != std::future_status::ready)
            bench->server->wake();
    }

    template <typename T>
    T ask (std::function<T (KnobEngine&)> fn)
    {
        // T has to be default constructible and assignable. The result is written on the engine
        // thread and read after the future is ready, which orders the two accesses.
        T result {};
        onEngine ([&] (KnobEngine& e) { result = fn (e); });
        return result;
    }

    bool adopt (int n, uint8_t carrier = 2)
    {
        // The policy gets the engine's fake time, yet the record's pairedAt follows wall, so set
        // wall before calling when the order of records matters.
        return ask<bool> ([&] (KnobEngine& e) { return e.policy().adopt (knob (n).data(), keyOf (n).data(), carrier, e.now()); });
    }

    /** Fills the store with knobs 1..count, knob n last seen at n. */
    void fill (int count)
    {
        // Rising wall values make the order of last sight equal the order in the list, with knob n
        // at index n - 1.
        for (int n = 1; n <= count; ++n)
        {
            wall = n;
            ASSERT_TRUE (adopt (n));
        }
    }

    void setLink (uint16_t link, const Id& device, bool connected = true)
    {
        onEngine ([&] (KnobEngine& e) {
            // The entry is created on first use and rewritten on a second call with the same link
            // number, which is how a test later turns connected off for a knob.
            auto& facts = e.pairingState().links[link];
            facts.carrier = 2;
            facts.live = true;
            facts.deviceId = device;
            facts.connected = connected;
        });
    }

    std::vector<Id> ids()
    {
        // Copies the ids out in store order, so the caller can compare them without touching the
        // store from its own thread.
        std::vector<Id> out;
        onEngine ([&] (KnobEngine& e) {
            for (const auto& r : e.store().records)
                out.push_back (r.id);
        });
        return out;
    }

    juce::String pairingFile()
    {
        return home.home().getChildFile (".config/RezovErizo/knob/pairing.dat").loadFileAsString();
    }

    // home comes before machineId because the initialiser of machineId asks it for the folder.
    TempHome home;
    juce::File machineId = home.home().getChildFile ("machine-id");
    // Atomic because the test thread sets it while the engine thread may be reading it through the
    // store's wallClock.
    std::atomic<int64_t> wall { 1000 };
    std::unique_ptr<EngineOnFakeClock> bench;

private:
    void runQueued (KnobEngine& e)
    {
        // The queue is swapped out under the lock and run after it is released, so a slow task
        // does not block a caller that is queuing another. Tasks run in the order they were
        // queued.
        std::vector<std::function<void (KnobEngine&)>> now;
        {
            std::lock_guard<std::mutex> hold (lock);
            now.swap (tasks);
        }
        for (auto& t : now)
            t (e);
    }

    std::mutex lock;
    std::vector<std::function<void (KnobEngine&)>> tasks;
};
} // namespace

TEST (KnobPolicy, AdoptionReplacesInPlaceEvictsTheLeastRecentlySeenOrRefuses)
{
    PolicyBench b;
    b.fill (10);
    const uint8_t address[6] = { 1, 2, 3, 4, 5, 6 };
    b.onEngine ([&] (KnobEngine& e) {
        // Knob 4 sits at records[3] after fill. It gets an address, a bond and two spent arms so
        // that the re-adoption below has something to keep and something to reset.
        ASSERT_TRUE (e.store().setBluetoothAddress (knob (4).data(), address));
        ASSERT_EQ (e.store().noteBluetoothBond (knob (4).data()), 1);
        e.store().records[3].armsSpent = 2;
    });

    // Re-adopting keeps the address and the bond, resets the arms, evicts nothing.
    b.wall = 500;
    // Carrier 3 instead of the default 2 shows that the existing record is updated and not just
    // left alone.
    ASSERT_TRUE (b.adopt (4, 3));
    b.onEngine ([&] (KnobEngine& e) {
        const auto& records = e.store().records;
        ASSERT_EQ (records.size(), 10u);
        EXPECT_EQ (records[3].id, knob (4));
        EXPECT_TRUE (records[3].hasAddress);
        EXPECT_TRUE (records[3].bonded);
        EXPECT_EQ (records[3].armsSpent, 0);
        EXPECT_EQ (records[3].carrier, 3);
        EXPECT_EQ (records[3].pairedAt, 500);
        EXPECT_TRUE (e.pairingState().lastAdoption.set);
        EXPECT_EQ (e.pairingState().lastAdoption.id, knob (4));
    });

    // Full: knob 1 (seen at 1) is the least recently seen, unless it is active or live.
    b.onEngine ([&] (KnobEngine& e) { ASSERT_TRUE (e.store().setActiveKnob (knob (1).data())); });
    // Knob 1 is now active and knob 2 is live and connected, so both are passed over. Knob 3, seen
    // at 3, is the oldest left; knob 4 moved to 500 when it was adopted again.
    b.setLink (7, knob (2));
    b.wall = 600;
    ASSERT_TRUE (b.adopt (11));
    auto ids = b.ids();
    ASSERT_EQ (ids.size(), 10u);
    EXPECT_EQ (std::count (ids.begin(), ids.end(), knob (3)), 0); // evicted
    EXPECT_EQ (ids.back(), knob (11));
    EXPECT_TRUE (b.bench->traced ("pairing store: the list was full"));

    // Every other knob live: refused, list and file unchanged.
    for (int n : { 2, 4, 5, 6, 7, 8, 9, 10, 11 })
        b.setLink (static_cast<uint16_t> (100 + n), knob (n));
    // Knob 1 needs no link in the loop above, as being active already protects it. The file is
    // read before the attempt to prove that a refusal writes nothing.
    const auto fileBefore = b.pairingFile();
    EXPECT_FALSE (b.adopt (12));
    EXPECT_EQ (b.ids(), ids);
    EXPECT_EQ (b.pairingFile(), fileBefore);
    EXPECT_TRUE (b.bench->traced ("pairing store: adoption REFUSED"));

    // A live but not connected knob can be evicted.
    b.setLink (110, knob (10), false);
    EXPECT_TRUE (b.adopt (12));
}

TEST (KnobPolicy, ADamagedStoreIsReplacedByAnAdoptionAndStaysDamagedWhenTheWriteFails)
{
    PolicyBench b;
    b.fill (2);
    const auto file = b.home.home().getChildFile (".config/RezovErizo/knob/pairing.dat");
    b.onEngine ([&] (KnobEngine& e) {
        // Contents that load() cannot accept set damaged, and then even knob 1, which was adopted
        // a moment ago, is unknown and has no key.
        file.replaceWithText ("k6 garbage\n" + juce::String (std::string (64, '0')) + "\n");
        e.store().load();
        ASSERT_TRUE (e.store().damaged);
        EXPECT_FALSE (e.policy().isKnown (knob (1).data()));
        uint8_t key[32];
        EXPECT_FALSE (e.policy().knobKey (knob (1).data(), key));
    });

    // Creating a child makes a folder at the .tmp path beside pairing.dat. That blocks the store's
    // write, so the adoption has to fail.
    const juce::File blocker (file.getFullPathName() + ".tmp");
    ASSERT_TRUE (blocker.getChildFile ("x").create().wasOk());
    EXPECT_FALSE (b.adopt (5));
    b.onEngine ([&] (KnobEngine& e) {
        // The new record must not linger in memory when it could not be written, and the store
        // must not pass for repaired.
        EXPECT_TRUE (e.store().damaged);
        EXPECT_TRUE (e.store().records.empty());
    });
    EXPECT_TRUE (b.bench->traced ("pairing store: adoption refused ? the record would not persist (the store stays DAMAGED)"));

    ASSERT_TRUE (blocker.deleteRecursively());
    // With the path free again the same adoption succeeds and clears damaged. One record remains:
    // the pairings of knobs 1 and 2 are not brought back.
    EXPECT_TRUE (b.adopt (5));
    b.onEngine ([&] (KnobEngine& e) {
        EXPECT_FALSE (e.store().damaged);
        ASSERT_EQ (e.store().records.size(), 1u);
        uint8_t key[32] {};
        EXPECT_TRUE (e.policy().knobKey (knob (5).data(), key));
        EXPECT_EQ (key[0], 0x15);
    });
    EXPECT_TRUE (b.bench->traced ("pairing store: the DAMAGED pairing.dat was REPLACED by this pairing"));
}

TEST (KnobPolicy, RoomForAnotherKnob)
{
    PolicyBench b;
    b.fill (9);
    for (int n = 1; n <= 9; ++n)
        b.setLink (static_cast<uint16_t> (n), knob (n)); // nothing evictable, one place free
    // The list holds ten. Nine records leave one place, and each other unknown live device counts
    // against it: 9 + 1 = 10 leaves none for knob 20 once knob 21 is live.
    const auto room = [&] (const Id& id) { return b.ask<bool> ([&] (KnobEngine& e) { return e.policy().hasRoomFor (id.data(), e.now()); }); };
    EXPECT_TRUE (room (knob (20)));
    b.setLink (30, knob (21)); // another unknown device is live: the last place is its
    EXPECT_FALSE (room (knob (20)));
    EXPECT_TRUE (room (knob (21))); // the device itself does not count against itself
    b.setLink (31, knob (21));      // live on two links counts once
    EXPECT_FALSE (room (knob (20)));
    b.onEngine ([] (KnobEngine& e) { e.pairingState().links.erase (9); }); // knob 9 can be evicted now
    EXPECT_TRUE (room (knob (20)));
}

TEST (KnobPolicy, ClaimsConsentsAndHeldSecrets)
{
    PolicyBench b;
    const auto a = knob (1), other = knob (2);
    const std::array<uint8_t, 32> secret = keyOf (7);
    b.onEngine ([&] (KnobEngine& e) {
        auto& p = e.policy();
        auto& window = e.pairingState().window;
        // Times are passed in by hand, so hours of windows and deadlines can be checked in one
        // task without moving the engine's clock.
        const int64_t t0 = 5000000;

        // Carrier consent: never Wi-Fi; blocked by another's claim for 59999 ms.
        EXPECT_FALSE (p.grantCarrierConsent (a.data(), 1, t0));
        // A claim lasts 60000 ms with the end excluded: it still blocks at t0 + 59999, and another
        // knob can take over at t0 + 60000.
        EXPECT_TRUE (p.grantCarrierConsent (other.data(), 2, t0));
        EXPECT_TRUE (p.pairingClaimedByOther (a.data(), t0 + 59999));
        EXPECT_FALSE (p.grantCarrierConsent (a.data(), 2, t0 + 59999));
        EXPECT_TRUE (p.grantCarrierConsent (a.data(), 2, t0 + 60000));
        EXPECT_TRUE (e.pairingState().claim.confirmed);
        EXPECT_TRUE (p.consentValid (a.data(), 2, t0 + 60000 + 59999));
        EXPECT_FALSE (p.consentValid (a.data(), 2, t0 + 60000 + 60000));
        // Consent is tied to its carrier, so one given for carrier 2 is worth nothing on carrier
        // 3.
        EXPECT_FALSE (p.consentValid (a.data(), 3, t0 + 60000));
        // A pairing in flight on a link blocks a new consent, even for the knob that holds the
        // claim.
        e.pairingState().links[1].pairingInFlight = true;
        EXPECT_FALSE (p.grantCarrierConsent (a.data(), 3, t0 + 60001));
        e.pairingState().links.clear();

        // Code consent: inside the window; spends the code.
        const int64_t t1 = t0 + 500000;
        EXPECT_FALSE (p.grantCodeConsent (a.data(), 1, t1));
        window.open = true;
        window.openedAt = t1;
        window.code = 1234;
        window.codeDeadline = t1 + 30000;
        EXPECT_TRUE (p.pairingWindowOpen (t1 + 119999));
        EXPECT_FALSE (p.pairingWindowOpen (t1 + 120000));
        // Granting moves 1234 into spentCode, sets code to 0xFFFF and zeroes its deadline, so the
        // same code is no longer on offer.
        EXPECT_TRUE (p.grantCodeConsent (a.data(), 1, t1 + 10));
        EXPECT_TRUE (window.spentCodeSet);
        EXPECT_EQ (window.spentCode, 1234);
        EXPECT_EQ (window.code, 0xFFFF);
        EXPECT_EQ (window.codeDeadline, 0);
        EXPECT_TRUE (p.consentValid (a.data(), 1, t1 + 20));
        window.open = false;
        EXPECT_FALSE (p.consentValid (a.data(), 1, t1 + 20)); // by code: only while the window is open

        // Held secret: only inside the window, up to 119999 ms after it opened.
        window.open = true;
        EXPECT_FALSE (p.holdDeliveredSecret (a.data(), secret.data(), t1 + 120000));
        EXPECT_FALSE (p.holdDeliveredSecret (Id {}.data(), secret.data(), t1 + 10));
        EXPECT_TRUE (p.holdDeliveredSecret (a.data(), secret.data(), t1 + 119999 - 7000));
        // The hold lasts 6050 ms from delivery: taken at t1 + 112999, it ends at t1 + 119049,
        // before the window closes at t1 + 120000.
        EXPECT_EQ (e.pairingState().heldSecret.deadline, t1 + 119999 - 7000 + 6050);

        uint8_t out[32] {};
        // A different knob gets nothing, and its attempt leaves the hold in place for the right
        // one.
        EXPECT_FALSE (p.resumeHeldSecret (other.data(), out, t1 + 100));
        e.pairingState().links[3].established = true;
        e.pairingState().links[3].deviceId = a;
        EXPECT_FALSE (p.resumeHeldSecret (a.data(), out, t1 + 100)); // established elsewhere: the hold stays
        EXPECT_TRUE (e.pairingState().heldSecret.held);
        e.pairingState().links.clear();
        // A successful resume hands the secret over once: the held copy is zeroed and the flag
        // cleared, so the repeat below fails.
        EXPECT_TRUE (p.resumeHeldSecret (a.data(), out, t1 + 100));
        EXPECT_EQ (out[0], secret[0]);
        EXPECT_FALSE (e.pairingState().heldSecret.held);
        EXPECT_EQ (e.pairingState().heldSecret.secret, (std::array<uint8_t, 32> {}));
        EXPECT_FALSE (p.resumeHeldSecret (a.data(), out, t1 + 100));
    });
    EXPECT_TRUE (b.bench->traced ("knob: device # left before its AUTH with the delivered secret"));
    const auto log = b.bench->logBodies();
    EXPECT_NE (std::find (log.begin(), log.end(), "helper a delivered pairing secret is held for the knob's return"), log.end());
    EXPECT_NE (std::find (log.begin(), log.end(), "helper a held pairing secret was resumed"), log.end());
}

TEST (KnobPolicy, KeyMaterial)
{
    PolicyBench b;
    b.onEngine ([&] (KnobEngine& e) {
        auto& p = e.policy();
        // Tag: RFC 4231 case 5, HMAC-SHA-256 cut to 128 bits.
        const std::vector<uint8_t> key (20, 0x0c);
        const std::string data = "Test With Truncation";
        uint8_t tag[16] {};
        EXPECT_TRUE (p.hmacTag (key.data(), key.size(), reinterpret_cast<const uint8_t*> (data.data()), data.size(), tag));
        const std::array<uint8_t, 16> expected { 0xa3, 0xb6, 0x16, 0x74, 0x73, 0x10, 0x0e, 0xe0,
                                                 0x6e, 0x0c, 0x79, 0x6c, 0x29, 0x55, 0x55, 0x2b };
        EXPECT_EQ (std::memcmp (tag, expected.data(), 16), 0);

        uint8_t priv[32] {}, pub[32] {}, shared[32] {};
        priv[0] = 0x77;
        priv[5] = 0x42;
        EXPECT_TRUE (p.x25519PublicKey (pub, priv));
        EXPECT_NE (pub[0] | pub[1] | pub[31], 0);
        uint8_t zeroPeer[32] {};
        // An all-zero peer key yields an all-zero X25519 result whatever the private key is, so
        // the policy must report failure.
        EXPECT_FALSE (p.x25519SharedSecret (shared, priv, zeroPeer));
        EXPECT_TRUE (p.x25519SharedSecret (shared, priv, pub));

        // 8160 is 255 * 32, the most HKDF can produce with SHA-256. Zero and 8161 are refused, and
        // the limit itself is accepted.
        uint8_t okm[8160] {};
        EXPECT_FALSE (p.hkdf (key.data(), key.size(), nullptr, 0, nullptr, 0, okm, 0));
        EXPECT_FALSE (p.hkdf (key.data(), key.size(), nullptr, 0, nullptr, 0, okm, 8161));
        EXPECT_TRUE (p.hkdf (key.data(), key.size(), nullptr, 0, nullptr, 0, okm, 8160));

        const auto* identity = p.hostIdentity();
        EXPECT_EQ (std::memcmp (identity, e.store().hostIdentity.data(), 16), 0);
        EXPECT_EQ (p.hostRunId(), e.hostRunId());

        uint8_t nonce[8] {};
        // A zero length and a null buffer each count as a failure and leave one trace, hence the 2
        // expected below.
        p.randomBytes (nonce, 0);
        p.randomBytes (nullptr, 8);
    });
    EXPECT_EQ (b.bench->countTraces ("knob: CSPRNG failure while minting a nonce"), 2u);
}

TEST (KnobPolicy, AfterAChangeTheChildGetsTheKeepListThenTheCarrierMask)
{
    PolicyBench b;
    // Returns the frames for connection 77 and empties the whole list, including frames for other
    // connections, so each call sees just what was sent since the last one. It takes the server's
    // lock and may run on either thread.
    const auto sentToChild = [&] {
        std::vector<std::vector<uint8_t>> frames;
        std::lock_guard<std::mutex> hold (b.bench->server->lock);
        for (const auto& s : b.bench->server->sent)
            if (s.connectionId == 77)
                frames.push_back (s.bytes);
        b.bench->server->sent.clear();
        return frames;
    };
    struct Case
    {
        const char* name;
        std::function<void (KnobEngine&)> arrange;
        std::vector<uint8_t> keep; // payload of L_LINK_KEEP
        uint8_t mask;
    };
    const Case cases[] = {
        { "nothing remembered", [] (KnobEngine&) {}, { 0, 0 }, 8 },
        { "forget notices owed", [] (KnobEngine& e) { e.pairingState().forgetNoticesOwed.push_back ({ knob (9) }); }, { 1, 0, 9, 0, 0 }, 10 },
        { "the window open",
          [] (KnobEngine& e) {
              e.pairingState().window.open = true;
              e.pairingState().window.openedAt = e.now();
          },
          { 0, 0 }, 14 },
        { "a remembered knob",
          [&] (KnobEngine& e) { ASSERT_TRUE (e.policy().adopt (knob (3).data(), keyOf (3).data(), 2, e.now())); },
          { 1, 0, 3, 0, 0 }, 14 },
        { "a damaged store",
          [&] (KnobEngine& e) {
              e.store().records.clear();
              e.store().damaged = true;
          },
          { 0, 0 }, 8 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        b.onEngine ([&] (KnobEngine& e) {
            // One bench serves all the cases, so state left by the previous one is cleared before
            // arrange runs.
            e.pairingState() = {};
            e.store().damaged = false;
            e.store().records.clear();
            c.arrange (e);
            // Throws away whatever arrange caused to be sent, so the count of two covers the
            // change alone.
            sentToChild();
            // Admitting connection 77 gives the frames a receiver; 0 afterwards means no child.
            e.noteChildAdmitted (77);
            e.afterPairingChange (e.now());
            e.noteChildAdmitted (0);
            e.afterPairingChange (e.now()); // no child: nothing is sent, nothing queued
        });
        const auto frames = sentToChild();
        ASSERT_EQ (frames.size(), 2u);
        // Byte 2 of a frame is its type and the payload starts at byte 8. The keep list must come
        // before the mask.
        EXPECT_EQ (frames[0][2], LocalFrame::L_LINK_KEEP);
        EXPECT_EQ (std::vector<uint8_t> (frames[0].begin() + 8, frames[0].end()), c.keep);
        EXPECT_EQ (LocalFrame::checkFrame (frames[0].data(), frames[0].size()), LocalFrame::Check::valid);
        EXPECT_EQ (frames[1][2], LocalFrame::L_CARRIER_MASK);
        // The mask fills the first of four payload bytes. It goes from 8 to 10 when notices are
        // owed, and to 14 with an open window or a remembered knob.
        EXPECT_EQ (std::vector<uint8_t> (frames[1].begin() + 8, frames[1].end()), (std::vector<uint8_t> { c.mask, 0, 0, 0 }));
    }
}

TEST (KnobPolicy, AFailedProofDropsTheRecordSoTheKnobCanPairAgain)
{
    PolicyBench b;
    b.fill (2);
    b.onEngine ([&] (KnobEngine& e) {
        e.noteChildAdmitted (77);
        KnobHost::Out status; // the knob reported its firmware: the offer book has a record of it
        status.events.emplace_back();
        status.events.back().kind = 16;
        status.events.back().deviceId = knob (1);
        e.onSessionOutput (status, e.now());
        ASSERT_NE (e.firmwareOffers().find (knob (1)), nullptr);
        // Cleared so that a true value below can come from the failed proof and not from the
        // adoptions in fill.
        e.pairingState().knobListChanged = false;
        e.policy().pairingProofFailed (knob (1).data());
        EXPECT_FALSE (e.policy().isKnown (knob (1).data()));
        EXPECT_EQ (e.firmwareOffers().find (knob (1)), nullptr);
        EXPECT_TRUE (e.policy().isKnown (knob (2).data()));
        EXPECT_TRUE (e.pairingState().knobListChanged);
        // The record is already gone, so this second failure has nothing to drop and takes the
        // path with the other trace.
        e.policy().pairingProofFailed (knob (1).data());
        e.noteChildAdmitted (0);
    });
    EXPECT_TRUE (b.bench->traced ("knob: device # failed the pairing proof on a carrier that may re-pair it"));
    EXPECT_TRUE (b.bench->traced ("knob: device # failed the pairing proof, but its record could not be dropped"));
    const auto log = b.bench->logBodies();
    EXPECT_NE (std::find (log.begin(), log.end(), "helper a knob failed the pairing proof - its record is forgotten so it can re-pair"), log.end());
    std::lock_guard<std::mutex> hold (b.bench->server->lock);
    const auto& sent = b.bench->server->sent;
    // Also keeps size() - 2 below from wrapping around on a shorter list.
    ASSERT_GE (sent.size(), 2u);
    EXPECT_EQ (sent[sent.size() - 2].bytes[2], LocalFrame::L_LINK_KEEP);
    EXPECT_EQ (sent.back().bytes[2], LocalFrame::L_CARRIER_MASK);
}

TEST (KnobPolicy, TheEngineReadsTheStoreAndItsHostIdentityAtStart)
{
    PolicyBench b;
    ASSERT_TRUE (b.adopt (4));
    std::array<uint8_t, 16> identity {};
    b.onEngine ([&] (KnobEngine& e) { identity = e.store().hostIdentity; });
    const auto knobFolder = b.home.home().getChildFile (".config/RezovErizo/knob");
    EXPECT_TRUE (knobFolder.getChildFile ("host_id.dat").loadFileAsString().startsWith ("h1 "));

    // A second engine (the helper started again) knows the knob and keeps the identity.
    b.bench.reset();
    // This engine gets no callback, so nothing would run the bench's queue and onEngine or ask
    // would wait forever. That is why the checks below read the engine directly.
    b.bench = std::make_unique<EngineOnFakeClock>();
    ASSERT_TRUE (b.bench->engine->isServing());
    // The store is filled by the constructor, before the engine thread runs.
    auto& engine = *b.bench->engine;
    EXPECT_TRUE (engine.store().find (knob (4).data()) != nullptr);
    // The identity has to come back from disk unchanged, as the first engine and its memory are
    // gone.
    EXPECT_EQ (engine.store().hostIdentity, identity);
    EXPECT_TRUE (b.bench->traced ("pairing store: 1 knob(s) known: # (ble); active none"));
}

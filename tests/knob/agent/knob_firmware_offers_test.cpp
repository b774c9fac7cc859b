// The firmware offer book on its own: what a knob's STATUS, a refusal, a failure, a
// verified install and a transfer's session ending leave behind for the next offer.

#include "knob/agent/knob_firmware_offers.h"

#include <gtest/gtest.h>

#include <optional>

namespace RezovErizo
{
namespace
{
using Record = KnobFirmwareOfferRecord;
constexpr KnobFirmwareOffers::Id kKnob { 0xAB, 0, 0xCD, 0, 0, 0, 1, 1 };
// The build on offer, one above the 12 that the knob in Book runs.
constexpr uint32_t kImage = 13;

// Builds an event of the one knob these tests use. The kinds are 16 for a STATUS, 17 for progress,
// 18 for the knob's OTA_READY answer, 19 for a failure, 20 for a verified install and 21 for the
// end of a session. The serial names the session, and the book compares it with the one the offer
// was made on.
KnobHost::Out::Event event (uint8_t kind, uint64_t serial, uint8_t code = 0, uint8_t flag = 0, uint8_t percent = 0)
{
    KnobHost::Out::Event e;
    e.kind = kind;
    e.deviceId = kKnob;
    e.serial = serial;
    e.firmwareCode = code;
    e.firmwareFlag = flag;
    e.firmwarePercent = percent;
    return e;
}

// Bytes 0 to 3 hold the running build and bytes 4 to 7 a build the knob lists as failed, lowest
// byte first: build 12 becomes 12, 0, 0, 0. A zero in the second place lists none.
KnobHost::Out::Event status (uint64_t serial, uint32_t running, uint32_t failed1 = 0)
{
    auto e = event (16, serial);
    for (int i = 0; i < 4; ++i)
    {
        e.status[size_t (i)] = uint8_t (running >> (8 * i));
        e.status[size_t (4 + i)] = uint8_t (failed1 >> (8 * i));
    }
    return e;
}

struct Book
{
    KnobFirmwareOffers offers;
    int64_t now = 100000;

    /** A knob running build 12 reported STATUS on session 1, its hold passed, and it was offered build 13. */
    Book()
    {
        offers.apply (status (1, 12), now);
        // A STATUS holds offers back for 1500 ms, so at 101500 the knob can be offered the image.
        now += 1500;
        offers.releaseHolds (now);
        EXPECT_TRUE (record().admitsOffer (kImage, now));
        offers.noteOffer (kKnob, 1, kImage, now);
    }
    // Needs a record to exist, which the STATUS in the constructor has made sure of.
    Record& record() { return *offers.find (kKnob); }
    bool offerable() { return record().admitsOffer (kImage, now); }
    /** The record's holds after a given time, as the tick releases them. */
    bool offerableAfter (int64_t ms)
    {
        now += ms;
        offers.releaseHolds (now);
        return offerable();
    }
};

TEST (KnobFirmwareOffers, TheKnobsAnswersDecideBetweenAHoldAndNeverAgain)
{
    struct Case
    {
        const char* name;
        KnobHost::Out::Event outcome;
        uint8_t state;
        bool heldFiveMinutes; // blocked now, offerable again after 300000 ms
        bool never;           // the build is never offered to this knob again
    };
    // An answer to the offer leaves the state at none, while a failure during the transfer sets it
    // to failed. Whether the build is ruled out depends on the code and not on that state: failure
    // 4 rules it out, failure 1 only brings a wait.
    const Case cases[] = {
        { "OTA_READY status 6", event (18, 1, 6), Record::none, false, true },
        { "OTA_READY status 5", event (18, 1, 5), Record::none, false, true },
        { "OTA_READY status 9 (no room)", event (18, 1, 9), Record::none, false, true },
        { "OTA_READY status 2", event (18, 1, 2), Record::none, true, false },
        { "failed 0x80 (no response)", event (19, 1, 0x80), Record::failed, true, false },
        { "failed 0x81 (protocol)", event (19, 1, 0x81), Record::failed, true, false },
        { "failed 4 (bad trailer)", event (19, 1, 4), Record::failed, false, true },
        { "failed 1 (flash write)", event (19, 1, 1), Record::failed, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new book for each case, since a build ruled out in one would stay so in the next.
        Book book;
        EXPECT_TRUE (book.offers.apply (c.outcome, book.now));
        EXPECT_EQ (book.record().state, c.state);
        EXPECT_FALSE (book.offerable());
        if (c.heldFiveMinutes)
        {
            EXPECT_TRUE (book.record().blocking);
            EXPECT_FALSE (book.offerableAfter (299999));
            // offerableAfter moves the clock on, so this is 299999 + 1 = 300000 ms after the
            // failure.
            EXPECT_TRUE (book.offerableAfter (1));
        }
        else
        {
            EXPECT_FALSE (book.record().blocking);
            EXPECT_FALSE (book.offerableAfter (400000)) << "never again";
            // What is ruled out is the build and not the knob, so 14 may be offered at once.
            EXPECT_TRUE (book.record().admitsOffer (kImage + 1, book.now)) << "a newer build is still offered";
        }
        EXPECT_EQ (c.never, ! c.heldFiveMinutes);
    }
}

TEST (KnobFirmwareOffers, AKnobBackOnTheOldBuildIsHeldOnceAndThenNeverOfferedThatBuild)
{
    Book book;
    book.offers.apply (event (20, 1, 0, 1, 100), book.now);
    EXPECT_EQ (book.record().state, Record::verified);
    EXPECT_FALSE (book.offerable());

    // It comes back on a new session still running 12.
    book.offers.apply (status (2, 12), book.now);
    EXPECT_EQ (book.record().state, Record::none);
    EXPECT_TRUE (book.record().blocking);
    EXPECT_FALSE (book.offerableAfter (299999));
    EXPECT_TRUE (book.offerableAfter (1));

    // Offered again, verified again, back again on 12: build 13 has failed on it for good.
    book.offers.noteOffer (kKnob, 2, kImage, book.now);
    book.offers.apply (event (20, 2, 0, 1, 100), book.now);
    book.offers.apply (status (3, 12), book.now);
    EXPECT_EQ (book.record().failedInstall.count (kImage), 1u);
    EXPECT_FALSE (book.offerableAfter (400000));

    // Once it runs 13 after all, 13 leaves the failed set.
    book.offers.apply (status (4, 13), book.now);
    // The STATUS of a knob that runs 13 proves that the install can work, so the earlier verdict
    // is withdrawn.
    EXPECT_EQ (book.record().failedInstall.count (kImage), 0u);
}

TEST (KnobFirmwareOffers, AKnobBackWithTheNewBuildWaitsTheOfferDelay)
{
    Book book;
    book.offers.apply (event (20, 1, 0, 1, 100), book.now);
    book.offers.apply (status (2, kImage), book.now);
    EXPECT_EQ (book.record().state, Record::none);
    EXPECT_FALSE (book.record().blocking);
    // This is the short delay after a STATUS and not the five-minute hold, which is why blocking
    // is false. The two checks below pin its edge: build 14 is refused at 1499 ms and admitted at
    // 1500.
    EXPECT_EQ (book.record().secondHoldAt, book.now + 1500);
    EXPECT_FALSE (book.offerable()); // nothing newer than what it runs
    EXPECT_TRUE (book.record().admitsOffer (kImage + 1, book.now + 1500));
    EXPECT_FALSE (book.record().admitsOffer (kImage + 1, book.now + 1499));
}

TEST (KnobFirmwareOffers, ASessionThatDiesAfterTheLastAckCountsAsVerified)
{
    Book book;
    // The flag says that the last acknowledgement had come. The session may then end because the
    // knob restarts, so the record waits for its next STATUS as after a verified install.
    book.offers.apply (event (21, 1, 0, 1, 100), book.now);
    EXPECT_EQ (book.record().state, Record::verified);
    EXPECT_EQ (book.record().percent, 100);

    Book midway;
    midway.offers.apply (event (17, 1, 0, 0, 40), midway.now);
    EXPECT_EQ (midway.record().percent, 40);
    // Without the flag the transfer was cut off midway. The offer is forgotten, its serial goes
    // back to 0, and the build can be offered again with no hold.
    midway.offers.apply (event (21, 1, 0, 0, 40), midway.now);
    EXPECT_EQ (midway.record().state, Record::none);
    EXPECT_EQ (midway.record().serial, 0u);
    EXPECT_TRUE (midway.offerable());
}

TEST (KnobFirmwareOffers, EventsOfAnotherSessionChangeNothing)
{
    Book book;
    // The offer was made on session 1. Serial 7 is another session and 0 is none, so even the
    // codes that would rule the build out must leave the record alone.
    for (const auto& stale : { event (18, 7, 6), event (19, 7, 4), event (20, 7, 0, 1), event (21, 7, 0, 1), event (19, 0, 4) })
    {
        book.offers.apply (stale, book.now);
        EXPECT_EQ (book.record().state, Record::offered);
        EXPECT_TRUE (book.record().refusedBuilds.empty());
        EXPECT_TRUE (book.record().failedInstall.empty());
    }
    // Progress counts only while offered.
    book.offers.apply (event (19, 1, 0x80, 0, 30), book.now);
    book.offers.apply (event (17, 1, 0, 0, 60), book.now);
    EXPECT_EQ (book.record().percent, 0);
}

TEST (KnobFirmwareOffers, AStatusListingTheBuildAsFailedOrNewerIsNeverOffered)
{
    KnobFirmwareOffers offers;
    offers.apply (status (1, 12, kImage), 0);
    // The check is made at 10000, far past the 1500 ms delay, so only the failed build in the
    // STATUS can be the reason for the refusal.
    EXPECT_FALSE (offers.find (kKnob)->admitsOffer (kImage, 10000));
    offers.apply (status (2, kImage), 0);
    EXPECT_FALSE (offers.find (kKnob)->admitsOffer (kImage, 10000));
    // Each STATUS replaces the one before. The knob now runs 11 and lists no failed build, so both
    // earlier reasons are gone.
    offers.apply (status (3, 11), 0);
    EXPECT_TRUE (offers.find (kKnob)->admitsOffer (kImage, 10000));
}

TEST (KnobFirmwareOffers, WithoutInstancesABlockedKnobNeedNotWait)
{
    Book book;
    book.offers.apply (event (19, 1, 0x80), book.now);
    EXPECT_FALSE (book.offerable());
    // Lifts the five-minute hold at once: the clock stands still between the two checks, so
    // nothing else can make the build offerable.
    book.offers.clearBlockingHolds();
    EXPECT_TRUE (book.offerable());
}
TEST (KnobFirmwareOffers, TheProgressShownFollowsTheRecordAndFadesOnTime)
{
    // A record as the events leave it; the state shown, its build, progress and code.
    const auto withStatus = [] (uint32_t running, uint32_t failed1 = 0) {
        // Fills a record by hand, with no book behind it, so each case can set exactly the fields
        // that stateOf looks at.
        Record r;
        r.statusReceived = true;
        for (int i = 0; i < 4; ++i)
        {
            r.status[size_t (i)] = uint8_t (running >> (8 * i));
            r.status[size_t (4 + i)] = uint8_t (failed1 >> (8 * i));
        }
        return r;
    };
    const auto inState = [&] (uint8_t state, int64_t at, uint8_t code = 0, uint8_t percent = 0) {
        auto r = withStatus (11);
        r.state = state;
        r.stateAt = at;
        r.offeredBuild = kImage;
        r.failureCode = code;
        r.percent = percent;
        return r;
    };
    auto offerable = withStatus (11);
    offerable.lastResult = 1;
    // A copy of offerable, so the record that there is no room is the only difference, and it
    // alone turns the shown state from 2 to 0.
    auto noRoom = offerable;
    noRoom.noRoom.insert (kImage);
    auto refused = withStatus (11);
    refused.refusedBuilds.insert (kImage);
    const struct
    {
        const char* name;
        std::optional<Record> record;
        int64_t now;
        bool session;
        // The values stand in this order: state, running build, image build, progress and failure
        // code. An install that began at 1000 is shown up to 60999 and gone at 61000, and a
        // failure goes after 10000 ms in the same way. A running transfer does not fade, and a
        // failure code without a name is shown as 0x82.
        KnobFirmwareState shown;
    } cases[] = {
        { "no record", std::nullopt, 0, true, { 0, 0, kImage, 0, 0 } },
        { "running, 40 %", inState (Record::offered, 0, 0, 40), 500000, true, { 4, 11, kImage, 40, 0 } },
        { "installed, 59 999 ms on", inState (Record::verified, 1000, 0), 60999, true, { 5, 11, kImage, 0, 0 } },
        { "installed, 60 000 ms on", inState (Record::verified, 1000), 61000, true, { 0, 11, kImage, 0, 0 } },
        { "failed 0x81, 9 999 ms on", inState (Record::failed, 1000, 0x81), 10999, true, { 6, 11, kImage, 0, 0x81 } },
        { "failed with code 4", inState (Record::failed, 1000, 4), 1000, true, { 6, 11, kImage, 0, 4 } },
        { "failed with an unnamed code", inState (Record::failed, 1000, 0x42), 1000, true, { 6, 11, kImage, 0, 0x82 } },
        { "failed, 10 000 ms on", inState (Record::failed, 1000, 0x81), 11000, true, { 0, 11, kImage, 0, 0 } },
        { "a newer image the knob readied before", offerable, 0, true, { 2, 11, kImage, 0, 0 } },
        { "the same without a firmware session", offerable, 0, false, { 0, 11, kImage, 0, 0 } },
        { "no room for the build", noRoom, 0, true, { 0, 11, kImage, 0, 0 } },
        { "the build was refused", refused, 0, true, { 3, 11, kImage, 0, 0 } },
        { "the knob lists the build as failed", withStatus (11, kImage), 0, true, { 3, 11, kImage, 0, 0 } },
        { "the knob runs the image's build", withStatus (kImage), 0, true, { 0, kImage, kImage, 0, 0 } },
    };
    for (const auto& c : cases)
    {
        // A case without a record passes a null pointer, for which the running build is shown as
        // 0.
        const auto shown = KnobFirmwareOffers::stateOf (c.record ? &*c.record : nullptr, kImage, c.now, c.session);
        EXPECT_EQ (shown.state, c.shown.state) << c.name;
        EXPECT_EQ (shown.runningBuild, c.shown.runningBuild) << c.name;
        EXPECT_EQ (shown.build, c.shown.build) << c.name;
        EXPECT_EQ (shown.progress, c.shown.progress) << c.name;
        EXPECT_EQ (shown.failureCode, c.shown.failureCode) << c.name;
    }
    // An image build of 0 means that there is no image, so even a record that could take an offer
    // shows state 0.
    EXPECT_EQ (KnobFirmwareOffers::stateOf (&offerable, 0, 0, true).state, 0) << "no image: nothing to offer";
}
} // namespace
} // namespace RezovErizo

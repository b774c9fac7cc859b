// Forgetting knobs on the engine: a row's Forget with its Wi-Fi notice, a knob that no
// longer lists this computer, the Forget of every knob and its one-a-minute window, and
// a pairing file that cannot be deleted. The engine runs on a fake local service and a
// clock of the test's own, with the simulated link child admitted on connection 5.

#include "exchange_test_knob.h"
#include "knob_admitted_engine.h"

#include <cstdlib>
#include <sys/stat.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// The id's bytes are the whole payload, so a row's Forget names its knob by id alone, with no link
// or carrier beside it.
std::vector<uint8_t> forgetIdPayload (const Id& id) { return std::vector<uint8_t> (id.begin(), id.end()); }
} // namespace

// Each case forgets the same knob in the same way and then lets the notice end differently. The
// checks before the branch on c.answer hold for all three cases; the ones after it show that every
// ending clears the notice and lets Wi-Fi drop out.
TEST (KnobForget, ARowsForgetTellsAWiFiKnobOnceAndEndsItsNoticeByAnswerOrByTime)
{
    struct Case
    {
        const char* name;
        int answer; // 0: it comes back without claiming this computer; 1: still claiming
                    // it, on the link dialled for the notice, which then ends; 2: silence
        const char* ending;
    };
    for (const auto& c : { Case { "answered", 0, "helper a forgotten knob answered unbound (told)" },
                           Case { "refused on the dialled link", 1, "helper a forgotten knob was dialled once over Wi-Fi; that link ended" },
                           Case { "silent", 2, "helper a forgotten knob was not told in time" } })
    {
        SCOPED_TRACE (c.name);
        // A new engine for each case keeps the logged counts at 1 and leaves no notice or link
        // from the case before.
        AdmittedEngine b;
        const auto id = knobId (1);
        b.remember ({ id });
        // The same knob is on two links: Wi-Fi link 9 and link 4 on carrier 3. Forgetting it has
        // to close both, which is why two entries are expected from closes().
        b.hello (1, 9, id, 0x70);
        b.hello (3, 4, id, 0x70);
        ASSERT_EQ (b.logged ("wifi link 9 welcomed"), 1u);
        // The child saw it advertised free on the network.
        b.childFrame (LocalFrame::L_WIFI_STATE, { 0x40, 0x50, 1, 0, 0, 0, 0, 0, 0, 0 });
        b.childFrame (LocalFrame::L_WIFI_SIGHTING, { 0, 0, 1, 0 });

        b.instanceFrame (LocalFrame::L_KNOB_FORGET_ID, forgetIdPayload (id));
        EXPECT_EQ (b.logged ("helper a knob was forgotten (its row's Forget)"), 1u);
        EXPECT_EQ (b.view.recordCount(), 0u);
        ASSERT_EQ (b.view.noticeList().size(), 1u);
        // The notice gets 6150 ms from the moment of the forget. The silent case below measures
        // against this same figure.
        EXPECT_EQ (b.view.noticeList()[0].deadline, b.now + 6150);
        EXPECT_EQ (b.closes(), (std::vector<std::array<int, 4>> { { 3, 2, 4, 1 }, { 1, 2, 9, 0 } }))
            << "its Wi-Fi link goes without a hold, so that it can be dialled to be told";
        EXPECT_EQ (b.lastMask(), 8 | 2) << "Wi-Fi stays up while the knob is owed its notice";
        // Only the first six bytes are compared. The two after them are the dial's order number,
        // which the engine picks and the refused case reads back.
        const auto dials = b.sent (5, LocalFrame::L_WIFI_DIAL);
        ASSERT_FALSE (dials.empty());
        EXPECT_EQ (std::vector<uint8_t> (dials.back().begin(), dials.back().begin() + 6), (std::vector<uint8_t> { 0x40, 0x50, 1, 5, 1, 0 }))
            << "dialled once to be told (FORGET_TELL, bypassing a hold)";
        EXPECT_TRUE (b.view.noticeList()[0].dialled);
        const auto unpair = b.sent (5, LocalFrame::L_BLE_FORGET);
        ASSERT_EQ (unpair.size(), 1u);
        // The n of knobId (n) shows in the third, seventh and ninth bytes, so 1 appears there
        // three times. The loop over ten knobs further down expects the same layout.
        EXPECT_EQ (unpair[0], (std::vector<uint8_t> { 0x40, 0x50, 1, 0xA0, 0xA1, 0xA2, 1, 0x70, 1, 0 }));

        if (c.answer == 0)
            b.hello (1, 11, id, 0x40);
        else if (c.answer == 1)
        {
            // The dial result has to carry the order number of the dial it answers, so it is
            // copied from the frame the engine sent and not written as a constant.
            const auto order = std::vector<uint8_t> (dials.back().begin() + 6, dials.back().begin() + 8);
            // The second byte tells the link's state: 1 brings Wi-Fi link 11 up, and the same
            // frame with 0 further down ends it. The dial result in between ties link 11 to the
            // notice, so that its end can end the notice.
            b.childFrame (LocalFrame::L_CARRIER, { 1, 1, 11, 0 });
            b.childFrame (LocalFrame::L_WIFI_DIAL_RESULT, { 0x40, 0x50, 1, 1, order[0], order[1], 11, 0 });
            b.hello (1, 11, id, 0x60);
            ASSERT_EQ (b.view.noticeList().size(), 1u) << "refused as unbound: the notice waits for the link's end";
            // The refusal only marks the notice as closed and leaves it in the list. It is the
            // carrier frame after this that removes it.
            EXPECT_TRUE (b.view.noticeList()[0].closed);
            b.childFrame (LocalFrame::L_CARRIER, { 1, 0, 11, 0 });
        }
        else
        {
            // 6149 ms stops one short of the 6150 ms deadline and the next single millisecond
            // reaches it, so a deadline that is off by one in either direction fails here.
            b.advance (6149);
            EXPECT_EQ (b.view.noticeList().size(), 1u) << "not before its deadline";
            b.advance (1);
        }
        EXPECT_EQ (b.logged (c.ending), 1u);
        EXPECT_TRUE (b.view.noticeList().empty());
        EXPECT_EQ (b.lastMask(), 8) << "nothing remembered, owed or being paired: Wi-Fi drops out";
    }
}

// The refusal is the one from the dialled case above, but no dial result connects link 12 with the
// notice. The notice is therefore marked closed, stays in the list and ends by its time.
TEST (KnobForget, AKnobStillClaimingUsIsRefusedAsUnboundAndItsLinksEndEndsTheNotice)
{
    AdmittedEngine b;
    const auto id = knobId (2);
    b.remember ({ id });
    b.instanceFrame (LocalFrame::L_KNOB_FORGET_ID, forgetIdPayload (id));
    b.hello (1, 12, id, 0x60);
    EXPECT_EQ (b.view.noticeList().size(), 1u) << "refused as unbound, the notice waits for its link's end";
    ASSERT_TRUE (b.view.noticeList()[0].closed);
    // 6200 ms is past the 6150 ms a notice lives.
    b.advance (6200);
    EXPECT_EQ (b.logged ("helper a forgotten knob was not told in time"), 1u) << "its link was not dialled for the notice";
}

TEST (KnobForget, AKnobThatDroppedUsIsForgottenWithoutANoticeAndItsLinksHeld)
{
    AdmittedEngine b;
    const auto id = knobId (3);
    b.remember ({ id, knobId (4) });
    b.hello (1, 9, id, 0x70);
    // With false as its last argument the forget leaves no notice. The Wi-Fi link then closes with
    // a hold (the final 1 in closes()), where a row's Forget closes it with 0 so that the knob can
    // be dialled.
    b.onEngine ([id] (KnobEngine& e, int64_t now) { e.forgetting().forgetKnob (id, now, false); });
    EXPECT_EQ (b.logged ("helper a knob no longer lists this computer - forgotten here (amendment 7)"), 1u);
    EXPECT_TRUE (b.view.noticeList().empty());
    EXPECT_EQ (b.closes(), (std::vector<std::array<int, 4>> { { 1, 2, 9, 1 } }));
    EXPECT_EQ (b.view.recordCount(), 1u);

    // A knob that lists its hosts without this one, on Wi-Fi: the session events forget it.
    b.hello (1, 10, knobId (4), 0x50);
    EXPECT_EQ (b.logged ("helper a knob no longer lists this computer - forgotten here (amendment 7)"), 2u);
    EXPECT_EQ (b.view.recordCount(), 0u);

    // Both counts are taken just before the unknown id goes in, since the forgets above have
    // already written log lines and may have sent statuses.
    const auto lines = b.f->logBodies().size();
    const auto statuses = b.sent (1, LocalFrame::L_STATUS).size();
    b.instanceFrame (LocalFrame::L_KNOB_FORGET_ID, forgetIdPayload (knobId (5)));
    EXPECT_EQ (b.f->logBodies().size(), lines) << "an unknown id logs nothing";
    EXPECT_EQ (b.sent (1, LocalFrame::L_STATUS).size(), statuses) << "and forces no status";
    // The trace proves that the request was handled. Without it, an unchanged log and status count
    // would also fit a frame that never arrived.
    EXPECT_TRUE (b.f->traced ("knob: asked to forget device "));
}

TEST (KnobForget, ForgettingEveryKnobRunsOncePerMinuteAndTellsAsManyAsTheListHolds)
{
    AdmittedEngine b;
    std::vector<Id> ten;
    for (uint8_t n = 1; n <= 10; ++n)
        ten.push_back (knobId (n));
    b.remember (ten);
    // Four notices of earlier forgets are still pending.
    b.onEngine ([] (KnobEngine& e, int64_t now) {
        // Ids 21 to 24 are not among the ten remembered ones, so these notices take up four places
        // of their own in the list.
        for (uint8_t n = 21; n <= 24; ++n)
            ASSERT_TRUE (e.forgetting().addForgetNotice (knobId (n), now));
    });
    b.hello (2, 3, ten[0], 0x70);
    b.hello (3, 4, ten[1], 0x70);

    const std::string done = "helper every knob was forgotten (Forget)";
    b.instanceFrame (LocalFrame::L_FORGET_ALL, {});
    EXPECT_EQ (b.logged (done), 1u);
    EXPECT_EQ (b.view.recordCount(), 0u);
    // The list holds 10: 4 pending plus 6 new ones. The other four knobs are forgotten without a
    // notice, yet all ten are unpaired, as the next check shows.
    EXPECT_EQ (b.view.noticeList().size(), 10u) << "6 of the 10 found room beside the 4 pending";
    const auto unpair = b.sent (5, LocalFrame::L_BLE_FORGET);
    ASSERT_EQ (unpair.size(), 10u);
    for (uint8_t n = 1; n <= 10; ++n)
        EXPECT_EQ (unpair[n - 1], (std::vector<uint8_t> { 0x40, 0x50, n, 0xA0, 0xA1, 0xA2, n, 0x70, n, 0 })) << "in store order";
    EXPECT_EQ (b.closes(), (std::vector<std::array<int, 4>> { { 2, 2, 3, 1 }, { 3, 6, 4, 0 } }));
    EXPECT_FALSE (juce::File (b.home.home().getChildFile (".config/RezovErizo/knob/pairing.dat")).exists());

    const int64_t first = b.now;
    struct Case
    {
        int64_t after;
        size_t done;
    };
    // There must be something left to forget, or the record count at the end would be 0 whether or
    // not the last request ran.
    b.remember ({ knobId (30) });
    // The done counts add up over the whole test: 1 is the first Forget, and 2 means that this
    // request ran as well. The requests turned away at 30000 and 59999 do not restart the minute,
    // or the one at 60000 would be turned away too.
    for (const auto& c : { Case { 30000, 1 }, Case { 59999, 1 }, Case { 60000, 2 } })
    {
        b.now = first + c.after - 1;
        b.instanceFrame (LocalFrame::L_FORGET_ALL, {});
        EXPECT_EQ (b.logged (done), c.done) << c.after << " ms after the first";
    }
    EXPECT_EQ (b.view.recordCount(), 0u);
}

TEST (KnobForget, APairingFileThatCannotBeDeletedIsToldInTheEventsLog)
{
    AdmittedEngine b;
    b.remember ({ knobId (1) });
    const auto folder = b.home.home().getChildFile (".config/RezovErizo/knob");
    ASSERT_TRUE (folder.getChildFile ("pairing.dat").existsAsFile());
    // Root may delete from a read-only folder: an immutable one holds even for root.
    const auto path = folder.getFullPathName().toStdString();
    ::chmod (path.c_str(), 0500);
    // The exit status tells whether the flag was really set, because chattr can be absent, lack
    // the rights or meet a file system without the flag. Undo clears it only if it was set.
    const bool immutable = std::system (("chattr +i '" + path + "' 2>/dev/null").c_str()) == 0;
    struct Undo
    {
        std::string path;
        bool immutable;
        // Runs on every way out, including the skip and a failed ASSERT, and before b is
        // destroyed, since undo is declared after it. The flag must go first: an immutable folder
        // refuses a chmod.
        ~Undo()
        {
            if (immutable)
            {
                [[maybe_unused]] const int r = std::system (("chattr -i '" + path + "'").c_str());
            }
            ::chmod (path.c_str(), 0700);
        }
    } undo { path, immutable };
    // Creating a file needs the same write access to the folder as deleting one. If the probe can
    // be made, the deletion under test would succeed and prove nothing.
    const auto probe = folder.getChildFile ("probe");
    if (probe.create().wasOk())
    {
        probe.deleteFile();
        GTEST_SKIP() << "this folder cannot be made read-only here";
    }

    b.instanceFrame (LocalFrame::L_FORGET_ALL, {});
    EXPECT_EQ (b.logged ("helper every knob was forgotten (Forget)"), 1u);
    EXPECT_EQ (b.logged ("helper the pairing file could not be deleted - these knobs return at the next start"), 1u);
    EXPECT_EQ (b.view.recordCount(), 1u) << "the file is what the next start reads";
    EXPECT_EQ (b.sent (5, LocalFrame::L_BLE_FORGET).size(), 1u) << "the knob is still unpaired";
}

TEST (KnobForget, ForgettingTheActiveKnobHandsItsPlaceToALiveRememberedOne)
{
    AdmittedEngine b;
    const auto first = knobId (1), second = knobId (2);
    b.remember ({ first, second });
    // Both knobs are live over USB, on links 4 and 6. The second one does not take the active
    // place from the first, which the first readActive() confirms.
    ASSERT_TRUE (establish (b, 3, 4, first));
    ASSERT_TRUE (establish (b, 3, 6, second));
    KnobPairingState::Id active {};
    // The store is read inside onEngine and the id copied out, so the test never holds a reference
    // into the engine's state.
    const auto readActive = [&] {
        b.onEngine ([&active] (KnobEngine& e, int64_t) { active = e.store().active; });
        return active;
    };
    ASSERT_EQ (readActive(), first);
    b.instanceFrame (LocalFrame::L_KNOB_FORGET_ID, forgetIdPayload (first));
    EXPECT_EQ (readActive(), second) << "the live USB knob takes its place";
}

// Main's carrier supervision against three recording carriers, on clocks of the test's own.
#include "knob/link/carrier_supervision.h"

#include "recording_carrier.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace RezovErizo;
using namespace RezovErizo::Orskel;
using RezovErizo::Testing::DiagnosticLines;
using RezovErizo::Testing::RecordingCarrier;

namespace
{
constexpr const char* byRecord = " STARTED (the parent has a pairing record)";

// Member order matters: handler and supervision are built from references to the members above
// them, and the journal, declared first, is destroyed after the carriers that were given it. The
// wall clock reaches supervision through the lambda and the monotonic one through tick(), so a
// test can move either alone.
struct SupervisionFixture
{
    RecordingCarrier::Journal journal;
    SharedState shared;
    Sink sink;
    CarrierTable carriers;
    FrameHandler handler { shared, sink, carriers };
    int64_t wall = 1'700'000'000'000;
    int64_t mono = 1000;
    CarrierSupervision supervision { shared, sink, carriers, handler, [this] { return wall; } };
    RecordingCarrier* usb;
    RecordingCarrier* ble;
    RecordingCarrier* wifi;

    SupervisionFixture()
    {
        usb = add (CarrierTable::usbEntry, KnobCarrierId::usb);
        ble = add (CarrierTable::bleEntry, KnobCarrierId::ble);
        wifi = add (CarrierTable::wifiEntry, KnobCarrierId::wifi);
    }

    RecordingCarrier* add (size_t entry, int id)
    {
        // The table owns the carrier. The returned pointer is a plain view for the test, valid
        // while the entry is not replaced.
        carriers.entries[entry] = std::make_unique<RecordingCarrier> (id, journal);
        return static_cast<RecordingCarrier*> (carriers.entries[entry].get());
    }

    void tick()
    {
        // Only the monotonic clock moves here, by 100 ms. The minute waits are driven by tests
        // that add to wall themselves.
        mono += 100;
        supervision.tick (mono);
    }

    /** The journal's lines since the last call. */
    std::vector<std::string> calls()
    {
        std::lock_guard lock (journal.mutex);
        // Swapping under the lock takes the lines and empties the journal in one step. Tests also
        // call this just to discard what came before the part they check.
        std::vector<std::string> taken;
        taken.swap (journal.lines);
        return taken;
    }

    /** Status words relayed since the last call, as "carrier word". */
    std::vector<std::string> notes()
    {
        std::vector<RelayItem> items;
        std::vector<uint32_t> links;
        sink.takeItems (items, links);
        std::vector<std::string> words;
        // A note holds the carrier number in byte 0 and the word from byte 6 on. Items that are
        // not notes, or that have no text after byte 6, are left out.
        for (auto& item : items)
            if (item.isNote && item.bytes.size() > 6)
                words.push_back (std::to_string (item.bytes[0]) + " " + std::string (item.bytes.begin() + 6, item.bytes.end()));
        return words;
    }
};

using Calls = std::vector<std::string>;
} // namespace

TEST (OrskelCarrierSupervision, FirstStartWithMask8StartsOnlyUsbAndSaysTheOthersAreNotStarted)
{
    SupervisionFixture f;
    DiagnosticLines lines;
    f.supervision.firstStart();
    EXPECT_EQ (f.calls(), (Calls { "start usb" }));
    EXPECT_EQ (lines.count ("orskel: usb started"), 1);
    EXPECT_EQ (lines.count ("orskel: ble built but NOT started (it is not in the mask this child started with"), 1);
    EXPECT_EQ (lines.count ("orskel: wifi built but NOT started (it is not in the mask this child started with"), 1);
    // Carrier masks are sums of bits: USB is 8, Bluetooth 4 and Wi-Fi 2. The fixture leaves the
    // mask as SharedState sets it, and only USB starts.
    EXPECT_EQ (f.supervision.started(), 8u);

    f.tick(); // nothing to start or stop
    EXPECT_EQ (f.calls(), Calls {});
}

TEST (OrskelCarrierSupervision, MaskChangesStartBothRadiosInOneTickAndStopThemOnePerTick)
{
    SupervisionFixture f;
    DiagnosticLines lines;
    f.supervision.firstStart();
    f.calls();

    // 14 is 8 + 4 + 2, so both radios become wanted at once and both must start in this tick.
    f.shared.carrierMask = 14;
    f.tick();
    EXPECT_EQ (f.calls(), (Calls { "start ble", "start wifi" }));
    EXPECT_EQ (lines.count (std::string ("orskel: carrier ble") + byRecord), 1);
    EXPECT_EQ (lines.count (std::string ("orskel: carrier wifi") + byRecord), 1);
    EXPECT_EQ (f.supervision.started(), 14u);

    // Both radios are unwanted from here, yet each tick stops one: Bluetooth first, Wi-Fi next.
    // The third tick finds nothing left to do.
    f.shared.carrierMask = 8;
    f.tick();
    EXPECT_EQ (f.calls(), (Calls { "stop ble" }));
    f.tick();
    EXPECT_EQ (f.calls(), (Calls { "stop wifi" }));
    f.tick();
    EXPECT_EQ (f.calls(), Calls {});
    EXPECT_EQ (lines.count ("orskel: carrier ble STOPPED (the parent has no pairing record)"), 1);
    EXPECT_EQ (lines.count ("orskel: carrier wifi STOPPED (the parent has no pairing record)"), 1);
}

TEST (OrskelCarrierSupervision, StartReasonFollowsTheWindowAndUsbIsInEveryMask)
{
    SupervisionFixture f;
    DiagnosticLines lines;
    // Makes the first start of USB fail, so that a later tick has to start it and log the reason.
    // The minute added to the wall clock makes that retry due.
    f.usb->startSucceeds = false;
    f.supervision.firstStart();
    f.usb->startSucceeds = true;
    f.wall += CarrierSupervision::minuteMs;
    // Bit 0 means open, bit 1 means opened by the Pair click, and the bits above hold the window's
    // number. This word is 5: window 1, open, no click, so no radio power may be asked for.
    f.shared.pairWindowWord = (1u << 2) | 1u; // open, not by a click
    // 10 is USB and Wi-Fi. USB is said to be in every mask even while the window is open; the
    // window is the reason given for Wi-Fi alone.
    f.shared.carrierMask = 10;
    f.tick();
    EXPECT_EQ (lines.count ("orskel: the parent's radio pairing window is OPEN"), 1);
    EXPECT_EQ (lines.count ("orskel: carrier usb STARTED (it is in every carrier mask)"), 1);
    EXPECT_EQ (lines.count ("orskel: carrier wifi STARTED (the parent's radio pairing window is open)"), 1);
    EXPECT_EQ (lines.count ("asking Bluetooth to power the radio"), 0);
}

TEST (OrskelCarrierSupervision, StopReasonIsTheClosedWindowOnlyWhenItClosedInATickWithStartsOrStops)
{
    struct Case
    {
        const char* what;
        bool dropInTheClosingTick;
        const char* reason;
    };
    const Case cases[] = {
        { "Wi-Fi dropped in the tick the window closed", true, " STOPPED (the parent's radio pairing window closed)" },
        { "Wi-Fi dropped a tick after the window closed", false, " STOPPED (the parent has no pairing record)" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        SupervisionFixture f;
        DiagnosticLines lines;
        f.supervision.firstStart();
        f.shared.pairWindowWord = (1u << 2) | 1u;
        f.shared.carrierMask = 14;
        f.tick();
        ASSERT_EQ (f.supervision.started(), 14u);
        f.calls();

        // The number stays 1 and only the open bit is cleared, 5 becoming 4, so this is the same
        // window closing.
        f.shared.pairWindowWord = 1u << 2; // closed
        if (c.dropInTheClosingTick)
            f.shared.carrierMask = 12;
        f.tick();
        EXPECT_EQ (lines.count ("orskel: the parent's radio pairing window is CLOSED"), 1);
        // Changes nothing in the first case, where the mask is already 12. In the second, Wi-Fi is
        // dropped only now, a tick after the close, so the missing pairing record is the reason
        // given.
        f.shared.carrierMask = 12;
        f.tick();
        EXPECT_EQ (lines.count (std::string ("orskel: carrier wifi") + c.reason), 1);
        // The journal was emptied before the window closed, so these counts span both ticks: Wi-Fi
        // is stopped once and told of the closing once, whichever tick drops it.
        const auto calls = f.calls();
        EXPECT_EQ (std::count (calls.begin(), calls.end(), "stop wifi"), 1);
        EXPECT_EQ (std::count (calls.begin(), calls.end(), "window wifi closed"), 1);
    }
}

TEST (OrskelCarrierSupervision, AFailedStartIsRetriedAboutAMinuteLaterAndSaidOnce)
{
    SupervisionFixture f;
    DiagnosticLines lines;
    f.supervision.firstStart();
    f.calls();
    f.ble->startSucceeds = false;
    f.shared.carrierMask = 12;
    f.tick();
    EXPECT_EQ (f.calls(), (Calls { "start ble" }));
    // 4 is Bluetooth's bit. A carrier that failed to start sits in this set while it is still
    // wanted.
    EXPECT_EQ (f.supervision.waitingForRetry(), 4u);

    // One millisecond short of the minute nothing is tried; the next millisecond makes the retry
    // due. The further 100 ms on the monotonic clock do not count towards it.
    f.wall += CarrierSupervision::minuteMs - 1;
    f.tick();
    EXPECT_EQ (f.calls(), Calls {});
    f.wall += 1;
    f.tick();
    EXPECT_EQ (f.calls(), (Calls { "start ble" }));
    f.wall += CarrierSupervision::minuteMs;
    f.tick();
    EXPECT_EQ (f.calls(), (Calls { "start ble" }));
    // Three starts have failed by now, but only the first is logged.
    EXPECT_EQ (lines.count ("orskel: carrier ble could not start"), 1);
    EXPECT_EQ (lines.count ("orskel: a carrier refused to start and is still wanted"), 1);

    f.ble->startSucceeds = true;
    f.wall += CarrierSupervision::minuteMs;
    f.tick();
    EXPECT_EQ (f.calls(), (Calls { "start ble" }));
    EXPECT_EQ (lines.count (std::string ("orskel: carrier ble") + byRecord), 1);

    // Started once, a later failure is said again.
    f.shared.carrierMask = 8;
    f.tick();
    f.ble->startSucceeds = false;
    f.shared.carrierMask = 12;
    f.tick();
    EXPECT_EQ (lines.count ("orskel: carrier ble could not start"), 2);
}

TEST (OrskelCarrierSupervision, AMissingStackWithoutALiveLinkIsReprobedOnceAMinuteAndRadioOffIsLeftAlone)
{
    struct Case
    {
        const char* word;
        bool liveLink;
        bool reprobed;
    };
    // The word alone does not decide: a missing adapter is probed again only without a live link,
    // since a restart stops the carrier first. A radio that is merely off is not restarted.
    const Case cases[] = { { "no-adapter", false, true }, { "no-bluez", false, true }, { "radio-off", false, false },
                           { "no-adapter", true, false } };
    for (auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.word) + (c.liveLink ? " with a live link" : ""));
        SupervisionFixture f;
        DiagnosticLines lines;
        // Set before firstStart(), so Bluetooth is already running when its status turns bad and
        // the case tests a re-probe, not a first start.
        f.shared.carrierMask = 12;
        f.supervision.firstStart();
        f.ble->status = c.word;
        f.ble->liveLink = c.liveLink;
        f.calls();
        f.tick();
        EXPECT_EQ (f.calls(), Calls {}); // not before the minute
        f.wall += CarrierSupervision::minuteMs;
        f.tick();
        EXPECT_EQ (f.calls(), c.reprobed ? (Calls { "stop ble", "start ble" }) : Calls {});
        // One second later the word is still bad, but the re-probe has begun a new minute, so
        // nothing is called.
        f.wall += 1000;
        f.tick();
        EXPECT_EQ (f.calls(), Calls {});
        EXPECT_EQ (lines.count (std::string ("orskel: carrier ble reports \"") + c.word
                                + "\" and is wanted \xe2\x80\x94 re-probing (stop/start)"),
                   c.reprobed ? 1 : 0);
    }
}

TEST (OrskelCarrierSupervision, AReprobeThatFailsMovesTheCarrierToTheRetryMinute)
{
    SupervisionFixture f;
    f.shared.carrierMask = 12;
    f.supervision.firstStart();
    f.ble->status = "no-stack";
    f.ble->startSucceeds = false;
    f.wall += CarrierSupervision::minuteMs;
    f.tick();
    // The stop went through and the start did not, so Bluetooth's bit moves from the started set,
    // 12 before and 8 now, to the retry set.
    EXPECT_EQ (f.supervision.started(), 8u);
    EXPECT_EQ (f.supervision.waitingForRetry(), 4u);
}

TEST (OrskelCarrierSupervision, APairClickAsksForRadioPowerOncePerWindowNumber)
{
    SupervisionFixture f;
    DiagnosticLines lines;
    f.supervision.firstStart();
    f.calls();
    // Reading the journal also empties it, so each call counts only the ticks since the one
    // before. The rfind at position 0 is a prefix test that adds 0 or 1 per line.
    auto radioCalls = [&f] {
        int n = 0;
        for (auto& line : f.calls())
            n += line.rfind ("radio ", 0) == 0;
        return n;
    };
    f.shared.pairWindowWord = (1u << 2) | 3u;
    f.tick();
    EXPECT_EQ (radioCalls(), 3); // every carrier is asked
    f.tick();
    EXPECT_EQ (radioCalls(), 0);
    // The number goes from 1 to 2 with the click bit still set, 7 becoming 11. The new number is
    // what allows a second request; the repeated tick with the same word asked for nothing.
    f.shared.pairWindowWord = (2u << 2) | 3u;
    f.tick();
    EXPECT_EQ (radioCalls(), 3);
    f.shared.pairWindowWord = (3u << 2) | 1u; // opened without the click
    f.tick();
    f.tick();
    EXPECT_EQ (radioCalls(), 0);
    EXPECT_EQ (lines.count ("orskel: the parent's window is the user's Pair click"), 2);
}

TEST (OrskelCarrierSupervision, OneCarrierNotePerChangeOfAStatusWord)
{
    SupervisionFixture f;
    f.supervision.firstStart();
    // Discards notes from the first start, so the steps begin with an empty relay.
    f.notes();
    const struct
    {
        const char* word;
        // The steps run on one fixture, so each result depends on the word before it. USB is
        // carrier 3; a repeated word relays nothing, while going back to an earlier word counts as
        // a change.
        std::vector<std::string> relayed;
    } steps[] = { { "up", { "3 up" } }, { "up", {} }, { "no-device", { "3 no-device" } }, { "up", { "3 up" } }, { "", {} } };
    for (auto& step : steps)
    {
        f.usb->status = step.word;
        f.tick();
        EXPECT_EQ (f.notes(), step.relayed) << step.word;
    }
}

TEST (OrskelCarrierSupervision, TheFirstEmptyAllowlistIsHandedOnSilentlyAndATagChangeIsSaid)
{
    SupervisionFixture f;
    DiagnosticLines lines;
    f.supervision.firstStart();
    f.calls();
    f.shared.allowlistGeneration += 1; // all zero
    f.tick();
    // All three carriers get the list, though only USB is started under this mask.
    EXPECT_EQ (f.calls(), (Calls { "allowlist usb 0", "allowlist ble 0", "allowlist wifi 0" }));
    EXPECT_EQ (lines.count ("orskel: the helper knows"), 0);
    {
        std::lock_guard lock (f.shared.allowlistMutex);
        // Changes one byte of the list and not its count, under the mutex that guards it. The list
        // now differs from the one last handed on, which is enough for the log line even though it
        // still says 0 knobs.
        f.shared.allowlist[5] = 0x42; // count stays 0
    }
    // Raised after the bytes are in place, so a tick that sees the new generation also finds the
    // new list.
    f.shared.allowlistGeneration += 1;
    f.tick();
    EXPECT_EQ (lines.count ("orskel: the helper knows 0 knob(s)"), 1);
}

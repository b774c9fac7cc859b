// The USB carrier on simulated knobs: sightings, reports both ways, holds, refusals and
// the link limit, with a sink that records what the carrier reports.
#include "knob/link/knob_usb_link.h"

#include "support/simulated_knob.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

using namespace RezovErizo;
using RezovErizo::Testing::SimulatedKnobHid;
using RezovErizo::Testing::waitUntil;

namespace
{
using Bytes = std::vector<uint8_t>;

class RecordingSink : public OrskelSink
{
public:
    uint16_t allocateLinkId (int) override
    {
        std::lock_guard lock (mutex);
        return ++lastId;
    }
    void linkEdge (int carrier, uint16_t linkId, bool up) override
    {
        std::lock_guard lock (mutex);
        edges.push_back ((up ? "up " : "down ") + std::to_string (carrier) + " " + std::to_string (linkId));
        if (up)
            live.push_back (linkId);
        else
            live.erase (std::remove (live.begin(), live.end(), linkId), live.end());
    }
    void received (int carrier, uint16_t linkId, const uint8_t* data, size_t length, uint8_t flag) override
    {
        std::lock_guard lock (mutex);
        reports.push_back ({ linkId, flag, Bytes (data, data + length) });
        (void) carrier;
    }
    void carrierNote (int, uint8_t, bool, uint16_t, const char*) override {}
    void sendLocal (uint8_t type, const uint8_t* payload, size_t length) override
    {
        std::lock_guard lock (mutex);
        if (type == 47)
            sightings.emplace_back (payload, payload + length);
    }
    void log (int, const char*) override {}

    struct Report
    {
        uint16_t linkId;
        uint8_t flag;
        Bytes bytes;
    };
    std::vector<Bytes> sightingsCopy()
    {
        std::lock_guard lock (mutex);
        return sightings;
    }
    std::vector<uint16_t> liveLinks()
    {
        std::lock_guard lock (mutex);
        return live;
    }
    std::vector<std::string> edgesCopy()
    {
        std::lock_guard lock (mutex);
        return edges;
    }
    std::vector<Report> reportsCopy()
    {
        std::lock_guard lock (mutex);
        return reports;
    }

private:
    std::mutex mutex;
    uint16_t lastId = 0;
    std::vector<std::string> edges;
    std::vector<uint16_t> live;
    std::vector<Report> reports;
    std::vector<Bytes> sightings;
};

const Bytes present { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 1, 0 };
const Bytes gone { 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0, 0 };
const uint8_t knownTag[] = { 1, 0x67, 0x89, 0xAB };
const uint8_t noTags[31] = {};

struct UsbFixture
{
    SimulatedKnobHid hid;
    RecordingSink sink;
    KnobUsbLinkMac usb { sink, hid };

    ~UsbFixture() { usb.stop(); }

    bool linked (size_t n)
    {
        return waitUntil ([&] { return sink.liveLinks().size() == n; });
    }
    uint16_t onlyLink()
    {
        auto links = sink.liveLinks();
        return links.size() == 1 ? links[0] : 0;
    }
};
} // namespace

TEST (KnobUsbCarrier, ASerialEndingIn12HexDigitsOfAKnownTagIsSightedAndGoneAfterUnplug)
{
    struct Case
    {
        const char* serial;
        bool sighted;
    };
    const Case cases[] = { { "0123456789ab", true },   { "ABC#0123456789ab", true }, { "0123456789AB", true },
                           { "0123456789a", false },   { "0123456789abc", false },   { "0123456789ag", false },
                           { "x#0123456789ab#", false } };
    // A marker knob, always sighted, shows that the pass that saw both knobs has run.
    const Bytes marker { 0, 0, 0, 0, 0, 1, 1, 0 };
    const uint8_t tags[] = { 2, 0x67, 0x89, 0xAB, 0, 0, 1 };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.serial);
        UsbFixture f;
        f.usb.setAllowlist (tags);
        const auto knob = f.hid.plug (c.serial);
        f.hid.plug ("000000000001");
        ASSERT_TRUE (f.usb.start());
        auto has = [&f] (const Bytes& sighting) {
            auto all = f.sink.sightingsCopy();
            return std::count (all.begin(), all.end(), sighting);
        };
        ASSERT_TRUE (waitUntil ([&] { return has (marker) == 1; }));
        EXPECT_EQ (has (present), c.sighted ? 1 : 0);
        EXPECT_TRUE (f.linked (2)); // both opened whatever their serial
        if (! c.sighted)
            continue;
        f.hid.unplug (knob);
        ASSERT_TRUE (waitUntil ([&] { return has (gone) == 1; }));
        EXPECT_EQ (f.sink.sightingsCopy().back(), gone);
        EXPECT_EQ (has (present), 1);
    }
}

TEST (KnobUsbCarrier, TwoKnobsOfOneAddressAreSightedOnceAndAnEmptyAllowlistMakesThemGone)
{
    UsbFixture f;
    f.usb.setAllowlist (knownTag);
    ASSERT_TRUE (f.usb.start());
    f.hid.plug ("0123456789ab");
    f.hid.plug ("B#0123456789AB");
    ASSERT_TRUE (f.linked (2));
    ASSERT_TRUE (waitUntil ([&] { return ! f.sink.sightingsCopy().empty(); }));
    f.usb.setAllowlist (noTags);
    ASSERT_TRUE (waitUntil ([&] { return f.sink.sightingsCopy().size() == 2; }));
    EXPECT_EQ (f.sink.sightingsCopy(), (std::vector<Bytes> { present, gone }));
}

TEST (KnobUsbCarrier, AFrameGoesOutAsOne64ByteReportAndInputReportsOfId1ComeIn)
{
    UsbFixture f;
    ASSERT_TRUE (f.usb.start());
    const auto knob = f.hid.plug ("0123456789ab");
    ASSERT_TRUE (f.linked (1));
    const uint16_t link = f.onlyLink();
    for (size_t n : { size_t (1), size_t (5), size_t (63) })
    {
        Bytes frame (n);
        for (size_t i = 0; i < n; ++i)
            frame[i] = static_cast<uint8_t> (0x40 + i);
        ASSERT_TRUE (f.usb.send (link, frame.data(), n));
        Bytes report;
        ASSERT_TRUE (f.hid.takeOutput (knob, report)) << n;
        Bytes expected (64, 0);
        expected[0] = 1;
        std::copy (frame.begin(), frame.end(), expected.begin() + 1);
        EXPECT_EQ (report, expected) << n;
    }
    Bytes big (64, 1);
    EXPECT_FALSE (f.usb.send (link, big.data(), 64));
    EXPECT_FALSE (f.usb.send (link, big.data(), 0));
    EXPECT_FALSE (f.usb.send (link + 100, big.data(), 5));

    Bytes other (64, 0);
    other[0] = 2;
    Bytes mine (64, 0);
    mine[0] = 1;
    mine[1] = 0x55;
    ASSERT_TRUE (f.hid.sendInput (knob, other));
    ASSERT_TRUE (f.hid.sendInput (knob, mine));
    ASSERT_TRUE (waitUntil ([&] { return ! f.sink.reportsCopy().empty(); }));
    auto reports = f.sink.reportsCopy();
    ASSERT_EQ (reports.size(), 1u);
    EXPECT_EQ (reports[0].linkId, link);
    EXPECT_EQ (reports[0].flag, 1);
    EXPECT_EQ (reports[0].bytes, mine);
}

TEST (KnobUsbCarrier, CloseWithHold0Or3ReopensAtOnceWithANewLinkAndHold1StaysClosedUntilUnplugged)
{
    for (uint8_t hold : { uint8_t (0), uint8_t (3) })
    {
        SCOPED_TRACE (int (hold));
        UsbFixture f;
        ASSERT_TRUE (f.usb.start());
        const auto knob = f.hid.plug ("0123456789ab");
        ASSERT_TRUE (f.linked (1));
        const uint16_t first = f.onlyLink();
        f.usb.closeLink (first, hold);
        ASSERT_TRUE (waitUntil ([&] { return f.hid.opensOf (knob) == 2 && f.sink.liveLinks().size() == 1; }));
        EXPECT_NE (f.onlyLink(), first);
    }

    UsbFixture f;
    ASSERT_TRUE (f.usb.start());
    const auto knob = f.hid.plug ("0123456789ab");
    ASSERT_TRUE (f.linked (1));
    f.usb.closeLink (f.onlyLink(), 1);
    ASSERT_TRUE (f.linked (0));
    ASSERT_TRUE (waitUntil ([&] { return ! f.hid.isOpen (knob); }));
    // Another knob plugged in runs passes; the held one stays closed through them.
    const auto other = f.hid.plug ("ffffff000000");
    ASSERT_TRUE (f.linked (1));
    EXPECT_EQ (f.hid.opensOf (knob), 1);
    f.hid.unplug (knob);
    const auto again = f.hid.plug ("0123456789ab");
    ASSERT_TRUE (f.linked (2));
    EXPECT_EQ (f.hid.opensOf (again), 1);
    (void) other;
}

TEST (KnobUsbCarrier, CloseWithHold2AndAFailedReadReopenOnTheBackOffCurve)
{
    // Tilmet closing a link with hold 2, and a node whose read fails while the knob stays
    // plugged in (its sysfs entry is still there): the link goes down and the knob is
    // opened again, with a new link, after 750 ms and then 1500 ms.
    for (const bool failedRead : { false, true })
    {
        SCOPED_TRACE (failedRead ? "a failed read" : "closeLink with hold 2");
        UsbFixture f;
        ASSERT_TRUE (f.usb.start());
        const auto knob = f.hid.plug ("0123456789ab");
        ASSERT_TRUE (f.linked (1));
        for (int64_t wait : { 750, 1500 })
        {
            // The carrier keeps whole milliseconds of the steady clock; measured from a finer start, a wait it
            // ended on time could read one millisecond short.
            const auto closedAt = std::chrono::floor<std::chrono::milliseconds> (std::chrono::steady_clock::now());
            const auto before = f.onlyLink();
            if (failedRead)
                f.hid.failReads (knob);
            else
                f.usb.closeLink (before, 2);
            ASSERT_TRUE (f.linked (0));
            ASSERT_TRUE (f.linked (1));
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - closedAt);
            EXPECT_GE (waited.count(), wait);
            EXPECT_NE (f.onlyLink(), before);
        }
        EXPECT_EQ (f.hid.opensOf (knob), 3);
        EXPECT_TRUE (waitUntil ([&] { return std::string (f.usb.statusWord()) == "up"; }));
        // The reopened knob's reports come in on its new link.
        ASSERT_TRUE (f.hid.sendInput (knob, Bytes (64, 1)));
        ASSERT_TRUE (waitUntil ([&] { return ! f.sink.reportsCopy().empty(); }));
        EXPECT_EQ (f.sink.reportsCopy().back().linkId, f.onlyLink());
    }
}

TEST (KnobUsbCarrier, ARefusedOpenSaysOpenRefusedAndIsRetriedWhilePluggedIn)
{
    UsbFixture f;
    f.hid.refuseOpens (true);
    ASSERT_TRUE (f.usb.start());
    f.hid.plug ("0123456789ab");
    ASSERT_TRUE (waitUntil ([&] { return std::string (f.usb.statusWord()) == "open-refused"; }));
    f.hid.refuseOpens (false);
    ASSERT_TRUE (f.linked (1));
    // The up edge goes out just before the word is recomputed, under the same lock.
    EXPECT_TRUE (waitUntil ([&] { return std::string (f.usb.statusWord()) == "up"; }));
    EXPECT_TRUE (f.usb.hasLiveLink());
}

TEST (KnobUsbCarrier, AKnobWhoseNodeIsRemovedReadsNoDeviceUntilANodeComesBack)
{
    // The knob pulled out without a hot-plug event the carrier hears (missed, or come before
    // the re-read that still listed it): its node goes first, and the re-read that follows the
    // failed read still finds its entry. The open that finds no node is no refusal: the status
    // stays "no-device" (never "open-refused", which sends the user to the node's permissions).
    struct Case
    {
        const char* what;
        bool entryGoes;
    };
    const Case cases[] = { { "its entry goes after the re-read", true }, { "its entry stays listed", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        UsbFixture f;
        f.usb.setAllowlist (knownTag);
        ASSERT_TRUE (f.usb.start());
        const auto knob = f.hid.plug ("0123456789ab");
        ASSERT_TRUE (f.linked (1));
        auto sightings = [&f] (const Bytes& sighting) {
            auto all = f.sink.sightingsCopy();
            return std::count (all.begin(), all.end(), sighting);
        };
        ASSERT_TRUE (waitUntil ([&] { return sightings (present) == 1; }));

        f.hid.removeNode (knob);
        ASSERT_TRUE (f.linked (0));
        // The pass after the failed read has read the device set (its entry still there) and
        // closed the node.
        ASSERT_TRUE (waitUntil ([&] { return ! f.hid.isOpen (knob); }));
        EXPECT_STREQ (f.usb.statusWord(), "no-device");
        if (c.entryGoes)
        {
            f.hid.unplug (knob, false);
            // The open after the reconnect curve's wait finds no node; the set read again
            // forgets the knob.
            ASSERT_TRUE (waitUntil ([&] { return sightings (gone) == 1; }));
            EXPECT_STREQ (f.usb.statusWord(), "no-device");
            EXPECT_EQ (f.hid.opensOf (knob), 1);
            const auto again = f.hid.plug ("0123456789ab");
            ASSERT_TRUE (f.linked (1));
            EXPECT_EQ (f.hid.opensOf (again), 1);
        }
        else
        {
            // Tried after the curve's wait and again a second later, without a node each time.
            ASSERT_TRUE (waitUntil ([&] { return f.hid.attemptsOf (knob) >= 3; }));
            EXPECT_STREQ (f.usb.statusWord(), "no-device");
            EXPECT_EQ (sightings (gone), 0); // still listed, so still plugged in
            f.hid.restoreNode (knob);
            ASSERT_TRUE (f.linked (1));
            EXPECT_EQ (f.hid.opensOf (knob), 2);
        }
        EXPECT_TRUE (waitUntil ([&] { return std::string (f.usb.statusWord()) == "up"; }));
    }
}

TEST (KnobUsbCarrier, The22ndKnobWaitsUntilOneOfTheOther21IsUnplugged)
{
    UsbFixture f;
    ASSERT_TRUE (f.usb.start());
    std::vector<std::string> knobs;
    for (int i = 0; i < 22; ++i)
        knobs.push_back (f.hid.plug ("knob" + std::to_string (i)));
    ASSERT_TRUE (f.linked (21));
    int closed = 0;
    for (auto& knob : knobs)
        closed += f.hid.opensOf (knob) == 0;
    EXPECT_EQ (closed, 1);
    f.hid.unplug (knobs[0]);
    ASSERT_TRUE (waitUntil ([&] {
        int open = 0;
        for (size_t i = 1; i < knobs.size(); ++i)
            open += f.hid.opensOf (knobs[i]) == 1;
        return open == 21;
    }));
    ASSERT_TRUE (f.linked (21));
}

TEST (KnobUsbCarrier, StopSaysTwoSightedKnobsGoneTakesTheirLinksDownAndEndsStopped)
{
    UsbFixture f;
    const uint8_t twoTags[] = { 2, 0x67, 0x89, 0xAB, 0x11, 0x22, 0x33 };
    f.usb.setAllowlist (twoTags);
    ASSERT_TRUE (f.usb.start());
    f.hid.plug ("0123456789ab");
    f.hid.plug ("000000112233");
    ASSERT_TRUE (f.linked (2));
    ASSERT_TRUE (waitUntil ([&] { return f.sink.sightingsCopy().size() == 2; }));
    f.usb.stop();
    auto sightings = f.sink.sightingsCopy();
    ASSERT_EQ (sightings.size(), 4u);
    EXPECT_EQ (sightings[2][6], 0);
    EXPECT_EQ (sightings[3][6], 0);
    EXPECT_TRUE (f.sink.liveLinks().empty());
    int downs = 0;
    for (auto& edge : f.sink.edgesCopy())
        downs += edge.rfind ("down 3 ", 0) == 0;
    EXPECT_EQ (downs, 2);
    EXPECT_STREQ (f.usb.statusWord(), "stopped");
    EXPECT_FALSE (f.usb.hasLiveLink());
}

TEST (KnobUsbCarrier, IdentitiesNameTheNodeAndBoundTheSerial)
{
    EXPECT_EQ (KnobUsbLinkMac::identityOf ("hidraw3", "ab\x01\x7f" "c"), "hidraw:hidraw3#ab??c");
    EXPECT_EQ (KnobUsbLinkMac::identityOf ("hidraw3", std::string (129, 'a')), "hidraw:hidraw3#");
    EXPECT_EQ (KnobUsbLinkMac::identityOf ("hidraw3", std::string (128, 'a')).size(), 15u + 128u);
    std::array<uint8_t, 6> address {};
    EXPECT_TRUE (KnobUsbLinkMac::addressOf ("hidraw:hidraw3#0123456789ab", address));
    EXPECT_FALSE (KnobUsbLinkMac::addressOf ("hidraw:hidraw3#", address));
}

TEST (KnobUsbCarrier, AKnobPulledOutDuringAStalledWriteKeepsItsDescriptorUntilTheWriteReturns)
{
    UsbFixture f;
    ASSERT_TRUE (f.usb.start());
    const auto knob = f.hid.plug ("0123456789ab");
    ASSERT_TRUE (f.linked (1));
    f.hid.stallWrites (true);
    const uint8_t frame[] = { 1, 2, 3 };
    ASSERT_TRUE (f.usb.send (f.onlyLink(), frame, sizeof (frame)));
    ASSERT_TRUE (waitUntil ([&] { return f.hid.stalledWrites() == 1; }));
    f.hid.unplug (knob);
    ASSERT_TRUE (f.linked (0)); // the link goes down at once
    EXPECT_TRUE (f.hid.isOpen (knob)); // but the descriptor stays while the write runs
    f.hid.stallWrites (false);
    ASSERT_TRUE (waitUntil ([&] { return ! f.hid.isOpen (knob); }));
}

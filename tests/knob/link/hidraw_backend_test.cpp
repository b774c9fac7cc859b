// The hidraw back end: uevent messages, node names, the sysfs scan on a tree of simulated
// knobs, and, where the kernel offers /dev/uhid, the USB carrier on a real hidraw node.
#include "knob/link/hidraw_backend.h"
#include "knob/link/knob_usb_link.h"

#include "support/simulated_knob.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <linux/uhid.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

using namespace RezovErizo;
using RezovErizo::Testing::SimulatedKnobHid;
using RezovErizo::Testing::waitUntil;

namespace
{
// Builds a uevent as the kernel sends it: a header and KEY=value fields, each closed by a zero
// byte. The zeros stay inside the string, so callers must pass its size and not treat it as C
// text.
std::string message (std::initializer_list<const char*> fields)
{
    std::string text;
    for (auto* field : fields)
    {
        text += field;
        text += '\0';
    }
    return text;
}
} // namespace

TEST (HidrawBackend, TakesOnlyKernelAddAndRemoveOfHidrawNodes)
{
    struct Case
    {
        std::string text;
        bool taken;
        bool added;
        const char* name;
    };
    // The header must be of the kernel's form, action@path; a message that starts with "libudev"
    // is refused though its fields are right. A leading /dev/ is removed from the name, and a name
    // with anything behind the digits is refused.
    const Case cases[] = {
        { message ({ "add@/devices/x/hidraw/hidraw4", "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw4" }), true, true, "hidraw4" },
        { message ({ "remove@/devices/x/hidraw/hidraw4", "ACTION=remove", "SUBSYSTEM=hidraw", "DEVNAME=/dev/hidraw4" }), true, false,
          "hidraw4" },
        { message ({ "change@/devices/x", "ACTION=change", "SUBSYSTEM=hidraw", "DEVNAME=hidraw4" }), false, false, "" },
        { message ({ "add@/devices/x", "ACTION=add", "SUBSYSTEM=input", "DEVNAME=input/event3" }), false, false, "" },
        { message ({ "add@/devices/x", "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw4/../../etc" }), false, false, "" },
        { message ({ "libudev", "ACTION=add", "SUBSYSTEM=hidraw", "DEVNAME=hidraw4" }), false, false, "" },
    };
    for (auto& c : cases)
    {
        HidrawBackend::Hotplug event;
        EXPECT_EQ (HidrawBackend::parseUevent (c.text.data(), c.text.size(), event), c.taken) << c.text.substr (0, 40);
        // The event fields are compared only for accepted messages; for a refused one the test
        // asks nothing of them.
        if (c.taken)
        {
            EXPECT_EQ (event.added, c.added);
            EXPECT_EQ (event.deviceName, c.name);
        }
    }
    EXPECT_TRUE (HidrawBackend::isHidrawName ("hidraw12"));
    // The prefix needs digits behind it, nothing may come before or after, and the number of
    // digits is bounded.
    for (const char* bad : { "hidraw", "hidraw1/", "hidrawx", "../hidraw1", "hidraw1 ", "hidraw99999999999" })
        EXPECT_FALSE (HidrawBackend::isHidrawName (bad)) << bad;
}

TEST (HidrawBackend, ScansTheClassTreeForTheKnobsReportAndBoundsTheSerial)
{
    SimulatedKnobHid tree;
    const auto knob = tree.plug ("0123456789ab");
    // A serial of 129 characters is over the limit. The device is still listed, but with an empty
    // serial instead of a shortened one that could be mistaken for another knob's.
    const auto longSerial = tree.plug (std::string (129, 'a'));
    // The class tree and the folder of the device nodes are separate roots, so a device can be
    // listed while its node does not exist yet.
    HidrawBackend backend (tree.root(), tree.root() + "/nodes");
    std::vector<KnobHidBackend::Found> found;
    ASSERT_TRUE (backend.enumerate (found));
    ASSERT_EQ (found.size(), 2u);
    // The devices are told apart by name, because the order of the scan is not part of the check.
    for (auto& f : found)
        EXPECT_EQ (f.serial, f.deviceName == knob ? "0123456789ab" : "") << f.deviceName;

    // No node: gone, not refused; a node that cannot be opened (here a folder): refused; a
    // name that is not a hidraw node never reaches a path.
    EXPECT_EQ (backend.openDevice (knob), KnobHidBackend::deviceGone);
    std::filesystem::create_directories (tree.root() + "/nodes/" + longSerial);
    EXPECT_EQ (backend.openDevice (longSerial), -1);
    EXPECT_EQ (backend.openDevice ("../x"), -1);

    // A class folder that is not there makes enumerate fail, which a caller can tell from a scan
    // that worked and found no knob.
    HidrawBackend missing ("/nonexistent/hidraw-class");
    found.clear();
    EXPECT_FALSE (missing.enumerate (found));

    const uint8_t plain[] = { 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0xC0 };
    EXPECT_FALSE (hasKnobReport (plain, sizeof (plain)));
}

namespace
{
// Records what the carrier reports. The test thread reads while the carrier may be reporting from
// a thread of its own, hence the atomics and the mutex.
class CountingSink : public OrskelSink
{
public:
    // Counts before returning, so the first link gets number 1.
    uint16_t allocateLinkId (int) override { return ++lastId; }
    // Up adds and down subtracts, so live is the number of links open now, not the number ever
    // seen.
    void linkEdge (int, uint16_t, bool up) override { live += up ? 1 : -1; }
    void received (int, uint16_t, const uint8_t* data, size_t length, uint8_t) override
    {
        std::lock_guard lock (mutex);
        // Replaces the previous bytes; only the latest report is kept.
        got.assign (data, data + length);
    }
    void carrierNote (int, uint8_t, bool, uint16_t, const char*) override {}
    void sendLocal (uint8_t, const uint8_t*, size_t) override {}
    void log (int, const char*) override {}
    // Returns a copy made under the lock, so the caller can index it while new reports arrive.
    std::vector<uint8_t> received()
    {
        std::lock_guard lock (mutex);
        return got;
    }
    std::atomic<uint16_t> lastId { 0 };
    std::atomic<int> live { 0 };

private:
    std::mutex mutex;
    std::vector<uint8_t> got;
};
} // namespace

TEST (HidrawBackend, TheCarrierRunsOnARealUhidKnob)
{
    const int uhid = ::open ("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (uhid < 0)
        GTEST_SKIP() << "this kernel offers no /dev/uhid (or no permission on it): the carrier is not run on a real hidraw node";

    static const uint8_t descriptor[] = { 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
                                          0x75, 0x08, 0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0 };
    // Zero-initialised, so the name and serial stay terminated and unused fields are zero.
    uhid_event create {};
    create.type = UHID_CREATE2;
    std::strcpy (reinterpret_cast<char*> (create.u.create2.name), "Knob");
    std::strcpy (reinterpret_cast<char*> (create.u.create2.uniq), "0123456789ab");
    create.u.create2.rd_size = sizeof (descriptor);
    create.u.create2.bus = 0x03;
    create.u.create2.vendor = 0x1AA1;
    create.u.create2.product = 0x4B4E;
    std::memcpy (create.u.create2.rd_data, descriptor, sizeof (descriptor));
    // The kernel takes one whole event per write, so a shorter count means the device was not
    // created.
    ASSERT_EQ (::write (uhid, &create, sizeof (create)), static_cast<ssize_t> (sizeof (create)));

    HidrawBackend backend;
    CountingSink sink;
    {
        // The inner block destroys the carrier before the sink and the back end it refers to.
        KnobUsbLinkMac usb (sink, backend);
        ASSERT_TRUE (usb.start());
        ASSERT_TRUE (waitUntil ([&] { return sink.live.load() == 1; }, 20000)) << usb.statusWord();

        // One frame out: the kernel hands it to the device as UHID_OUTPUT.
        std::vector<uint16_t> links;
        usb.listLinks (links);
        ASSERT_EQ (links.size(), 1u);
        const uint8_t frame[] = { 9, 8, 7 };
        ASSERT_TRUE (usb.send (links[0], frame, sizeof (frame)));
        bool output = false;
        // Other events, such as the device being opened, are queued ahead of the output, so the
        // loop reads past them. It gives up after 50 polls of 400 ms, 20 seconds in all.
        for (int i = 0; i < 50 && ! output; ++i)
        {
            pollfd p { uhid, POLLIN, 0 };
            if (::poll (&p, 1, 400) <= 0)
                continue;
            uhid_event event {};
            if (::read (uhid, &event, sizeof (event)) <= 0)
                break;
            if (event.type == UHID_OUTPUT)
            {
                output = true;
                // The report is always 64 bytes: its number 1, then the frame, then zeros. The
                // frame 9, 8, 7 therefore fills data[1] to data[3], and data[4] is the first
                // padding byte.
                EXPECT_EQ (event.u.output.size, 64);
                EXPECT_EQ (event.u.output.data[0], 1);
                EXPECT_EQ (event.u.output.data[1], 9);
                EXPECT_EQ (event.u.output.data[3], 7);
                EXPECT_EQ (event.u.output.data[4], 0);
            }
        }
        EXPECT_TRUE (output);

        uhid_event input {};
        input.type = UHID_INPUT2;
        input.u.input2.size = 64;
        input.u.input2.data[0] = 1;
        input.u.input2.data[1] = 0x5A;
        ASSERT_EQ (::write (uhid, &input, sizeof (input)), static_cast<ssize_t> (sizeof (input)));
        // Waiting for two bytes also makes the index 1 below valid; index 0 holds the report
        // number.
        ASSERT_TRUE (waitUntil ([&] { return sink.received().size() >= 2; }, 20000));
        EXPECT_EQ (sink.received()[1], 0x5A);
        // Stopped while the device still exists, so the carrier is shut down by the call and not
        // by the device going away.
        usb.stop();
    }
    uhid_event destroy {};
    destroy.type = UHID_DESTROY;
    // The result is dropped on purpose: closing the descriptor removes the device as well.
    [[maybe_unused]] auto n = ::write (uhid, &destroy, sizeof (destroy));
    ::close (uhid);
}

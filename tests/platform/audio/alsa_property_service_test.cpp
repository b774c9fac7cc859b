/*
 * Builds fake proc and USB trees under a temporary home, points an AlsaPropertyService at them and
 * checks what its property calls answer. The fixture owns the trees; a test shapes them, calls
 * makeService() and then queries the service through helpers that turn raw property bytes into
 * text, numbers or ids. Cards have to be in place before makeService(), or be followed by
 * refresh(), to show up in the device list. Capture controls come from a fake mixer handed to the
 * service. The last test changes the trees under a running service and waits for its listener
 * calls.
 */
#include "platform/audio/alsa_property_service.h"
#include "support/fake_audio_trees.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>

using namespace RezovErizo::Platform::Audio;
using RezovErizo::Testing::FakeProcAsound;
using RezovErizo::Testing::FakeUsbDevices;

namespace
{
/** Capture controls set per card and element by the test. */
class FakeMixer final : public CaptureMixer
{
public:
    explicit FakeMixer (std::map<std::pair<int, std::uint32_t>, CaptureElementReading> readingsIn)
        : readings (std::move (readingsIn))
    {
    }
    CaptureElementReading read (int card, std::uint32_t element) override
    {
        // A pair the test did not set gives a default reading instead of an error. The capture
        // control test relies on this for channel 1, whose volume must then count as absent.
        const auto found = readings.find ({ card, element });
        return found == readings.end() ? CaptureElementReading {} : found->second;
    }

private:
    // Fixed at construction, and the service owns the mixer, so a test that wants other readings
    // has to build a new service.
    const std::map<std::pair<int, std::uint32_t>, CaptureElementReading> readings;
};

/** A tree with a built-in card (0: playback and capture on pcm 0, playback only on pcm 3) and, when asked,
    a USB interface (card 1) with its registry entry. */
class AlsaPropertyServiceTest : public ::testing::Test
{
protected:
    AlsaPropertyServiceTest()
        : proc (home.home().getChildFile ("proc").getFullPathName().toStdString()),
          usb (home.home().getChildFile ("usb").getFullPathName().toStdString())
    {
        // Three addPcm calls on two pcm numbers give two devices: both sides of pcm 0 share the
        // first id, hw:PCH,0, and the playback-only pcm 3 becomes the second, hw:PCH,3. Many tests
        // index the id list on this basis.
        proc.addCard (0, "PCH", "HDA-Intel", "HDA Intel PCH");
        proc.addPcm (0, 0, 'p', "ALC892 Analog");
        proc.addPcm (0, 0, 'c', "ALC892 Analog");
        proc.addPcm (0, 3, 'p', "HDMI 0");
    }

    // Fills both trees for one interface. The ids 1235 and 8210 and the pair 1, 7 appear in the
    // proc card as well as in the USB entry, so change them together. An empty serial is allowed
    // and leads to a different device identifier.
    void addUsbInterface (const std::string& serial)
    {
        proc.addCard (1, "USB", "USB-Audio", "Scarlett 2i2 USB");
        proc.addPcm (1, 0, 'p', "USB Audio");
        proc.addPcm (1, 0, 'c', "USB Audio");
        proc.makeUsb (1, "1235:8210", 1, 7, RezovErizo::Testing::usbStreamText (2, 4, "44100, 48000, 96000"));
        usb.add ({ "1-1.4", serial, "Scarlett 2i2 USB", "Focusrite", "480", "1235", "8210", 1, 7 });
    }

    // With no argument the mixer has no readings at all, which suits tests that never ask for
    // volume or mute. Changes made to proc and usb after this call reach the same directories the
    // service reads.
    std::unique_ptr<AlsaPropertyService> makeService (std::map<std::pair<int, std::uint32_t>, CaptureElementReading> mixer = {})
    {
        return std::make_unique<AlsaPropertyService> (proc.root().string(), usb.root().string(),
                                                      std::make_unique<FakeMixer> (std::move (mixer)));
    }

    // Asks for the size first and then for the data, as a caller of the property interface would.
    // The outcome goes into status, so an empty result means "no data" when status is ok and
    // "failed" otherwise.
    static std::vector<std::uint8_t> read (AudioPropertyService& service, AudioObjectId object,
                                           const PropertyAddress& address, PropertyStatus& status)
    {
        std::uint32_t size = 0;
        status = service.getPropertyDataSize (object, address, 0, nullptr, size);
        if (status != Status::ok)
            return {};
        std::vector<std::uint8_t> data (size);
        // Goes in as the room available and comes back as the number of bytes written, hence the
        // resize below.
        auto count = size;
        status = service.getPropertyData (object, address, 0, nullptr, count, data.data());
        data.resize (count);
        return data;
    }

    // The bytes carry no terminator that the tests expect, so the string takes its length from the
    // byte count.
    static std::string text (AudioPropertyService& service, AudioObjectId object, Selector selector)
    {
        PropertyStatus status = Status::ok;
        const auto bytes = read (service, object, { selector }, status);
        EXPECT_EQ (status, Status::ok);
        return { bytes.begin(), bytes.end() };
    }

    // For properties of one fixed-size value. A wrong size is reported as a test failure and
    // yields a zero value, so the copy never reads past the bytes received. Copying also avoids
    // any demand on the alignment of the byte buffer.
    template <typename T>
    static T value (AudioPropertyService& service, AudioObjectId object, const PropertyAddress& address)
    {
        PropertyStatus status = Status::ok;
        const auto bytes = read (service, object, address, status);
        EXPECT_EQ (status, Status::ok);
        EXPECT_EQ (bytes.size(), sizeof (T));
        T v {};
        if (bytes.size() == sizeof (T))
            std::memcpy (&v, bytes.data(), sizeof (T));
        return v;
    }

    static std::vector<AudioObjectId> deviceIds (AudioPropertyService& service)
    {
        PropertyStatus status = Status::ok;
        const auto bytes = read (service, systemObject, { Selector::devices }, status);
        EXPECT_EQ (status, Status::ok);
        std::vector<AudioObjectId> ids (bytes.size() / sizeof (AudioObjectId));
        if (! ids.empty())
            std::memcpy (ids.data(), bytes.data(), bytes.size());
        return ids;
    }

    // The identifier travels as the qualifier of the query, and the id comes back as its data. An
    // unknown identifier is still a successful call that answers noObject, so callers compare the
    // id and not the status.
    static AudioObjectId idOfUid (AudioPropertyService& service, const std::string& uid)
    {
        AudioObjectId id = noObject;
        std::uint32_t size = sizeof (id);
        EXPECT_EQ (service.getPropertyData (systemObject, { Selector::translateUidToDevice }, std::uint32_t (uid.size()),
                                            uid.data(), size, &id),
                   Status::ok);
        return id;
    }

    // Must stay ahead of proc and usb: members are initialised in declaration order, and both take
    // their paths from home. Destruction runs the other way, so the trees go before their
    // directory.
    RezovErizo::Testing::TempHome home;
    FakeProcAsound proc;
    FakeUsbDevices usb;
};
} // namespace

TEST_F (AlsaPropertyServiceTest, ListsOneDevicePerPcmWithItsNameIdentifierAndSides)
{
    auto service = makeService();
    const auto ids = deviceIds (*service);
    ASSERT_EQ (ids.size(), 2u);
    EXPECT_EQ (text (*service, ids[0], Selector::name), "HDA Intel PCH, ALC892 Analog");
    EXPECT_EQ (text (*service, ids[0], Selector::deviceUid), "hw:PCH,0");
    EXPECT_EQ (text (*service, ids[1], Selector::name), "HDA Intel PCH, HDMI 0");
    EXPECT_EQ (text (*service, ids[1], Selector::deviceUid), "hw:PCH,3");
    EXPECT_EQ (value<std::uint32_t> (*service, ids[0], { Selector::transportType }), Transport::builtIn);
    EXPECT_EQ (value<std::uint32_t> (*service, ids[0], { Selector::deviceIsAlive }), 1u);
    EXPECT_EQ (idOfUid (*service, "hw:PCH,3"), ids[1]);
    EXPECT_EQ (idOfUid (*service, "hw:PCH,9"), noObject);
    EXPECT_EQ (value<AudioObjectId> (*service, systemObject, { Selector::defaultInputDevice }), ids[0]);
    EXPECT_EQ (value<AudioObjectId> (*service, systemObject, { Selector::defaultOutputDevice }), ids[0]);

    // The HDMI device has no capture side: its input configuration lists no streams.
    PropertyStatus status = Status::ok;
    EXPECT_TRUE (read (*service, ids[1], { Selector::streamConfiguration, Scope::input }, status).empty());
    // Needed beside the check for emptiness, because read() also returns nothing when the call
    // fails.
    EXPECT_EQ (status, Status::ok);
    // A closed built-in stream does not tell its channels.
    read (*service, ids[0], { Selector::streamConfiguration, Scope::output }, status);
    EXPECT_EQ (status, Status::unavailable);
}

TEST_F (AlsaPropertyServiceTest, NominalRateAndHogOwnerComeFromTheOpenSubstream)
{
    auto service = makeService();
    const auto id = deviceIds (*service).at (0);
    const PropertyAddress rate { Selector::nominalSampleRate };

    // Closed: the property is there, but its read fails.
    EXPECT_TRUE (service->hasProperty (id, rate));
    PropertyStatus status = Status::ok;
    read (*service, id, rate, status);
    EXPECT_EQ (status, Status::unavailable);
    // Unlike the rate, the owner is readable on a closed stream: -1 stands for nobody.
    EXPECT_EQ (value<std::int32_t> (*service, id, { Selector::hogMode, Scope::input }), -1);

    // The service already exists and no refresh() follows, so the reads below must pick up the
    // open stream by themselves.
    proc.openSubstream (0, 0, 'c', 96000, 2, 4242);
    EXPECT_EQ (value<double> (*service, id, rate), 96000.0);
    EXPECT_EQ (value<double> (*service, id, { Selector::nominalSampleRate, Scope::input }), 96000.0);
    EXPECT_EQ (value<std::int32_t> (*service, id, { Selector::hogMode, Scope::input }), 4242);
    EXPECT_EQ (value<std::int32_t> (*service, id, { Selector::hogMode, Scope::output }), -1);
    // With no scope given, the capture side answers for the device as long as playback is closed.
    EXPECT_EQ (value<std::int32_t> (*service, id, { Selector::hogMode }), 4242);
    EXPECT_EQ (value<std::uint32_t> (*service, id, { Selector::streamConfiguration, Scope::input }), 2u);

    // Now both sides are open and the output takes precedence: the device-wide rate goes from
    // 96000 to 48000 and the owner from 4242 to 99.
    proc.openSubstream (0, 0, 'p', 48000, 2, 99);
    EXPECT_EQ (value<double> (*service, id, rate), 48000.0);
    EXPECT_EQ (value<std::int32_t> (*service, id, { Selector::hogMode }), 99);
}

TEST_F (AlsaPropertyServiceTest, BufferSizeRangeAndLatencyComeFromTheOpenStream)
{
    // One row of the table. The status decides whether a value is compared at all, and the
    // selector decides whether that is latency or range, so a row fills in just the one it needs.
    struct Case
    {
        const char* what;
        std::function<void (FakeProcAsound&)> open;
        PropertyAddress address;
        PropertyStatus status;
        std::vector<double> range;  // bufferFrameSizeRange: {minimum, maximum}
        std::uint32_t latency = 0;
    };
    // The last two numbers drive the expected values: 256 is both ends of the buffer size range,
    // and 1024 - 256 = 768 is the latency.
    const auto capture = [] (FakeProcAsound& p) { p.openSubstream (0, 0, 'c', 48000, 2, 11, 256, 1024); };
    const auto both = [] (FakeProcAsound& p)
    {
        p.openSubstream (0, 0, 'c', 48000, 2, 11, 256, 1024);
        // Differs from the capture side on purpose, so that the result shows which side was used:
        // range 512 to 512, latency 1536 - 512 = 1024.
        p.openSubstream (0, 0, 'p', 48000, 2, 11, 512, 1536);
    };
    const auto none = [] (FakeProcAsound&) {};
    const Case cases[] = {
        { "closed: there, not readable", none, { Selector::bufferFrameSizeRange }, Status::unavailable, {} },
        { "closed latency", none, { Selector::latency, Scope::input }, Status::unavailable, {} },
        { "capture open, its side", capture, { Selector::bufferFrameSizeRange, Scope::input }, Status::ok, { 256, 256 } },
        { "capture open, the device", capture, { Selector::bufferFrameSizeRange }, Status::ok, { 256, 256 } },
        { "capture open, the closed side", capture, { Selector::bufferFrameSizeRange, Scope::output }, Status::unavailable, {} },
        { "capture latency", capture, { Selector::latency, Scope::input }, Status::ok, {}, 768 },
        { "both open, the device takes the output", both, { Selector::bufferFrameSizeRange }, Status::ok, { 512, 512 } },
        { "output latency", both, { Selector::latency, Scope::output }, Status::ok, {}, 1024 },
        { "latency has no device-wide value", both, { Selector::latency }, Status::unknownProperty, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The rows share one proc tree, so streams left open by the row before must be closed
        // first.
        proc.closeSubstream (0, 0, 'c');
        proc.closeSubstream (0, 0, 'p');
        c.open (proc);
        auto service = makeService();
        const auto id = deviceIds (*service).at (0);
        PropertyStatus status = Status::ok;
        const auto bytes = read (*service, id, c.address, status);
        EXPECT_EQ (status, c.status);
        // A closed stream still has the property although its read is unavailable; having it is
        // denied just for unknownProperty.
        EXPECT_EQ (service->hasProperty (id, c.address), c.status != Status::unknownProperty);
        if (c.status != Status::ok)
            continue;
        if (c.address.selector == Selector::latency)
            EXPECT_EQ (value<std::uint32_t> (*service, id, c.address), c.latency);
        else
        {
            // Guards the copy into two doubles. A failure here leaves the whole test, not just
            // this row.
            ASSERT_EQ (bytes.size(), 2 * sizeof (double));
            std::vector<double> range (2);
            std::memcpy (range.data(), bytes.data(), bytes.size());
            EXPECT_EQ (range, c.range);
        }
    }
    // The HDMI device has no capture side at all.
    auto service = makeService();
    PropertyStatus status = Status::ok;
    read (*service, deviceIds (*service).at (1), { Selector::latency, Scope::input }, status);
    // Compare the closed capture side in the table, which is unavailable: a side that can never
    // open does not have the property.
    EXPECT_EQ (status, Status::unknownProperty);
}

TEST_F (AlsaPropertyServiceTest, UsbCardsTakeTheEngineIdentifierWithSerialOrLocation)
{
    struct Case
    {
        const char* serial;
        const char* uid;
    };
    // The serial is used when there is one. Without it the location takes its place, built from
    // the entry name 1-1.4: bus 1 gives 01, ports 1 and 4 give 14, and zeros fill up to eight
    // digits, 01140000.
    for (const auto& c : { Case { "P9ABC123", "AppleUSBAudioEngine:Focusrite:Scarlett 2i2 USB:P9ABC123:1,2" },
                           Case { "", "AppleUSBAudioEngine:Focusrite:Scarlett 2i2 USB:01140000:1,2" } })
    {
        SCOPED_TRACE (c.serial);
        // Both rounds add an entry under the same name, so the first one, with its serial, is
        // cleared away before the second.
        std::filesystem::remove_all (usb.root());
        std::filesystem::create_directories (usb.root());
        addUsbInterface (c.serial);
        auto service = makeService();
        const auto id = idOfUid (*service, c.uid);
        ASSERT_NE (id, noObject);
        EXPECT_EQ (text (*service, id, Selector::name), "Scarlett 2i2 USB, USB Audio");
        EXPECT_EQ (text (*service, id, Selector::modelUid), "Scarlett 2i2 USB:1235:8210");
        EXPECT_EQ (value<std::uint32_t> (*service, id, { Selector::transportType }), Transport::usb);
        // No substream is open here. The counts, 2 out and 4 in, come from the stream text of the
        // USB card, whereas a closed built-in card cannot tell its channels.
        EXPECT_EQ (value<std::uint32_t> (*service, id, { Selector::streamConfiguration, Scope::output }), 2u);
        EXPECT_EQ (value<std::uint32_t> (*service, id, { Selector::streamConfiguration, Scope::input }), 4u);

        PropertyStatus status = Status::ok;
        const auto bytes = read (*service, id, { Selector::availableNominalSampleRates }, status);
        // Rates are given as minimum and maximum pairs, so three discrete rates make six doubles
        // with both ends equal.
        ASSERT_EQ (bytes.size(), 6 * sizeof (double));
        std::vector<double> rates (6);
        std::memcpy (rates.data(), bytes.data(), bytes.size());
        EXPECT_EQ (rates, (std::vector<double> { 44100, 44100, 48000, 48000, 96000, 96000 }));
    }
}

TEST_F (AlsaPropertyServiceTest, ReadsCopyAtMostTheGivenCountAndUnknownObjectsFail)
{
    auto service = makeService();
    const auto id = deviceIds (*service).at (0);
    char four[4] {};
    std::uint32_t count = sizeof (four);
    // The full name is "HDA Intel PCH, ALC892 Analog". A short buffer is no error: the call fills
    // the four bytes and reports 4, not the full length.
    ASSERT_EQ (service->getPropertyData (id, { Selector::name }, 0, nullptr, count, four), Status::ok);
    EXPECT_EQ (count, 4u);
    EXPECT_EQ (std::string (four, 4), "HDA ");

    std::uint32_t size = 0;
    EXPECT_EQ (service->getPropertyDataSize (999, { Selector::name }, 0, nullptr, size), Status::badObject);
    // A sound card is never an aggregate: ALSA has nothing to say about members.
    EXPECT_EQ (service->getPropertyDataSize (id, { Selector::activeSubDeviceList }, 0, nullptr, size),
               Status::unknownProperty);
    EXPECT_FALSE (service->hasProperty (id, { Selector::activeSubDeviceList }));
    EXPECT_FALSE (service->hasProperty (systemObject, { Selector::name }));
}

TEST_F (AlsaPropertyServiceTest, CaptureControlsGiveVolumeDecibelsRangeAndMutePerElement)
{
    // The values 0.5 and -12.5 are exact in binary floating point, so the test can compare them
    // for equality.
    CaptureElementReading channel2;
    channel2.present = true;
    channel2.scalar = 0.5f;
    channel2.dbReadable = true;
    channel2.db = -12.5f;
    channel2.rangeReadable = true;
    channel2.minDb = -60;
    channel2.maxDb = 30;
    channel2.muteReadable = true;
    channel2.muted = true;
    // Volume present, every other flag left at its default: shows that decibels and mute depend on
    // their own flags and not on the presence of a volume.
    CaptureElementReading noDb;
    noDb.present = true;
    // Keys are card and element. Card 0 is the one behind the first device id, element 2 is a
    // channel and element 0 the main one.
    auto service = makeService ({ { { 0, 2 }, channel2 }, { { 0, 0 }, noDb } });
    const auto id = deviceIds (*service).at (0);

    const PropertyAddress volume { Selector::volumeScalar, Scope::input, 2 };
    EXPECT_TRUE (service->hasProperty (id, volume));
    EXPECT_EQ (value<float> (*service, id, volume), 0.5f);
    EXPECT_EQ (value<float> (*service, id, { Selector::volumeDecibels, Scope::input, 2 }), -12.5f);
    PropertyStatus status = Status::ok;
    const auto range = read (*service, id, { Selector::volumeRangeDecibels, Scope::input, 2 }, status);
    ASSERT_EQ (range.size(), 16u);
    double minMax[2] {};
    std::memcpy (minMax, range.data(), 16);
    EXPECT_EQ (minMax[0], -60.0);
    EXPECT_EQ (minMax[1], 30.0);
    EXPECT_EQ (value<std::uint32_t> (*service, id, { Selector::mute, Scope::input, 2 }), 1u);

    // The main element has a volume but no dB reading nor a switch; channel 1 has nothing; output none.
    EXPECT_TRUE (service->hasProperty (id, { Selector::volumeScalar, Scope::input, 0 }));
    EXPECT_FALSE (service->hasProperty (id, { Selector::volumeDecibels, Scope::input, 0 }));
    EXPECT_FALSE (service->hasProperty (id, { Selector::mute, Scope::input, 0 }));
    EXPECT_FALSE (service->hasProperty (id, { Selector::volumeScalar, Scope::input, 1 }));
    EXPECT_FALSE (service->hasProperty (id, { Selector::volumeScalar, Scope::output, 2 }));
}

namespace
{
// Shared between the test and its listener. The counters are atomic because the test polls them
// while notices may still be arriving from another thread.
struct Changes
{
    AlsaPropertyService* service = nullptr;
    std::atomic<int> devices { 0 }, alive { 0 }, hog { 0 }, rate { 0 };
    // Raised when a notice carries a selector other than the four counted ones.
    std::atomic<bool> offThread { false };
};

// Receives the Changes object through the client pointer given at registration. It looks at the
// first address alone, so a call adds at most one to one counter.
void count (AudioObjectId, std::uint32_t, const PropertyAddress* addresses, void* clientValue)
{
    auto& changes = *static_cast<Changes*> (clientValue);
    switch (addresses[0].selector)
    {
        case Selector::devices: ++changes.devices; break;
        case Selector::deviceIsAlive: ++changes.alive; break;
        case Selector::hogMode: ++changes.hog; break;
        case Selector::nominalSampleRate: ++changes.rate; break;
        default: changes.offThread = true; break;
    }
}
} // namespace

TEST_F (AlsaPropertyServiceTest, KeepsIdsAcrossScansAndTellsListenersOfUnplugHogAndRate)
{
    addUsbInterface ("P9ABC123");
    auto service = makeService();
    // Two built-in devices and then the interface; the later comparisons rely on this order.
    const auto before = deviceIds (*service);
    ASSERT_EQ (before.size(), 3u);
    const auto usbId = idOfUid (*service, "AppleUSBAudioEngine:Focusrite:Scarlett 2i2 USB:P9ABC123:1,2");
    const auto builtIn = before[0];

    Changes changes;
    // Registered before the trees change, so that the first refresh() already has listeners to
    // tell.
    ASSERT_EQ (service->addPropertyListener (systemObject, { Selector::devices }, count, &changes), Status::ok);
    ASSERT_EQ (service->addPropertyListener (usbId, { Selector::deviceIsAlive }, count, &changes), Status::ok);
    ASSERT_EQ (service->addPropertyListener (builtIn, { Selector::hogMode, Scope::input }, count, &changes), Status::ok);
    ASSERT_EQ (service->addPropertyListener (builtIn, { Selector::nominalSampleRate }, count, &changes), Status::ok);

    // Opening the capture side changes two things at once: the input owner goes from -1 to 321,
    // and the rate becomes readable at 48000.
    proc.openSubstream (0, 0, 'c', 48000, 2, 321);
    service->refresh();
    // Waits for at least one notice of each kind, since the listener may run after refresh() has
    // returned and the exact number is not part of the test.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return changes.hog >= 1 && changes.rate >= 1; }));

    proc.removeCard (1);
    service->refresh();
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return changes.devices >= 1 && changes.alive >= 1; }));
    // The remaining devices keep their ids when another card goes, and the id of the missing one
    // is refused instead of being passed on to a different device.
    EXPECT_EQ (deviceIds (*service), (std::vector<AudioObjectId> { before[0], before[1] }));
    std::uint32_t size = 0;
    EXPECT_EQ (service->getPropertyDataSize (usbId, { Selector::name }, 0, nullptr, size), Status::badObject);

    // Plugged in again, the interface gets its old id back.
    addUsbInterface ("P9ABC123");
    service->refresh();
    EXPECT_EQ (deviceIds (*service), before);
    EXPECT_FALSE (changes.offThread);

    // Removal takes the same object, address, function and client pointer as registration. It
    // belongs before the end of the test: changes is destroyed ahead of service, and a listener
    // still registered could then be called with a dangling pointer.
    for (const auto& [object, address] : { std::pair (systemObject, PropertyAddress { Selector::devices }),
                                           std::pair (usbId, PropertyAddress { Selector::deviceIsAlive }),
                                           std::pair (builtIn, PropertyAddress { Selector::hogMode, Scope::input }),
                                           std::pair (builtIn, PropertyAddress { Selector::nominalSampleRate }) })
        EXPECT_EQ (service->removePropertyListener (object, address, count, &changes), Status::ok);
}

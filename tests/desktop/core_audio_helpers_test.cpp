// The device helpers over a simulated machine: UIDs, rates and their waits, buffer sizes,
// status texts and the speaker codes of the three layout forms.

#include "desktop/audio/core_audio_helpers.h"

#include "platform/audio/channel_layout_tags.h"
#include "platform/audio/simulated/simulated_property_service.h"
#include "platform/audio/simulated/simulated_world.h"

#include <gtest/gtest.h>

namespace
{
namespace Audio = RezovErizo::Platform::Audio;
namespace mac = velko::vasq::mac;
namespace L = Audio::ChannelLabel;

// The UID doubles as the name, so a test looks a device up by the one string it gave. Rates,
// buffer range, layout and faults keep the description's defaults; a test that needs others sets
// them on the returned copy before it calls install.
Audio::SimulatedDeviceDescription device (const std::string& uid, int in, int out)
{
    Audio::SimulatedDeviceDescription d;
    d.name = uid;
    d.uid = uid;
    d.inputChannels = in;
    d.outputChannels = out;
    return d;
}

// The mac helpers take no machine as an argument: they see whichever property service is
// installed. Each test therefore starts on two stereo outputs, and calls install again when it
// needs a different machine.
class DeviceHelpers : public ::testing::Test
{
protected:
    void SetUp() override { install ({ device ("Speakers", 0, 2), device ("Narrow", 0, 2) }); }
    void TearDown() override { Audio::installAudioPropertyService (nullptr); }

    // Replaces the whole machine, not just its device list: a new world and a new service over it.
    // The descriptions are copied in, so later edits to a test's local one have no effect, and
    // device ids have to be looked up again after each call.
    void install (std::vector<Audio::SimulatedDeviceDescription> devices)
    {
        world = std::make_shared<Audio::SimulatedWorld> (std::move (devices), Audio::RoomDescription {});
        Audio::installAudioPropertyService (std::make_shared<Audio::SimulatedPropertyService> (world));
    }

    // Shared with the installed service, so a test can change the machine while the helpers are
    // using it, as the tap support test does.
    std::shared_ptr<Audio::SimulatedWorld> world;
};

TEST_F (DeviceHelpers, UidsCompareCaseSensitively)
{
    // Id 0 means that no device was found, which is also the answer for an empty UID.
    EXPECT_NE (mac::deviceIdForUid ("Speakers"), 0u);
    EXPECT_EQ (mac::deviceIdForUid ("speakers"), 0u);
    EXPECT_EQ (mac::deviceIdForUid ("SPEAKERS"), 0u);
    EXPECT_EQ (mac::deviceIdForUid (""), 0u);
}

TEST_F (DeviceHelpers, StatusTextShowsPrintableCodesAsCharacters)
{
    // A status is shown as text only if all four of its bytes, highest first, are printable: 0x77
    // 0x68 0x61 0x74 reads 'what'. Changing just the last byte to 0x7f leaves the plain number, as
    // do 0 and the negative -50.
    const std::pair<std::int32_t, const char*> rows[] = {
        { 0, "0" },
        { 560492391, "'!hog' (560492391)" },
        { -50, "-50" },
        { 0x77686174, "'what' (2003329396)" },
        { 0x7768617f, "2003329407" } /* DEL is not printable */,
    };
    for (const auto& [status, text] : rows)
        EXPECT_EQ (mac::statusText (status), juce::String (text)) << status;
}

TEST_F (DeviceHelpers, RateRangesHoldARateWithinHalfAHertz)
{
    auto narrow = device ("Narrow", 0, 2);
    // Each range is a single rate, so only the tolerance can let a neighbour in: 44100.4 is 0.4 Hz
    // away and passes, 44101.0 is 1 Hz away and does not.
    narrow.rateRanges = { { 44100, 44100 }, { 48000, 48000 } };
    install ({ device ("Speakers", 0, 2), narrow });
    const auto id = mac::deviceIdForUid ("Narrow");
    EXPECT_TRUE (mac::supportsNominalRate (id, 44100.4));
    EXPECT_FALSE (mac::supportsNominalRate (id, 44101.0));
    // Device 0 supports nothing, not even a common rate.
    EXPECT_FALSE (mac::supportsNominalRate (0, 48000.0));
}

TEST_F (DeviceHelpers, SetDeviceRateWritesOnlyWhatIsNeededAndOffered)
{
    auto spk = device ("Speakers", 0, 2);
    // 0.2 Hz off the 48000 asked for below, near enough to count as already set. As every write to
    // this device fails, a true result can only mean that none was tried.
    spk.nominalRate = 48000.2;
    spk.faults[Audio::Selector::nominalSampleRate].writeFails = true; // any write would be seen as a refusal
    install ({ spk, device ("Narrow", 0, 2) });
    EXPECT_TRUE (mac::setDeviceRate ("Speakers", 48000.0));  // already there: nothing written
    EXPECT_FALSE (mac::setDeviceRate ("Speakers", 44100.0)); // the write is refused
    EXPECT_FALSE (mac::setDeviceRate ("Speakers", 0.0));
    EXPECT_FALSE (mac::setDeviceRate ("nobody", 48000.0));
    EXPECT_FALSE (mac::setDeviceRate ("Narrow", 22050.0)); // not offered
    // The refused 22050 must leave the running rate as it was.
    EXPECT_DOUBLE_EQ (mac::nominalRate (mac::deviceIdForUid ("Narrow")), 48000.0);
    EXPECT_TRUE (mac::setDeviceRate ("Narrow", 96000.0));
    EXPECT_TRUE (mac::waitForNominalRate (mac::deviceIdForUid ("Narrow"), 96000.0));
}

TEST_F (DeviceHelpers, ReadsOfARateReportTheirStatus)
{
    auto spk = device ("Speakers", 0, 2);
    spk.faults[Audio::Selector::nominalSampleRate].readFails = true;
    install ({ spk });
    // The status travels with the rate, so a caller can tell a failed read from a real value; the
    // rate is then 0.
    const auto reading = mac::readNominalRate (mac::deviceIdForUid ("Speakers"));
    EXPECT_NE (reading.status, 0);
    EXPECT_EQ (reading.rate, 0.0);
    // A rate that cannot be read never counts as reached.
    EXPECT_FALSE (mac::waitForNominalRate (mac::deviceIdForUid ("Speakers"), 48000.0));
}

TEST_F (DeviceHelpers, BufferSizeWritesAreClampedByTheDevice)
{
    auto spk = device ("Speakers", 0, 2);
    spk.bufferSizeRange = { 14, 512 };
    install ({ spk });
    const auto id = mac::deviceIdForUid ("Speakers");
    EXPECT_EQ (mac::bufferFrameSizeRange (id), (std::pair<double, double> { 14, 512 }));
    EXPECT_EQ (mac::bufferFrameSize (id), 512u);
    EXPECT_EQ (mac::setBufferFrameSize (id, 128), 0);
    EXPECT_EQ (mac::bufferFrameSize (id), 128u);
    // The write reports success though the device took 512 instead of 4096, so the status alone
    // does not tell the size in force: it has to be read back.
    EXPECT_EQ (mac::setBufferFrameSize (id, 4096), 0);
    EXPECT_EQ (mac::bufferFrameSize (id), 512u);
    EXPECT_EQ (mac::bufferFrameSizeRange (0), (std::pair<double, double> { 0, 0 }));
}

TEST_F (DeviceHelpers, TapSupportNamesWhatItNeeds)
{
    juce::String error;
    EXPECT_TRUE (mac::processTapsSupported (&error));
    EXPECT_TRUE (error.isEmpty());
    // Changed on the live world without a new install, so the second call has to ask again rather
    // than reuse its first answer.
    world->setProcessTapSupport (false);
    EXPECT_FALSE (mac::processTapsSupported (&error));
    EXPECT_EQ (error, "Capturing system audio needs a running PipeWire or PulseAudio server. Tessaly Desktop can "
                      "still process a hardware input on this computer.");
}

// The rear-label rows: each channel label and the speaker code it stands for, alone and with the
// rear surround pair present.
TEST_F (DeviceHelpers, ChannelLabelsMapOntoSpeakerCodes)
{
    // Columns: the label, its code alone, and its code beside a rear surround label. Only the
    // plain surround pair moves, from 4 and 5 to 9 and 10, because the rear pair claims 4 and 5.
    // Unknown labels give -1.
    const std::tuple<std::uint32_t, int, int> rows[] = {
        { L::left, 0, 0 },
        { L::right, 1, 1 },
        { L::center, 2, 2 },
        { L::lfeScreen, 3, 3 },
        { L::leftSurround, 4, 9 },
        { L::rightSurround, 5, 10 },
        { L::leftCenter, 6, 6 },
        { L::rightCenter, 7, 7 },
        { L::centerSurround, 8, 8 },
        { L::leftSurroundDirect, 9, 9 },
        { L::rightSurroundDirect, 10, 10 },
        { L::topCenterSurround, 11, 11 },
        { L::verticalHeightLeft, 12, 12 },
        { L::verticalHeightCenter, 13, 13 },
        { L::verticalHeightRight, 14, 14 },
        { L::topBackLeft, 15, 15 },
        { L::topBackCenter, 16, 16 },
        { L::topBackRight, 17, 17 },
        { L::rearSurroundLeft, 4, 4 },
        { L::rearSurroundRight, 5, 5 },
        { 0, -1, -1 },
        { 19, -1, -1 },
        { 100, -1, -1 },
    };
    for (const auto& [label, alone, withRear] : rows)
    {
        // An unknown label still yields an entry, so codes stay aligned with their channels.
        EXPECT_EQ (mac::speakerCodesForLabels ({ label }), std::vector<int> { alone }) << label;
        // One rear label is enough to cause the move; index 0 picks the code of the label under
        // test.
        EXPECT_EQ (mac::speakerCodesForLabels ({ label, L::rearSurroundLeft })[0], withRear) << label;
    }
}

TEST_F (DeviceHelpers, SpeakerCodesComeFromEachLayoutForm)
{
    using Layout = Audio::SimulatedChannelLayout;
    namespace B = Audio::ChannelLayoutBytes;
    // The channel count serves both as the device's output width and as the width asked for. Empty
    // codes mean the layout could not be used.
    struct Row
    {
        const char* what;
        std::optional<Layout> layout;
        int channels;
        std::vector<int> codes;
    };
    // A bitmap must name as many speakers as there are channels: two bits on four channels give
    // nothing, while bit 18 is left out of the count, so 0b11 with it still fits two. The 999 tag
    // carries a matching count of 2 in its low half, yet gives nothing because its layout is
    // unknown.
    const Row rows[] = {
        { "bitmap of bits 0 and 1", Layout { B::useChannelBitmap, 0b11, {} }, 2, { 0, 1 } },
        { "the same bitmap on four channels", Layout { B::useChannelBitmap, 0b11, {} }, 4, {} },
        { "bits past 17 are not speakers", Layout { B::useChannelBitmap, 0b11 | (1u << 18), {} }, 2, { 0, 1 } },
        { "7.1 labels with rear surrounds",
          Layout { B::useChannelDescriptions, 0, { L::left, L::right, L::center, L::lfeScreen, L::leftSurround, L::rightSurround, L::rearSurroundLeft, L::rearSurroundRight } },
          8,
          { 0, 1, 2, 3, 9, 10, 4, 5 } },
        { "5.1 labels",
          Layout { B::useChannelDescriptions, 0, { L::left, L::right, L::center, L::lfeScreen, L::leftSurround, L::rightSurround } },
          6,
          { 0, 1, 2, 3, 4, 5 } },
        { "no descriptions", Layout { B::useChannelDescriptions, 0, {} }, 0, {} },
        { "named stereo tag", Layout { Audio::ChannelLayoutTag::stereo, 0, {} }, 2, { 0, 1 } },
        { "named 7.1 tag", Layout { Audio::ChannelLayoutTag::mpeg7_1C, 0, {} }, 8, { 0, 1, 2, 3, 9, 10, 4, 5 } },
        { "a tag that cannot be expanded", Layout { (999u << 16) | 2, 0, {} }, 2, {} },
        { "no layout", std::nullopt, 2, {} },
    };
    for (const auto& row : rows)
    {
        auto spk = device ("Speakers", 0, row.channels);
        spk.preferredLayout = row.layout;
        install ({ spk });
        EXPECT_EQ (mac::speakerCodes (mac::deviceIdForUid ("Speakers"), row.channels), row.codes) << row.what;
    }
}

TEST_F (DeviceHelpers, ShortLayoutsAndConfigurationsReadAsNothing)
{
    auto spk = device ("Speakers", 0, 2);
    // The same bitmap yields codes 0 and 1 in the layout test, so the empty result here comes from
    // the size fault alone.
    spk.preferredLayout = Audio::SimulatedChannelLayout { Audio::ChannelLayoutBytes::useChannelBitmap, 0b11, {} };
    spk.faults[Audio::Selector::preferredChannelLayout].wrongSizeBy = -4;
    spk.faults[Audio::Selector::streamConfiguration].readFails = true;
    install ({ spk });
    const auto id = mac::deviceIdForUid ("Speakers");
    EXPECT_TRUE (mac::speakerCodes (id, 2).empty());
    // The device does have two outputs; a configuration that cannot be read counts as none.
    EXPECT_EQ (mac::channelCount (id, mac::Scope::output), 0);
}
} // namespace

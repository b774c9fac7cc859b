/*
 * The tests describe simulated audio devices, install them, run a DeviceEnumerator over them and
 * compare the records and the logged lines with what is expected. Plain tests cover filtering,
 * merging, defaults and ids, while three parameterised suites feed in property faults, rate ranges
 * and buffer size ranges. A fault or a range has to be in the device description before install,
 * and faults of the system object are set on the world after it. Device ids follow the install
 * order from 2 on, which is why the tests ask for "2", "3" and "4". The last test swaps the
 * simulation for an ALSA service reading a fake folder tree.
 */
#include "wizard/audio/devices/device_enumerator.h"

#include "platform/audio/alsa_property_service.h"
#include "support/fake_audio_trees.h"
#include "support/temp_home.h"
#include "wizard/audio/devices/simulated_devices.h"

#include <gtest/gtest.h>

using namespace RezovErizo;
using namespace RezovErizo::Platform::Audio;
using RezovErizo::Testing::simulatedDevice;
using RezovErizo::Wizard::DeviceEnumerator;
using RezovErizo::Wizard::WizardDebugLogger;

namespace
{
using Names = std::vector<std::string>;

// Keeps the order of the records, so one comparison checks both which devices are listed and in
// what order.
Names namesOf (const juce::Array<DeviceEnumerator::DeviceInfo>& records)
{
    Names names;
    for (const auto& r : records)
        names.push_back (r.name.toStdString());
    return names;
}

// Copies into a std::vector so that one EXPECT_EQ compares length, order and values and prints
// both sides when they differ.
template <typename T>
std::vector<T> vectorOf (const juce::Array<T>& values)
{
    return { values.begin(), values.end() };
}

class DeviceEnumeratorTest : public Testing::SimulatedDevicesTest
{
protected:
    // Makes a new enumerator for each call, but all of them write to the fixture's one logger, so
    // the lines of a second call follow those of the first.
    juce::Array<DeviceEnumerator::DeviceInfo> enumerate()
    {
        return DeviceEnumerator::createForPlatform (&logger)->enumerateDevices();
    }
};

TEST_F (DeviceEnumeratorTest, ListsDevicesWithBothSidesInTheirOrderWithEveryField)
{
    auto interface = simulatedDevice ("Studio Interface", 2, 4);
    // A range with equal ends stands for one discrete rate, so these two give exactly 44100 and
    // 48000.
    interface.rateRanges = { { 44100, 44100 }, { 48000, 48000 } };
    interface.bufferSizeRange = { 32, 1024 };
    install ({ interface, simulatedDevice ("Desk Box", 1, 2) });

    const auto records = enumerate();

    ASSERT_EQ (namesOf (records), (Names { "Studio Interface", "Desk Box" }));
    const auto& first = records.getReference (0);
    // The first installed device has id 2 and the second id 3; the identifier is that number as
    // text.
    EXPECT_EQ (first.identifier, "2");
    EXPECT_EQ (first.displayName, "Studio Interface");
    EXPECT_EQ (first.fullName, "Studio Interface");
    EXPECT_EQ (first.inputChannels, 2);
    EXPECT_EQ (first.outputChannels, 4);
    EXPECT_EQ (vectorOf (first.sampleRates), (std::vector<double> { 44100, 48000 }));
    // The range starts at 32, but 64 is the smallest size offered, so the list runs from 64 to the
    // inclusive upper end 1024.
    EXPECT_EQ (vectorOf (first.bufferSizes), (std::vector<int> { 64, 128, 256, 512, 1024 }));
    EXPECT_TRUE (first.isAlive);
    EXPECT_TRUE (first.isValid);
    // Neither description is marked as a default, so nothing sets the flag.
    EXPECT_FALSE (first.isDefault);
    EXPECT_EQ (first.typeName, "Simulated");
    EXPECT_EQ (records.getReference (1).identifier, "3");
}

TEST_F (DeviceEnumeratorTest, MergesOneSidedHalvesOfOneNameIntoOneRecord)
{
    // Two devices share a name and each has channels on one side only, which is what makes them
    // halves of one record. Their rates and sizes overlap in part, so the merged lists show
    // whether a value found in both halves is kept once.
    auto inputHalf = simulatedDevice ("Scarlett 4i4", 4, 0);
    inputHalf.rateRanges = { { 44100, 44100 }, { 48000, 48000 } };
    inputHalf.bufferSizeRange = { 64, 256 };
    auto outputHalf = simulatedDevice ("Scarlett 4i4", 0, 2);
    outputHalf.rateRanges = { { 48000, 48000 }, { 96000, 96000 } };
    outputHalf.bufferSizeRange = { 128, 1024 };
    outputHalf.defaultOutput = true;
    install ({ inputHalf, outputHalf });

    const auto records = enumerate();

    ASSERT_EQ (records.size(), 1);
    const auto& merged = records.getReference (0);
    EXPECT_EQ (merged.identifier, "2");  // the first record's texts stay
    EXPECT_EQ (merged.inputChannels, 4);
    EXPECT_EQ (merged.outputChannels, 2);
    // The union of 44100, 48000 and 48000, 96000, with the shared 48000 listed once.
    EXPECT_EQ (vectorOf (merged.sampleRates), (std::vector<double> { 44100, 48000, 96000 }));
    // The input half offers 64 to 256 and the output half 128 to 1024; neither alone gives all
    // five sizes.
    EXPECT_EQ (vectorOf (merged.bufferSizes), (std::vector<int> { 64, 128, 256, 512, 1024 }));
    EXPECT_TRUE (merged.isDefault);  // or-ed from the output half
    const auto lines = loggedLines();
    EXPECT_EQ (std::count (lines.begin(), lines.end(), "Merged duplicate name \"Scarlett 4i4\" -> 4 in, 2 out"), 1);
}

TEST_F (DeviceEnumeratorTest, OneSidedDevicesWithoutPartnerAreSkippedAndLogged)
{
    // Of five devices three become raw records, since "Silent" has no channels and the last has no
    // name; of those three just "Interface" has both sides.
    install ({ simulatedDevice ("HDMI Out", 0, 8), simulatedDevice ("Interface", 2, 2), simulatedDevice ("USB Mic", 1, 0),
               simulatedDevice ("Silent", 0, 0), simulatedDevice ("", 2, 2) });

    EXPECT_EQ (namesOf (enumerate()), (Names { "Interface" }));
    EXPECT_TRUE (logged ("Skipped output-only device (no inputs): HDMI Out"));
    EXPECT_TRUE (logged ("Skipped input-only device (no outputs): USB Mic"));
    // A device with no channels at all or no name never becomes a raw record.
    EXPECT_FALSE (logged ("Raw device: Silent (0 in, 0 out)"));
    // The closing count is taken after one-sided records are dropped, hence 1 and not 3.
    EXPECT_EQ (loggedLines().back(), "=== ENUMERATION COMPLETE: 1 devices (after merge) ===");
}

TEST_F (DeviceEnumeratorTest, TheTwoDeviceListsKeepOneSidedDevicesWithTheirCounts)
{
    install ({ simulatedDevice ("HDMI Out", 0, 8), simulatedDevice ("Interface", 2, 2), simulatedDevice ("USB Mic", 1, 0),
               simulatedDevice ("Silent", 0, 0), simulatedDevice ("", 2, 2) });

    // The same five devices as in the test before, but this call skips the filter for one-sided
    // records. Devices without channels or without a name are still left out.
    const auto records = DeviceEnumerator::createForPlatform (&logger)->enumerateDevicesOfEitherSide();

    ASSERT_EQ (namesOf (records), (Names { "HDMI Out", "Interface", "USB Mic" }));
    EXPECT_EQ (records.getReference (0).inputChannels, 0);
    EXPECT_EQ (records.getReference (0).outputChannels, 8);
    EXPECT_EQ (records.getReference (2).inputChannels, 1);
    EXPECT_EQ (records.getReference (2).outputChannels, 0);
}

TEST_F (DeviceEnumeratorTest, LogsEachStepInOrderWithItsLevelAndChannel)
{
    install ({ simulatedDevice ("Interface", 2, 2), simulatedDevice ("Speakers", 0, 2) });

    enumerate();

    // The whole log is compared, so a line that is added, dropped or moved fails the test. The raw
    // lines of all devices come before the first skip line, because filtering starts after every
    // device has been read.
    const Names expected { "Creating MacDeviceEnumerator for macOS",
                           "MacDeviceEnumerator created - using CoreAudio APIs",
                           "=== PLATFORM-SPECIFIC DEVICE ENUMERATION (macOS) ===",
                           "Found 2 CoreAudio devices",
                           "Raw device: Interface (2 in, 2 out)",
                           "Raw device: Speakers (0 in, 2 out)",
                           "Skipped output-only device (no inputs): Speakers",
                           "=== ENUMERATION COMPLETE: 1 devices (after merge) ===" };
    EXPECT_EQ (loggedLines(), expected);
    for (const auto& entry : logger.snapshot().lines)
    {
        EXPECT_EQ (entry.level, WizardDebugLogger::info);
        EXPECT_EQ (entry.channel, WizardDebugLogger::device);
    }
}

TEST_F (DeviceEnumeratorTest, AnEmptyDeviceListEndsAfterTheCount)
{
    install ({});
    EXPECT_TRUE (enumerate().isEmpty());
    // With nothing to read the enumeration returns right after the count, so there is no
    // "ENUMERATION COMPLETE" line to wait for.
    EXPECT_EQ (loggedLines().back(), "Found 0 CoreAudio devices");
}

TEST_F (DeviceEnumeratorTest, WorksWithoutALogger)
{
    install ({ simulatedDevice ("Interface", 2, 2) });
    // A null logger is allowed and must not change the result.
    EXPECT_EQ (namesOf (DeviceEnumerator::createForPlatform (nullptr)->enumerateDevices()), (Names { "Interface" }));
}

TEST_F (DeviceEnumeratorTest, DefaultsNeedTheirSide)
{
    auto defaultInput = simulatedDevice ("Default In", 2, 2);
    // Being the default input is enough for the flag, as the device does have inputs; the default
    // output is not needed too.
    defaultInput.defaultInput = true;
    install ({ simulatedDevice ("Other", 2, 2), defaultInput });
    auto records = enumerate();
    ASSERT_EQ (namesOf (records), (Names { "Other", "Default In" }));
    EXPECT_FALSE (records[0].isDefault);
    EXPECT_TRUE (records[1].isDefault);

    // The default input is the output half of a split device: that half has no inputs, so neither half
    // is the default.
    auto defaultOutput = simulatedDevice ("Default Out", 2, 2);
    defaultOutput.defaultOutput = true;
    auto outputHalf = simulatedDevice ("Split", 0, 2);
    outputHalf.defaultInput = true;
    // The second install replaces the devices of the first, so the list is read again below.
    install ({ defaultOutput, outputHalf, simulatedDevice ("Split", 2, 0) });
    records = enumerate();
    ASSERT_EQ (namesOf (records), (Names { "Default Out", "Split" }));
    // This one is flagged through its output side, the counterpart of the input case above.
    EXPECT_TRUE (records[0].isDefault);
    EXPECT_FALSE (records[1].isDefault);
}

TEST_F (DeviceEnumeratorTest, VirtualDevicesAreLeftOutByNameOrTransport)
{
    // Each device tests one way of being recognised. "Studio Bus" has a harmless name and is
    // caught by its transport, while "my BLACKHOLE 16ch" reports USB and is caught by its name,
    // which shows that the match ignores case and accepts text around the known word.
    auto virtualTransport = simulatedDevice ("Studio Bus", 2, 2);
    virtualTransport.transport = Transport::virtualDevice;
    auto usbBlackHole = simulatedDevice ("my BLACKHOLE 16ch", 16, 16);
    usbBlackHole.transport = Transport::usb;
    install ({ simulatedDevice ("Zoom Audio Device", 2, 2), usbBlackHole, virtualTransport,
               simulatedDevice ("Interface", 2, 2) });

    EXPECT_EQ (namesOf (enumerate()), (Names { "Interface" }));
    for (const auto* name : { "Zoom Audio Device", "my BLACKHOLE 16ch", "Studio Bus" })
        EXPECT_TRUE (logged (std::string ("Skipped virtual device: ") + name)) << name;
}

/** One fault of one selector, on the system object or on the first device ("Interface"). */
struct FaultCase
{
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // letters, digits or underscores only.
    const char* label;
    Selector selector;
    // True puts the fault on the system object, which holds the device list and the defaults;
    // false puts it on "Interface", while "Desk Box" stays intact as a control.
    bool onSystemObject;
    PropertyFault fault;
    // The names expected in the result, in install order.
    Names listed;
    const char* line;  // a line the enumeration logs, or null
};

// GoogleTest finds this by argument type and prints the label; without it a failing case would
// show up as raw bytes of the struct.
void PrintTo (const FaultCase& c, std::ostream* os) { *os << c.label; }

// The parameter comes in through WithParamInterface, because the fixture already brings its own
// test base class.
class EnumerationFaults : public DeviceEnumeratorTest, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P (EnumerationFaults, MeetsAFailingOrMissizedProperty)
{
    const auto& c = GetParam();
    auto interface = simulatedDevice ("Interface", 2, 2);
    if (! c.onSystemObject)
        interface.faults[c.selector] = c.fault;
    install ({ interface, simulatedDevice ("Desk Box", 1, 1) });
    // Follows install because the fault is set on the installed world, not carried by a device
    // description.
    if (c.onSystemObject)
        world->setSystemObjectFault (c.selector, c.fault);

    EXPECT_EQ (namesOf (enumerate()), c.listed);
    if (c.line != nullptr)
        EXPECT_TRUE (logged (c.line)) << ::testing::PrintToString (loggedLines());
}

// The expected list where a fault costs no device.
const Names both { "Interface", "Desk Box" };

// Sizes are off by bytes. A device id takes 4, so 4 bytes more turn two ids into three and 4 fewer
// leave one. "Interface" has 9 letters, so 5 bytes fewer leave "Inte". A device whose name can't
// be read stays listed as "Unknown Device", whereas one whose channels can't be read is gone.
// Failing transport, rates or buffer sizes cost no device.
INSTANTIATE_TEST_SUITE_P (
    PerSelector, EnumerationFaults,
    ::testing::Values (
        FaultCase { "ListSizeFails", Selector::devices, true, { .sizeFails = true }, {}, "Failed to get CoreAudio device list size: 4" },
        FaultCase { "ListReadFails", Selector::devices, true, { .readFails = true }, {}, "Failed to get CoreAudio device list: 4" },
        // Padding reads as object 0, which has no name and no channels.
        FaultCase { "ListTooLong", Selector::devices, true, { .wrongSizeBy = 4 }, both, "Found 3 CoreAudio devices" },
        FaultCase { "ListTooShort", Selector::devices, true, { .wrongSizeBy = -4 }, { "Interface" }, "Found 1 CoreAudio devices" },
        FaultCase { "DefaultInputFails", Selector::defaultInputDevice, true, { .readFails = true }, both, nullptr },
        FaultCase { "NameReadFails", Selector::name, false, { .readFails = true }, { "Unknown Device", "Desk Box" }, "Raw device: Unknown Device (2 in, 2 out)" },
        FaultCase { "NameSizeFails", Selector::name, false, { .sizeFails = true }, { "Unknown Device", "Desk Box" }, nullptr },
        FaultCase { "NameTooLong", Selector::name, false, { .wrongSizeBy = 3 }, both, nullptr },
        FaultCase { "NameTooShort", Selector::name, false, { .wrongSizeBy = -5 }, { "Inte", "Desk Box" }, nullptr },
        // Without channels on either side the device never becomes a raw record.
        FaultCase { "ChannelsSizeFail", Selector::streamConfiguration, false, { .sizeFails = true }, { "Desk Box" }, nullptr },
        FaultCase { "ChannelsReadFail", Selector::streamConfiguration, false, { .readFails = true }, { "Desk Box" }, nullptr },
        FaultCase { "ChannelsTooLong", Selector::streamConfiguration, false, { .wrongSizeBy = 4 }, both, "Raw device: Interface (2 in, 2 out)" },
        FaultCase { "TransportFails", Selector::transportType, false, { .readFails = true }, both, nullptr },
        FaultCase { "RatesFail", Selector::availableNominalSampleRates, false, { .readFails = true }, both, nullptr },
        FaultCase { "BufferSizesFail", Selector::bufferFrameSizeRange, false, { .sizeFails = true, .readFails = true }, both, nullptr }),
    [] (const auto& info) { return std::string (info.param.label); });

// An unreadable property must not drop the device: liveness falls back to false, the buffer sizes
// to the fallback list, and the default flag to false.
TEST_F (DeviceEnumeratorTest, FaultedFieldsTakeTheirFallbacks)
{
    auto interface = simulatedDevice ("Interface", 2, 2);
    interface.faults[Selector::deviceIsAlive] = { .readFails = true };
    interface.faults[Selector::bufferFrameSizeRange] = { .readFails = true };
    // The device is the default input, but the system object's answer to that question fails
    // below, so the flag has to stay false.
    interface.defaultInput = true;
    install ({ interface });
    world->setSystemObjectFault (Selector::defaultInputDevice, { .readFails = true });

    const auto records = enumerate();

    ASSERT_EQ (records.size(), 1);
    EXPECT_FALSE (records[0].isAlive);
    EXPECT_FALSE (records[0].isDefault);
    // This list starts at 128, unlike a range that was read, which can offer 64.
    EXPECT_EQ (vectorOf (records[0].bufferSizes), (std::vector<int> { 128, 256, 512, 1024 }));
}

/** The offered rates of one device, from its rate list and the faults of that list. */
struct RatesCase
{
    const char* label;
    // Lowest and highest rate of each range in hertz; equal ends mean one discrete rate.
    std::vector<std::pair<double, double>> ranges;
    PropertyFault fault;
    std::vector<double> expected;
};

void PrintTo (const RatesCase& c, std::ostream* os) { *os << c.label; }

class OfferedRates : public DeviceEnumeratorTest, public ::testing::WithParamInterface<RatesCase>
{
};

TEST_P (OfferedRates, FollowTheDevicesRanges)
{
    auto device = simulatedDevice ("Interface", 2, 2);
    device.rateRanges = GetParam().ranges;
    device.faults[Selector::availableNominalSampleRates] = GetParam().fault;
    install ({ device });
    // "2" is the only installed device. Asking for it by id skips the list and its filters, so the
    // case depends on the rates alone.
    const auto info = DeviceEnumerator::createForPlatform (nullptr)->getDeviceInfo ("2");
    EXPECT_EQ (vectorOf (info.sampleRates), GetParam().expected);
}

// The standard rates a wide range is matched against. They are also the answer when the size of
// the rate list can't be read.
const std::vector<double> sixRates { 44100, 48000, 88200, 96000, 176400, 192000 };
// The fallback when the list was sized but gave no usable rate: it was empty, its read failed, or
// its range held no standard rate.
const std::vector<double> threeRates { 44100, 48000, 96000 };

// Rates stay in the order they are found, unsorted: 48000 comes first, then the range 44100 to
// 96000 adds 44100, 88200 and 96000 but not 48000 again. A range takes 16 bytes, two doubles. So
// 16 bytes of padding read as a range from 0 to 0, which adds nothing, and two ranges cut by 8
// bytes leave 24, of which one whole range counts and the torn one is dropped.
INSTANTIATE_TEST_SUITE_P (
    Ranges, OfferedRates,
    ::testing::Values (
        RatesCase { "OneWideRange", { { 8000, 384000 } }, {}, sixRates },
        RatesCase { "DiscreteDuplicatesStay", { { 48000, 48000 }, { 48000, 48000 } }, {}, { 48000, 48000 } },
        RatesCase { "DiscreteRateOutsideTheStandardOnes", { { 32000, 32000 } }, {}, { 32000 } },
        RatesCase { "RangeAfterDiscreteAddsOnlyNewRates", { { 48000, 48000 }, { 44100, 96000 } }, {}, { 48000, 44100, 88200, 96000 } },
        RatesCase { "RangeHoldingNoStandardRate", { { 50000, 60000 } }, {}, threeRates },
        RatesCase { "EmptyList", {}, {}, threeRates },
        RatesCase { "SizeFails", { { 48000, 48000 } }, { .sizeFails = true }, sixRates },
        RatesCase { "ReadFails", { { 48000, 48000 } }, { .readFails = true }, threeRates },
        RatesCase { "PaddedWithZeros", { { 96000, 96000 } }, { .wrongSizeBy = 16 }, { 96000 } },
        RatesCase { "CutShort", { { 44100, 44100 }, { 96000, 96000 } }, { .wrongSizeBy = -8 }, { 44100 } }),
    [] (const auto& info) { return std::string (info.param.label); });

// The offered buffer sizes of one device, from its size range and the faults of that range.
struct BufferSizesCase
{
    const char* label;
    // Smallest and largest buffer size in frames, both included.
    std::pair<double, double> range;
    PropertyFault fault;
    std::vector<int> expected;
};

void PrintTo (const BufferSizesCase& c, std::ostream* os) { *os << c.label; }

class OfferedBufferSizes : public DeviceEnumeratorTest, public ::testing::WithParamInterface<BufferSizesCase>
{
};

TEST_P (OfferedBufferSizes, FollowTheDevicesRange)
{
    auto device = simulatedDevice ("Interface", 2, 2);
    device.bufferSizeRange = GetParam().range;
    device.faults[Selector::bufferFrameSizeRange] = GetParam().fault;
    install ({ device });
    // As with the rates, the single device is asked for by id and nothing is logged.
    const auto info = DeviceEnumerator::createForPlatform (nullptr)->getDeviceInfo ("2");
    EXPECT_EQ (vectorOf (info.bufferSizes), GetParam().expected);
}

// Offered when the range can't be read or holds no standard size. It has neither 64 nor 2048, so a
// result of 64 to 4096 can't be mistaken for it.
const std::vector<int> fallbackSizes { 128, 256, 512, 1024 };

// The standard sizes are the powers of two from 64 to 4096, so 14 to 512 gives 64, 128, 256 and
// 512, and 4097 to 8192 gives none. The range must have exactly its own size: 8 bytes too many
// lead to the fallback just as 8 too few do, while a rate list with padding is still used.
INSTANTIATE_TEST_SUITE_P (
    Ranges, OfferedBufferSizes,
    ::testing::Values (
        BufferSizesCase { "FromFourteenToFiveHundredTwelve", { 14, 512 }, {}, { 64, 128, 256, 512 } },
        BufferSizesCase { "WholeRange", { 16, 8192 }, {}, { 64, 128, 256, 512, 1024, 2048, 4096 } },
        BufferSizesCase { "AboveEveryStandardSize", { 4097, 8192 }, {}, fallbackSizes },
        BufferSizesCase { "ReadFails", { 64, 4096 }, { .readFails = true }, fallbackSizes },
        BufferSizesCase { "TooShort", { 64, 4096 }, { .wrongSizeBy = -8 }, fallbackSizes },
        BufferSizesCase { "TooLong", { 64, 4096 }, { .wrongSizeBy = 8 }, fallbackSizes }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST_F (DeviceEnumeratorTest, DeviceInfoReadsTheLeadingDecimalDigitsOfItsId)
{
    install ({ simulatedDevice ("Interface", 2, 2), simulatedDevice ("Desk Box", 1, 1) });
    const auto enumerator = DeviceEnumerator::createForPlatform (&logger);

    // "0x20" stops at the x and yields 0, which is no valid id; "-3" begins with a sign, not a
    // digit; "99999999999" is larger than a 32-bit id can hold.
    for (const auto* invalid : { "abc", "0x20", "", "-3", "99999999999" })
    {
        const auto info = enumerator->getDeviceInfo (invalid);
        EXPECT_FALSE (info.isValid) << invalid;
        EXPECT_TRUE (info.name.isEmpty() && info.identifier.isEmpty() && info.typeName.isEmpty()) << invalid;
        EXPECT_EQ (info.inputChannels, 0);
        EXPECT_TRUE (info.sampleRates.isEmpty() && info.bufferSizes.isEmpty());
        EXPECT_TRUE (logged (std::string ("Invalid device ID: ") + invalid)) << invalid;
        // The complaint about the id is the last line and has error level, while a normal
        // enumeration logs at info level.
        EXPECT_EQ (logger.snapshot().lines.back().level, WizardDebugLogger::error);
        EXPECT_EQ (logger.snapshot().lines.back().channel, 4);
    }

    // Reading stops at the first character that is no digit, so this is id 3, the second device
    // installed.
    EXPECT_EQ (enumerator->getDeviceInfo ("3abc").name, "Desk Box");
    // No such device: a valid record of an object that answers nothing.
    const auto missing = enumerator->getDeviceInfo ("99");
    // isValid tells that the id could be read as a number, not that such a device exists; isAlive
    // is the field that shows the device is missing.
    EXPECT_TRUE (missing.isValid);
    EXPECT_EQ (missing.name, "Unknown Device");
    EXPECT_EQ (missing.identifier, "99");
    EXPECT_EQ (missing.inputChannels + missing.outputChannels, 0);
    EXPECT_FALSE (missing.isAlive);
}

TEST_F (DeviceEnumeratorTest, AliveWhenTheLivenessReadsNonZero)
{
    auto faulty = simulatedDevice ("Faulty", 2, 2);
    // One byte short of the full value: a liveness that arrives incomplete counts as not alive,
    // even though the device is there.
    faulty.faults[Selector::deviceIsAlive] = { .wrongSizeBy = -1 };
    install ({ simulatedDevice ("Interface", 2, 2), faulty, simulatedDevice ("Gone", 2, 2) });
    // The default unique id of a simulated device is built from its name and channel counts, here
    // "Gone" with 2 in and 2 out.
    world->unplug ("sim:Gone:2x2");
    const auto enumerator = DeviceEnumerator::createForPlatform (nullptr);

    EXPECT_TRUE (enumerator->isDeviceAlive ("2"));
    EXPECT_FALSE (enumerator->isDeviceAlive ("3"));
    // The id of the unplugged device. It can still be asked about, and the answer is false.
    EXPECT_FALSE (enumerator->isDeviceAlive ("4"));
    EXPECT_FALSE (enumerator->isDeviceAlive ("0"));
    EXPECT_FALSE (enumerator->isDeviceAlive ("abc"));
}

/** The machine's service over a fake /proc/asound and sysfs: a built-in card (analog in and out, and an
    HDMI output) and a USB interface. */
TEST (DeviceEnumeratorOverAlsa, ListsTheCardsOfAFakeTree)
{
    // Declared first so that it is destroyed last, after the two fake trees that live in its
    // folder.
    const Testing::TempHome home;
    Testing::FakeProcAsound proc (home.home().getChildFile ("proc").getFullPathName().toStdString());
    Testing::FakeUsbDevices usb (home.home().getChildFile ("usb").getFullPathName().toStdString());
    proc.addCard (0, "PCH", "HDA-Intel", "HDA Intel PCH");
    // 'p' is a playback device and 'c' a capture device; a card's device with both letters has
    // both sides.
    proc.addPcm (0, 0, 'p', "ALC892 Analog");
    proc.addPcm (0, 0, 'c', "ALC892 Analog");
    // The built-in card's channel counts come from its open streams, 2 in each direction.
    proc.openSubstream (0, 0, 'p', 48000, 2, 4321);
    proc.openSubstream (0, 0, 'c', 48000, 2, 4321);
    proc.addPcm (0, 3, 'p', "HDMI 0");
    // The HDMI device gets 8 playback channels and no capture side, so it must be skipped as
    // output-only.
    proc.openSubstream (0, 3, 'p', 48000, 8, 4321);
    proc.addCard (1, "USB", "USB-Audio", "Scarlett 2i2 USB");
    proc.addPcm (1, 0, 'p', "USB Audio");
    proc.addPcm (1, 0, 'c', "USB Audio");
    // The stream text gives 2 playback and 4 capture channels without any open stream. The vendor
    // and product ids and the numbers 1 and 7 are the same in the usb.add call, which ties the
    // sound card to its USB device.
    proc.makeUsb (1, "1235:8210", 1, 7, Testing::usbStreamText (2, 4, "44100, 48000, 96000"));
    usb.add ({ "1-1.4", "P9EAC6R0", "Scarlett 2i2 USB", "Focusrite", "480", "1235", "8210", 1, 7 });
    installAudioPropertyService (std::make_shared<AlsaPropertyService> (proc.root().string(), usb.root().string(), nullptr));

    WizardDebugLogger logger;
    const auto records = DeviceEnumerator::createForPlatform (&logger)->enumerateDevices();
    // The service is shared by the whole process. It is removed before the first assertion, since
    // a failing ASSERT leaves the test at once and would keep the fake tree installed for the
    // tests after it.
    installAudioPropertyService (nullptr);

    // The kernel's folder order decides the device order: look the records up by name.
    const auto named = [&] (const char* name) -> const DeviceEnumerator::DeviceInfo*
    {
        for (const auto& r : records)
            if (r.name == name)
                return &r;
        return nullptr;
    };
    ASSERT_EQ (records.size(), 2);
    const auto* builtIn = named ("HDA Intel PCH, ALC892 Analog");
    const auto* usbInterface = named ("Scarlett 2i2 USB, USB Audio");
    ASSERT_TRUE (builtIn != nullptr && usbInterface != nullptr);
    EXPECT_EQ (builtIn->inputChannels, 2);
    EXPECT_EQ (builtIn->outputChannels, 2);
    EXPECT_EQ (vectorOf (builtIn->sampleRates), sixRates);  // the kernel lists no rates for it
    // ALSA tells a buffer size only while a stream is open: the open built-in one's period.
    EXPECT_EQ (vectorOf (builtIn->bufferSizes), std::vector<int> { 256 });
    EXPECT_TRUE (builtIn->isAlive);
    EXPECT_EQ (builtIn->typeName, preferredDeviceTypeName());
    EXPECT_EQ (usbInterface->inputChannels, 4);
    EXPECT_EQ (usbInterface->outputChannels, 2);
    EXPECT_EQ (vectorOf (usbInterface->sampleRates), threeRates);
    EXPECT_EQ (vectorOf (usbInterface->bufferSizes), fallbackSizes);
    // The first listed device with both sides is the default input and output.
    EXPECT_EQ (int (builtIn->isDefault) + int (usbInterface->isDefault), 1);
    bool skippedHdmi = false;
    for (const auto& entry : logger.snapshot().lines)
        skippedHdmi = skippedHdmi || entry.message == "Skipped output-only device (no inputs): HDA Intel PCH, HDMI 0";
    EXPECT_TRUE (skippedHdmi);
}
} // namespace

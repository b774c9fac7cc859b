/*
 * Builds small worlds of simulated devices and checks what the lookups say about them: ids,
 * virtual and aggregate devices, hog-mode owners, sample rates and input levels. Most tests follow
 * one path: describe devices, plant property faults in some, hand the list to install, then ask by
 * name or UID. The order of the list matters, since the expected ids and the choice between
 * devices of one name follow from it. The input-level tests also fill a probe by hand for
 * buildOsInputLevel, and the parseUint32 table needs no devices.
 */
#include "wizard/audio/devices/device_properties.h"

#include "wizard/audio/devices/simulated_devices.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>

using namespace RezovErizo;
using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Wizard;
using RezovErizo::Testing::simulatedDevice;

namespace
{
using DevicePropertiesTest = Testing::SimulatedDevicesTest;

TEST_F (DevicePropertiesTest, FindsDevicesByUidOrByNameWithAndWithoutTheInstanceSuffix)
{
    // Installed devices get their ids in list order, here 2, 3 and 4. The first column of ids
    // below depends on that, so a device added in front shifts every expected id.
    install ({ simulatedDevice ("Mic", 1, 0, "uid-mic"), simulatedDevice (" Mic (2) ", 1, 0, "uid-mic-2"),
               simulatedDevice ("Speakers", 0, 2, "uid-speakers") });

    struct Case
    {
        const char* uid;
        const char* name;
        // The id of the first match in list order, 0 when nothing matches.
        AudioObjectId first;
        // Checked twice, against the count and against the length of the matches array.
        int matchCount;
    };
    // Names are compared trimmed and without regard to case, unlike UIDs. The numeric suffix comes
    // off the name searched for, not off the device's name: "mic" finds device 2 but not the
    // device called "Mic (2)", while "Mic (2)" finds both. "(x)" is no instance suffix, so "Mic
    // (x)" is not cut down to "Mic".
    const Case cases[] = {
        { "uid-mic-2", "", 3, 1 },
        { "uid-mic-2", "Speakers", 3, 1 },  // a UID decides alone
        { "UID-MIC-2", "", 0, 0 },           // UIDs compare exactly
        { "", "Mic (2)", 2, 2 },             // the first by the stripped name, the second by its trimmed name
        { "", "mic", 2, 1 },
        { "", "  SPEAKERS ", 4, 1 },
        { "", "Mic (x)", 0, 0 },
        { "", "", 0, 0 },
    };
    for (const auto& c : cases)
    {
        // Each out value starts with something the lookup must overwrite. The stray 99 in matches
        // shows that the array is emptied first: were it kept, one match would give a size of 2.
        bool readable = false;
        int count = -1;
        juce::Array<AudioObjectId> matches { 99 };
        EXPECT_EQ (findCoreAudioDeviceId (c.uid, c.name, &readable, &count, &matches), c.first) << c.uid << "/" << c.name;
        EXPECT_TRUE (readable);
        EXPECT_EQ (count, c.matchCount) << c.uid << "/" << c.name;
        EXPECT_EQ (matches.size(), c.matchCount);
        // The out parameters are optional, and leaving them out must not change the id.
        EXPECT_EQ (findCoreAudioDeviceId (c.uid, c.name), c.first);
    }
}

TEST_F (DevicePropertiesTest, AnUnreadableDeviceListIsToldApart)
{
    install ({ simulatedDevice ("Mic", 1, 0) });
    // The list is read in two steps, first its size and then its contents. A failure in either
    // must look the same to the caller: no id, a count of 0 and readable set to false.
    for (const auto fault : { PropertyFault { .sizeFails = true }, PropertyFault { .readFails = true } })
    {
        world->setSystemObjectFault (Selector::devices, fault);
        // Starts as true, so the check below passes only if the lookup clears it.
        bool readable = true;
        int count = -1;
        EXPECT_EQ (findCoreAudioDeviceId ({}, "Mic", &readable, &count), noObject);
        EXPECT_FALSE (readable);
        EXPECT_EQ (count, 0);
    }
    install ({});
    bool readable = true;
    EXPECT_EQ (findCoreAudioDeviceId ({}, "Mic", &readable), noObject);
    EXPECT_FALSE (readable);  // an empty list reads as unreadable too
}

TEST_F (DevicePropertiesTest, VirtualByTheFirstSameNamedDevicesTransportElseByName)
{
    auto virtualBus = simulatedDevice ("Studio Bus", 2, 2, "uid-bus");
    virtualBus.transport = Transport::virtualDevice;
    // Placed before virtualTwin in the list, with the default transport. A search for "Twin"
    // therefore ends at a device that is not virtual, although the second one is.
    auto builtInTwin = simulatedDevice ("Twin", 2, 2);
    auto virtualTwin = simulatedDevice ("Twin", 2, 2, "uid-twin-2");
    virtualTwin.transport = Transport::virtualDevice;
    auto unreadable = simulatedDevice ("Unreadable Bus", 2, 2);
    unreadable.transport = Transport::virtualDevice;
    // The transport comes back two bytes short, so its value is not used even though it says
    // virtual. The name "Unreadable Bus" has to decide, and it matches no known virtual device.
    unreadable.faults[Selector::transportType] = { .wrongSizeBy = -2 };
    // The BlackHole device keeps the default transport, so only its name can make it virtual.
    install ({ virtualBus, builtInTwin, virtualTwin, unreadable, simulatedDevice ("BlackHole 2ch", 2, 2, "uid-blackhole") });

    struct Case
    {
        const char* name;
        bool isVirtual;
    };
    // Names without an installed device fall back on known product names, found anywhere in the
    // text and in any case: "my blackhole 16ch" counts. "studio bus" misses the device because of
    // its case and holds no known name, so it is not virtual although "Studio Bus" is.
    const Case cases[] = {
        { "Studio Bus", true },          { "studio bus", false },  // the device's name compares exactly
        { "Twin", false },               // the first of that name decides
        { "Unreadable Bus", false },      { "Zoom Audio Device", true },
        { "my blackhole 16ch", true },   { "Loopback Audio", true },
        { "Soundflower (2ch)", true },   { "Microsoft Teams Audio", true },
        { "Discord Audio", true },       { "OBS Audio", true },
        { "VB-Audio Cable", true },      { "Scarlett 2i2", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isVirtualDeviceName (c.name), c.isVirtual) << c.name;

    // With a UID that resolves, the device's own name decides; otherwise the name given.
    EXPECT_TRUE (isVirtualDevice ("Renamed", "uid-blackhole"));
    // The UID leads to Studio Bus, whose transport says virtual; "Renamed" alone would give false.
    EXPECT_TRUE (isVirtualDevice ("Renamed", "uid-bus"));
    EXPECT_FALSE (isVirtualDevice ("BlackHole 2ch", "uid-twin-2"));  // its name is Twin, and the first Twin is not virtual
    // A UID that finds nothing does not end the question here, the given name is still judged.
    // isAggregateDevice differs, see its test.
    EXPECT_TRUE (isVirtualDevice ("BlackHole 2ch", "no-such-uid"));
    EXPECT_FALSE (isVirtualDevice ("Interface", {}));
}

TEST_F (DevicePropertiesTest, AggregatesAndTheirMissingMembers)
{
    auto aggregate = simulatedDevice ("Big Rig", 4, 4, "uid-rig");
    aggregate.objectClass = ObjectClass::aggregateDevice;
    // uid-c is a member but neither active nor installed, so one of the three members is missing.
    aggregate.memberUids = { "uid-a", "uid-b", "uid-c" };
    aggregate.activeMemberUids = { "uid-a", "uid-b" };
    // Copied once the class and the member lists are set, so the two rigs differ only in name, UID
    // and the fault below.
    auto brokenRig = aggregate;
    brokenRig.name = "Broken Rig";
    brokenRig.uid = "uid-broken";
    // With the active members unreadable the count is 0, not 3: a failed read must not be reported
    // as missing members.
    brokenRig.faults[Selector::activeSubDeviceList] = { .readFails = true };
    install ({ aggregate, brokenRig, simulatedDevice ("A", 2, 2, "uid-a"), simulatedDevice ("B", 2, 2, "uid-b") });

    EXPECT_TRUE (isAggregateDevice ({}, "uid-rig"));
    EXPECT_TRUE (isAggregateDevice ("Big Rig", {}));
    EXPECT_FALSE (isAggregateDevice ("big rig", {}));  // by name: exact
    // A UID that finds no device is final, the matching name is not tried after it.
    EXPECT_FALSE (isAggregateDevice ("Big Rig", "no-such-uid"));
    EXPECT_FALSE (isAggregateDevice ("A", {}));
    EXPECT_FALSE (isAggregateDevice ({}, {}));

    EXPECT_EQ (countMissingAggregateMembers ("Big Rig", {}), 1);
    EXPECT_EQ (countMissingAggregateMembers ({}, "uid-rig"), 1);
    EXPECT_EQ (countMissingAggregateMembers ("Broken Rig", {}), 0);
    // A plain device and an unknown name both count 0, so 0 alone does not tell that an aggregate
    // is complete.
    EXPECT_EQ (countMissingAggregateMembers ("A", {}), 0);
    EXPECT_EQ (countMissingAggregateMembers ("Nothing", {}), 0);
}

/** One hog-mode question over a world of devices. */
struct HogCase
{
    const char* label;
    const char* name;
    // Which side the device must have channels on to be considered at all.
    bool isInputSide;
    // Matters when several devices answer the name: true accepts one held device, false asks that
    // all of them be held.
    bool anyMatchSuffices;
    const char* uid;
    // The expected owner, -1 when no other process is found to hold the device.
    std::int32_t pid;
    // Filled only when the device itself is free and a member of the aggregate is held.
    const char* memberName;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of HogCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo (const HogCase& c, std::ostream* os) { *os << c.label; }

// Every case asks its question of the same world, installed afresh in SetUp, so a device added for
// one case must not answer the names used by the others.
class HogModeOwners : public DevicePropertiesTest, public ::testing::WithParamInterface<HogCase>
{
protected:
    // The owners below are this number plus 0 to 3, which lets an answer show which device it came
    // from. The case table repeats the sums as 4242, 4243 and 4244.
    static constexpr std::int32_t otherProcess = 4242;

    void SetUp() override
    {
        auto held = simulatedDevice ("Held", 2, 2, "uid-held");
        held.hogOwner = otherProcess;
        auto mine = simulatedDevice ("Mine", 2, 2, "uid-mine");
        // The owner is the test process itself, which must not be reported as another process.
        mine.hogOwner = std::int32_t (::getpid());
        // Held, but without input channels: the input side answers -1 and the output side 4242.
        auto outputOnly = simulatedDevice ("Speakers", 0, 2, "uid-speakers");
        outputOnly.hogOwner = otherProcess;
        auto unreadable = simulatedDevice ("Unreadable", 2, 2);
        unreadable.hogOwner = otherProcess;
        // The device is held, but its owner cannot be read, so the answer is -1 as for a free
        // device.
        unreadable.faults[Selector::hogMode] = { .readFails = true };
        // Mic is held, Mic (2) is free: a search for Mic (2) matches both, but only Mic (2) by its full name.
        auto mic = simulatedDevice ("Mic", 1, 0, "uid-mic");
        mic.hogOwner = otherProcess;
        auto mic2 = simulatedDevice ("Mic (2)", 1, 0, "uid-mic-2");
        // Two devices answering one name, one of them held.
        auto twinHeld = simulatedDevice ("Twin", 2, 2, "uid-twin-1");
        twinHeld.hogOwner = otherProcess + 1;
        auto twinFree = simulatedDevice ("twin", 2, 2, "uid-twin-2");
        // Both devices are held, by different owners. The answer 4244 shows that the first in the
        // list is reported, not 4245 from the second.
        auto pairA = simulatedDevice ("Pair", 2, 2, "uid-pair-1");
        pairA.hogOwner = otherProcess + 2;
        auto pairB = simulatedDevice ("PAIR", 2, 2, "uid-pair-2");
        pairB.hogOwner = otherProcess + 3;
        // A free aggregate whose second member is held by another process.
        auto rig = simulatedDevice ("Rig", 4, 4, "uid-rig");
        rig.objectClass = ObjectClass::aggregateDevice;
        // The first member belongs to this process and is passed over, so the search has to go on
        // to the second.
        rig.memberUids = rig.activeMemberUids = { "uid-mine", "uid-member" };
        auto member = simulatedDevice ("Member Box", 2, 2, "uid-member");
        member.hogOwner = otherProcess;
        // With the member's name unreadable the answer still carries the owner, under the name
        // "Unknown Device".
        member.faults[Selector::name] = { .readFails = true };
        install ({ held, mine, outputOnly, unreadable, mic, mic2, twinHeld, twinFree, pairA, pairB, rig, member });
    }
};

TEST_P (HogModeOwners, AnswerAnotherProcessHoldingTheDevice)
{
    const auto& c = GetParam();
    const auto owner = findHogModeOwner (c.name, c.isInputSide, c.anyMatchSuffices, c.uid);
    EXPECT_EQ (owner.pid, c.pid);
    EXPECT_EQ (owner.memberName, c.memberName);
}

// "Mic (5)" has no device of its full name, so it is cut to "Mic" and finds the held one. "Mic
// (2)" has such a device, which is free, and the held "Mic" no longer counts. "TWIN" finds both
// twins: one is held by 4243, enough when any match suffices, but -1 when all must be held.
INSTANTIATE_TEST_SUITE_P (
    Devices, HogModeOwners,
    ::testing::Values (
        HogCase { "HeldByAnother", "Held", true, false, "", 4242, "" },
        HogCase { "HeldByAnotherFoundByUid", "whatever", false, false, "uid-held", 4242, "" },
        HogCase { "HeldByTheWizard", "Mine", true, true, "", -1, "" },
        HogCase { "NoChannelsOnTheSide", "Speakers", true, true, "", -1, "" },
        HogCase { "HeldOnTheOtherSide", "Speakers", false, true, "", 4242, "" },
        HogCase { "UnreadableOwner", "Unreadable", true, true, "", -1, "" },
        HogCase { "ExactNameBeatsTheStrippedOne", "Mic (2)", true, true, "", -1, "" },
        HogCase { "StrippedNameAlone", "Mic (5)", true, true, "", 4242, "" },
        HogCase { "OneOfTwoHeldAnySuffices", "TWIN", true, true, "", 4243, "" },
        HogCase { "OneOfTwoHeldAllNeeded", "TWIN", true, false, "", -1, "" },
        HogCase { "BothHeld", "pair", true, false, "", 4244, "" },
        HogCase { "MemberOfAFreeAggregate", "Rig", true, false, "", 4242, "Unknown Device" },
        HogCase { "Unknown", "Nothing", true, true, "", -1, "" }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST_F (DevicePropertiesTest, RateSupportWithinATenthOfAHertz)
{
    auto interface = simulatedDevice ("Interface", 2, 2, "uid-interface");
    // One continuous range and one single rate. With the tolerance of 0.1 Hz at both ends, 48000.1
    // and 44099.9 still fit and 48000.2 does not; 88200 lies in the gap between the ranges.
    interface.rateRanges = { { 44100, 48000 }, { 96000, 96000 } };
    auto unreadable = simulatedDevice ("Unreadable", 2, 2);
    unreadable.faults[Selector::availableNominalSampleRates] = { .readFails = true };
    auto noRates = simulatedDevice ("No Rates", 2, 2);
    // An empty list of rates says nothing about the device, so the answer is Undetermined rather
    // than Unsupported.
    noRates.rateRanges = {};
    install ({ interface, unreadable, noRates });

    struct Case
    {
        const char* name;
        const char* uid;
        double rate;
        RateSupport expected;
    };
    // Unsupported is answered only after a usable list of ranges was compared with a positive
    // rate. A rate of 0 or below, an unknown device and a failed read are all Undetermined.
    const Case cases[] = {
        { "Interface", "", 48000.1, RateSupport::Supported },     { "Interface", "", 48000.2, RateSupport::Unsupported },
        { "Interface", "", 44099.9, RateSupport::Supported },     { "", "uid-interface", 96000, RateSupport::Supported },
        { "Interface", "", 88200, RateSupport::Unsupported },     { "Interface", "", 0, RateSupport::Undetermined },
        { "Interface", "", -48000, RateSupport::Undetermined },   { "Nothing", "", 48000, RateSupport::Undetermined },
        { "Unreadable", "", 48000, RateSupport::Undetermined },   { "No Rates", "", 48000, RateSupport::Undetermined },
    };
    for (const auto& c : cases)
        EXPECT_EQ (nominalRateSupport (c.name, c.uid, c.rate), c.expected) << c.name << " " << c.rate;
}

TEST_F (DevicePropertiesTest, NominalRateByUidOrTheFirstReadableSameNamedDevice)
{
    // Comes before the readable twin, so a search by name has to get past this failure.
    auto unreadableTwin = simulatedDevice ("Twin", 2, 2, "uid-twin-1");
    unreadableTwin.faults[Selector::nominalSampleRate] = { .readFails = true };
    auto twin = simulatedDevice ("Twin", 2, 2, "uid-twin-2");
    twin.nominalRate = 44100;
    auto zeroRate = simulatedDevice ("Zero", 2, 2, "uid-zero");
    zeroRate.nominalRate = 0;
    install ({ unreadableTwin, twin, zeroRate });

    // The first Twin fails and is logged, then the second one answers 44100.
    EXPECT_EQ (queryNominalSampleRate ("Twin", &logger, {}), 44100);
    EXPECT_TRUE (logged ("queryNominalSampleRate: matched device \"Twin\" but failed to read nominal rate"));
    EXPECT_EQ (queryNominalSampleRate ({}, &logger, "uid-twin-2"), 44100);
    // A UID names exactly one device. When its read fails the answer is 0, without going on to the
    // other Twin.
    EXPECT_EQ (queryNominalSampleRate ("Twin", &logger, "uid-twin-1"), 0);
    // A device that reports 0 cannot be told from one that was not found, and the logger may be
    // null.
    EXPECT_EQ (queryNominalSampleRate ({}, nullptr, "uid-zero"), 0);
    EXPECT_EQ (queryNominalSampleRate ({}, nullptr, "no-such-uid"), 0);
    EXPECT_EQ (queryNominalSampleRate ("twin", nullptr, {}), 0);  // by name: exact
    EXPECT_EQ (queryNominalSampleRate ({}, nullptr, {}), 0);
}

/** An OS input level read from a simulated device's capture controls, as the device manager's reader
    gathers it: channel element channelIndex + 1, then element 0. */
struct InputLevelCase
{
    const char* label;
    // Keyed by element: 0 is the main control, 2 the element of the channel these tests ask for.
    std::map<std::uint32_t, SimulatedVolume> volumes;
    // Keyed by property alone, with no element named.
    std::map<Selector, PropertyFault> faults;
    bool readable;
    // Empty for a readable level, otherwise a short code for what stopped it.
    const char* reason;
    const char* element;
    const char* gainStage;
    double db, maxDb, headroomDb;  // NaN: not read
    bool muted;
};

void PrintTo (const InputLevelCase& c, std::ostream* os) { *os << c.label; }

class OsInputLevels : public DevicePropertiesTest, public ::testing::WithParamInterface<InputLevelCase>
{
};

// NaN is not equal to itself, so an ordinary comparison with this value would always fail;
// expectSame takes care of that.
constexpr double notRead = std::numeric_limits<double>::quiet_NaN();

// An expected NaN asks only that the actual value is NaN too. Any other value is compared within
// the few units in the last place that EXPECT_DOUBLE_EQ allows.
void expectSame (double actual, double expected, const char* what)
{
    if (std::isnan (expected))
        EXPECT_TRUE (std::isnan (actual)) << what << " " << actual;
    else
        EXPECT_DOUBLE_EQ (actual, expected) << what;
}

TEST_P (OsInputLevels, ChooseTheChannelElementThenTheMainOne)
{
    const auto& c = GetParam();
    auto device = simulatedDevice ("Mic", 2, 0);
    device.inputVolumes = c.volumes;
    device.faults = c.faults;
    install ({ device });

    // The list state and the match count are set by hand so that buildOsInputLevel gets past its
    // early refusals, which have a test of their own, and reaches the readings.
    OsInputLevelProbe probe;
    probe.deviceListReadable = true;
    probe.matchCount = 1;
    probe.channelElement = 2;  // channel index 1
    // The first 2 is the id of the only installed device; that the element is 2 as well is a
    // coincidence.
    probe.channelReading = readVolumeElement (2, probe.channelElement);
    probe.mainReading = readVolumeElement (2, mainElement);
    const auto level = buildOsInputLevel (probe, "simulated");

    EXPECT_EQ (level.readable, c.readable);
    EXPECT_EQ (level.reason, c.reason);
    EXPECT_EQ (level.element, c.element);
    EXPECT_EQ (level.gainStage, c.gainStage);
    EXPECT_EQ (level.platform, "linux");
    // The second argument of buildOsInputLevel comes back unchanged as the api.
    EXPECT_EQ (level.api, "simulated");
    // The builder does not derive a channel from the probe's element 2, the field stays at -1.
    EXPECT_EQ (level.channel, -1);
    expectSame (level.db, c.db, "db");
    expectSame (level.maxDb, c.maxDb, "maxDb");
    expectSame (level.headroomDb, c.headroomDb, "headroomDb");
    EXPECT_EQ (level.muted, c.muted);
}

SimulatedVolume volumeAt (float db, double maxDb = 6.0, bool muted = false)
{
    SimulatedVolume v;
    v.db = db;
    v.minDb = -60.0;
    v.maxDb = maxDb;
    v.muted = muted;
    return v;
}

// The control exists but offers no decibel value, which is a failure, unlike having no control at
// all.
SimulatedVolume withoutDb()
{
    auto v = volumeAt (0);
    v.hasDb = false;
    return v;
}

// Headroom is the level minus the top of its range: -12 - 6 = -18, and -3 - 0 = -3 on the main
// element. No control at all is a readable level with headroom 0, but a control whose decibels or
// range cannot be read gives "no_db". A mute on the main element counts even when the level comes
// from element 2, and a mute of the wrong size counts as not muted.
INSTANTIATE_TEST_SUITE_P (
    Controls, OsInputLevels,
    ::testing::Values (
        InputLevelCase { "ChannelElement", { { 2, volumeAt (-12) }, { 0, volumeAt (-3) } }, {}, true, "", "element2", "device", -12, 6, -18, false },
        InputLevelCase { "MainElementOnly", { { 0, volumeAt (-3, 0) } }, {}, true, "", "element0", "device", -3, 0, -3, false },
        InputLevelCase { "NoVolumeControl", {}, {}, true, "", "none", "none", notRead, notRead, 0, false },
        InputLevelCase { "MainMuteCounts", { { 2, volumeAt (-12) }, { 0, volumeAt (0, 6, true) } }, {}, true, "", "element2", "device", -12, 6, -18, true },
        InputLevelCase { "NoDecibels", { { 2, withoutDb() } }, {}, false, "no_db", "", "", notRead, notRead, notRead, false },
        InputLevelCase { "DecibelsTooLong", { { 2, volumeAt (-12) } }, { { Selector::volumeDecibels, { .wrongSizeBy = 4 } } }, false, "no_db", "", "", notRead, notRead, notRead, false },
        InputLevelCase { "RangeUnreadable", { { 2, volumeAt (-12) } }, { { Selector::volumeRangeDecibels, { .readFails = true } } }, false, "no_db", "", "", notRead, notRead, notRead, false },
        InputLevelCase { "MuteTooShort", { { 2, volumeAt (-12, 6, true) } }, { { Selector::mute, { .wrongSizeBy = -1 } } }, true, "", "element2", "device", -12, 6, -18, false }),
    [] (const auto& info) { return std::string (info.param.label); });

TEST (OsInputLevel, FailsBeforeReadingWithItsReason)
{
    struct Case
    {
        bool isAggregate, listReadable;
        int matches;
        const char* reason;
    };
    // Each row breaks one condition and leaves the others as good as they can be. The unreadable
    // list keeps a match count of 1, so "error" has to come from the list; two matches or more are
    // all "ambiguous".
    const Case cases[] = { { true, true, 1, "aggregate" }, { false, false, 1, "error" }, { false, true, 0, "no_endpoint" },
                           { false, true, 2, "ambiguous" }, { false, true, 3, "ambiguous" } };
    for (const auto& c : cases)
    {
        OsInputLevelProbe probe;
        probe.isAggregate = c.isAggregate;
        probe.deviceListReadable = c.listReadable;
        probe.matchCount = c.matches;
        // A complete, muted reading is there to be used. Level, names and mute must still stay
        // unset, which shows that the refusal comes before the reading is looked at.
        probe.channelReading = { .hasVolume = true, .dbReadable = true, .db = -1, .rangeReadable = true, .muteReadable = true, .muted = true };
        const auto level = buildOsInputLevel (probe, "alsa");
        EXPECT_FALSE (level.readable) << c.reason;
        EXPECT_EQ (level.reason, c.reason);
        EXPECT_TRUE (level.element.isEmpty() && level.gainStage.isEmpty());
        EXPECT_TRUE (std::isnan (level.db) && std::isnan (level.minDb) && std::isnan (level.maxDb) && std::isnan (level.headroomDb));
        EXPECT_FALSE (level.muted);
        EXPECT_EQ (level.api, "alsa");
    }
}

TEST (ParseUint32, ReadsDecimalAndHexadecimalBelowTwoToTheThirtySecond)
{
    struct Case
    {
        const char* text;
        int base;
        bool ok;
        std::uint32_t value;
    };
    // The prefix 0x is accepted in base 16 only and needs digits after it. FFFFFFFF is the largest
    // value that fits, 100000000 in hexadecimal is one more and fails. Blanks, signs and trailing
    // letters are refused, leading zeros do not switch to octal, and base 8 is not supported.
    const Case cases[] = {
        { "0xFF", 16, true, 255 },         { "0Xff", 16, true, 255 },           { "ff", 16, true, 255 },
        { "FFFFFFFF", 16, true, 0xFFFFFFFFu }, { "100000000", 16, false, 0 },  { "4294967295", 10, true, 4294967295u },
        { "4294967296", 10, false, 0 },    { "", 10, false, 0 },                { "0x", 16, false, 0 },
        { "0x10", 10, false, 0 },          { "12a", 10, false, 0 },             { " 12", 10, false, 0 },
        { "-1", 10, false, 0 },            { "0012", 10, true, 12 },            { "12", 8, false, 0 },
    };
    for (const auto& c : cases)
    {
        // Holds a value no good row yields, to show that a failed parse leaves the output
        // untouched.
        std::uint32_t out = 7;
        EXPECT_EQ (parseUint32 (c.text, c.base, out), c.ok) << c.text;
        EXPECT_EQ (out, c.ok ? c.value : 7u) << c.text;
    }
}

TEST_F (DevicePropertiesTest, OsInputLevelsNameTheAudioSystem)
{
    // The name of the audio system does not depend on there being a device.
    install ({});
    EXPECT_EQ (osInputLevelApi(), "simulated");
}
} // namespace

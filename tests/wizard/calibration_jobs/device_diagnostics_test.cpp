/*
 * Checks the device_info part of the upload metadata. Most tests start from a prepared
 * MetadataSources, change a few fields, pass it through deviceInfo, which runs the real builder,
 * and look at one block of the result. Whole blocks are compared with golden JSON through
 * comparedByPython, which answers "same" on a match; other tests only ask whether a key is
 * present. Device matching and the reading of a stored timing reference are called directly,
 * without the builder. Sources are made afresh for each table case, so no case sees the changes of
 * another.
 */
#include "metadata_fixture.h"

#include "wizard/calibration_jobs/device_diagnostics.h"

#include <limits>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::MetadataSources;
using Wizard::StreamEpoch;

// Builds the complete metadata and hands back only its device_info, so the sources must be fully
// set up before the call.
juce::var deviceInfo (const MetadataSources& sources)
{
    Wizard::UploadMetadataBuilder builder (nullptr);
    return builder.build (sources)["device_info"];
}

// A position with the given number of capture records, each with clockMapElements elements in its
// clock map. The number of integrity entries offered is therefore records times elements.
Wizard::MetadataSources::Position positionWith (int records, int clockMapElements, int stableId)
{
    Wizard::MetadataSources::Position p;
    p.index = stableId;
    p.stableId = stableId;
    for (int i = 0; i < records; ++i)
        p.captureRecords.add (captureRecord (clockMapElements, stableId));
    return p;
}

// Checks how many integrity entries are kept and that the rest are counted as dropped, for single
// and multi take sessions.
TEST (DeviceDiagnostics, CaptureIntegrityBudget)
{
    struct Case
    {
        const char* name;
        bool multiTake;
        int records;
        int elementsPerRecord;
        int entries, dropped;
    };
    // A single take stops at 768 entries, so 8 times 100 leaves 32 dropped. In a multi take the
    // room shrinks with the records: 500 of them leave 1966080 - 1024000 = 942080, which holds 368
    // entries of 2560. With 959 records 2048 remain, less than one entry, and with 960 nothing
    // remains, so both keep none.
    const Case cases[] = {
        { "single take, 800 elements", false, 8, 100, 768, 32 },
        { "single take within budget", false, 2, 10, 20, 0 },
        { "multi take, 500 records", true, 500, 1, 368, 132 },
        { "multi take, 959 records", true, 959, 1, 0 + (1966080 - 2048 * 959) / 2560, 959 - (1966080 - 2048 * 959) / 2560 },
        { "multi take, 960 records", true, 960, 1, 0, 960 },
    };
    for (const auto& c : cases)
    {
        auto s = baseSources();
        s.multiTakeSession = c.multiTake;
        s.positions.push_back (positionWith (c.records, c.elementsPerRecord, 7));
        const auto info = deviceInfo (s);
        EXPECT_EQ (info["capture_integrity"].size(), c.entries) << c.name;
        // The dropped count is written only when something was dropped; its absence means the list
        // is complete.
        EXPECT_EQ (info.hasProperty ("capture_integrity_dropped"), c.dropped > 0) << c.name;
        // A missing key reads as a void value that converts to 0, so this line also holds for the
        // cases without the key.
        EXPECT_EQ ((int) info["capture_integrity_dropped"], c.dropped) << c.name;
    }
}

// Checks which records yield entries, where their identity comes from, and that geo entries follow
// the listening ones.
TEST (DeviceDiagnostics, IntegrityEntriesCarryTheRecordsIdentityAndListGeoLast)
{
    auto s = baseSources();
    auto listening = captureRecord (1, 4);
    listening.getDynamicObject()->setProperty ("parked_channel", 2);
    listening.getDynamicObject()->setProperty ("out_ch", 3);
    Wizard::MetadataSources::Position p;
    // The empty record and the one whose clock map is no array are skipped without an entry. The
    // position's own stable id is left unset, so the 4 in the golden text has to come from the
    // record.
    p.captureRecords = { juce::var(), listening, juce::JSON::parse (R"({"clock_map": "not an array"})") };
    s.positions.push_back (p);
    // This record carries only a clock map, so its identity fields fall back to -1. Its map
    // element is an object and is passed on whole under "record".
    s.geoCaptureRecords.add (juce::JSON::parse (R"({"clock_map": [{"a": 1}]})"));
    EXPECT_EQ (comparedByPython (jsonOf (deviceInfo (s)["capture_integrity"]),
                                 R"([{"kind": "listening", "position_stable_id": 4, "parked_channel": 2, "out_ch": 3, "record": 0},
                                     {"kind": "geo", "position_stable_id": -1, "parked_channel": -1, "out_ch": -1, "record": {"a": 1}}])"),
               "same");
}

// Checks the operating system's input level block from absent through unreadable to fully
// readable. The golden texts name linux as the platform, so they hold on that platform only.
TEST (DeviceDiagnostics, OsInputLevelRecord)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    // A complete record for the device of baseSources; a case takes a copy and changes only what
    // it is about.
    auto readable = [&] {
        Wizard::OsInputLevelRecord r;
        r.capturedThisSession = true;
        r.readCount = 2;
        r.readable = true;
        r.api = "alsa";
        r.control = "Capture";
        r.gainStage = "device";
        r.hardwareVolume = 1;
        r.minDb = -12.0;
        r.maxDb = 30.0;
        r.attenuationLowDb = 1.5;
        r.attenuationHighDb = 2.5;
        r.deviceName = "Sim Interface";
        r.deviceUid = "sim:1";
        return r;
    };
    struct Case
    {
        const char* name;
        Wizard::OsInputLevelRecord record;
        const char* golden; // empty: absent
    };
    std::vector<Case> cases;
    cases.push_back ({ "not present", {}, "" });
    {
        Wizard::OsInputLevelRecord r;
        // The session was captured but no reason was given for the failed reading, so the block
        // falls back to "error". One unreadable reading out of three makes the whole block
        // unreadable.
        r.capturedThisSession = true;
        r.readCount = 3;
        r.unreadableCount = 1;
        cases.push_back ({ "one unreadable, no reason", r,
                           R"({"v": 1, "readable": false, "platform": "linux", "reason": "error", "n": 3, "n_unreadable": 1})" });
    }
    {
        Wizard::OsInputLevelRecord r;
        // The counts are left at their defaults, yet the block reports one reading, unreadable, so
        // a restored record never appears with zero readings here.
        r.restoredFromMeta = true;
        r.reason = "not_read";
        cases.push_back ({ "restored without readings", r,
                           R"({"v": 1, "readable": false, "platform": "linux", "reason": "not_read", "n": 1, "n_unreadable": 1})" });
    }
    cases.push_back ({ "readable, same device", readable(),
                       R"({"v": 1, "readable": true, "platform": "linux", "api": "alsa", "control": "Capture", "gain_stage": "device",
                           "hw_volume": true, "min_db": -12.0, "max_db": 30.0, "att_db_lo": 1.5, "att_db_hi": 2.5, "n": 2,
                           "n_unreadable": 0, "any_muted": false, "changed": false})" });
    {
        auto r = readable();
        // Hardware volume has three states: 1 is written as true, while -1 means unknown and
        // leaves the key out.
        r.hardwareVolume = -1;
        // JSON has no form for NaN, so the range keys have to be left out instead of written.
        r.minDb = nan;
        r.maxDb = nan;
        // The device name still matches, so "changed" turning true shows that the identifier
        // outranks it.
        r.deviceUid = "sim:other"; // identifiers differ: another device
        cases.push_back ({ "unknown range, another device", r,
                           R"({"v": 1, "readable": true, "platform": "linux", "api": "alsa", "control": "Capture", "gain_stage": "device",
                               "att_db_lo": 1.5, "att_db_hi": 2.5, "n": 2, "n_unreadable": 0, "any_muted": false, "changed": true})" });
    }
    for (const auto& c : cases)
    {
        auto s = baseSources();
        s.osInputLevel = c.record;
        const auto info = deviceInfo (s);
        // An empty golden text stands for a block that must not exist at all, which is different
        // from an empty block.
        if (juce::String (c.golden).isEmpty())
            EXPECT_FALSE (info.hasProperty ("os_input_level")) << c.name;
        else
            EXPECT_EQ (comparedByPython (jsonOf (info["os_input_level"]), c.golden), "same") << c.name;
    }
}

// When both sides have an identifier it alone decides, even against an equal name. If either side
// lacks one, the names are compared, and their case matters.
TEST (DeviceDiagnostics, DeviceIdentityMatchesByIdentifierElseByName)
{
    Wizard::OsInputLevelRecord r;
    r.deviceName = "Mic";
    r.deviceUid = "u1";
    EXPECT_TRUE (Wizard::matchesDeviceIdentity (r, "Other name", "u1"));
    EXPECT_FALSE (Wizard::matchesDeviceIdentity (r, "Mic", "u2"));
    EXPECT_TRUE (Wizard::matchesDeviceIdentity (r, "Mic", ""));
    EXPECT_FALSE (Wizard::matchesDeviceIdentity (r, "mic", ""));
    // Without a stored identifier the one passed in has nothing to be compared with, so the equal
    // name is enough.
    r.deviceUid = {};
    EXPECT_TRUE (Wizard::matchesDeviceIdentity (r, "Mic", "u2"));
}

// The verdict is written only if it is required, stored, an object and taken in the current stream
// epoch. Each refused case breaks just one of these conditions.
TEST (DeviceDiagnostics, ClockGateVerdictOnlyForTheCurrentEpoch)
{
    const StreamEpoch current { 1, 2, 3, 4 };
    struct Case
    {
        const char* name;
        bool required, stored;
        StreamEpoch epoch;
        juce::var verdict;
        bool expected;
    };
    const auto verdict = juce::JSON::parse (R"({"pass": true})");
    // The older epoch differs only in its last number, 3 instead of 4, so all parts of the epoch
    // have to be compared.
    const Case cases[] = {
        { "current epoch", true, true, current, verdict, true },
        { "older epoch", true, true, { 1, 2, 3, 3 }, verdict, false },
        { "not required", false, true, current, verdict, false },
        { "none stored", true, false, current, verdict, false },
        { "not an object", true, true, current, juce::var ("pass"), false },
    };
    for (const auto& c : cases)
    {
        auto s = baseSources();
        s.clockGateRequired = c.required;
        s.clockGateVerdictStored = c.stored;
        s.clockGateVerdictEpoch = c.epoch;
        s.clockGateVerdict = c.verdict;
        // The sources take a function here, not a value; it captures its own copy of the epoch.
        s.currentEpoch = [current] { return current; };
        EXPECT_EQ (deviceInfo (s).hasProperty ("clock_gate"), c.expected) << c.name;
    }
}

// Two separate devices with a measured loopback, the setup in which a timing reference is written.
// Tests switch single fields off from here.
MetadataSources loopbackPair()
{
    auto s = baseSources();
    makeTwoDevicePair (s);
    s.timingReferenceMode = "loopback";
    s.useLoopback = true;
    s.loopbackOutputChannel = 7;
    s.loopbackInputChannel = 1;
    s.loopbackLevelDbfs = -15;
    s.hasLoopbackController = true;
    s.loopbackLatencyMeasured = true;
    s.loopbackLatency = 1012.5;
    s.loopbackLatencyStdDev = 0.25;
    s.pairMode = true;
    return s;
}

// Checks the full loopback block with one position whose drift fit succeeded and one whose fit
// failed.
TEST (DeviceDiagnostics, LoopbackTimingReferenceWithPositionsAndTheirFits)
{
    auto s = loopbackPair();
    Wizard::MetadataSources::Position fitted;
    fitted.stableId = 11;
    fitted.streamEpoch = 2;
    // The first start lies beyond the 32-bit range, so it has to pass through the metadata as a
    // 64-bit integer.
    fitted.streamStarts = { 5000000000LL, 7 };
    Wizard::MetadataSources::Position unfitted;
    unfitted.stableId = 12;
    s.positions = { fitted, unfitted };
    // Fits are found by the position's stable id, not by its index. The values follow the order of
    // the keys in the golden text, from ok and drift_ratio to stop_ncc; a ratio of 1.00001
    // corresponds to the 10 ppm beside it.
    s.driftFits[11] = { true, 1.00001, 10.0, 0.5, 100.0, 200.0, 101.0, 201.0, 0.9, 0.8 };
    s.driftFits[12] = { false, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };

    // The failed fit is written as ok false alone, so its zeros cannot be taken for measurements.
    // The second position has no stream epoch, so that key is left out, while its empty list of
    // starts stays. The canonical reference is the measured latency, 1012.5.
    const auto golden = R"({
      "mode": "loopback", "output_channel": 7, "input_channel": 1, "level_dbfs": -15,
      "loopback_latency": 1012.5, "loopback_latency_stddev": 0.25,
      "positions": [{"stream_epoch": 2, "ok": true, "drift_ratio": 1.00001, "drift_ppm": 10.0, "t0": 0.5,
                     "start_marker": 100.0, "stop_marker": 200.0, "start_emit": 101.0, "stop_emit": 201.0,
                     "start_ncc": 0.9, "stop_ncc": 0.8},
                    {"ok": false}],
      "counters": {"start_marker": "input", "stop_marker": "input", "t0": "input", "start_emit": "output",
                   "stop_emit": "output", "stream_starts": "output"},
      "position_anchors": [{"stable_id": 11, "stream_epoch": 2, "stream_starts": [5000000000, 7]},
                           {"stable_id": 12, "stream_starts": []}],
      "canonical": {"reference": 1012.5, "mode": "loopback"}
    })";
    EXPECT_EQ (comparedByPython (jsonOf (deviceInfo (s)["timing_reference"]), golden), "same");
}

// The block needs two conditions: the devices run on separate clocks, and there is something to
// report, be it the loopback, a position or a carried-over reference.
TEST (DeviceDiagnostics, TimingReferenceIsLeftOutWithoutSeparateClocksOrContent)
{
    struct Case
    {
        const char* name;
        std::function<void (MetadataSources&)> change;
        bool expected;
    };
    const Case cases[] = {
        { "two devices in loopback mode", [] (MetadataSources&) {}, true },
        { "single device", [] (MetadataSources& s) { s.device.split = false; }, false },
        { "one plain device split", [] (MetadataSources& s) { s.device.sameHardware = true; }, false },
        { "loopback off, nothing else", [] (MetadataSources& s) { s.useLoopback = false; }, false },
        { "loopback off, one position", [] (MetadataSources& s) {
              s.useLoopback = false;
              s.positions.push_back ({});
          }, true },
        { "loopback off, carried-over reference", [] (MetadataSources& s) {
              s.useLoopback = false;
              s.carriedOverTimingReference = juce::JSON::parse (R"({"mode": "loopback"})");
          }, true },
    };
    for (const auto& c : cases)
    {
        // The unchanged pair yields the block, so each refusal is down to the one change made by
        // the case.
        auto s = loopbackPair();
        c.change (s);
        EXPECT_EQ (deviceInfo (s).hasProperty ("timing_reference"), c.expected) << c.name;
    }
}

// Checks how a reference from an earlier session is kept beside the new measurement and how the
// offset between them is reported.
TEST (DeviceDiagnostics, CrossSessionOffsetOfACarriedOverLoopbackReference)
{
    auto s = loopbackPair();
    s.pairMode = false;
    s.carriedOverTimingReference = juce::JSON::parse (R"({"reference": 1000.0, "mode": "loopback", "canonical": {"reference": 1000.0, "mode": "loopback"}})");
    // The carried-over 1000.0 stays canonical and the new latency does not replace it. The offset
    // is new minus old, 1012.5 - 1000.0 = 12.5, and is only recorded, not applied. With no
    // positions there is no counters block either.
    const auto golden = R"({
      "mode": "loopback", "output_channel": 7, "input_channel": 1, "level_dbfs": -15,
      "loopback_latency": 1012.5, "loopback_latency_stddev": 0.25, "positions": [], "position_anchors": [],
      "original": {"reference": 1000.0, "mode": "loopback", "canonical": {"reference": 1000.0, "mode": "loopback"}},
      "canonical": {"reference": 1000.0, "mode": "loopback"},
      "cross_session_offset": {"offset_samples": 12.5, "applied": false, "mode": "loopback",
                               "method": "loopback_latency_diff_provenance"}
    })";
    EXPECT_EQ (comparedByPython (jsonOf (deviceInfo (s)["timing_reference"]), golden), "same");

    // A stored offset of the nearfield reference wins, applied in a multi-take session.
    s.crossSessionOffsetPresent = true;
    s.crossSessionOffset = -3.5;
    s.crossSessionOffsetMethod = "nearfield_left_canonical_arrival_diff";
    s.multiTakeSession = true;
    // The stored -3.5 is reported instead of the computed 12.5. The mode reads nearfield_left
    // although the sources are still in loopback mode, so it describes the offset and not the
    // session.
    EXPECT_EQ (comparedByPython (jsonOf (deviceInfo (s)["timing_reference"]["cross_session_offset"]),
                                 R"({"offset_samples": -3.5, "applied": true, "mode": "nearfield_left",
                                     "method": "nearfield_left_canonical_arrival_diff"})"),
               "same");
}

// The loopback fields are still set from loopbackPair, yet none of them may appear in this mode.
// The canonical reference is the arrival, 480.25, not the fiducial itself.
TEST (DeviceDiagnostics, NearfieldLeftBlock)
{
    auto s = loopbackPair();
    s.timingReferenceMode = "nearfield_left";
    s.leftReferenceMeasured = true;
    s.leftChannel = 0;
    s.leftFiducial = 10.0;
    s.leftFiducialArrival = 480.25;
    s.leftFiducialSnrDb = 42.0;
    EXPECT_EQ (comparedByPython (jsonOf (deviceInfo (s)["timing_reference"]),
                                 R"({"mode": "nearfield_left", "left_channel": 0, "fiducial": 10.0, "fiducial_arrival": 480.25,
                                     "fiducial_snr_db": 42.0, "position_anchors": [],
                                     "canonical": {"reference": 480.25, "mode": "nearfield_left"}})"),
               "same");
}

// Checks which fields of a stored reference are believed and when nothing usable is found.
TEST (DeviceDiagnostics, StoredTimingReferenceReading)
{
    struct Case
    {
        const char* carried;
        bool found;
        double reference;
        const char* mode;
    };
    // A complete canonical block wins over the fields around it. In the second case it lacks its
    // mode, so its 5.5 is ignored and the outer mode picks fiducial_arrival, 9.0. A loopback
    // reference without its latency counts as not found, as does JSON that is no object.
    const Case cases[] = {
        { R"({"canonical": {"reference": 5.5, "mode": "loopback"}, "mode": "nearfield_left", "fiducial_arrival": 1})", true, 5.5, "loopback" },
        { R"({"canonical": {"reference": 5.5}, "mode": "nearfield_left", "fiducial_arrival": 9.0})", true, 9.0, "nearfield_left" },
        { R"({"mode": "loopback", "loopback_latency": 700.0})", true, 700.0, "loopback" },
        { R"({"mode": "loopback"})", false, 0.0, "" },
        { R"([1, 2])", false, 0.0, "" },
    };
    for (const auto& c : cases)
    {
        // Both outputs start at the values expected of a failed read, so those cases also show
        // that nothing partial, such as a mode without a reference, is handed out.
        double reference = 0.0;
        juce::String mode;
        EXPECT_EQ (Wizard::readTimingReference (juce::JSON::parse (c.carried), reference, mode), c.found) << c.carried;
        EXPECT_EQ (reference, c.reference) << c.carried;
        EXPECT_EQ (mode, c.mode) << c.carried;
    }
}
} // namespace
} // namespace RezovErizo::Testing

// The records a completion adds to its arrivals object: the session clock fields from the
// device layer's anchors and clock fit, the clock_map entries that carry used takes, the
// alignment verdict with its cut fields, the OS input-level tally, and the names a
// position's files are uploaded under.

#include "wizard/capture_processing/capture_clock_records.h"
#include "wizard/capture_processing/os_input_level_tally.h"
#include "wizard/capture_processing/position_upload_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace RezovErizo;
using Wizard::CaptureClockRecord;

// Feeds hand-made inputs to the free functions a completion uses, with no controller or device
// involved. Clock fields are written into a JSON object, stored clock_map entries are read back as
// records, and those records are judged; the verdict and its cut fields go into an object whose
// epoch_key and clock_map have to be set beforehand. The level tally and the upload names stand
// apart from that chain. Most case tables start from a good baseline made by a helper and change
// one thing, so a failing case points at one rule.
juce::var parse (const char* json)
{
    return juce::JSON::parse (juce::String (json));
}

// Lists the names in the order they were added, so a comparison pins the order of the keys as well
// as the set.
juce::StringArray keys (const juce::DynamicObject& object)
{
    juce::StringArray names;
    for (const auto& p : object.getProperties())
        names.add (p.name.toString());
    return names;
}

// The stored anchor, the current stream and the live anchor all carry generation 3, so everything
// counts until a case changes it. The two offsets differ, 12.5 stored and 40.25 live, which shows
// which one was written.
Wizard::ClockRecordInputs currentAnchor()
{
    Wizard::ClockRecordInputs in;
    in.anchorGeneration = 3;
    in.anchorOffsetClass = "usb";
    in.anchorOffsetValid = true;
    in.anchorOffsetFrames = 12.5;
    in.currentGeneration = 3;
    in.liveOk = true;
    in.liveGeneration = 3;
    in.liveOffsetFrames = 40.25;
    in.liveMethod = "clock";
    return in;
}

// The class comes from the stored anchor in both modes; the offset comes from that anchor with one
// stream and from the live clock with two. Each value can drop out to null without taking the
// other along.
TEST (ClockRecordFields, TheAnchorCountsOnlyForTheCurrentStream)
{
    struct Case
    {
        const char* name;
        std::function<void (Wizard::ClockRecordInputs&)> change;
        bool twoStream;
        // A default-made var is void and stands for an expected null.
        juce::var offsetClass, offset;
    };
    // An anchor of generation 3 against a current stream of 4 gives null for both fields.
    // Generation 0 means that nothing is stored, so it is refused even though the current
    // generation is 0 too. In the two-stream cases a bad live anchor costs the offset alone, and
    // the class stays "usb".
    const Case cases[] = {
        { "one device, current anchor", [] (auto&) {}, false, "usb", 12.5 },
        { "two streams take the live clock offset", [] (auto&) {}, true, "usb", 40.25 },
        { "an anchor of an older stream", [] (auto& in) { in.currentGeneration = 4; }, false, {}, {} },
        { "no callback", [] (auto& in) { in.currentGeneration.reset(); }, false, {}, {} },
        { "no anchor stored", [] (auto& in) { in.anchorGeneration = 0; in.currentGeneration = 0; }, false, {}, {} },
        { "an anchor without a valid offset", [] (auto& in) { in.anchorOffsetValid = false; }, false, "usb", {} },
        { "an empty class", [] (auto& in) { in.anchorOffsetClass = ""; }, false, {}, 12.5 },
        { "a live anchor of another generation", [] (auto& in) { in.liveGeneration = 2; }, true, "usb", {} },
        { "a live anchor that is not the clock", [] (auto& in) { in.liveMethod = "aggregate_single_ioproc"; }, true, "usb", {} },
        { "a live offset that is not finite", [] (auto& in) { in.liveOffsetFrames = std::nan (""); }, true, "usb", {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh copy for each case, so changes do not add up.
        auto in = currentAnchor();
        c.change (in);
        juce::DynamicObject object;
        Wizard::appendClockRecordFields (object, in, c.twoStream);
        // Both keys are written in every case, so a reader finds null instead of a missing key.
        EXPECT_EQ (keys (object), juce::StringArray ({ "offset_class", "stream_offset_frames" }));
        EXPECT_EQ (object.getProperty ("offset_class"), c.offsetClass);
        EXPECT_EQ (object.getProperty ("stream_offset_frames"), c.offset);
    }
}

// First a pair without a fit, then one with a fit, some counters and others left unset.
TEST (ClockRecordFields, APairWritesItsClockMap)
{
    auto in = currentAnchor();
    in.pair = true;
    {
        juce::DynamicObject object;
        Wizard::appendClockRecordFields (object, in, true);
        // Checked apart from the null below, because getProperty also returns void for a key that
        // does not exist.
        EXPECT_TRUE (object.hasProperty ("clock_map"));
        EXPECT_TRUE (object.getProperty ("clock_map").isVoid()) << "a pair without stamps has a null clock map";
    }
    Wizard::PairClockFit fit;
    fit.rateRatio = 1.00005;
    fit.offsetFrames = -3.5;
    fit.residualFrames = 0.25;
    fit.pointCount = 40;
    // Set for the input side alone, so quality_in reads "hardware" while quality_out falls back to
    // "arrival".
    fit.inputAllHardware = true;
    fit.referenceTimeNs = 123456789012LL;
    in.clockFit = fit;
    in.clockSteps = 1;
    // Only some counters are filled in. The ones left out, such as the output xruns, must come out
    // as null, because a 0 would claim that none had happened.
    in.counters.xrunsIn = 2;
    in.counters.periodIn = 256;
    in.counters.periodOut = 512;
    in.counters.framesDiscardedIn = 7;
    juce::DynamicObject object;
    Wizard::appendClockRecordFields (object, in, true);
    // The object stays owned by the var inside the outer object, so the pointer is good while that
    // object lives.
    const auto* map = object.getProperty ("clock_map").getDynamicObject();
    ASSERT_NE (map, nullptr);
    EXPECT_EQ (keys (*map), juce::StringArray ({ "r", "a_frames", "method", "residual_frames", "n", "quality_in", "quality_out",
                                                 "steps", "xruns_in", "xruns_out", "period_in", "period_out",
                                                 "discontinuities_in", "frames_discarded_in", "latency_frames", "offset_basis",
                                                 "ref_ns" }));
    EXPECT_EQ ((double) map->getProperty ("r"), 1.00005);
    EXPECT_EQ ((int) map->getProperty ("n"), 40);
    EXPECT_EQ (map->getProperty ("quality_in").toString(), "hardware");
    EXPECT_EQ (map->getProperty ("quality_out").toString(), "arrival");
    EXPECT_EQ ((int) map->getProperty ("steps"), 1);
    EXPECT_TRUE (map->getProperty ("xruns_out").isVoid()) << "unknown output xruns are null";
    EXPECT_TRUE (map->getProperty ("latency_frames").isVoid());
    // The value does not fit into 32 bits, so it has to be read as a 64-bit integer.
    EXPECT_EQ ((juce::int64) map->getProperty ("ref_ns"), 123456789012LL);
    EXPECT_EQ (map->getProperty ("offset_basis").toString(), "physical_minus_arrival");
}

TEST (UsedClockMapEntries, KeepTheFirstEntryAndThoseCarryingUsedTakes)
{
    // Capture 1: entries of 2 takes (one excluded), 2 takes and 2 takes; the combine used
    // take 2 (in the third entry, after the first's one admitted and the second's two).
    // Capture 2 has no clock map; capture 3's first entry admitted nothing, so its second
    // is the first that carries a take.
    const juce::var records[] = {
        parse (R"({"used":[3],"clock_map":[
                   {"epoch_key":"a","takes":2,"excluded_takes":[1,5,-1]},
                   {"epoch_key":"b","takes":2},
                   {"epoch_key":"c","takes":2}]})"),
        parse (R"({"used":[0]})"),
        parse (R"({"used":[],"clock_map":[{"epoch_key":"d","takes":1,"excluded_takes":[0]},{"epoch_key":"e","takes":1}]})"),
    };
    // In capture 1 the exclusions 5 and -1 lie outside the entry's two takes and are ignored, so
    // "a" admits one take (index 0), "b" holds 1 and 2, and "c" holds 3 and 4. Used index 3
    // therefore falls into "c". Ignoring the exclusion of take 1 would move it into "b". "a" stays
    // as the first entry that admitted a take, although the combine did not use it.
    const auto kept = Wizard::collectUsedClockMapEntries (records, 3);
    ASSERT_EQ (kept.size(), 3u);
    EXPECT_EQ (kept[0].epochKey, "a");
    EXPECT_EQ (kept[1].epochKey, "c");
    EXPECT_EQ (kept[2].epochKey, "e");
    // A null pointer is allowed when the count is 0.
    EXPECT_TRUE (Wizard::collectUsedClockMapEntries (nullptr, 0).empty());
}

TEST (UsedClockMapEntries, MissingOrIllTypedKeysReadAsTheDefaults)
{
    // A value of the wrong type is not converted: "12" as text leaves n at 0, the number 1 is not
    // taken as true for step_test_ran, and the text "x" leaves the disagreement NaN, just as the
    // missing sigma is. For the quality, "hardware" reads as 1 and an unknown word as -1.
    const auto record = Wizard::clockRecordFromEntry (
        parse (R"({"method":"clock","n":"12","steps":2,"quality_in":"hardware","quality_out":"other",
                   "step_test_ran":1,"sigma_row_frames":0.5,"cut_disagree_sigma":"x","cut_source":"long_baseline"})"));
    // The entry counts as valid in spite of its ill-typed keys; the verdict rules are what turn
    // down poor values.
    EXPECT_TRUE (record.valid);
    EXPECT_EQ (record.n, 0);
    EXPECT_EQ (record.steps, 2);
    EXPECT_EQ (record.qualityIn, 1);
    EXPECT_EQ (record.qualityOut, -1);
    EXPECT_FALSE (record.stepTestRan);
    EXPECT_EQ (record.sigmaRowFrames, 0.5);
    EXPECT_TRUE (std::isnan (record.cutDisagreeSigma));
    EXPECT_TRUE (std::isnan (record.sigmaAFrames));
    EXPECT_EQ (record.cutSource, "long_baseline");
}

// Passes every alignment rule, some by a narrow margin: 11 stamps where 10 are too few, and a
// disagreement of 6.1 where 6.11 is too much. The epoch key must equal the epoch_key of the object
// under judgement, which is why the tests set "E" there.
CaptureClockRecord goodEntry()
{
    CaptureClockRecord e;
    e.valid = true;
    e.epochKey = "E";
    e.method = "clock";
    e.n = 11;
    e.stepTestRan = true;
    e.qualityIn = 1;
    e.qualityOut = 0;
    e.sigmaAFrames = 0.1;
    e.sigmaRowFrames = 0.2;
    e.cutSource = "short";
    e.cutDisagreeSigma = 6.1;
    return e;
}

// Breaks one property at a time and expects the matching reason. NaN counts as a failure where a
// value is needed, and a disagreement exactly at the limit still passes.
TEST (AlignmentVerdict, EachRuleNamesItsFailure)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        std::function<void (CaptureClockRecord&)> change;
        const char* reason;
    };
    const Case cases[] = {
        { "a good entry", [] (auto&) {}, "ok" },
        { "counters", [] (auto& e) { e.method = "none"; }, "counters" },
        { "no stamps", [] (auto& e) { e.n = 0; }, "no_fit" },
        { "no row floor", [nan] (auto& e) { e.sigmaRowFrames = nan; }, "no_fit" },
        { "ten stamps", [] (auto& e) { e.n = 10; }, "few_stamps" },
        { "a step", [] (auto& e) { e.steps = 1; }, "steps" },
        { "no step test", [] (auto& e) { e.stepTestRan = false; }, "step_test" },
        { "unknown quality", [] (auto& e) { e.qualityOut = -1; }, "quality" },
        { "disagreement at the limit", [] (auto& e) { e.cutDisagreeSigma = Wizard::cutDisagreeLimitSigma; }, "ok" },
        { "disagreement above the limit", [] (auto& e) { e.cutDisagreeSigma = 6.11; }, "disagree" },
        { "no disagreement value", [nan] (auto& e) { e.cutDisagreeSigma = nan; }, "disagree" },
        { "a long baseline needs none", [nan] (auto& e) { e.cutSource = "long_baseline"; e.cutDisagreeSigma = nan; }, "ok" },
        { "another epoch", [] (auto& e) { e.epochKey = "F"; }, "epoch" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto entry = goodEntry();
        c.change (entry);
        juce::DynamicObject object;
        // Has to be in place before the call, because the entries' epoch keys are compared with
        // it.
        object.setProperty ("epoch_key", "E");
        Wizard::AlignmentVerdict verdict;
        // The changed entry stands behind a good one, so a single bad entry is enough to fail the
        // whole list.
        Wizard::appendAlignmentVerdict (verdict, object, { goodEntry(), entry });
        EXPECT_EQ (verdict.reason, c.reason);
        // The flag and the reason must agree: aligned goes with "ok" and with no other reason.
        EXPECT_EQ (verdict.aligned, juce::String (c.reason) == "ok");
        EXPECT_EQ ((bool) object.getProperty ("aligned_clock"), verdict.aligned);
        EXPECT_EQ (object.getProperty ("aligned_reason").toString(), c.reason);
    }
}

// Passes the same verdict through three calls, so it also shows that a result does not carry over
// from the call before.
TEST (AlignmentVerdict, TheFirstFailureHoldsButAnEpochMismatchReplacesIt)
{
    auto fewStamps = goodEntry();
    fewStamps.n = 5;
    auto steps = goodEntry();
    steps.steps = 2;
    auto foreign = goodEntry();
    foreign.epochKey = "old";
    juce::DynamicObject object;
    object.setProperty ("epoch_key", "E");
    Wizard::AlignmentVerdict verdict;
    // Both entries fail. The reason comes from the first, so "steps" does not appear.
    Wizard::appendAlignmentVerdict (verdict, object, { fewStamps, steps });
    EXPECT_EQ (verdict.reason, "few_stamps");
    // The first entry fails on its stamps again, but the foreign epoch behind it takes over the
    // reason.
    Wizard::appendAlignmentVerdict (verdict, object, { fewStamps, foreign });
    EXPECT_EQ (verdict.reason, "epoch");

    juce::DynamicObject none;
    // With no entries there is nothing to align: the reason is "no_fit", replacing "epoch" from
    // the previous call, and the row sigma becomes NaN instead of keeping an old number.
    Wizard::appendAlignmentVerdict (verdict, none, {});
    EXPECT_FALSE (verdict.aligned);
    EXPECT_EQ (verdict.reason, "no_fit");
    EXPECT_TRUE (std::isnan (verdict.rowSigma));
}

// Several entries are folded into one set of cut fields that describes the weakest of them. Stamp
// counts of 11, 11 and 30 give 11, sigma_a values of 0.1, 0.1 and 0.4 give 0.4, and row sigmas of
// 0.2, 0.2 and 0.7 give 0.7.
TEST (AlignmentVerdict, CutFieldsGoIntoTheClockMapObject)
{
    auto second = goodEntry();
    second.n = 30;
    second.steps = 0;
    second.sigmaAFrames = 0.4;
    second.sigmaRowFrames = 0.7;
    second.cutDisagreeSigma = 2.0;
    auto longBaseline = goodEntry();
    longBaseline.cutSource = "long_baseline";
    // Far larger than the other disagreements, so it would show up at once if the long baseline
    // were counted.
    longBaseline.cutDisagreeSigma = 99.0;

    juce::DynamicObject object;
    object.setProperty ("epoch_key", "E");
    // The var shares ownership of the new object, so the fields written into it are seen through
    // the outer object and nothing has to be deleted.
    object.setProperty ("clock_map", juce::var (new juce::DynamicObject()));
    Wizard::AlignmentVerdict verdict;
    Wizard::appendAlignmentVerdict (verdict, object, { longBaseline, goodEntry(), second });
    EXPECT_EQ (verdict.rowSigma, 0.7);
    const auto* map = object.getProperty ("clock_map").getDynamicObject();
    ASSERT_NE (map, nullptr);
    // The cut fields are the map's only keys here because it started out empty.
    EXPECT_EQ (keys (*map), juce::StringArray ({ "cut_method", "cut_n", "cut_steps", "cut_sigma_a_frames", "cut_sigma_row_frames",
                                                 "cut_step_test_ran", "cut_source", "cut_disagree_sigma" }));
    EXPECT_EQ (map->getProperty ("cut_method").toString(), "clock");
    EXPECT_EQ ((int) map->getProperty ("cut_n"), 11);
    EXPECT_EQ ((double) map->getProperty ("cut_sigma_a_frames"), 0.4);
    EXPECT_EQ (map->getProperty ("cut_source").toString(), "short") << "a later source replaces the long baseline";
    EXPECT_EQ ((double) map->getProperty ("cut_disagree_sigma"), 6.1) << "the long baseline's value does not count";

    // Every entry a long baseline: no disagreement key; a NaN sigma_a gives null.
    auto unknownSigma = longBaseline;
    unknownSigma.sigmaAFrames = std::nan ("");
    juce::DynamicObject onlyLong;
    onlyLong.setProperty ("clock_map", juce::var (new juce::DynamicObject()));
    // One entry has a sigma_a of 0.1 and the other has none. The result is null, since a known
    // value must not hide an unknown one.
    Wizard::appendAlignmentVerdict (verdict, onlyLong, { longBaseline, unknownSigma });
    const auto* longMap = onlyLong.getProperty ("clock_map").getDynamicObject();
    EXPECT_FALSE (longMap->hasProperty ("cut_disagree_sigma"));
    EXPECT_TRUE (longMap->getProperty ("cut_sigma_a_frames").isVoid());
    EXPECT_EQ (longMap->getProperty ("cut_source").toString(), "long_baseline");

    // A null clock map (a pair without stamps) gets no cut fields, the verdict still.
    juce::DynamicObject nullMap;
    nullMap.setProperty ("clock_map", juce::var());
    Wizard::appendAlignmentVerdict (verdict, nullMap, { goodEntry() });
    EXPECT_TRUE (nullMap.getProperty ("clock_map").isVoid());
    EXPECT_TRUE (nullMap.hasProperty ("aligned_reason"));
}

// Builds a reading whose level and headroom are the same number, so one argument moves both. The
// control and its range stay fixed, which keeps two such readings comparable.
Wizard::OsInputLevelReading readable (double attenuation)
{
    Wizard::OsInputLevelReading r;
    r.readable = true;
    r.platform = "linux";
    r.api = "simulated";
    r.element = "element0";
    r.gainStage = "device";
    r.db = attenuation;
    r.minDb = -60.0;
    r.maxDb = 0.0;
    r.headroomDb = attenuation;
    return r;
}

// Folds short series of readings into a tally and checks the counts, the change mark and the
// reason kept, then follows one longer tally for its range and its device.
TEST (OsInputLevelTally, FoldsReadingsAndMarksChanges)
{
    struct Case
    {
        const char* name;
        std::vector<Wizard::OsInputLevelReading> readings;
        int n, unreadable;
        // attempted is compared with capturedThisSession. It stays false when nothing but
        // "not_read" readings came in, whereas a read that failed with an error still counts as an
        // attempt.
        bool changed, attempted;
        const char* reason;
    };
    auto muted = readable (-6.0);
    muted.muted = true;
    auto otherControl = readable (-6.0);
    otherControl.element = "element1";
    auto unfinite = readable (-6.0);
    // Marked readable, yet its headroom is no usable number, so the tally counts it as unreadable.
    unfinite.headroomDb = std::numeric_limits<double>::infinity();
    auto failed = Wizard::notReadOsInputLevel();
    // Takes the reason away, which makes the tally fall back to "error".
    failed.reason = "";
    // Levels are compared after rounding to 0.01 dB: -6.001 and -5.996 both become -6.00 and count
    // as unchanged, while -6.0 and -6.01 differ. A switch between readable and unreadable is a
    // change in either order, and the reason of the unreadable reading is kept even when a
    // readable one follows.
    const Case cases[] = {
        { "same rounded level", { readable (-6.001), readable (-5.996) }, 2, 0, false, true, "" },
        { "a 0.01 dB step", { readable (-6.0), readable (-6.01) }, 2, 0, true, true, "" },
        { "another control", { readable (-6.0), otherControl }, 2, 0, true, true, "" },
        { "never read", { Wizard::notReadOsInputLevel(), Wizard::notReadOsInputLevel() }, 2, 2, false, false, "not_read" },
        { "readable then not", { readable (-6.0), Wizard::notReadOsInputLevel() }, 2, 1, true, true, "not_read" },
        { "not then readable", { Wizard::notReadOsInputLevel(), readable (-6.0) }, 2, 1, true, true, "not_read" },
        { "a level that is not finite", { unfinite }, 1, 1, false, true, "error" },
        { "a failure without a status", { failed }, 1, 1, false, true, "error" },
        { "muted", { muted }, 1, 0, false, true, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new tally for each case, since folding adds to what is already there.
        Wizard::OsInputLevelTally tally;
        for (const auto& reading : c.readings)
            Wizard::foldOsInputLevel (tally, reading, "Mic", "uid-1", true);
        EXPECT_EQ (tally.readCount, c.n);
        EXPECT_EQ (tally.unreadableCount, c.unreadable);
        EXPECT_EQ (tally.changed, c.changed);
        EXPECT_EQ (tally.capturedThisSession, c.attempted);
        EXPECT_EQ (tally.reason, c.reason);
        EXPECT_EQ (tally.deviceName, "Mic");
    }

    Wizard::OsInputLevelTally tally;
    Wizard::foldOsInputLevel (tally, muted, "Mic", "uid-1", true);
    Wizard::foldOsInputLevel (tally, readable (-3.004), "Mic", "uid-1", true);
    // Stays set although the second reading was not muted.
    EXPECT_TRUE (tally.anyMuted);
    EXPECT_TRUE (tally.readable);
    // The range spans both readings in rounded form, so -3.004 appears as -3.0 at the upper end.
    EXPECT_EQ (tally.attenuationLowDb, -6.0);
    EXPECT_EQ (tally.attenuationHighDb, -3.0);
    EXPECT_EQ (tally.api, "simulated");
    EXPECT_EQ (tally.control, "element0");
    EXPECT_EQ (tally.minDb, -60.0);
    Wizard::foldOsInputLevel (tally, readable (-3.0), "Other", "uid-2", false);
    EXPECT_TRUE (tally.changed) << "another device";
    // The tally keeps the name it was given first, even after a reading from another device.
    EXPECT_EQ (tally.deviceName, "Mic");

    EXPECT_EQ (Wizard::roundToCentiDb (-0.004), 0.0);
    // A separate check is needed because -0.0 compares equal to 0.0, so the line above cannot tell
    // them apart.
    EXPECT_FALSE (std::signbit (Wizard::roundToCentiDb (-0.004)));
    // 1.005 has no exact binary form, so the expected value is worked out the same way instead of
    // being written as a decimal.
    EXPECT_EQ (Wizard::roundToCentiDb (1.005), std::round (100.0 * 1.005) / 100.0);
    // -2.125 is exact in binary. Times 100 it is -212.5, and the half is rounded away from zero to
    // -213.
    EXPECT_EQ (Wizard::roundToCentiDb (-2.125), -2.13);
}

// A server name is made of the upload ordinal and the slot, three digits each: ordinal 4 and slot
// 2 give 004002.wav. The position key uses the file's own index instead, so file 1 in slot 2 is
// still pos7_ch1.
TEST (PositionUploadNames, TheSlotNamesTheFileOnTheGrid)
{
    Wizard::RecordedPosition position;
    position.stableId = 7;
    position.uploadOrdinal = 4;
    position.channels = { 3, 5, 9 };
    position.files = { "/a/rec.wav", "/a/rec1.wav", "/a/rec2.wav" };
    // Maps each file to its slot among the channels. File 1 sits in slot 2 and is labelled with
    // channel 9; the -1 marks a file without a slot, which is labelled "0".
    position.fileChannelIndexes = { 0, 2, -1 };
    const struct
    {
        int index;
        const char *key, *label, *server;
    } cases[] = { { 0, "pos7_ch0", "3", "004000.wav" }, { 1, "pos7_ch1", "9", "004002.wav" }, { 2, "pos7_ch2", "0", nullptr } };
    for (const auto& c : cases)
    {
        const auto names = Wizard::positionFileUpload (position, c.index);
        EXPECT_EQ (names.positionKey, c.key);
        EXPECT_EQ (names.channelLabel, c.label);
        // A null server name in the table means that the case makes no claim about it.
        if (c.server != nullptr)
            EXPECT_EQ (names.serverName, c.server);
    }

    // Counts that disagreed at completion: each file's own index is its slot.
    position.fileChannelIndexes.clear();
    // With one channel left, file 1 takes slot 1, which has no channel behind it, so the label is
    // the slot number.
    position.channels = { 3 };
    EXPECT_EQ (Wizard::positionFileUpload (position, 1).serverName, "004001.wav");
    EXPECT_EQ (Wizard::positionFileUpload (position, 1).channelLabel, "1") << "a slot past the channels is itself";
    // A negative ordinal is written as 0 and so cannot put a minus sign into the file name.
    position.uploadOrdinal = -1;
    EXPECT_EQ (Wizard::positionFileUpload (position, 0).serverName, "000000.wav");
}
} // namespace

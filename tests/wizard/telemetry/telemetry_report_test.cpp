// The telemetry report: its golden text, conversions, caps and byte budget, checked with
// Python's json (key order) and uuid where the service's view matters.

#include "wizard/telemetry/telemetry_report.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
// Properties keep the order in which they are added, and the golden text compares the report byte
// for byte, so the order of the pairs given here matters.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto o = juce::var (new juce::DynamicObject());
    for (const auto& [name, value] : members)
        o.getDynamicObject()->setProperty (name, value);
    return o;
}

// Many values are deliberately of the wrong type or out of range, so one report passes through
// most conversions. Each call builds new objects, which lets a test change its event without
// touching another's.
WizardTelemetry::Event sampleEvent()
{
    WizardTelemetry::Event e;
    e.kind = "device_pair";
    e.subtype = "clock_refused";
    e.detail = "pair refused at /home/ann/x";
    // The second member has a sensitive name and must be missing from the report, leaving
    // {"rate":48000}.
    e.context = object ({ { "rate", 48000 }, { "device_uid", "secret" } });
    // The page comes as text and leaves as the number 7, " TRUE " becomes true, and the empty
    // device state becomes "unknown".
    e.wizard = object ({ { "page", "7" }, { "two_device", " TRUE " }, { "measurement_id", "m-1" }, { "device_state", "" } });
    // In the inventory, 2.6 channels become 3, "2" becomes 2, a rate of "48000.5" keeps its
    // fraction, and a buffer size of 256.4 becomes 256. The last entry is not an object and is
    // left out.
    e.devices = object ({ { "driver", "ALSA" },
                          { "selected", object ({ { "input", "ann's mic" } }) },
                          { "inventory", juce::Array<juce::var> { object ({ { "name", "Card" }, { "in", 2.6 }, { "out", "2" },
                                                                             { "rates", juce::Array<juce::var> { 44100, "48000.5" } },
                                                                             { "buffers", juce::Array<juce::var> { 256.4 } } }),
                                                                  "not an object" } } });
    // The numbers are the time, the level and the category: level 2 is written as "I" and category
    // 3 as "STATE". In the device line below, level 0 gives "E" and category 2 gives "DEVICE".
    e.lines = { { 1000, 2, 3, "state line" } };
    e.deviceLines = { { 999, 0, 2, "open failed: ann@example.com" } };
    e.dropped = 4;
    // A negative uptime is raised to 0 in the report.
    e.uptimeMs = -5;
    e.build = "1.0.0341";
    e.os = "mac";
    e.osVersion = "Mac OSX 12";
    e.arch = "x86_64";
    e.cpu = "Some CPU";
    e.client = "wizard_mac_1.0.0341";
    e.ramMb = 16384;
    return e;
}

// Replaces the clock and the id source, the two parts of a report that would differ from run to
// run and make a byte comparison impossible.
ReportSeams fixedSeams()
{
    ReportSeams seams;
    seams.wallMs = [] { return (std::int64_t) 1800000000000; };
    seams.reportId = [] { return juce::String ("00000000-0000-4000-8000-000000000000"); };
    return seams;
}

TEST (TelemetryReport, GoldenCompactText)
{
    const auto text = buildTelemetryReport (sampleEvent(), { "ann" }, {}, fixedSeams());
    // Pins the key order and the compact spacing as well as the values. The word "ann" is given as
    // an identity, so it is replaced in the selected input, while the path and the mail address
    // fall to the general rules.
    EXPECT_EQ (text,
               R"({"schema_version":1,"report_id":"00000000-0000-4000-8000-000000000000","sent_at_ms":1800000000000,"uptime_ms":0,)"
               R"("app":{"build":"1.0.0341","os":"mac","os_version":"Mac OSX 12","arch":"x86_64","cpu":"Some CPU","ram_mb":16384,)"
               R"("logging_build":false,"client":"wizard_mac_1.0.0341"},)"
               R"("trigger":{"kind":"device_pair","subtype":"clock_refused","detail":"pair refused at <home>/x","context":{"rate":48000}},)"
               R"("wizard":{"page":7,"two_device":true,"measurement_id":"m-1","device_state":"unknown"},)"
               R"("devices":{"driver":"ALSA","selected":{"input":"<user>'s mic"},)"
               R"("inventory":[{"name":"Card","in":3,"out":2,"rates":[44100,48000.5],"buffers":[256]}]},)"
               R"("log":{"dropped":4,"device_dropped":0,"truncated":0,"lines":[{"t":1000,"l":"I","c":"STATE","m":"state line"}],)"
               R"("device_lines":[{"t":999,"l":"E","c":"DEVICE","m":"open failed: [REDACTED_EMAIL]"}]}})");
}

TEST (TelemetryReport, Conversions)
{
    EXPECT_EQ ((int) toIntegerValue ("7"), 7);
    // Leading blanks are skipped and reading stops at the first character that is not a digit;
    // text without a leading number gives 0.
    EXPECT_EQ ((int) toIntegerValue (" -12abc"), -12);
    EXPECT_EQ ((int) toIntegerValue ("abc"), 0);
    EXPECT_EQ ((int) toIntegerValue (2.6), 3);
    // Halves round away from zero, so -2.5 gives -3 and not -2.
    EXPECT_EQ ((int) toIntegerValue (-2.5), -3);
    EXPECT_EQ ((int) toIntegerValue (true), 1);
    // A number too large for 64 bits is held at the largest value instead of wrapping round.
    EXPECT_EQ ((juce::int64) toIntegerValue ("99999999999999999999999"), std::numeric_limits<juce::int64>::max());

    struct Case
    {
        juce::var twoDevice;
        bool expected;
    };
    // Text counts as true when it reads "true" after trimming and ignoring case, so "yes" is
    // false; a missing value is false as well.
    for (const auto& c : { Case { " TRUE ", true }, Case { "yes", false }, Case { 1, true }, Case { juce::var(), false } })
    {
        auto e = sampleEvent();
        e.wizard.getDynamicObject()->setProperty ("two_device", c.twoDevice);
        const auto report = juce::JSON::parse (buildTelemetryReport (e, {}, {}, fixedSeams()));
        EXPECT_EQ ((bool) report["wizard"]["two_device"], c.expected) << c.twoDevice.toString();
    }
}

TEST (TelemetryReport, UnlistedPairsContextCapAndInventoryCap)
{
    auto e = sampleEvent();
    // The kind is a listed one, but the pair is not, so both halves are replaced by "other".
    e.subtype = "foo";
    juce::Array<juce::var> inventory;
    for (int i = 0; i < 40; ++i)
        inventory.add (object ({ { "name", "d" + juce::String (i) } }));
    e.devices.getDynamicObject()->setProperty ("inventory", inventory);

    // {"s":"<text>"} is 8 bytes around the text.
    const auto contextOf = [] (int bytes) { return object ({ { "s", juce::String::repeatedString ("x", bytes - 8) } }); };
    // 15360 bytes of JSON is the largest context that is kept: 15352 characters of text and the 8
    // bytes around them. One byte more, further down, and the whole context gives way to a marker
    // instead of being cut.
    e.context = contextOf (15360);
    auto report = juce::JSON::parse (buildTelemetryReport (e, {}, {}, fixedSeams()));
    EXPECT_EQ (report["trigger"]["kind"].toString(), "other");
    EXPECT_EQ (report["trigger"]["subtype"].toString(), "other");
    EXPECT_EQ (report["trigger"]["context"]["s"].toString().length(), 15352);
    // Of the 40 devices 32 are kept.
    EXPECT_EQ (report["devices"]["inventory"].size(), 32);

    e.context = contextOf (15361);
    report = juce::JSON::parse (buildTelemetryReport (e, {}, {}, fixedSeams()));
    EXPECT_EQ (juce::JSON::toString (report["trigger"]["context"], true), R"({"_truncated": true})");
}

TEST (TelemetryReport, LinesAreCutAndTheBudgetGoesToDeviceLinesFirst)
{
    auto e = sampleEvent();
    e.lines = { { 1, 2, 4, juce::String::repeatedString ("z", 5000) } };
    auto report = juce::JSON::parse (buildTelemetryReport (e, {}, {}, fixedSeams()));
    EXPECT_EQ (report["log"]["lines"][0]["m"].toString().length(), 4096);

    // Device lines alone fill the budget: no line of the other ring goes in.
    e.lines.assign (50, { 1, 2, 4, "gen" });
    // 200 lines of 3000 bytes are 600,000 bytes, far more than a report may hold, so some device
    // lines must be left out as well.
    e.deviceLines.assign (200, { 2, 1, 2, juce::String::repeatedString ("d", 3000) });
    const auto text = buildTelemetryReport (e, {}, {}, fixedSeams());
    EXPECT_LE (text.getNumBytesAsUTF8(), reportLimitBytes);
    report = juce::JSON::parse (text);
    EXPECT_EQ (report["log"]["lines"].size(), 0);
    // Lines left out for want of room are added to those the event had already lost: 4 before, and
    // all 50 now.
    EXPECT_EQ ((int) report["log"]["dropped"], 4 + 50);
    EXPECT_EQ ((int) report["log"]["device_dropped"], 200 - report["log"]["device_lines"].size());
    // More than 60 lines of 3000 bytes means over 180,000 bytes used, so the builder fills the
    // budget rather than giving up early.
    EXPECT_GT (report["log"]["device_lines"].size(), 60);

    // A stop request while lines are prepared gives no report.
    EXPECT_TRUE (buildTelemetryReport (e, {}, [] { return true; }, fixedSeams()).isEmpty());
}

TEST (TelemetryReport, TheServiceReadsItAsStrictUtf8JsonWithAVersion4IdAndKeyOrder)
{
    auto e = sampleEvent();
    // The four leading characters take 10 bytes, so a line has 1504 characters but 1510 bytes; a
    // budget counted in characters would come out too low. 400 such lines are about 604,000 bytes,
    // so many are dropped.
    e.lines.assign (400, { 1, 2, 4, juce::String::fromUTF8 ("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5 ") + juce::String::repeatedString ("m", 1500) });
    // No seams are passed, so the id is a generated one and its version can be checked.
    const auto text = buildTelemetryReport (e, {}, {});
    ASSERT_LE (text.getNumBytesAsUTF8(), reportLimitBytes);
    const auto file = juce::File::createTempFile ("report.json");
    file.replaceWithText (text, false, false, "\n");
    juce::ChildProcess python;
    // The hook runs for inner objects before outer ones, so the last recorded key list belongs to
    // the report itself. Strict decoding fails on a character cut in half, and the dropped count
    // must agree with the lines that arrived.
    const juce::String script =
        "import json, sys, uuid\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "assert len(data) <= 262144, len(data)\n"
        "keys = []\n"
        "r = json.loads(data.decode('utf-8', 'strict'), object_pairs_hook=lambda p: (keys.append([k for k, _ in p]), dict(p))[1])\n"
        "assert keys[-1] == ['schema_version', 'report_id', 'sent_at_ms', 'uptime_ms', 'app', 'trigger', 'wizard', 'devices', 'log'], keys[-1]\n"
        "assert uuid.UUID(r['report_id']).version == 4 and r['report_id'] == r['report_id'].lower()\n"
        "assert r['log']['dropped'] == 4 + 400 - len(r['log']['lines'])\n"
        "print('ok')\n";
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", "-c", script, file.getFullPathName() }));
    // Holds the script's error text too, so a failed assertion is shown with its values.
    const auto out = python.readAllProcessOutput();
    EXPECT_EQ (out.trim(), "ok") << out;
    file.deleteFile();
}
} // namespace
} // namespace RezovErizo::Wizard

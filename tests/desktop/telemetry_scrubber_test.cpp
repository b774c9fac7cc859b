// The telemetry scrubber: the edge cases of its rules and words in one table, its outputs
// against Python's re applying the same patterns to a generated corpus, long values that a
// backtracking matcher would crash on, and a 1 MiB text scrubbed on the telemetry worker.

#include "desktop/telemetry/telemetry_scrubber.h"
#include "desktop/telemetry/vasq_telemetry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace
{
using namespace velko::vasq::telemetry;

IdentifyingWords wordsOf (juce::StringArray source)
{
    LazyTokens tokens ([source] { return source; });
    return tokens.words();
}

TEST (TelemetryScrubber, EdgeCasesOfTheRulesAndWords)
{
    const auto words = wordsOf ({ "bob", "alexandra", juce::String::fromUTF8 ("\xc3\x89mile") });
    struct Case
    {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        { "", "" },
        { "Authorization: Bearer abc.DEF-123_~+/==", "Authorization: Bearer [REDACTED]" },
        // A GUID-shaped bearer token goes whole, before the identifier rules see its GUID.
        { "Authorization: Bearer v1-1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.SIG", "Authorization: Bearer [REDACTED]" },
        { "GET /cb?code=AbC123&state=ok", "GET /cb?code=[REDACTED]&state=ok" },
        { "GET /cb?state=1&token=xyz#frag", "GET /cb?state=1&token=[REDACTED]#frag" },
        { "GET /cb?tokens=xyz&codes=1", "GET /cb?tokens=xyz&codes=1" },
        { "{\"access_token\": \"abc", "{\"access_token\":\"[REDACTED]\"" },
        { "{\"Email\" : \"x\", \"n\": 1}", "{\"email\":\"[REDACTED]\", \"n\": 1}" },
        { "mail a.b+c@example.co.uk now", "mail [REDACTED_EMAIL] now" },
        { "/Users/carol/Music/take.wav", "<home>/Music/take.wav" },
        { "C:\\Users\\carol\\Music\\take.wav", "<home>\\Music\\take.wav" },
        { "open /home/dave/x", "open <home>/x" },
        { "/usr/home/dave/x", "/usr/home/dave/x" },
        { "mac aa:bb:cc:dd:ee:ff.", "mac <mac>." },
        { "1234567890123", "1234567890123" },
        { "id abcdef123456 and 0xabcdef123456", "id <hex-id> and <hex-id>" },
        { "id abcdef12345", "id abcdef12345" },
        { "{0.0.1.00000000}.{abc-1234}", "<endpoint-id>" },
        { "dev {12345678-aaaa-bbbb}", "dev <guid>" },
        { "dev 12345678-aaaa-bbbb-cccc-0123456789ab", "dev <guid>" },
        { "uid AppleUSBAudioEngine:Vendor:Product:1234:1,2 ok", "uid <coreaudio-uid> ok" },
        { "uid AppleFWAudioEngineGUID:00a0 ok", "uid <coreaudio-uid> ok" },
        { "sink alsa_output.pci-0000_00_1f.3.analog-stereo)", "sink <node-name>)" },
        { "[REDACTED_SCRUB_ERROR]", "[REDACTED_SCRUB_ERROR]" },
        // Words: 3 letters only standing alone (a dot after is fine), 9 letters anywhere, any case.
        { "bob. bobby Bob BOB", "<user>. bobby <user> <user>" },
        { "xalexandray ALEXANDRA", "x<user>y <user>" },
        { "\xc3\xa9mile and \xc3\x89MILE", "<user> and <user>" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (scrubText (juce::String::fromUTF8 (c.in), words), juce::String::fromUTF8 (c.out)) << c.in;
}

TEST (TelemetryScrubber, IdentifyingWordsDropGenericAndShortWords)
{
    EXPECT_TRUE (wordsOf ({ "Admin", "UBUNTU", "Studio ", "al", "x", "" }).words.isEmpty());
    const auto words = wordsOf ({ "bob", "Roberta", "BOB", "Roberta Smith" });
    EXPECT_EQ (words.words.joinIntoString ("|"), "Roberta Smith|Roberta|bob");
    // Lower-cased by the C.UTF-8 table: U+00C9 becomes U+00E9.
    EXPECT_EQ (wordsOf ({ juce::String::fromUTF8 ("\xc3\x89mile") }).lowered.at (0), std::u32string (U"\u00e9mile"));
}

/** The scrubber against Python's re applying the same patterns in the same order. */
TEST (TelemetryScrubber, AsciiOutputsMatchPythonRe)
{
    const auto out = juce::File::createTempFile (".json");
    const auto command = juce::String ("/usr/bin/python3 \"") + REZOVERIZO_SCRUB_REFERENCE + "\" \"" + out.getFullPathName() + "\" 4000";
    ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;
    const auto rows = juce::JSON::parse (out.loadFileAsString());
    out.deleteFile();
    ASSERT_TRUE (rows.isArray());
    ASSERT_EQ (rows.size(), 4000);
    int mismatches = 0, changed = 0;
    for (const auto& row : *rows.getArray())
    {
        const auto in = row["in"].toString();
        const auto expected = row["out"].toString();
        changed += expected != in ? 1 : 0;
        const auto got = scrubText (in, {});
        if (got != expected && ++mismatches <= 10)
            ADD_FAILURE() << "in:       " << in << "\nexpected: " << expected << "\ngot:      " << got;
    }
    EXPECT_EQ (mismatches, 0);
    EXPECT_GT (changed, 2000); // the corpus exercises the rules
}

TEST (TelemetryScrubber, LongValuesAreScrubbedWhole)
{
    const juce::String value = juce::String::repeatedString ("a1", 15000);
    EXPECT_EQ (scrubText ("{\"access_token\":\"" + value + "\"}", {}), "{\"access_token\":\"[REDACTED]\"}");
    EXPECT_EQ (scrubText (juce::String::repeatedString ("x.", 15000) + "@example.com", {}), "[REDACTED_EMAIL]");
    EXPECT_EQ (scrubText ("alsa_output." + value, {}), "<node-name>");
}

TEST (TelemetryScrubber, AMebibyteTextReturnsOnTheWorker)
{
    juce::String text;
    {
        juce::MemoryOutputStream out;
        while (out.getDataSize() < 1048576)
            out << "Bearer abc.def /home/erin/x aa:bb:cc:dd:ee:ff \"token\":\"" << juce::String::repeatedString ("f0", 40)
                << "\" 12345678-aaaa-bbbb-cccc-0123456789ab a.b@c.d ";
        text = out.toString();
    }
    VasqTelemetry::Deps deps;
    deps.setLogRingEnabled = [] (bool) {};
    VasqTelemetry service (deps);
    juce::WaitableEvent done;
    juce::String result;
    ASSERT_TRUE (service.postToWorker ([&] {
        result = scrubText (text, {});
        done.signal();
    }));
    ASSERT_TRUE (done.wait (300000)); // a hang guard only
    EXPECT_TRUE (result.startsWith ("Bearer [REDACTED] <home>/x <mac> \"token\":\"[REDACTED]\" <guid> [REDACTED_EMAIL] "));
    EXPECT_FALSE (result.contains ("erin"));
}
} // namespace

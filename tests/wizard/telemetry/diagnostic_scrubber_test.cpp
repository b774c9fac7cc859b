// The diagnostic scrubber: the rule table's cases, identity words, value sanitising, and
// the linear scanners against Python's `re` applying the same patterns.

#include "wizard/telemetry/diagnostic_scrubber.h"

#include <gtest/gtest.h>

#include <random>

namespace RezovErizo::Wizard
{
namespace
{
// Prepares the word list anew on each call and passes no home folder, so the cases built on it see
// just the built-in rules plus the given words.
juce::String scrub (const juce::String& text, const juce::StringArray& words = {})
{
    return scrubDiagnosticText (text, prepareIdentityWords (words));
}

// Each input goes through the whole scrubber, so a case also shows that the other rules leave the
// rest of the text alone.
TEST (DiagnosticScrubber, RuleTableCases)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // A replaced JSON member is written afresh: its key comes out in lower case, the blanks around
    // the colon go, and a missing closing quote is supplied, so "Access_Token" : "abc without its
    // end becomes a closed pair. A query value ends at &, # or a blank. token_type stays because
    // the key has to match whole, and a.b/home/u/x stays because the path does not start at an
    // edge.
    const Case cases[] = {
        { R"({"access_token": "x", "keep": "y"})", R"({"access_token":"[REDACTED]", "keep": "y"})" },
        { R"({"Access_Token" : "abc)", R"({"access_token":"[REDACTED]")" },
        { R"({"refresh_token":"r","id_token":"i"})", R"({"refresh_token":"[REDACTED]","id_token":"[REDACTED]"})" },
        { R"({"token_type": "bearer"})", R"({"token_type": "bearer"})" },
        { "GET /cb?code=abc123&a=1#frag", "GET /cb?code=[REDACTED]&a=1#frag" },
        { "x?a=1&Token=t0k \"q", "x?a=1&Token=[REDACTED] \"q" },
        { "Authorization: Bearer abc.def-_~+/==", "Authorization: Bearer [REDACTED]" },
        { "authorization: bearer   xyz", "authorization: Bearer [REDACTED]" },
        { "mail the.user+tag@example.co.uk today", "mail [REDACTED_EMAIL] today" },
        { "opened /Users/u/x/y.wav", "opened <home>/x/y.wav" },
        { "C:\\Users\\A B\\x", "<home>\\x" },
        { "at C:/Users/bob", "at <home>" },
        { "log: /home/u/x", "log: <home>/x" },
        { " /home/u/x", " <home>/x" },
        { "/home/u", "<home>" },
        { "a.b/home/u/x", "a.b/home/u/x" },
        { "nothing to see", "nothing to see" },
        { "", "" },
    };
    // The input is streamed into the failure message, since the loop gives no other hint which row
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ (scrub (c.in), juce::String (c.out)) << c.in;
}

TEST (DiagnosticScrubber, AHomeOutsideTheHomeRootIsReplacedToo)
{
    const auto words = prepareIdentityWords ({});
    // The given home matches whole path parts: /root/x.wav is changed, while /rooted merely begins
    // with the same letters and stays.
    EXPECT_EQ (scrubDiagnosticText ("cannot open /root/x.wav, /rooted stays", words, "/root"), "cannot open <home>/x.wav, /rooted stays");
    // A trailing slash on the given home makes no difference, and a text that is nothing but the
    // home is replaced too.
    EXPECT_EQ (scrubDiagnosticText ("/root", words, "/root/"), "<home>");
    // A home under /home is the rules' own.
    EXPECT_EQ (scrubDiagnosticText ("/home/ann/x", words, "/home/ann"), "<home>/x");
}

TEST (DiagnosticScrubber, IdentityWordsAreReplacedAtWordEdgesUnlessLong)
{
    // The apostrophe counts as a word edge, so the word before it is replaced; in the next case
    // the letters of "remixer" and the digit of "mixer2" are not edges.
    EXPECT_EQ (scrub ("mixer's device", { "mixer" }), "<user>'s device");
    EXPECT_EQ (scrub ("remixer and mixer2", { "mixer" }), "remixer and mixer2");
    EXPECT_EQ (scrub ("MIXER-laptop", { "mixer" }), "<user>-laptop");
    // The nine-letter word is replaced even inside a longer run of letters, which the five-letter
    // "mixer" above is not.
    EXPECT_EQ (scrub ("xxsoundlabsyy", { "soundlabs" }), "xx<user>yy");
    // The two bytes before "mixer" are one accented letter. It must count as part of the word; an
    // edge test that knew ASCII letters alone would cut the name in two.
    EXPECT_EQ (scrub (juce::String::fromUTF8 ("\xc3\xa9mixer"), { "mixer" }), juce::String::fromUTF8 ("\xc3\xa9mixer"));
    // Longest first: the full name wins over its parts.
    EXPECT_EQ (scrub ("by Ann Lee", { "Ann", "Ann Lee", "Lee" }), "by <user>");

    const auto words = prepareIdentityWords ({ "studio", "Admin ", "Ubuntu", "al", " ann ", "ANN", "Bo Dahl" });
    // Preparing trims the words, drops general account names and the two-letter "al", merges "ANN"
    // with "ann" and puts the longest first. Of seven entries two are left, and the scrubber
    // depends on that order to match a full name before its parts.
    EXPECT_EQ (words.words, juce::StringArray ({ "Bo Dahl", "ann" }));
    EXPECT_TRUE (isGenericAccountWord (" Default "));
    // The parts of the full name are candidates as well, but "Ann" and the last part of the home
    // path repeat "ann" when case is ignored, so four entries remain.
    EXPECT_EQ (gatherIdentityCandidates ("ann", "Ann Lee", "/home/ann", "annbox"), juce::StringArray ({ "ann", "Ann Lee", "Lee", "annbox" }));
}

TEST (DiagnosticScrubber, ValuesLoseSensitiveMembersAndDeepNesting)
{
    auto object = juce::var (new juce::DynamicObject());
    object.getDynamicObject()->setProperty ("device_uid", "abc");
    // The name contains "token" but the member must survive: sensitive names are matched whole,
    // not by a part of them.
    object.getDynamicObject()->setProperty ("token_len", 40);
    object.getDynamicObject()->setProperty ("name", "/home/ann/Music");
    object.getDynamicObject()->setProperty ("Machine", "m");
    // Binary data has no place in the report's JSON, so the member keeps its name and its value
    // turns into null.
    object.getDynamicObject()->setProperty ("blob", juce::var (juce::MemoryBlock (4)));
    const auto out = sanitizeDiagnosticValue (object, prepareIdentityWords ({}), 1);
    EXPECT_EQ (juce::JSON::toString (out, true), R"({"token_len": 40, "name": "<home>/Music", "blob": null})");

    juce::var deep = 1;
    // Wraps the number 1 in 30 arrays, six more than the sanitiser lets through.
    for (int i = 0; i < 30; ++i)
        deep = juce::Array<juce::var> { deep };
    auto level = sanitizeDiagnosticValue (deep, prepareIdentityWords ({}), 1);
    int arrays = 0;
    while (level.isArray())
    {
        ++arrays;
        // level[0] refers into the array that level itself holds. The copy keeps the element alive
        // while the assignment lets go of that array.
        const juce::var inner = level[0];
        level = inner;
    }
    EXPECT_EQ (arrays, 24);
    // The value below the last kept array is void, so the cut drops the content instead of passing
    // it on unchecked.
    EXPECT_TRUE (level.isVoid());
}

/** Runs the Python oracle over the texts. */
std::vector<std::string> pythonScrub (const std::vector<std::string>& texts)
{
    const auto dir = juce::File::createTempFile ("scrub-oracle");
    dir.createDirectory();
    const auto in = dir.getChildFile ("in.txt"), out = dir.getChildFile ("out.txt");
    // The texts hold line breaks, tabs and quotes of their own, so each travels as one Base64
    // line; otherwise the answers could not be matched to the texts by position.
    juce::String lines;
    for (const auto& t : texts)
        lines << juce::Base64::toBase64 (t.data(), t.size()) << "\n";
    in.replaceWithText (lines, false, false, "\n");
    juce::ChildProcess python;
    std::vector<std::string> results;
    if (python.start (juce::StringArray { "/usr/bin/python3", juce::String (REZOVERIZO_TEST_SUPPORT_DIR) + "/scrub_oracle.py",
                                          in.getFullPathName(), out.getFullPathName() }))
    {
        // Reads until the child closes its output before asking for the exit code, so a long error
        // text cannot fill the pipe and block the child.
        const auto errors = python.readAllProcessOutput();
        if (python.getExitCode() == 0)
            for (const auto& line : juce::StringArray::fromLines (out.loadFileAsString()))
            {
                // An empty line may be the true answer to a text, so it ends the loop just when
                // all answers are in; that is the empty piece after the last line break.
                if (line.isEmpty() && results.size() == texts.size())
                    break;
                juce::MemoryOutputStream bytes;
                juce::Base64::convertFromBase64 (bytes, line);
                results.emplace_back (static_cast<const char*> (bytes.getData()), bytes.getDataSize());
            }
        else
            ADD_FAILURE() << errors;
    }
    dir.deleteRecursively();
    return results;
}

TEST (DiagnosticScrubber, GivesWhatPythonsReGivesForTheSamePatterns)
{
    std::vector<std::string> texts;
    // Pieces that start, continue and break the rules' matches.
    const char* const pieces[] = { "\"token\"", "\"access_token\"", "\"EMAIL\"", ":", " ", "\"", "abc", "Bearer", "bearer ",
                                   "=", "==", "?", "&", "code", "password", "id_token", "#", "@", ".", "-", "_", "%", "+",
                                   "x.y", "/", "\\", "//", "Users", "home", "C:", "d:", "\t", "\n", "\r", "'", "<", "|",
                                   "*", "A B", "\xc3\xa9", "0", "~" };
    // The fixed seed gives the same 4000 texts on each run, so a mismatch can be repeated.
    std::mt19937 random (83);
    for (int i = 0; i < 4000; ++i)
    {
        std::string t;
        const int n = 1 + (int) (random() % 14);
        for (int k = 0; k < n; ++k)
            t += pieces[random() % std::size (pieces)];
        texts.push_back (t);
    }
    // A 100 KB quoted token value (closed and unclosed) and a 1 MB log line.
    texts.push_back ("{\"access_token\": \"" + std::string (100000, 'a') + "\", \"n\": 1}");
    texts.push_back ("{\"token\":\"" + std::string (100000, 'b'));
    std::string line;
    // Grows the line past 1,048,576 bytes, with matches for many rules side by side in each round.
    while (line.size() < (1u << 20))
        line += "open bob@example.com /home/bob/x \"token\": \"abc\" Bearer xyz== ?code=1&a=2 C:\\Users\\A B\\f /Users/ann ";
    texts.push_back (line);
    // Python's matcher is quadratic here; the scanners are not (see the test below).
    texts.push_back (std::string (2000, '/') + "Users");
    texts.push_back (std::string (300000, 'x') + "@");

    const auto expected = pythonScrub (texts);
    // Must stop the test here: the loop reads expected by the index of texts, and a failed oracle
    // returns too few results or none.
    ASSERT_EQ (expected.size(), texts.size());
    const auto none = prepareIdentityWords ({});
    int mismatches = 0;
    // Stops after ten mismatches, as one broken rule could otherwise report thousands of texts.
    for (size_t i = 0; i < texts.size() && mismatches < 10; ++i)
    {
        const auto ours = scrubDiagnosticText (juce::String::fromUTF8 (texts[i].data(), (int) texts[i].size()), none).toStdString();
        if (ours != expected[i])
        {
            ++mismatches;
            ADD_FAILURE() << "input:  " << texts[i].substr (0, 300) << "\nours:   " << ours.substr (0, 300)
                          << "\npython: " << expected[i].substr (0, 300);
        }
    }
}
TEST (DiagnosticScrubber, LongRunsThatNeverMatchPassThroughUnchanged)
{
    // Each of these makes a backtracking matcher try every start: the scanners pass once.
    const auto none = prepareIdentityWords ({});
    // Each text ends just short of a match: no name follows the home folder, or no domain follows
    // the @.
    for (const std::string& text : { std::string (2000000, '/') + "Users", std::string (2000000, '\\') + "home/",
                                    "C:" + std::string (2000000, '/') + "Users", std::string (2000000, '.') + "@",
                                    std::string (2000000, 'a') + "@" })
    {
        const auto in = juce::String::fromUTF8 (text.data(), (int) text.size());
        EXPECT_EQ (scrubDiagnosticText (in, none), in);
    }
}
} // namespace
} // namespace RezovErizo::Wizard

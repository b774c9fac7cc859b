/*
 * Gives JSON texts to the strict parser and checks both outcomes: accepted text arrives as the
 * right kinds of juce::var, refused text fails with a known message and leaves the caller's value
 * alone. Every refused text also goes through walkStrictJson, which must report the same error as
 * the parse. The remaining tests pin the limits on nesting, text size and container size, then the
 * short form that gives a void var instead of a result.
 */
#include "common/text/strict_json.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

namespace RezovErizo
{
namespace
{
// The length is taken from the string and not from a terminator, so a zero byte inside the text
// reaches the parser.
juce::Result parse (const std::string& text, juce::var& result)
{
    return parseStrictJson (text.data(), text.size(), result);
}

// nested (2) gives "[[]]": balanced brackets, so a failure can come from the depth alone.
std::string nested (int depth)
{
    return std::string ((std::size_t) depth, '[') + std::string ((std::size_t) depth, ']');
}
} // namespace

TEST (StrictJson, ReadsObjectsArraysAndNumbersIntoVars)
{
    juce::var result;
    ASSERT_TRUE (parse (R"({"a":[1,-2,3000000000,18446744073709551615,0.5,true,null,"t\u00e9"],"b":{"c":{}}})", result).wasOk());

    const auto* a = result["a"].getArray();
    ASSERT_NE (a, nullptr);
    // Stops the test on a wrong size, since the lines below read elements 0 to 7 by index.
    ASSERT_EQ (a->size(), 8);
    EXPECT_TRUE (a->getReference (0).isInt());
    EXPECT_EQ ((int) a->getReference (1), -2);
    EXPECT_TRUE (a->getReference (2).isInt64());
    EXPECT_EQ ((juce::int64) a->getReference (2), 3000000000LL);
    EXPECT_TRUE (a->getReference (3).isDouble()); // beyond int64: a real, not a wrapped integer
    EXPECT_DOUBLE_EQ ((double) a->getReference (4), 0.5);
    EXPECT_TRUE (a->getReference (5).isBool());
    EXPECT_TRUE (a->getReference (6).isVoid());
    EXPECT_EQ (a->getReference (7).toString(), juce::String::fromUTF8 ("t\xc3\xa9"));
    EXPECT_NE (result["b"]["c"].getDynamicObject(), nullptr);
}

TEST (StrictJson, RefusesWhatJsonDoesNotAllowAndLeavesTheValueAlone)
{
    struct Case
    {
        const char* name;
        // A std::string, because one case holds a zero byte at which a plain C string would end.
        std::string text;
        const char* messageStart;
    };
    // 1e400 and 6e308 both exceed the largest double, about 1.8e308, yet are expected to fail with
    // different messages. The nesting cases also tie maxJsonNesting to the 256 in the message.
    const Case cases[] = {
        { "single-quoted string", R"({"version":1,"x":['"',1]})", "invalid JSON" },
        { "trailing comma", "[1,2,]", "invalid JSON" },
        { "comment", "[1 /* two */]", "invalid JSON" },
        { "NaN", "[NaN]", "invalid JSON" },
        { "bare control character", std::string ("[\"a\x01\"]"), "invalid JSON" },
        { "vertical tab as white space", "{\"recipe_key\"\v:\"x\"}", "invalid JSON" },
        { "unknown escape", R"({"recipe_ke\y":"x"})", "invalid JSON" },
        { "text after the value", R"({"a":1} x)", "invalid JSON" },
        { "zero byte after the value", std::string ("{\"a\":1}\0{", 9), "JSON text holds a zero byte" },
        { "malformed UTF-8", "[\"\xed\x7f\"]", "invalid JSON" },
        { "escaped zero character", R"(["a\u0000b"])", "JSON string holds a zero character" },
        { "escaped lone surrogate", R"(["\udc00"])", "JSON string is not valid UTF-8" },
        { "empty member name", R"({"":1})", "JSON object has an empty member name" },
        { "number beyond double", "[1e400]", "invalid JSON" },
        { "zero with a large exponent, then garbage", "0e84)", "invalid JSON" },
        { "number rounded to infinity", "[6e308]", "JSON number out of range" },
        { "nested one level too deep", nested (maxJsonNesting + 1), "JSON nested deeper than 256 levels" },
        { "nested 200000 levels", nested (200000), "JSON nested deeper than 256 levels" },
        { "empty", "", "JSON text is empty" },
    };

    // The walk that other readers (the log redaction) use gives the same answer.
    struct Listener final : JsonWalker
    {
        // Each callback returns true and keeps nothing, so the errors compared below come from the
        // walk itself and not from the listener.
        bool startContainer (bool, std::size_t) override { return true; }
        bool endContainer (bool, std::size_t) override { return true; }
        bool key (std::string_view, std::size_t) override { return true; }
        bool string (std::string_view, std::size_t) override { return true; }
        bool scalar (Scalar, std::int64_t, std::uint64_t, double, bool, std::size_t) override { return true; }
    };

    for (const auto& c : cases)
    {
        // A value set beforehand shows whether a failed parse wrote to its output.
        juce::var result ("kept");
        const auto outcome = parse (c.text, result);
        EXPECT_TRUE (outcome.failed()) << c.name;
        EXPECT_TRUE (outcome.getErrorMessage().startsWith (c.messageStart)) << c.name << ": " << outcome.getErrorMessage();
        EXPECT_EQ (result.toString(), "kept") << c.name;

        Listener listener;
        const auto walk = walkStrictJson (c.text.data(), c.text.size(), listener);
        // Compares the whole message, where the check above looks only at its start.
        EXPECT_EQ (walk.result.getErrorMessage(), outcome.getErrorMessage()) << c.name;
    }
}

TEST (StrictJson, BoundsNestingAndSize)
{
    juce::var result;
    EXPECT_TRUE (parse (nested (maxJsonNesting), result).wasOk());

    // The text has 2 + 100 + 2 = 104 bytes. A limit of 104 takes it and 103 does not, so the limit
    // is inclusive, and the message names the limit rather than the text's size.
    const std::string text = "[\"" + std::string (100, 'x') + "\"]";
    EXPECT_TRUE (parseStrictJson (text.data(), text.size(), result, text.size()).wasOk());
    const auto tooLarge = parseStrictJson (text.data(), text.size(), result, text.size() - 1);
    EXPECT_EQ (tooLarge.getErrorMessage(), "JSON text is larger than 103 bytes");
}

// A bounded parse keeps the first members and elements of each container, counts the rest
// and still checks all of it.
TEST (StrictJson, BoundsTheMembersAndElementsOfEachContainer)
{
    struct Case
    {
        const char* text;
        const char* kept; // the value as JSON text
        std::size_t leftOut;
    };
    // In the fourth case the outer array drops 7 and [8], the first inner array drops 3 and "x"
    // drops 6, which makes 4; the 8 inside the dropped array adds nothing.
    const Case cases[] = {
        { R"([1,2,3,4])", "[1, 2]", 2 },
        { R"({"a":1,"b":2,"c":3})", R"({"a": 1, "b": 2})", 1 },
        { R"({"a":1,"b":2,"a":5})", R"({"a": 5, "b": 2})", 0 },          // a held name is still replaced
        { R"([[1,2,3],{"x":[4,5,6]},7,[8]])", "[[1, 2], {\"x\": [4, 5]}]", 4 }, // skipped containers count once
        { R"({"a":[{"b":1}],"skip":{"deep":[1,[2]]},"c":0})", R"({"a": [{"b": 1}], "skip": {"deep": [1, [2]]}})", 1 },
    };
    for (const auto& c : cases)
    {
        // A fresh set of bounds for each case, because the parse reports its count through leftOut
        // in the same object.
        JsonContainerBounds bounds;
        bounds.maxElements = 2;
        bounds.maxMembers = 2;
        juce::var value;
        ASSERT_TRUE (parseStrictJson (c.text, std::strlen (c.text), value, maxJsonTextBytes, bounds).wasOk()) << c.text;
        EXPECT_EQ (juce::JSON::toString (value, true), juce::String (c.kept)) << c.text;
        EXPECT_EQ (bounds.leftOut, c.leftOut) << c.text;
    }

    // What is left out is still read strictly.
    JsonContainerBounds bounds;
    // With one element kept, the object holding 'x' is left out of the value, but its single
    // quotes must still fail the parse.
    bounds.maxElements = 1;
    juce::var value;
    const char* broken = R"([1,{"a":'x'}])";
    EXPECT_TRUE (parseStrictJson (broken, std::strlen (broken), value, maxJsonTextBytes, bounds).failed());
}

TEST (StrictJson, GivesVoidForTextItCannotRead)
{
    EXPECT_TRUE (parseStrictJsonOrVoid ("{'a':1}").isVoid());
    // White space around the value, here a space before and CR LF after, is allowed.
    EXPECT_EQ ((int) parseStrictJsonOrVoid (" {\"a\": 1}\r\n")["a"], 1);
}
} // namespace RezovErizo

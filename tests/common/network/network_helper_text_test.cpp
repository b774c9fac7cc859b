/*
 * Checks what may reach a log and what identifies the client, through tables that pair an input
 * with its exact expected result. Redaction is tested along two paths: JSON, where values are
 * replaced but the rest of the text keeps its spelling, and other text, where name and value pairs
 * are searched for. Truncation builds on redaction, so its cases also feed it a secret. The
 * remaining tests cover the match between a parsed reply and a status code, and the client
 * identity, which is shared state that the last test must put back.
 */
#include "common/network/client_identity.h"
#include "common/network/network_helper.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
TEST (NetworkHelperRedaction, LeavesTextWithoutRecipeKeyByteForByte)
{
    // In the third text "key" and "ct" stay because they count as secret only beneath a recipe
    // key, and here they sit at the top level. The last one has an open quote but does not begin
    // as an object or array, so it passes unchanged instead of being withheld.
    const juce::String texts[] = { "", "plain text", R"({"key":"v","ct":"c","recipe":"x"})", "\"unterminated" };
    for (const auto& text : texts)
        EXPECT_EQ (NetworkHelper::redactForLog (text), text);
}

TEST (NetworkHelperRedaction, HidesRecipeKeyStringsAndTheSecretsInsideRecipeKeyObjects)
{
    struct Case
    {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        { R"({"recipe_key":"abc"})", R"({"recipe_key":"<redacted>"})" },
        { R"({"recipe_key" :	"a\"b", "x":1})", R"({"recipe_key" :	"<redacted>", "x":1})" },
        { R"({"recipe_keys":{"ct":"1","iv":"2","key":"3","mac":"4","alg":"A256","n":5}})",
          R"({"recipe_keys":{"ct":"<redacted>","iv":"<redacted>","key":"<redacted>","mac":"<redacted>","alg":"A256","n":5}})" },
        { R"({"recipe_keys":[{"ct":"1"},{"nested":{"mac":"2"}}],"ct":"outside"})",
          R"({"recipe_keys":[{"ct":"<redacted>"},{"nested":{"mac":"<redacted>"}}],"ct":"outside"})" },
        { R"({"a":{"recipe_key":"deep"}})", R"({"a":{"recipe_key":"<redacted>"}})" },
        { R"({"recipe_key":42,"recipe_key":null})", R"({"recipe_key":"<redacted>","recipe_key":null})" },
        { R"({"recipe_keys":{"ct":7,"iv":"s\"}x"}})", R"({"recipe_keys":{"ct":"<redacted>","iv":"<redacted>"}})" },
        { R"({"recipe\u005fkey":"escaped name"})", R"({"recipe\u005fkey":"<redacted>"})" },
        { "{\"recipe_key\" : \"a\"}\r\n", "{\"recipe_key\" : \"<redacted>\"}\r\n" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (NetworkHelper::redactForLog (c.input), juce::String (c.expected)) << c.input;
}

// Every credential the programs log answers of: tokens, codes and the Authorization
// header, in JSON whatever the escapes and the case, and in text that is not JSON.
TEST (NetworkHelperRedaction, HidesEveryCredentialTheProgramsLog)
{
    struct Case
    {
        const char* input;
        const char* expected;
    };
    // An object under refresh_token loses every string, even "kind", unlike the selective recipe
    // key objects above. "access_token" as an array element is a value, not a name, so it stays.
    // In plain text a value ends at & or ;, and "code" must not match the tail of "postcode" or
    // "encode". The plain header keeps the word Bearer, whereas the JSON form replaces the whole
    // string.
    const Case cases[] = {
        { R"({"access_token":"a1","refresh_token":"r1","id_token":"i1","expires_in":3600})",
          R"({"access_token":"<redacted>","refresh_token":"<redacted>","id_token":"<redacted>","expires_in":3600})" },
        { R"({"device_code":"d1","user_code":"WXYZ-1234","code":"c1"})",
          R"({"device_code":"<redacted>","user_code":"WXYZ-1234","code":"<redacted>"})" },
        { R"({"headers":{"Authorization":"Bearer t1","Accept":"*/*"}})",
          R"({"headers":{"Authorization":"<redacted>","Accept":"*/*"}})" },
        { R"({"AUTHORIZATION":"Bearer t1"})", R"({"AUTHORIZATION":"<redacted>"})" },
        { R"({"access_token":"a2"})", R"({"access_token":"<redacted>"})" },
        { R"({"recipe_key":"k1"})", R"({"recipe_key":"<redacted>"})" },
        { R"({"session":{"tokens":[{"access_token":"a3"}]}})", R"({"session":{"tokens":[{"access_token":"<redacted>"}]}})" },
        { R"({"refresh_token":{"value":"r2","kind":"opaque"}})", R"({"refresh_token":{"value":"<redacted>","kind":"<redacted>"}})" },
        { R"([{"token":"t2"},"access_token"])", R"([{"token":"<redacted>"},"access_token"])" },
        { "Authorization: Bearer t3", "Authorization: Bearer <redacted>" },
        { "access_token=a4&token_type=bearer&refresh_token=r4", "access_token=<redacted>&token_type=bearer&refresh_token=<redacted>" },
        { "error: code=c5; retry", "error: code=<redacted>; retry" },
        { "the postcode: 1234 and encode=x", "the postcode: 1234 and encode=x" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (NetworkHelper::redactForLog (c.input), juce::String (c.expected)) << c.input;

    // Nothing of a secret survives whichever path the text takes.
    for (const juce::String text : { R"({"access_token":"s3cr3t")", R"({"access_token" 's3cr3t'})", "x access_token: 's3cr3t' y" })
        EXPECT_FALSE (NetworkHelper::redactForLog (text).contains ("s3cr3t")) << text;
}

// A key spelled in a way a lenient reader accepts must not slip through: what the strict
// reader cannot read is withheld from the point where reading failed.
TEST (NetworkHelperRedaction, WithholdsTextPastTheFirstPointThatIsNotJson)
{
    // The second field is the exact text that must remain in front of the withheld note.
    struct Case
    {
        const char* input;
        const char* shown;
    };
    // Vertical tab and form feed are not JSON whitespace, so reading stops right after the key.
    // The cut falls behind the last complete token: {"a":1,"recipe_ke\y" keeps {"a":1 without the
    // comma, since \y is no valid escape.
    const Case cases[] = {
        { "{\"recipe_key\"\v:\"secret\"}", "{\"recipe_key\"" },
        { "{\"recipe_key\":\f\"secret\"}", "{\"recipe_key\"" },
        { R"({"a":1,"recipe_ke\y":"secret"})", R"({"a":1)" },
        { R"({"recipe_key":"ok","x":"unterminated)", R"({"recipe_key":"<redacted>","x")" },
        { R"({"recipe_key":"never closed)", R"({"recipe_key")" },
        { R"({"a":1 "recipe_key":"secret"})", R"({"a":1)" },
        // A fault inside the first member of text that opens an object withholds it all.
        { R"({"recipe_ke\y":"secret"})", "" },
        { R"(  [{"recipe_ke\y":"secret"}])", "  [" },
    };

    for (const auto& c : cases)
    {
        const auto redacted = NetworkHelper::redactForLog (c.input);
        // Including the " [" of the note pins the cut from both sides: one character more or less
        // before it fails the check.
        EXPECT_TRUE (redacted.startsWith (juce::String (c.shown) + " [")) << c.input << " -> " << redacted;
        EXPECT_TRUE (redacted.contains ("bytes withheld: invalid JSON")) << redacted;
        EXPECT_FALSE (redacted.contains ("secret")) << redacted;
    }
}

// The faults a hostile-input run found: escapes inside the first key, numbers, and the
// header credentials in any case. Nothing of the secret is left, whichever path the text takes.
TEST (NetworkHelperRedaction, HoldsWhateverTheEscapesNumbersAndHeaders)
{
    struct Case
    {
        const char* input;
        const char* expected; // nullptr: only that the secret is gone
    };
    // Cookie headers lose everything up to the line break, attributes included, because any pair
    // in them may be the secret. A Bearer scheme stays readable but a Basic one goes with its
    // value. Under client_secret the number is hidden and the boolean kept.
    const Case cases[] = {
        { R"({"recipe_ke\y":"S3CR3T"})", nullptr },
        { R"({"access_token\u0000":"S3CR3T"})", nullptr },
        { R"({"code":123456,"expires_in":600})", R"({"code":"<redacted>","expires_in":600})" },
        { R"({"access_token":-1.5e3})", R"({"access_token":"<redacted>"})" },
        { R"({"client_secret":{"n":7,"ok":true}})", R"({"client_secret":{"n":"<redacted>","ok":true}})" },
        { R"({"X-Api-Key":"S3CR3T","Set-Cookie":"session=S3CR3T"})", R"({"X-Api-Key":"<redacted>","Set-Cookie":"<redacted>"})" },
        { R"({"my_api_key":"S3CR3T"})", R"({"my_api_key":"<redacted>"})" },
        { "Set-Cookie: session=S3CR3T; Path=/; HttpOnly\r\nVary: Accept", "Set-Cookie: <redacted>\r\nVary: Accept" },
        { "set-cookie: id=S3CR3T", "set-cookie: <redacted>" },
        { "Cookie: a=1; session=S3CR3T", "Cookie: <redacted>" },
        { "x-api-key: S3CR3T", "x-api-key: <redacted>" },
        { "X-API-KEY:S3CR3T\nnext", "X-API-KEY:<redacted>\nnext" },
        { "authorization: Basic dXNlcjpTM0NSM1Q=", "authorization: <redacted>" },
        { "AUTHORIZATION: Bearer S3CR3T", "AUTHORIZATION: Bearer <redacted>" },
        { "code: 123456", "code: <redacted>" },
        { R"(answer "t\u006fken":"S3CR3T")", nullptr },
        { R"(answer recipe_ke\y=S3CR3T)", nullptr },
        { "password=S3CR3T&user=me", "password=<redacted>&user=me" },
    };
    for (const auto& c : cases)
    {
        const auto redacted = NetworkHelper::redactForLog (c.input);
        // The numeric values and the Basic value do not contain the S3CR3T marker, so each needs
        // its own search.
        EXPECT_FALSE (redacted.contains ("S3CR3T") || redacted.contains ("123456") || redacted.contains ("1.5e3")
                      || redacted.contains ("dXNlcjpTM0NSM1Q"))
            << c.input << " -> " << redacted;
        // Rows with nullptr leave the output's form open and rely on the search above alone.
        if (c.expected != nullptr)
            EXPECT_EQ (redacted, juce::String (c.expected)) << c.input;
    }
}

TEST (NetworkHelperRedaction, TruncatesByCharactersAfterRedacting)
{
    // The limit covers the kept text only: 600 characters cut at 512 give 512 plus the 15 of the
    // suffix, 527 in all.
    const auto body = juce::String::repeatedString ("b", 600);
    EXPECT_EQ (NetworkHelper::truncateForLog (body, 512), juce::String::repeatedString ("b", 512) + "... [truncated]");

    // A multi-byte character counts once.
    const auto umlauts = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xbc"), 600);
    // The 600 characters take 1200 bytes in UTF-8, so a cut counted in bytes would leave just 256
    // of them.
    const auto cut = NetworkHelper::truncateForLog (umlauts, 512);
    EXPECT_EQ (cut, juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xbc"), 512) + "... [truncated]");

    // Text exactly as long as the limit gets no suffix.
    EXPECT_EQ (NetworkHelper::truncateForLog (juce::String::repeatedString ("c", 512), 512),
               juce::String::repeatedString ("c", 512));
    // A limit of zero leaves the suffix alone.
    EXPECT_EQ (NetworkHelper::truncateForLog ("abc", 0), "... [truncated]");
    // A negative limit means no truncation.
    EXPECT_EQ (NetworkHelper::truncateForLog (body, -1), body);
    // Redaction also happens when nothing needs cutting.
    EXPECT_EQ (NetworkHelper::truncateForLog (R"({"recipe_key":"secret"})", 512), R"({"recipe_key":"<redacted>"})");
}

TEST (NetworkHelperStatusReply, RecognisesOnlyTheServiceErrorEnvelope)
{
    struct Case
    {
        const char* json;
        int expected;
        bool result;
    };
    // A match needs an integer status_code equal to the expected one, so "401" and 401.5 both
    // fail. The error may have any type, even false, but must be present, not null and not an
    // empty string.
    const Case cases[] = {
        { R"({"status_code":401,"error":"invalid_grant"})", 401, true },
        { R"({"status_code":401,"error":"invalid_grant"})", 403, false },
        { R"({"status_code":401,"error":""})", 401, false },
        { R"({"status_code":401,"error":{"code":7}})", 401, true },
        { R"({"status_code":401,"error":false})", 401, true },
        { R"({"status_code":401,"error":null})", 401, false },
        { R"({"status_code":401})", 401, false },
        { R"({"status_code":"401","error":"x"})", 401, false },
        { R"({"status_code":401.5,"error":"x"})", 401, false },
        { R"([401,"error"])", 401, false },
        { "not json", 401, false },
    };

    // Text that does not parse yields a void var, which has to be refused like any other
    // non-object.
    for (const auto& c : cases)
        EXPECT_EQ (parseStatusReply (juce::JSON::parse (c.json), c.expected), c.result) << c.json << " vs " << c.expected;
}

TEST (ClientIdentity, BuildsTheIdentifierAndBodyFieldsOfThisProgram)
{
    EXPECT_EQ (makeClientIdentifier ("wizard", "1.0.0341"), "wizard_mac_1.0.0341");
    // Read before any identity is set here, so it relies on the one the test program starts with,
    // and its version must agree with this literal.
    EXPECT_EQ (clientHeaderValue(), "wizard_mac_1.0.0341");

    // This object lives on the stack, so it must not be handed to a juce::var, whose reference
    // counting would delete it.
    juce::DynamicObject body;
    addClientIdentityFields (body);
    EXPECT_EQ (body.getProperty ("client_product").toString(), "wizard");
    EXPECT_EQ (body.getProperty ("client_platform").toString(), "mac");

    // A copy, so the change below cannot alter what is restored at the end.
    const auto saved = clientIdentity();
    // The third field is appended as it stands and therefore brings its own underscore.
    setClientIdentity ({ "plugin", "1.0.0345", "_16x16" });
    EXPECT_EQ (clientHeaderValue(), "plugin_mac_1.0.0345_16x16");
    juce::DynamicObject pluginBody;
    addClientIdentityFields (pluginBody);
    EXPECT_EQ (pluginBody.getProperty ("client_product").toString(), "plugin");
    // Without this, later tests in the same process would see the plugin identity. The checks
    // above are EXPECT, not ASSERT, so a failed one still reaches this line.
    setClientIdentity (saved);
}
} // namespace RezovErizo::Wizard

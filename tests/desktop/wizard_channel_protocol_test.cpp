// The host's reading of wizard channel lines: the one-line reader, the request check with its
// refusal texts, the reply writer and the "changed" reader.

#include "desktop/wizard_hold/wizard_channel_protocol.h"

#include "common/wizard_channel/wizard_channel_names.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq;
using Error = WizardRequest::Error;
using Op = WizardRequest::Op;

// Lines of text are run through the wizard channel's readers and writers directly, with no socket
// or message thread involved. parseJsonObject judges size, nesting and shape; WizardRequest::parse
// reports the same kind of refusal and then judges version, id, op and the members that op needs.
// WizardReply goes the other way and is compared as exact text, which pins both the order and the
// spelling of its members. HoldChanges is written to a var and read back, then the reader is given
// one wrong value at a time. The tests share no mutable state, so their order does not matter.
const juce::String lease = "RezovErizo.Wizard.lease.alice";

TEST (WizardChannelLineTest, OneLineObjectsOnly)
{
    struct Case
    {
        juce::String line;
        const char* errorStart; // "" when the line is an object
    };
    // Depth counts objects and arrays alike, with the outer object as level 1: {"a":[{"b":1}]}
    // reaches 3 and passes, {"a":[[{"b":1}]]} reaches 4 and is refused. The single-quoted case is
    // refused as bad JSON and not as too deep, so the depth count skips such a string even though
    // the parser rejects it. The last line holds 65536 letters plus 8 characters of JSON around
    // them, 65544 in all, and stops at the length check.
    const Case cases[] = {
        { "{\"a\":1}", "" },
        { "{\"a\":1}  \r", "" },
        { "{\"a\":[{\"b\":1}]}", "" },
        { "{\"a\":[[{\"b\":1}]]}", "nested deeper than 3 levels" },
        { "{\"a\":\"[[[[[\"}", "" },
        // Brackets inside strings do not count, in either quote; an escaped quote does not end one.
        { "{\"a\":\"\\\"[[[[\"}", "" },
        { "{\"a\":'[[[[{{'}", "not JSON: " },
        { "{\"a\":[[[\"x\"]]]}", "nested deeper than 3 levels" },
        { "{\"a\":[[{\"b\":\"]]]]\"}]]}", "nested deeper than 3 levels" },
        // A closing bracket that nothing opened.
        { "{\"a\":1}]", "nested deeper than 3 levels" },
        { "]{\"a\":1}", "nested deeper than 3 levels" },
        { "{\"a\":1}}", "nested deeper than 3 levels" },
        { "{\"a\":1}\n{\"b\":2}", "more than one line" },
        { "[1,2]", "not a JSON object" },
        { "{\"a\":}", "not JSON: " },
        { "{'a':1}", "not JSON: " },
        { "{\"a\":1} x", "not JSON: " },
        { "{\"a\":\"" + juce::String::repeatedString ("x", 65536) + "\"}", "line too long" },
    };
    for (const auto& c : cases)
    {
        // The marker value shows whether a refused line writes to the output: out must keep its
        // old value when the result is false.
        juce::var out ("untouched");
        juce::String error;
        const bool ok = wizardchannel::parseJsonObject (c.line, out, error);
        if (*c.errorStart == 0)
        {
            EXPECT_TRUE (ok) << c.line << ": " << error;
            EXPECT_TRUE (out.isObject());
        }
        else
        {
            EXPECT_FALSE (ok) << c.line;
            EXPECT_TRUE (error.startsWith (c.errorStart)) << c.line.substring (0, 40) << ": " << error;
            EXPECT_EQ (out.toString(), "untouched");
        }
    }
}

TEST (WizardRequestTest, EachRefusalNamesWhatIsWrong)
{
    struct Case
    {
        const char* line;
        Error error;
        const char* detail;
        const char* id;
    };
    // The version is judged before the id: {"v":2,"op":"status"} has no id, yet is refused for its
    // version, while the same line with "v":1 is refused for the id. The number must be an
    // integer, so 1.0 and "1" both fail. The lease is matched with case and must end in a
    // non-empty user part without dot, blank or hyphen. Release needs a positive wizard_pid;
    // restore can do without one but refuses a negative one.
    const Case cases[] = {
        { R"({"v":2,"id":"r1","op":"status"})", Error::version, "protocol version 2 (this side speaks 1)", "r1" },
        { R"({"v":1.0,"id":"r1","op":"status"})", Error::bad_request, "v: missing or not an integer", "r1" },
        { R"({"v":"1","id":"r1","op":"status"})", Error::bad_request, "v: missing or not an integer", "r1" },
        { R"({"v":1,"op":"status"})", Error::bad_request, "id: missing or not a printable ASCII string of 1..64", "" },
        { R"({"v":1,"id":"a b","op":"status"})", Error::bad_request, "id: missing or not a printable ASCII string of 1..64", "" },
        { R"({"v":1,"id":"a\"b","op":"status"})", Error::bad_request, "id: missing or not a printable ASCII string of 1..64", "" },
        { R"({"v":1,"id":"a\\b","op":"status"})", Error::bad_request, "id: missing or not a printable ASCII string of 1..64", "" },
        { R"({"v":1,"id":"","op":"status"})", Error::bad_request, "id: missing or not a printable ASCII string of 1..64", "" },
        { R"({"v":1,"id":7,"op":"status"})", Error::bad_request, "id: missing or not a printable ASCII string of 1..64", "" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":5,"wizard_start_epoch_ms":1,"lease":"RezovErizo.Wizard.lease.first.last"})",
          Error::bad_request, "lease: not the fixed pattern RezovErizo.Wizard.lease.<user>", "r1" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":5,"wizard_start_epoch_ms":1,"lease":"RezovErizo.Wizard.lease.a b"})",
          Error::bad_request, "lease: not the fixed pattern RezovErizo.Wizard.lease.<user>", "r1" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":5,"wizard_start_epoch_ms":1,"lease":"RezovErizo.Wizard.Lease.alice"})",
          Error::bad_request, "lease: not the fixed pattern RezovErizo.Wizard.lease.<user>", "r1" },
        { R"({"v":2,"op":"status"})", Error::version, "protocol version 2 (this side speaks 1)", "" },
        { R"({"v":1,"id":"r1","op":"status","x":[[[1]]]})", Error::bad_request, "nested deeper than 3 levels", "" },
        { R"({"v":1,"id":"r1"})", Error::bad_request, "op: missing", "r1" },
        { R"({"v":1,"id":"r1","op":"Status"})", Error::bad_request, "op: unknown (release | restore | status)", "r1" },
        { R"({"v":1,"id":"r1","op":"hold"})", Error::bad_request, "op: unknown (release | restore | status)", "r1" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":0,"wizard_start_epoch_ms":1,"lease":"RezovErizo.Wizard.lease.alice"})",
          Error::bad_request, "wizard_pid: missing or not a positive integer", "r1" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":5,"lease":"RezovErizo.Wizard.lease.alice"})", Error::bad_request,
          "wizard_start_epoch_ms: missing or not a non-negative integer", "r1" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":5,"wizard_start_epoch_ms":1,"lease":"RezovErizo.Wizard.lease."})",
          Error::bad_request, "lease: not the fixed pattern RezovErizo.Wizard.lease.<user>", "r1" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":5,"wizard_start_epoch_ms":1,"lease":"RezovErizo.Wizard.lease.al-ice"})",
          Error::bad_request, "lease: not the fixed pattern RezovErizo.Wizard.lease.<user>", "r1" },
        { R"({"v":1,"id":"r1","op":"release","wizard_pid":5,"wizard_start_epoch_ms":1,"lease":"RezovErizo.Wizard.lease.alice","remove_inserts":"yes"})",
          Error::bad_request, "remove_inserts: not a bool", "r1" },
        { R"({"v":1,"id":"r1","op":"restore"})", Error::bad_request, "hold_id: missing or not a printable ASCII string of 1..64", "r1" },
        { R"({"v":1,"id":"r1","op":"restore","hold_id":"h","wizard_pid":-1})", Error::bad_request,
          "wizard_pid: not a non-negative integer", "r1" },
        { "not json", Error::bad_request, "not JSON: ", "" },
    };
    for (const auto& c : cases)
    {
        const auto request = WizardRequest::parse (c.line);
        EXPECT_FALSE (request.ok) << c.line;
        EXPECT_EQ (request.error, c.error) << c.line;
        EXPECT_TRUE (request.detail.startsWith (c.detail)) << c.line << ": " << request.detail;
        // A usable id survives the refusal so that the reply can be matched to its request. The
        // line nested four levels deep does contain "r1" but must yield an empty id, because it is
        // refused before its members are taken.
        EXPECT_EQ (request.id, c.id) << c.line;
    }
}

TEST (WizardRequestTest, ValidRequestsCarryTheirFields)
{
    // The start time needs 64 bits: 1700000000000 is far beyond 2147483647, the largest 32-bit
    // int. A null remove_inserts counts as absent and leaves the flag false, and the unknown
    // member extra is ignored, not refused.
    const auto release = WizardRequest::parse (
        R"({"v":1,"id":"r1","op":"release","wizard_pid":42,"wizard_start_epoch_ms":1700000000000,"lease":"RezovErizo.Wizard.lease.alice_tx1","remove_inserts":null,"extra":[1]})");
    ASSERT_TRUE (release.ok) << release.detail;
    EXPECT_EQ (release.op, Op::release);
    EXPECT_EQ (release.wizard_pid, 42);
    EXPECT_EQ (release.wizard_start_epoch_ms, 1700000000000);
    EXPECT_EQ (release.lease, "RezovErizo.Wizard.lease.alice_tx1");
    EXPECT_FALSE (release.remove_inserts);

    // The id rule: 64 printable characters pass, 65 do not.
    const auto longest = juce::String::repeatedString ("!~", 32);
    // '!' and '~' are the first and last printable ASCII characters apart from the blank, so the
    // 32 pairs test both ends of the range as well as the length. Quote and backslash lie inside
    // that range but are refused in the table above.
    const auto withId = WizardRequest::parse (R"({"v":1,"id":")" + longest + R"(","op":"status"})");
    EXPECT_TRUE (withId.ok) << withId.detail;
    EXPECT_EQ (withId.id, longest);
    EXPECT_FALSE (WizardRequest::parse (R"({"v":1,"id":")" + longest + R"(x","op":"status"})").ok);

    const auto released = WizardRequest::parse (
        R"({"v":1,"id":"r1","op":"release","wizard_pid":42,"wizard_start_epoch_ms":0,"lease":"RezovErizo.Wizard.lease.first_last","remove_inserts":true})");
    EXPECT_TRUE (released.ok) << released.detail;
    EXPECT_TRUE (released.remove_inserts);

    // The lease names both programs build pass the rule, whatever the login name holds.
    for (const char* login : { "first.last", "j-doe", "a b", "" })
    {
        // safeUserName has to turn a login into a user part that isLeaseName accepts: "first.last"
        // fails as it stands, as checked after the loop, but passes once converted. If the two
        // rules drift apart, the request check refuses a lease name built this way.
        const auto name = juce::String (wizardchannel::leasePrefix) + RezovErizo::safeUserName (login);
        EXPECT_TRUE (wizardchannel::isLeaseName (name)) << login;
        EXPECT_TRUE (wizardchannel::isLeaseName (name + "_tT1")) << login;
    }
    EXPECT_FALSE (wizardchannel::isLeaseName (juce::String (wizardchannel::leasePrefix) + "first.last"));

    // hold_id has the same length bound as id, 64 accepted and 65 refused. No wizard_pid is given,
    // which restore permits.
    const auto restore = WizardRequest::parse (R"({"v":1,"id":"r2","op":"restore","hold_id":")"
                                               + juce::String::repeatedString ("h", 64) + "\"}");
    ASSERT_TRUE (restore.ok) << restore.detail;
    EXPECT_EQ (restore.hold_id.length(), 64);
    EXPECT_FALSE (WizardRequest::parse (R"({"v":1,"id":"r2","op":"restore","hold_id":")" + juce::String::repeatedString ("h", 65) + "\"}").ok);

    // The user part may hold letters beyond ASCII, unlike id. The two UTF-8 bytes stand in an
    // ordinary literal because a raw string would keep the \x escapes as text, and fromUTF8
    // decodes them into one character.
    const auto wide = WizardRequest::parse (juce::String::fromUTF8 (
        R"({"v":1,"id":"r3","op":"release","wizard_pid":1,"wizard_start_epoch_ms":0,"lease":"RezovErizo.Wizard.lease.J)"
        "\xc3\xb6rg\"}"));
    EXPECT_TRUE (wide.ok) << wide.detail;
}

TEST (WizardReplyTest, MembersComeInWireOrderForEachOp)
{
    WizardReply status;
    status.id = "s1";
    status.ok = true;
    // The op passed in picks which members are written, not which fields were set. Nothing is held
    // here, yet hold_id and wizard_pid are still sent, as "" and 0, so a reader need not handle
    // their absence.
    EXPECT_EQ (status.toJsonLine (Op::status),
               R"({"v":1,"id":"s1","ok":true,"held":false,"hold_id":"","wizard_pid":0,"lease_blocked":false,"engine_running":false,"insert_busy":false})");

    WizardReply restore;
    restore.id = "s2";
    restore.ok = true;
    restore.restarted = true;
    EXPECT_EQ (restore.toJsonLine (Op::restore), R"({"v":1,"id":"s2","ok":true,"restarted":true})");

    WizardReply release;
    release.id = "s3";
    release.ok = true;
    release.hold_id = "h1";
    // An untouched HoldChanges is written in full: unset optional members become null and empty
    // lists become [], and none of them is left out.
    EXPECT_EQ (release.toJsonLine (Op::release),
               R"({"v":1,"id":"s3","ok":true,"hold_id":"h1","changed":{"engine_was_running":false,"mode":"","sink_type":"","sink_key":"","devices":[],"apo_keepalive_closed":false,"shuttle_released":false,"mac_tap_destroyed":false,"mac_rate_restored":null,"mac_in_rate_restored":null,"linux_default_restored":null,"inserts_removed":[]}})");

    WizardReply refused;
    refused.id = "s4";
    refused.error = WizardReply::Error::none; // a refusal without a kind reads internal
    refused.detail = "x";
    EXPECT_EQ (refused.toJsonLine (Op::release), R"({"v":1,"id":"s4","ok":false,"error":"internal","detail":"x"})");

    // refusal works from the raw request line, so it can answer without a handled request: it
    // lifts the id out of a readable line and leaves it empty for garbage.
    EXPECT_EQ (WizardReply::refusal (R"({"v":1,"id":"q1","op":"status"})", "Tessaly Desktop is quitting"),
               R"({"v":1,"id":"q1","ok":false,"error":"internal","detail":"Tessaly Desktop is quitting"})");
    EXPECT_EQ (WizardReply::refusal ("garbage", "Tessaly Desktop is starting"),
               R"({"v":1,"id":"","ok":false,"error":"internal","detail":"Tessaly Desktop is starting"})");
}

TEST (HoldChangesReaderTest, ReadsWhatTheWriterWroteAndNamesBadMembers)
{
    HoldChanges changes;
    changes.engine_was_running = true;
    changes.mode = "linuxPipeWire";
    changes.devices = { "Speakers", "Mic" };
    changes.mac_rate_restored = RateChange { "uid-1", 96000.0, 48000.0 };
    changes.linux_default_restored = juce::String ("alsa_output.pci");
    HoldChanges read;
    juce::String error;
    // The round trip hands a var straight from writer to reader with no JSON text between them, so
    // it checks member names and types, not number formatting.
    ASSERT_TRUE (parseHoldChanges (RezovErizo::VasqWizard::holdChangesToVar (changes), read, error)) << error;
    EXPECT_EQ (read.mode, "linuxPipeWire");
    EXPECT_EQ (read.devices, changes.devices);
    EXPECT_EQ (read.mac_rate_restored, changes.mac_rate_restored);
    EXPECT_FALSE (read.mac_in_rate_restored.has_value());
    EXPECT_EQ (read.linux_default_restored, changes.linux_default_restored);

    struct Case
    {
        const char* json;
        const char* error;
    };
    // Each member's text names it by its path under changed. A wrong type inside mac_rate_restored
    // is answered with the expected shape, while a value that is no object at all, such as 5, gets
    // the text that also admits null.
    const Case cases[] = {
        { "[1]", "changed: not an object" },
        { R"({"engine_was_running":1})", "changed.engine_was_running: not a bool" },
        { R"({"mode":3})", "changed.mode: not a string" },
        { R"({"devices":["a",2]})", "changed.devices: not a string array" },
        { R"({"mac_rate_restored":{"uid":"u","from":"x","to":1}})", "changed.mac_rate_restored: {uid: string, from: number, to: number}" },
        { R"({"mac_in_rate_restored":5})", "changed.mac_in_rate_restored: not an object or null" },
        { R"({"linux_default_restored":false})", "changed.linux_default_restored: not a string or null" },
        { R"({"inserts_removed":"a"})", "changed.inserts_removed: not a string array" },
    };
    for (const auto& c : cases)
    {
        HoldChanges out;
        juce::String why;
        EXPECT_FALSE (parseHoldChanges (juce::JSON::parse (c.json), out, why)) << c.json;
        EXPECT_EQ (why, c.error);
    }
    HoldChanges empty;
    // Absent members are no error, so an object that leaves them out is still read.
    EXPECT_TRUE (parseHoldChanges (juce::JSON::parse ("{}"), empty, error));
}
} // namespace

/*
 * Checks how discovery data becomes a list of knob endpoints. TXT strings are parsed into an
 * Endpoint, which keeps its default wherever a value is refused; endpoints are then matched and
 * merged into a bounded list. DNS names, with their compression pointers, are read from handmade
 * messages and compared with the results of a Python script. The remaining tests cover service
 * names, address text and the escaping of text for the log. The tests share no state, and most are
 * tables of cases on a fresh object.
 */
#include "knob/link/knob_advertisement.h"
#include "knob/link/log_text.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace RezovErizo;
using KnobCarrier::Endpoint;

namespace
{
/** Applies "key=value" texts in order to a fresh endpoint. */
Endpoint applied (std::initializer_list<std::string> pairs, bool* rejectOut = nullptr)
{
    // A TXT record is a row of strings, each behind one length byte, so a pair may have 255
    // characters at most.
    std::vector<uint8_t> txt;
    for (const auto& pair : pairs)
    {
        txt.push_back (static_cast<uint8_t> (pair.size()));
        txt.insert (txt.end(), pair.begin(), pair.end());
    }
    Endpoint endpoint;
    bool reject = false;
    // Parses all pairs in one call, as one record, so the tests can also see how a later pair acts
    // on an earlier one.
    parseKnobTxtStrings (endpoint, reject, txt.data(), txt.size());
    if (rejectOut != nullptr)
        *rejectOut = reject;
    return endpoint;
}

// The texts are copied without a length check, so host and address must fit the endpoint's fixed
// arrays.
Endpoint endpointAt (const char* host, const char* address, uint16_t port)
{
    Endpoint endpoint;
    std::strcpy (endpoint.host, host);
    std::strcpy (endpoint.address, address);
    endpoint.port = port;
    return endpoint;
}
} // namespace

TEST (KnobAdvertisement, AFreshEndpointHoldsTheDefaults)
{
    // -1 and 255 stand for "not announced": real states run from 0 to 3, and the tests below rely
    // on these values to see that a bad text was ignored.
    const Endpoint endpoint;
    EXPECT_STREQ (endpoint.host, "");
    EXPECT_STREQ (endpoint.address, "");
    EXPECT_EQ (endpoint.port, 0);
    EXPECT_STREQ (endpoint.path, "/knob");
    EXPECT_EQ (endpoint.proto, -1);
    EXPECT_EQ (endpoint.protoMax, 0);
    EXPECT_STREQ (endpoint.firmware, "");
    EXPECT_EQ (endpoint.pairing, 0);
    EXPECT_EQ (endpoint.state, 255);
}

TEST (KnobAdvertisement, TxtKeysAndValuesAreReadByTheirRules)
{
    struct Case { std::string pair; int32_t proto, protoMax; uint8_t pairing, state; };
    // Keys match in any case, but the state words only in lower case: "ST=away" counts and
    // "st=Busy" does not. A number must be digits only, nine at most, so 123456789 is read and
    // 1234567890 is ignored. Pairing is on for the exact value "1" alone, and keys that are a
    // little longer or shorter than a known one have no effect.
    const Case cases[] = {
        { "PROTO=2", 2, 0, 0, 255 },   { "proto=02", 2, 0, 0, 255 },    { "proto=", -1, 0, 0, 255 },
        { "proto=1234567890", -1, 0, 0, 255 }, { "proto=2a", -1, 0, 0, 255 },
        { "proto=123456789", 123456789, 0, 0, 255 },
        { "protomax=0", -1, 0, 0, 255 }, { "protomax=x", -1, 0, 0, 255 }, { "ProtoMax=7", -1, 7, 0, 255 },
        { "pairing=1", -1, 0, 1, 255 }, { "pairing=true", -1, 0, 0, 255 }, { "pairing=11", -1, 0, 0, 255 },
        { "pairing=", -1, 0, 0, 255 },  { "pairing", -1, 0, 0, 255 },
        { "st=free", -1, 0, 0, 0 },     { "st=inuse", -1, 0, 0, 1 },      { "st=busy", -1, 0, 0, 2 },
        { "ST=away", -1, 0, 0, 3 },     { "st=Busy", -1, 0, 0, 255 },     { "st=Free", -1, 0, 0, 255 },
        { "st=", -1, 0, 0, 255 },
        { "protox=2", -1, 0, 0, 255 },  { "prot=2", -1, 0, 0, 255 },      { "=2", -1, 0, 0, 255 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.pair);
        const Endpoint endpoint = applied ({ c.pair });
        EXPECT_EQ (endpoint.proto, c.proto);
        EXPECT_EQ (endpoint.protoMax, c.protoMax);
        EXPECT_EQ (endpoint.pairing, c.pairing);
        EXPECT_EQ (endpoint.state, c.state);
        EXPECT_STREQ (endpoint.path, "/knob");
    }
}

TEST (KnobAdvertisement, PathAndFirmwareAreBoundedAndTheLaterKeyWins)
{
    // Starts as true, so the EXPECT_FALSE below passes only if the helper wrote its result.
    bool reject = true;
    // The slash and 38 letters make 39 characters, the longest path that is kept.
    const std::string path39 = "/" + std::string (38, 'p');
    EXPECT_STREQ (applied ({ "path=" + path39 }, &reject).path, path39.c_str());
    EXPECT_FALSE (reject);

    // One character more: the path is emptied and the endpoint rejected, since a shortened path
    // would lead to a different place.
    const Endpoint tooLong = applied ({ "path=/" + std::string (39, 'p') }, &reject);
    EXPECT_STREQ (tooLong.path, "");
    EXPECT_TRUE (reject);

    // Firmware is only for show, so it is cut to 23 characters instead of being refused.
    EXPECT_STREQ (applied ({ "fw=" + std::string ("0123456789abcdefghijklmnopqrst") }).firmware, "0123456789abcdefghijklm");
    // The first '=' separates key and value; later ones belong to the value.
    EXPECT_STREQ (applied ({ "fw=1.2=3" }).firmware, "1.2=3");

    const Endpoint twice = applied ({ "proto=1", "st=busy", "PROTO=2", "st=away" });
    EXPECT_EQ (twice.proto, 2);
    EXPECT_EQ (twice.state, 3);

    // A key of 16 bytes or more is ignored even when it starts with a known one.
    EXPECT_EQ (applied ({ "proto" + std::string (11, ' ') + "=2" }).proto, -1);
}

TEST (KnobAdvertisement, AStringRunningPastTheRecordEndsTheWalkWithoutReadingBeyond)
{
    // The last string claims 9 bytes where 7 are left, so it is dropped whole and the state stays
    // 255. The zero before it is an empty string, which is stepped over, and "proto=2" was already
    // applied.
    const uint8_t txt[] = { 7, 'p', 'r', 'o', 't', 'o', '=', '2', 0, 9, 's', 't', '=', 'b', 'u', 's', 'y' };
    Endpoint endpoint;
    bool reject = false;
    parseKnobTxtStrings (endpoint, reject, txt, sizeof (txt));
    EXPECT_EQ (endpoint.proto, 2);
    EXPECT_EQ (endpoint.state, 255);
}

TEST (KnobAdvertisement, ProtocolCompatibilityFollowsTheLowestAndHighestVersions)
{
    struct Case { const char* proto; const char* protoMax; bool compatible; };
    // Version 2 must lie between proto and protomax. A protomax that is missing or 0 makes proto
    // the highest version too, so "1" alone fails and "1" with "2" passes. Without a readable
    // proto nothing is compatible, and a protomax of 300 fails even though 2 lies below it.
    const Case cases[] = {
        { "2", nullptr, true }, { "2", "5", true }, { "1", "2", true }, { "1", "300", false },
        { "1", nullptr, false }, { "3", "3", false }, { "", "5", false }, { nullptr, nullptr, false },
        { "2", "0", true }, { "2", "1", false },
    };
    for (const auto& c : cases)
    {
        Endpoint endpoint;
        bool reject = false;
        // A null text means the key was not sent at all, which is a different case from the empty
        // value in the table.
        if (c.proto != nullptr)
            parseKnobTxtRecord (endpoint, reject, "proto", 5, c.proto, std::strlen (c.proto));
        if (c.protoMax != nullptr)
            parseKnobTxtRecord (endpoint, reject, "protomax", 8, c.protoMax, std::strlen (c.protoMax));
        EXPECT_EQ (isProtocolCompatible (endpoint), c.compatible)
            << (c.proto ? c.proto : "-") << "/" << (c.protoMax ? c.protoMax : "-");
    }
}

TEST (KnobAdvertisement, ServiceNamesAreRecognisedByTheirSuffixIgnoringCase)
{
    EXPECT_TRUE (isKnobServiceName ("Velko-Knob-A1B2C3._DORIDAZIR._oru.local"));
    // The part before the suffix may be empty, but the dot that starts the suffix is required, as
    // the next line shows.
    EXPECT_TRUE (isKnobServiceName ("._doridazir._oru.local"));
    EXPECT_FALSE (isKnobServiceName ("_doridazir._oru.local"));
    EXPECT_FALSE (isKnobServiceName ("velko-knob-a1b2c3._doridazir._tcp.local"));
    EXPECT_FALSE (isKnobServiceName (nullptr));

    EXPECT_TRUE (equalsIgnoringCase ("Velko", "vELKO"));
    EXPECT_FALSE (equalsIgnoringCase ("velko", "velko-"));
    // Two null pointers are equal, while null and an empty text are not.
    EXPECT_TRUE (equalsIgnoringCase (nullptr, nullptr));
    EXPECT_FALSE (equalsIgnoringCase (nullptr, ""));
}

TEST (KnobAdvertisement, IPv4AddressesAreWrittenAsDottedDecimal)
{
    // The longest address has 15 characters, and the terminating zero makes 16. The returned
    // length leaves the zero out.
    char text[16];
    const uint8_t a[] = { 192, 168, 1, 20 }, b[] = { 0, 0, 0, 0 }, c[] = { 255, 255, 255, 255 }, d[] = { 10, 0, 99, 9 };
    EXPECT_EQ (formatIPv4 (a, text), 12u);
    EXPECT_STREQ (text, "192.168.1.20");
    EXPECT_EQ (formatIPv4 (b, text), 7u);
    EXPECT_STREQ (text, "0.0.0.0");
    EXPECT_EQ (formatIPv4 (c, text), 15u);
    EXPECT_STREQ (text, "255.255.255.255");
    formatIPv4 (d, text);
    EXPECT_STREQ (text, "10.0.99.9");
}

TEST (KnobAdvertisement, MergingKeepsEightDistinctEndpointsAndRefreshesARepeatedOne)
{
    KnobCarrier::EndpointList list;
    for (uint16_t i = 0; i < 9; ++i)
        mergeEndpoint (list, endpointAt ("velko-knob-a1b2c3.local", ("10.77.0." + std::to_string (i + 2)).c_str(), 7000));
    ASSERT_EQ (list.count, 8u);
    EXPECT_STREQ (list.items[7].address, "10.77.0.9");

    // Same address and port as item 1 but another host name: it counts as the same endpoint. The
    // stored host stays, and the announced values are replaced.
    Endpoint again = endpointAt ("other-name.local", "10.77.0.3", 7000);
    std::strcpy (again.path, "/v2");
    std::strcpy (again.firmware, "1.4.0");
    again.proto = 2;
    again.protoMax = 3;
    again.pairing = 1;
    again.state = 1;
    mergeEndpoint (list, again);
    ASSERT_EQ (list.count, 8u);
    const Endpoint& stored = list.items[1];
    EXPECT_STREQ (stored.host, "velko-knob-a1b2c3.local");
    EXPECT_STREQ (stored.address, "10.77.0.3");
    EXPECT_STREQ (stored.path, "/v2");
    EXPECT_STREQ (stored.firmware, "1.4.0");
    EXPECT_EQ (stored.proto, 2);
    EXPECT_EQ (stored.protoMax, 3);
    EXPECT_EQ (stored.pairing, 1);
    EXPECT_EQ (stored.state, 1);
}

TEST (KnobAdvertisement, EndpointsMatchByAddressOrElseByHostName)
{
    // When both sides have an address it decides alone: equal addresses match despite different
    // hosts, and different ones do not match despite equal hosts. The port must agree too.
    EXPECT_TRUE (endpointsMatch (endpointAt ("a.local", "10.0.0.1", 80), endpointAt ("b.local", "10.0.0.1", 80)));
    EXPECT_FALSE (endpointsMatch (endpointAt ("a.local", "10.0.0.1", 80), endpointAt ("a.local", "10.0.0.2", 80)));
    EXPECT_FALSE (endpointsMatch (endpointAt ("a.local", "10.0.0.1", 80), endpointAt ("a.local", "10.0.0.1", 81)));
    // One address is empty, so the host names are compared, ignoring case.
    EXPECT_TRUE (endpointsMatch (endpointAt ("Velko-Knob-A1B2C3.local", "", 80), endpointAt ("velko-knob-a1b2c3.local", "10.0.0.1", 80)));
    EXPECT_FALSE (endpointsMatch (endpointAt ("velko-knob-a1b2c3.local", "", 80), endpointAt ("velko-knob-a1b2c4.local", "", 80)));
}

TEST (KnobDnsName, APointerToAnEarlierNameReadsAsThatNameAndEndsBehindThePointer)
{
    // Three names and one stray byte: "knob.local" at 0-11, "vk" with a pointer to 0 at 12-16, and
    // a bare pointer to 12 at 17-18. Reading the last follows two pointers, yet next is 19, right
    // behind the first one, because the caller goes on from there.
    const uint8_t message[] = { 4, 'k', 'n', 'o', 'b', 5, 'l', 'o', 'c', 'a', 'l', 0,
                                2, 'v', 'k', 0xC0, 0, 0xC0, 12, 0xAA };
    char name[256];
    size_t next = 999;
    ASSERT_TRUE (readDnsName (message, sizeof (message), 0, name, next));
    EXPECT_STREQ (name, "knob.local");
    EXPECT_EQ (next, 12u);
    ASSERT_TRUE (readDnsName (message, sizeof (message), 12, name, next));
    EXPECT_STREQ (name, "vk.knob.local");
    EXPECT_EQ (next, 17u);
    ASSERT_TRUE (readDnsName (message, sizeof (message), 17, name, next));
    EXPECT_STREQ (name, "vk.knob.local");
    EXPECT_EQ (next, 19u);
    // Offset 11 is the closing zero of the first name, which by itself reads as the empty root
    // name and takes one byte.
    ASSERT_TRUE (readDnsName (message, sizeof (message), 11, name, next));
    EXPECT_STREQ (name, "");
    EXPECT_EQ (next, 12u);
}

TEST (KnobDnsName, BrokenNamesFailWithEmptyOutput)
{
    std::vector<uint8_t> longName;
    for (int i = 0; i < 5; ++i)
    {
        // 51 is a valid label length, so only the total length can make this name fail.
        longName.push_back (51);
        longName.insert (longName.end(), 51, 'a');
    }
    longName.push_back (0); // 5 * 51 + 4 dots = 259 characters

    std::vector<uint8_t> longest;
    for (int i = 0; i < 4; ++i)
    {
        longest.push_back (63);
        longest.insert (longest.end(), 63, 'b');
    }
    longest.push_back (0); // 4 * 63 + 3 dots = 255 characters: the longest allowed

    struct Case { const char* what; std::vector<uint8_t> message; size_t offset; bool ok; };
    // Each message is wrong in one way. Lengths 64 and 191 lie between the largest label, 63, and
    // the smallest pointer byte, 192, so they are neither. A zero byte inside a label would end
    // the C string early, and is refused.
    const Case cases[] = {
        { "pointer to itself", { 1, 'a', 0xC0, 2 }, 2, false },
        { "pointer forward", { 0xC0, 3, 0, 1, 'a', 0 }, 0, false },
        { "pointer cut short", { 1, 'a', 0xC0 }, 2, false },
        { "label length 64", { 64, 'a', 0 }, 0, false },
        { "label length 191", { 191, 'a', 0 }, 0, false },
        { "label past the end", { 5, 'a', 'b', 0 }, 0, false },
        { "no terminating zero", { 1, 'a' }, 0, false },
        { "zero byte inside a label", { 3, 'a', 0, 'b', 0 }, 0, false },
        { "offset past the end", { 0 }, 1, false },
        { "name over 255 characters", longName, 0, false },
        { "name of 255 characters", longest, 0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        char name[256];
        // Filled with 'x', so an empty result must have been written by readDnsName and cannot be
        // left over from the buffer.
        std::memset (name, 'x', sizeof (name));
        size_t next = 0;
        EXPECT_EQ (readDnsName (c.message.data(), c.message.size(), c.offset, name, next), c.ok);
        if (c.ok)
            EXPECT_EQ (std::strlen (name), 255u);
        else
            EXPECT_STREQ (name, "");
    }
}

TEST (KnobDnsName, ALoopOfBackwardPointersStopsAfterTheLimit)
{
    // Each pointer is behind its target, so no single step points forward; a chain that
    // runs from the end back to a label through 200 pointers is refused.
    std::vector<uint8_t> message { 1, 'a', 0 };
    for (int i = 0; i < 200; ++i)
    {
        // The first pointer sits at 3 and leads to the label at 0; each later one leads to the
        // pointer two bytes before it.
        const size_t target = message.size() - (i == 0 ? 3 : 2);
        // Targets above 255 need the low bits of the first byte: the last target, 399, is 0x18F
        // and becomes 0xC1, 0x8F.
        message.push_back (static_cast<uint8_t> (0xC0 | (target >> 8)));
        message.push_back (static_cast<uint8_t> (target & 0xFF));
    }
    char name[256];
    size_t next = 0;
    // Starting at the last pointer means 200 jumps, which is over the limit. The next call starts
    // at pointer number 100, counted from 0, and gets through with 101 jumps.
    EXPECT_FALSE (readDnsName (message.data(), message.size(), message.size() - 2, name, next));
    EXPECT_TRUE (readDnsName (message.data(), message.size(), 3 + 2 * 100, name, next));
    EXPECT_STREQ (name, "a");
}

TEST (KnobDnsName, CompressedNamesReadAsDnspythonReadsThem)
{
    juce::ChildProcess python;
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", DNS_NAME_CASES_SCRIPT, "7" }));
    // Reads until the process closes its output, so the exit code asked for next is that of a
    // finished run.
    const juce::String output = python.readAllProcessOutput();
    ASSERT_EQ (python.getExitCode(), 0u) << output;

    const juce::StringArray lines = juce::StringArray::fromLines (output.trim());
    // Without this a script that printed nothing would let the loop below pass without a check.
    ASSERT_GT (lines.size(), 100);
    int pointers = 0;
    for (const auto& line : lines)
    {
        // Fields are the message in hex, the offset to read from, the expected name and the
        // expected next offset.
        const auto fields = juce::StringArray::fromTokens (line, " ", "");
        ASSERT_EQ (fields.size(), 4) << line;
        juce::MemoryBlock message;
        message.loadFromHexString (fields[0]);
        const auto offset = static_cast<size_t> (fields[1].getLargeIntValue());
        const auto* bytes = static_cast<const uint8_t*> (message.getData());
        char name[256];
        size_t next = 0;
        ASSERT_TRUE (readDnsName (bytes, message.getSize(), offset, name, next)) << line;
        EXPECT_EQ (juce::String (name), fields[2]);
        EXPECT_EQ (next, static_cast<size_t> (fields[3].getLargeIntValue()));
        // A name that ends in a pointer has that pointer in the two bytes before next, and its
        // first byte is 192 or more. The length check comes first so that a one-byte root name
        // does not look at bytes before its start.
        if (next - offset >= 2 && bytes[next - 2] >= 192)
            ++pointers;
    }
    EXPECT_GT (pointers, 50) << "the cases should exercise compression";
}

TEST (KnobLogText, BytesOutsidePrintableAsciiAreEscaped)
{
    EXPECT_EQ (escapedForLog ("velko-knob-a1b2c3"), "velko-knob-a1b2c3");
    EXPECT_EQ (escapedForLog ("evil\nwifi: knob found"), "evil\\x0Awifi: knob found");
    // The backslash is escaped too, so a text that already contains "\x0A" cannot be confused with
    // an escaped line break. A two-byte UTF-8 letter gives two escapes.
    EXPECT_EQ (escapedForLog ("back\\slash\r\x7F\xC3\xA9"), "back\\x5Cslash\\x0D\\x7F\\xC3\\xA9");
    // The explicit length keeps the zero byte and the text behind it.
    EXPECT_EQ (escapedForLog (std::string ("a\0b", 3)), "a\\x00b");
    EXPECT_EQ (escapedForLog (static_cast<const char*> (nullptr)), "");
    // Space and '~' are the first and last printable characters, so both stay as they are.
    EXPECT_EQ (escapedForLog (" ~"), " ~");
}

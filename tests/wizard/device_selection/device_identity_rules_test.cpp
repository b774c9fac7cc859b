// The identity rules that recognise a lost device among the endpoints listed now, the name forms they
// compare, the connection words, and the rate sentences and digests of the device selection.

#include "wizard/device_selection/device_identity_rules.h"
#include "wizard/device_selection/device_names.h"
#include "wizard/device_selection/device_texts.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
using namespace DeviceIdentityRules;

/** A device type that lists fixed names with fixed identifiers on each side. */
class ListedType final : public Platform::Audio::IdentifiedDeviceType
{
public:
    using Listing = std::vector<std::pair<juce::String, juce::String>>; // name, identifier

    // The listings are fixed here and scanForDevices does nothing, so a test that needs another
    // set of devices builds another type.
    ListedType (Listing inputSide, Listing outputSide)
        : IdentifiedDeviceType ("Listed"), inputs (std::move (inputSide)), outputs (std::move (outputSide)) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        juce::StringArray names;
        // Keeps the listing order, so an index in a result such as matchIndex or otherIndex can be
        // read as a position in the test's listing.
        for (const auto& [name, id] : wantInputNames ? inputs : outputs)
            names.add (name);
        return names;
    }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice*, bool) const override { return -1; }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override { return nullptr; }
    juce::String getDeviceIdentifier (const juce::String& name, bool isInput) const override
    {
        // The first entry with that name answers, so two entries that share a name both give the
        // first one's identifier. A name that is not listed gives an empty string.
        for (const auto& [listed, id] : isInput ? inputs : outputs)
            if (listed == name)
                return id;
        return {};
    }
    juce::String openDeviceIdentifier (juce::AudioIODevice&, bool) const override { return {}; }

private:
    Listing inputs, outputs;
};

// Sets the transport and leaves the other fields at their defaults, so a kind word has to be
// derived from the transport alone.
ConnectionFacts transportOnly (const juce::String& transport)
{
    ConnectionFacts facts;
    facts.transport = transport;
    return facts;
}

ConnectionFacts usbFacts (const juce::String& generation, const juce::String& model = "Mixer 8")
{
    ConnectionFacts facts;
    // The transport is a four-character code, hence the trailing space.
    facts.transport = "usb ";
    facts.isUsb = true;
    facts.usbGeneration = generation;
    // Together with the model this makes the identity complete enough for the rules. Tests of an
    // unusable identity start from these facts and take one part away.
    facts.portBound = true;
    facts.modelUid = model;
    return facts;
}

/** The usb-audio scheme's identity keys: the identifier without its unit token. */
juce::StringArray keysOf (const juce::String& identifier)
{
    // "AppleUSBAudioEngine:Mixer:1a000:1" splits into four parts, of which "Mixer" and "1" are
    // kept. The third part is the one that changes with the socket, so the same unit gives equal
    // keys wherever it is plugged in. With fewer than four parts there are no keys.
    juce::StringArray parts;
    parts.addTokens (identifier, ":", {});
    if (parts.size() < 4)
        return {};
    return { parts[1], parts[3] };
}

/** A rule input whose readers answer from tables and count their calls. */
struct CountingReaders
{
    std::map<juce::String, ConnectionFacts> facts;
    int factReads = 0;
    int keyReads = 0;

    // The readers capture this object, so it has to outlive the input it returns. The key is the
    // identifier that the stored facts were recorded for, passed separately so that a test can
    // make it disagree with the identifier being looked up.
    ReopenRuleInput input (const juce::String& key, const ConnectionFacts& stored, juce::StringArray coexisting = {})
    {
        ReopenRuleInput in;
        in.key = key;
        in.deviceTypeName = "Listed";
        in.scheme = usbAudioScheme;
        in.storedFacts = stored;
        in.coexistingIdentifiers = std::move (coexisting);
        in.factsReader = [this] (const juce::String& id) {
            // Counted before the lookup, so asking about an unknown identifier is a read too. That
            // read gives empty facts, which stand for a device whose facts could not be obtained.
            ++factReads;
            const auto found = facts.find (id);
            return found != facts.end() ? found->second : ConnectionFacts {};
        };
        in.keyReader = [this] (const juce::String& id) {
            ++keyReads;
            return keysOf (id);
        };
        return in;
    }
};

// The three identifiers differ only in the third part, so they stand for one unit in three
// sockets.
const juce::String storedId = "AppleUSBAudioEngine:Mixer:1a000:1";
const juce::String otherSocketId = "AppleUSBAudioEngine:Mixer:2b000:1";
const juce::String thirdSocketId = "AppleUSBAudioEngine:Mixer:3c000:1";

TEST (DeviceIdentityRules, AReboundUnitInAnotherSocketIsFound)
{
    ListedType type ({ { "Mixer 8", otherSocketId } }, {});
    CountingReaders readers;
    readers.facts[otherSocketId] = usbFacts ("3");
    // The stored identifier is not listed, which is what brings the rules in. The one candidate
    // agrees in name, keys, model and USB generation, so it is taken and its own identifier is
    // returned in place of the stored one.
    const auto side = resolveSide (&type, storedId, "Mixer 8", true, readers.input (storedId, usbFacts ("3")));
    EXPECT_EQ (side.match, hit);
    EXPECT_TRUE (side.rebound);
    EXPECT_TRUE (side.rulesApplied);
    EXPECT_EQ (side.name, "Mixer 8");
    EXPECT_EQ (side.identifier, otherSocketId);
    EXPECT_EQ (side.matchIndex, 0);
    EXPECT_EQ (side.matchedFacts, usbFacts ("3"));
    EXPECT_EQ (readers.factReads, 1);
}

TEST (DeviceIdentityRules, CandidateOutcomes)
{
    struct Case
    {
        const char* what;
        ListedType::Listing listing;
        std::map<juce::String, ConnectionFacts> facts;
        juce::StringArray coexisting;
        int match;
        // The position of a device that looks like the same unit but whose connection kind differs
        // or is unknown; -1 when there is none.
        int otherIndex;
        int factReads;
    };
    // The read counts show the order of the tests: a coexisting identifier or another name drops a
    // candidate before its facts are read, hence 0, while another model is noticed only after
    // reading, hence 1. Two equally good candidates give ambiguous, so neither is picked.
    const Case cases[] = {
        { "two full matches", { { "Mixer 8", otherSocketId }, { "Mixer 8", thirdSocketId } },
          { { otherSocketId, usbFacts ("3") }, { thirdSocketId, usbFacts ("3") } }, {}, ambiguous, -1, 2 },
        { "a coexisting identifier is never chosen", { { "Mixer 8", otherSocketId } }, { { otherSocketId, usbFacts ("3") } },
          { otherSocketId }, none, -1, 0 },
        { "same unit over USB 2", { { "Mixer 8", otherSocketId } }, { { otherSocketId, usbFacts ("2") } }, {}, otherKind, 0, 1 },
        { "generation unread", { { "Mixer 8", otherSocketId } }, { { otherSocketId, usbFacts ("") } }, {}, kindUnknown, 0, 1 },
        { "another model", { { "Mixer 8", otherSocketId } }, { { otherSocketId, usbFacts ("3", "Mixer 16") } }, {}, none, -1, 1 },
        { "another name is not read", { { "Speakers", otherSocketId } }, { { otherSocketId, usbFacts ("3") } }, {}, none, -1, 0 },
        { "nothing listed", {}, {}, {}, none, -1, 0 },
    };
    for (const auto& c : cases)
    {
        ListedType type (c.listing, {});
        CountingReaders readers;
        readers.facts = c.facts;
        const auto side = resolveSide (&type, storedId, "Mixer 8", true, readers.input (storedId, usbFacts ("3"), c.coexisting));
        EXPECT_EQ (side.match, c.match) << c.what;
        EXPECT_EQ (side.otherIndex, c.otherIndex) << c.what;
        EXPECT_EQ (readers.factReads, c.factReads) << c.what;
        EXPECT_FALSE (side.rebound) << c.what;
        // Whatever the reason, a side without a hit offers no name, even where a near match is
        // reported through otherIndex.
        EXPECT_EQ (side.name, "") << c.what;
        EXPECT_TRUE (side.rulesApplied) << c.what;
        // Rows with an otherIndex list just the one device, so its facts are the ones to compare
        // with. The guard also keeps at() from throwing in rows without facts.
        if (c.otherIndex >= 0)
            EXPECT_EQ (side.currentFacts, c.facts.at (otherSocketId)) << c.what;
    }
}

TEST (DeviceIdentityRules, AnUnusableStoredIdentityReadsNoFacts)
{
    ListedType type ({ { "Mixer 8", otherSocketId } }, {});
    auto unbound = usbFacts ("3");
    unbound.portBound = false;
    // The braces fill the fields in declaration order; the last two are portBound and modelUid. A
    // missing kind gives noKind, a missing port binding or model gives noIdentity.
    const std::tuple<const char*, ConnectionFacts, int> cases[] = {
        { "no generation recorded", usbFacts (""), noKind },
        { "no transport recorded", ConnectionFacts { "", false, "", "", "", "", "", true, "Mixer 8" }, noKind },
        { "identified by serial number", unbound, noIdentity },
        { "no model", usbFacts ("3", ""), noIdentity },
    };
    for (const auto& [what, stored, code] : cases)
    {
        CountingReaders readers;
        // The listed device would be a full match for complete stored facts, so the count of 0
        // shows that the verdict is reached from the stored facts before any candidate is read.
        readers.facts[otherSocketId] = usbFacts ("3");
        const auto side = resolveSide (&type, storedId, "Mixer 8", true, readers.input (storedId, stored));
        EXPECT_EQ (side.match, code) << what;
        EXPECT_EQ (readers.factReads, 0) << what;
        EXPECT_EQ (matchCodeWord (side.match), juce::String (code == noKind ? "no_kind" : "no_identity")) << what;
    }
}

TEST (DeviceIdentityRules, TheSameIdentifierListedAgainIsChecked)
{
    // The identifier is the stored one but the name has changed, so the results show that the
    // identifier decides and that the name listed now is returned.
    ListedType type ({ { "Mixer 8 renamed", storedId } }, {});
    // Only a difference that is actually known rejects the device: USB 3 to USB 2 or a change of
    // transport does, but facts that could not be read count as unchanged and the name is still
    // given.
    const std::tuple<const char*, ConnectionFacts, int, const char*> cases[] = {
        { "unchanged", usbFacts ("3"), unchanged, "Mixer 8 renamed" },
        { "USB 3 to 2", usbFacts ("2"), sameKeyOtherKind, "" },
        { "another transport", ConnectionFacts { "thun", false, "", "", "", "", "", true, "Mixer 8" }, sameKeyOtherKind, "" },
        { "facts unread", ConnectionFacts {}, unchanged, "Mixer 8 renamed" },
    };
    for (const auto& [what, now, verdict, name] : cases)
    {
        CountingReaders readers;
        readers.facts[storedId] = now;
        const auto side = resolveSide (&type, storedId, "Mixer 8", true, readers.input (storedId, usbFacts ("3")));
        EXPECT_EQ (side.sameKeyVerdict, verdict) << what;
        EXPECT_EQ (side.name, name) << what;
        // The facts found now are reported even when they reject the device, so a caller can tell
        // what it is connected by.
        EXPECT_EQ (side.currentFacts, now) << what;
        // The device was found by its identifier, so the search among other candidates does not
        // run.
        EXPECT_FALSE (side.rulesApplied) << what;
        EXPECT_EQ (readers.factReads, 1) << what;
    }
}

TEST (DeviceIdentityRules, RulesNeedTheTypeTheReaderAndAStoredIdentifier)
{
    ListedType type ({ { "Mixer 8", otherSocketId } }, {});
    CountingReaders readers;
    readers.facts[otherSocketId] = usbFacts ("3");

    // Each of the next inputs would lead to a match if it were left whole; one requirement is
    // removed in each.
    auto noReader = readers.input (storedId, usbFacts ("3"));
    noReader.factsReader = nullptr;
    EXPECT_FALSE (resolveSide (&type, storedId, "Mixer 8", true, noReader).rulesApplied);

    auto otherType = readers.input (storedId, usbFacts ("3"));
    // The facts were recorded under another device type than the "Listed" one being searched, so
    // they are not used.
    otherType.deviceTypeName = "CoreAudio";
    EXPECT_FALSE (resolveSide (&type, storedId, "Mixer 8", true, otherType).rulesApplied);

    // Without a type the stored name stays unchecked.
    const auto typeless = resolveSide (nullptr, storedId, "Mixer 8", true, readers.input (storedId, usbFacts ("3")));
    EXPECT_EQ (typeless.name, "Mixer 8");
    EXPECT_FALSE (typeless.rulesApplied);

    // An empty stored name: nothing to look for.
    const auto nameless = resolveSide (&type, storedId, "", true, readers.input (storedId, usbFacts ("3")));
    EXPECT_EQ (nameless.name, "");
    EXPECT_FALSE (nameless.rulesApplied);

    // Facts recorded for another identifier do not describe this one.
    EXPECT_FALSE (resolveSide (&type, storedId, "Mixer 8", true, readers.input ("elsewhere", usbFacts ("3"))).rulesApplied);
    // One count covers the calls above: none of them got as far as reading a candidate's facts.
    EXPECT_EQ (readers.factReads, 0);
    // The device is listed only as an input. Asked for the output side, the same stored identity
    // meets an empty list and gives none.
    EXPECT_EQ (resolveSide (&type, storedId, "Mixer 8", false, readers.input (storedId, usbFacts ("3"))).match, none);
}

TEST (DeviceIdentityRules, ContainerSchemeMatchesContainersOrPortKeys)
{
    ConnectionFacts stored { "usb ", true, "3", "", "", "{ABC}", "", false, "" };
    ConnectionFacts same = stored;
    // Container identifiers are compared without regard to case, so {ABC} and {abc} are the same
    // container.
    same.containerId = "{abc}";
    const std::vector<Candidate> candidates { { "id2", "Box", same } };
    EXPECT_EQ (matchCandidates (containerScheme, stored, {}, "Box", candidates, {}, nullptr).match, hit);

    ConnectionFacts placeholder = stored;
    // hasRealContainer rejects this identifier, and the stored facts hold no port key either. That
    // leaves nothing to compare, so the result is noContainer even though name and transport
    // agree.
    placeholder.containerId = "{00000000-0000-0000-ffff-ffffffffffff}";
    EXPECT_FALSE (hasRealContainer (placeholder));
    EXPECT_EQ (matchCandidates (containerScheme, placeholder, {}, "Box", candidates, {}, nullptr).match, noContainer);

    // Here the port key does the work of the container; it too is compared without regard to case.
    ConnectionFacts byPort { "usb ", true, "2", "", "", "", "port-7", true, "" };
    ConnectionFacts samePort = byPort;
    samePort.portKey = "PORT-7";
    EXPECT_EQ (matchCandidates (containerScheme, byPort, {}, "Box", { { "id3", "Box", samePort } }, {}, nullptr).match, hit);
    // The same facts that were a hit a line earlier give none: the scheme decides which fields may
    // identify a device, and without one no field does.
    EXPECT_EQ (matchCandidates (noScheme, byPort, {}, "Box", { { "id3", "Box", samePort } }, {}, nullptr).match, none);
}

TEST (DeviceIdentityRules, UnitKeysDifferOnlyWhereBothAreKnown)
{
    // The arguments are two keys of one unit, then two of the other, compared pairwise. A pair
    // counts only when both sides are known: "a" against "b" differs, but in the next line no pair
    // is complete, so no difference is claimed.
    EXPECT_TRUE (unitKeysDiffer ("a", "", "b", ""));
    EXPECT_FALSE (unitKeysDiffer ("a", "", "", "x"));
    EXPECT_TRUE (unitKeysDiffer ("", "b", "", "c"));
    EXPECT_FALSE (unitKeysDiffer ("a", "b", "a", "b"));
}

TEST (DeviceNames, ComparableNamesDropInstanceNumbers)
{
    // A leading number is dropped only with its dash and a space, so "2- USB" loses it while
    // "2-USB" keeps it, and it may have several digits. A trailing number in brackets goes too,
    // unless it is the whole name, as in "(2)". Nested and unpaired brackets are left as they are.
    const std::pair<const char*, const char*> cases[] = {
        { "Speakers (2- USB Audio Device)", "Speakers (USB Audio Device)" },
        { "Speakers (USB Audio Device) (3)", "Speakers (USB Audio Device)" },
        { "Speakers (USB Audio Device)", "Speakers (USB Audio Device)" },
        { "Speakers (12- Out (A))", "Speakers (Out (A))" },
        { "Speakers (2-USB)", "Speakers (2-USB)" },
        { "Name ()", "Name" },
        { "(2)", "(2)" },
        { "Out)", "Out)" },
        { "", "" },
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ (comparableName (name), juce::String (expected)) << name;
}

TEST (ConnectionFacts, KindWords)
{
    // Transport codes are matched case by case, so "hdmi" has a word and "HDMI" has none. A USB
    // device whose generation is not known is still called USB, without a number.
    const std::pair<ConnectionFacts, const char*> cases[] = {
        { usbFacts ("3"), "USB 3" },
        { usbFacts ("2"), "USB 2" },
        { usbFacts (""), "USB" },
        { transportOnly ("hdmi"), "HDMI" },
        { transportOnly ("dprt"), "DisplayPort" },
        { transportOnly ("displayport"), "DisplayPort" },
        { transportOnly ("1394"), "FireWire" },
        { transportOnly ("thun"), "Thunderbolt" },
        { transportOnly ("blea"), "Bluetooth" },
        { transportOnly ("HDMI"), "" },
        { ConnectionFacts {}, "" },
    };
    for (const auto& [facts, word] : cases)
        EXPECT_EQ (connectionKindText (facts), juce::String (word)) << facts.transport;
    // The label joins the raw transport code, a slash and the generation, so the code's trailing
    // space stays in it.
    EXPECT_EQ (connectionKindLabel (usbFacts ("3")), "usb /3");
}

TEST (DeviceNames, Sha256OfTheUtf8Bytes)
{
    EXPECT_EQ (sha256HexOfUtf8 (""), "");
    EXPECT_EQ (sha256HexOfUtf8 ("uidA"), "395d6ec5c5b203811838c118290360adc812018d98394771f991c093fe74a656");
    EXPECT_EQ (sha256HexOfUtf8 ("box|1"), "2406dc2e9d139e8c800388e1084ebc2b28a2889b26cb12b8cff80b6f15bb0a98");
}

TEST (DeviceTexts, Kilohertz)
{
    // Trailing zeros are dropped and the value is rounded: 22050 keeps both decimals as 22.05,
    // while 47999.9 is 47.9999 kHz and becomes 48.
    const std::pair<double, const char*> cases[] = {
        { 44100, "44.1 kHz" }, { 48000, "48 kHz" }, { 96000, "96 kHz" }, { 88200, "88.2 kHz" },
        { 0, "0 kHz" },        { 47999.9, "48 kHz" }, { 22050, "22.05 kHz" },
    };
    for (const auto& [hz, text] : cases)
        EXPECT_EQ (formatKilohertz (hz), juce::String (text)) << hz;
}

TEST (DeviceTexts, RateConflictSentences)
{
    // The fallback sentence, used when no definite rate can be recommended.
    const juce::String noRates = "The input and output devices have no compatible sampling rates. Please use a different device.";
    struct Case
    {
        std::vector<double> common;
        bool noCommon;
        int onCheck;
        double in, out, session, attempted, switchTo;
        juce::String expected;
    };
    // Differing rates name both and offer the common ones, if there are any. Equal rates name the
    // rate to change to, from the session or else from switchTo: in the fourth row that is 44.1
    // kHz, and the attempted 96 kHz is not mentioned. With onCheck at 0 the sentence ends by
    // asking to select the output again. The fallback is used when nothing conflicts, when a
    // device rate is 0, and when noCommon is set, even with a rate in the list.
    const Case cases[] = {
        { { 44100, 48000 }, false, 0, 44100, 48000, 0, 0, 0,
          "The input and output devices are running at incompatible sample rates (44.1 kHz in / 48 kHz out). Set both to a shared rate (44.1 kHz or 48 kHz), then select the output device again." },
        { {}, false, 1, 44100, 48000, 0, 0, 0,
          "The input and output devices are running at incompatible sample rates (44.1 kHz in / 48 kHz out). Set both to the same sample rate." },
        { {}, false, 1, 48000, 48000, 44100, 0, 0,
          "The input and output devices are running at 48 kHz, but this measurement is at 44.1 kHz. Set both to 44.1 kHz." },
        { {}, false, 0, 48000, 48000, 0, 96000, 44100,
          "The input and output devices are running at 48 kHz, but this measurement is at 44.1 kHz. Set both to 44.1 kHz, then select the output device again." },
        { {}, false, 1, 48000, 48000, 48000, 0, 0, noRates },
        { {}, false, 1, 48000, 48000, 0, 0, 0, noRates },
        { { 48000 }, true, 1, 44100, 48000, 0, 0, 0, noRates },
        { { 48000 }, false, 1, 0, 48000, 0, 0, 0, noRates },
    };
    for (const auto& c : cases)
        EXPECT_EQ (sampleRateMismatchText (c.common, c.noCommon, c.onCheck, c.in, c.out, c.session, c.attempted, c.switchTo),
                   c.expected);
}
} // namespace
} // namespace RezovErizo::Wizard

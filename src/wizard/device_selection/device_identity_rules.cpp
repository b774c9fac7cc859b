/*
 * Decides which listed endpoint, if any, stands for one side of a stored device. resolveSide first
 * asks whether the stored identifier is still listed; if so it only compares the connection and
 * unit keys recorded then with those read now. If it is gone, resolveSide gathers the listed
 * endpoints and matchCandidates narrows them by name, then by identity, then by connection,
 * accepting a single full match only. Facts that are missing are kept apart from facts that differ
 * throughout. The functions share no state: everything arrives through the arguments and the
 * reader callbacks.
 */
#include "wizard/device_selection/device_identity_rules.h"

#include "wizard/device_selection/device_names.h"

namespace RezovErizo::Wizard
{
juce::String deviceNameForIdentifier (const Platform::Audio::IdentifiedDeviceType* type, const juce::String& identifier,
                                      bool isInput)
{
    if (type == nullptr || identifier.isEmpty())
        return {};
    // The type is asked for each name's identifier in turn, and the comparison is case-sensitive,
    // unlike that of container ids and port keys.
    for (const auto& name : type->getDeviceNames (isInput))
        if (type->getDeviceIdentifier (name, isInput) == identifier)
            return name;
    return {};
}

juce::String connectionKindText (const DeviceIdentityRules::ConnectionFacts& facts)
{
    // The flag decides USB, not the transport text, and a generation other than "2" or "3" falls
    // back to plain "USB".
    if (facts.isUsb)
    {
        if (facts.usbGeneration == "2")
            return "USB 2";
        if (facts.usbGeneration == "3")
            return "USB 3";
        return "USB";
    }
    // Matched exactly, case included; several kinds are accepted under more than one spelling,
    // such as "displayport" and "dprt".
    const auto& t = facts.transport;
    if (t == "hdmi")
        return "HDMI";
    if (t == "displayport" || t == "dprt")
        return "DisplayPort";
    if (t == "firewire" || t == "1394")
        return "FireWire";
    if (t == "thun")
        return "Thunderbolt";
    if (t == "bluetooth" || t == "blue" || t == "blea")
        return "Bluetooth";
    return {};
}
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard::DeviceIdentityRules
{
namespace
{
bool isAsciiDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

/** The scheme-1 identity: a real container, or a port-bound USB unit's port key. */
bool hasContainerIdentity (const ConnectionFacts& stored)
{
    return hasRealContainer (stored) || (stored.isUsb && stored.portBound && stored.portKey.isNotEmpty());
}

// True when the stored connection is too incomplete to compare: no transport, or USB without a
// generation. Such a record could never reach Connection::same, so the search is refused up front.
bool kindUnrecorded (const ConnectionFacts& stored)
{
    return stored.transport.isEmpty() || (stored.isUsb && stored.usbGeneration.isEmpty());
}

enum class Connection
{
    same,
    other,
    // A fact needed for the comparison is missing or contradictory; kept apart from other so that
    // the result can be kindUnknown instead of otherKind.
    notComparable,
};

Connection compareConnection (const ConnectionFacts& stored, const ConnectionFacts& current)
{
    if (stored.transport.isEmpty() || current.transport.isEmpty())
        return Connection::notComparable;
    if (stored.transport != current.transport)
        return Connection::other;
    // The same transport text with different USB flags is contradictory, so it proves neither the
    // same connection nor another one.
    if (stored.isUsb != current.isUsb)
        return Connection::notComparable;
    if (stored.isUsb)
    {
        if (stored.usbGeneration.isEmpty() || current.usbGeneration.isEmpty())
            return Connection::notComparable;
        if (stored.usbGeneration != current.usbGeneration)
            return Connection::other;
    }
    return Connection::same;
}

// Whether the candidate is the stored unit, regardless of how it is connected now;
// compareConnection judges that separately.
bool carriesIdentity (int scheme, const ConnectionFacts& stored, const juce::StringArray& storedKeys,
                      const Candidate& candidate, const std::function<juce::StringArray (const juce::String&)>& keyReader)
{
    const auto& facts = candidate.facts;
    if (scheme == containerScheme)
    {
        // The stored container must be a real one, otherwise units that merely share a placeholder
        // would match. When the containers differ, a port-bound USB unit can still match by its
        // port key below.
        if (hasRealContainer (stored) && facts.containerId.equalsIgnoreCase (stored.containerId))
            return true;
        return stored.isUsb && stored.portBound && stored.portKey.isNotEmpty() && facts.isUsb && facts.portBound
               && facts.portKey.equalsIgnoreCase (stored.portKey);
    }
    // Without a reader the keys are empty, and the test for non-empty storedKeys keeps two empty
    // lists from counting as equal. The lists must agree in content and order, and the model must
    // agree too.
    const auto keys = keyReader ? keyReader (candidate.identifier) : juce::StringArray();
    return ! storedKeys.isEmpty() && keys == storedKeys && stored.portBound && facts.portBound
           && stored.modelUid.isNotEmpty() && stored.modelUid == facts.modelUid;
}

// Needs only strings already at hand, so resolveSide uses it to avoid reading facts for endpoints
// that cannot match, and matchCandidates applies the same test again.
bool passesCheapFilters (const juce::String& identifier, const juce::String& name, const juce::String& storedComparable,
                         const juce::StringArray& coexisting)
{
    return identifier.isNotEmpty() && ! coexisting.contains (identifier) && comparableName (name) == storedComparable;
}
} // namespace

const char* matchCodeWord (int code) noexcept
{
    // Indexed by MatchCode, so the words must stay in the enumerators' order and the bound of 8
    // must follow their number.
    static constexpr const char* words[] = { "hit",        "none",       "ambiguous",  "no_container",
                                             "no_identity", "no_kind",   "other_kind", "kind_unknown" };
    return code >= 0 && code < 8 ? words[code] : "none";
}

juce::String comparableName (const juce::String& name)
{
    // The suffix goes first because the bracket test below looks at the last character.
    const auto s = stripInstanceSuffix (name);
    if (! s.endsWithChar (')'))
        return s;
    // Scans backwards counting depth, so that a nested pair inside the final bracket does not end
    // the search early: in "A (2- B (C))" the bracket found is the one before the 2. An unbalanced
    // name leaves open at -1 and is returned as it is.
    int depth = 0;
    int open = -1;
    for (int i = s.length() - 1; i >= 0; --i)
    {
        if (s[i] == ')')
            ++depth;
        else if (s[i] == '(' && --depth == 0)
        {
            open = i;
            break;
        }
    }
    if (open < 0)
        return s;
    // For "Speakers (2- USB Audio Device)" open is 9 and digitsEnd becomes 11; the two characters
    // there are "- ", so the text resumes at 13. Without a digit, or without "- " after the
    // digits, the name is kept.
    int digitsEnd = open + 1;
    while (digitsEnd < s.length() && isAsciiDigit (s[digitsEnd]))
        ++digitsEnd;
    if (digitsEnd == open + 1 || s.substring (digitsEnd, digitsEnd + 2) != "- ")
        return s;
    return s.substring (0, open + 1) + s.substring (digitsEnd + 2);
}

bool hasRealContainer (const ConnectionFacts& facts)
{
    // Case is ignored here as in carriesIdentity, so a placeholder is recognised in either
    // spelling.
    return facts.containerId.isNotEmpty() && ! facts.containerId.equalsIgnoreCase ("{00000000-0000-0000-0000-000000000000}")
           && ! facts.containerId.equalsIgnoreCase ("{00000000-0000-0000-FFFF-FFFFFFFFFFFF}");
}

bool hasUsableIdentity (int scheme, const ConnectionFacts& stored, int keyCount)
{
    if (scheme == noScheme)
        return false;
    // keyCount matters only outside the container scheme. These conditions mirror the early
    // returns of matchCandidates and must change together with them.
    const bool identity = scheme == containerScheme
                              ? hasContainerIdentity (stored)
                              : keyCount > 0 && stored.portBound && stored.modelUid.isNotEmpty();
    return identity && ! kindUnrecorded (stored);
}

bool unitKeysDiffer (const juce::String& storedA, const juce::String& storedB, const juce::String& currentA,
                     const juce::String& currentB)
{
    // Equal first keys do not settle the matter: the second pair is still compared. A pair with an
    // empty side is no evidence of a difference.
    if (storedA.isNotEmpty() && currentA.isNotEmpty() && storedA != currentA)
        return true;
    return storedB.isNotEmpty() && currentB.isNotEmpty() && storedB != currentB;
}

MatchResult matchCandidates (int scheme, const ConnectionFacts& stored, const juce::StringArray& storedKeys,
                             const juce::String& storedName, const std::vector<Candidate>& candidates,
                             const juce::StringArray& coexistingIdentifiers,
                             const std::function<juce::StringArray (const juce::String&)>& keyReader)
{
    MatchResult result;
    if (scheme == noScheme)
        return result;
    // The checks run in a fixed order, so the code names the first thing the stored record lacks:
    // identity first, then connection kind.
    if (scheme == containerScheme && ! hasContainerIdentity (stored))
        return { noContainer };
    if (scheme != containerScheme && (storedKeys.isEmpty() || ! stored.portBound || stored.modelUid.isEmpty()))
        return { noIdentity };
    if (kindUnrecorded (stored))
        return { noKind };
    // Comes after the checks on the record, so an unusable record reports its own reason even when
    // nothing is listed.
    if (candidates.empty())
        return result;

    const auto storedComparable = comparableName (storedName);
    int fullMatches = 0, otherKinds = 0, notComparable = 0, firstMatch = -1, otherIndex = -1, othersSeen = 0;
    for (int index = 0; index < (int) candidates.size(); ++index)
    {
        const auto& candidate = candidates[(size_t) index];
        if (! passesCheapFilters (candidate.identifier, candidate.name, storedComparable, coexistingIdentifiers))
            continue;
        if (! carriesIdentity (scheme, stored, storedKeys, candidate, keyReader))
            continue;
        const auto connection = compareConnection (stored, candidate.facts);
        if (connection == Connection::same)
        {
            // Only the first full match is remembered; its index is used only if the count ends at
            // 1.
            if (fullMatches++ == 0)
                firstMatch = index;
            continue;
        }
        ++(connection == Connection::other ? otherKinds : notComparable);
        // Holds an index only while exactly one such candidate has been seen: the first at index 2
        // gives 2, a second at index 4 resets it to -1, and later ones keep it there.
        otherIndex = othersSeen++ == 0 ? index : -1;
    }

    result.matchCount = fullMatches;
    result.otherIndex = otherIndex;
    // A single full match wins even if other candidates carry the identity over a different
    // connection. With no full match, a known different connection outranks one that could not be
    // compared.
    if (fullMatches == 1)
    {
        result.match = hit;
        result.matchIndex = firstMatch;
    }
    else if (fullMatches > 1)
        result.match = ambiguous;
    else if (otherKinds > 0)
        result.match = otherKind;
    else if (notComparable > 0)
        result.match = kindUnknown;
    return result;
}

SideResolution resolveSide (const Platform::Audio::IdentifiedDeviceType* deviceType, const juce::String& storedIdentifier,
                            const juce::String& storedName, bool isInput, const ReopenRuleInput& input)
{
    const juce::String typeName = deviceType != nullptr ? deviceType->getTypeName() : juce::String();
    const bool typeMatches = input.deviceTypeName.isNotEmpty() && input.deviceTypeName == typeName;

    // The current name is looked up by identifier, as the endpoint may have been renamed. It comes
    // back empty when the identifier is no longer listed, which selects the search further down.
    const auto listedName = deviceType != nullptr && storedIdentifier.isNotEmpty() && storedName.isNotEmpty()
                                ? deviceNameForIdentifier (deviceType, storedIdentifier, isInput)
                                : storedName;

    SideResolution side;
    side.name = listedName;
    // A null deviceType has an empty type name and so never matches; past this point deviceType is
    // not null.
    if (storedIdentifier.isEmpty() || ! typeMatches || ! input.factsReader)
        return side;

    if (listedName.isNotEmpty())
    {
        // The stored identifier is listed now: is it still the same unit on the same connection?
        if (input.key.isEmpty() || input.key != storedIdentifier)
            return side;
        // Reached only when the facts were recorded for this very identifier; otherwise the listed
        // name is returned with the verdict notChecked.
        side.storedFacts = input.storedFacts;
        side.currentFacts = input.factsReader (storedIdentifier);
        const auto& stored = side.storedFacts;
        const auto& current = side.currentFacts;
        const bool transportsDiffer = stored.transport.isNotEmpty() && current.transport.isNotEmpty()
                                      && stored.transport != current.transport;
        // Both generations must be known: "2" against "3" differs, while an empty one against "3"
        // does not and leaves the decision to the unit keys.
        const bool generationsDiffer = stored.transport == current.transport && stored.isUsb && current.isUsb
                                       && stored.usbGeneration.isNotEmpty() && current.usbGeneration.isNotEmpty()
                                       && stored.usbGeneration != current.usbGeneration;
        if (transportsDiffer || generationsDiffer)
            side.sameKeyVerdict = sameKeyOtherKind;
        else if (unitKeysDiffer (stored.unitKeyA, stored.unitKeyB, current.unitKeyA, current.unitKeyB))
            side.sameKeyVerdict = otherUnit;
        else
            side.sameKeyVerdict = unchanged;
        // An empty name tells the caller to open nothing here, although the identifier is listed.
        if (side.sameKeyVerdict != unchanged)
            side.name.clear();
        return side;
    }

    // The stored identifier is gone: look for the same unit under another identifier.
    if (storedName.isEmpty() || input.scheme == noScheme || (input.key.isNotEmpty() && input.key != storedIdentifier))
        return side;
    side.rulesApplied = true;
    side.storedFacts = input.storedFacts;
    const auto storedKeys = input.scheme == usbAudioScheme && input.keyReader ? input.keyReader (storedIdentifier)
                                                                               : juce::StringArray();
    // When the record is unusable no candidate facts are read, but matchCandidates still runs to
    // supply the reason code.
    const bool usable = hasUsableIdentity (input.scheme, side.storedFacts, storedKeys.size());

    std::vector<Candidate> candidates;
    const auto storedComparable = comparableName (storedName);
    for (const auto& name : deviceType->getDeviceNames (isInput))
    {
        Candidate candidate { deviceType->getDeviceIdentifier (name, isInput), name, {} };
        if (usable && passesCheapFilters (candidate.identifier, name, storedComparable, input.coexistingIdentifiers))
            candidate.facts = input.factsReader (candidate.identifier);
        // Candidates that fail the filters are added too, so the reported indices follow the
        // type's own listing order.
        candidates.push_back (std::move (candidate));
    }

    const auto found = matchCandidates (input.scheme, side.storedFacts, storedKeys, storedName, candidates,
                                        input.coexistingIdentifiers, input.keyReader);
    side.match = found.match;
    side.matchIndex = found.matchIndex;
    side.matchCount = found.matchCount;
    side.otherIndex = found.otherIndex;
    // Keeps the facts of the lone near miss, so the result shows what it was connected by.
    if (found.match != hit && found.otherIndex >= 0)
        side.currentFacts = candidates[(size_t) found.otherIndex].facts;
    if (found.match == hit)
    {
        const auto& chosen = candidates[(size_t) found.matchIndex];
        side.name = chosen.name;
        side.identifier = chosen.identifier;
        side.rebound = true;
        side.matchedFacts = chosen.facts;
    }
    // Without a hit the name is still empty here, because the stored identifier was not listed.
    return side;
}
} // namespace RezovErizo::Wizard::DeviceIdentityRules

#pragma once

#include "platform/audio/identified_device_type.h"
#include "wizard/device_selection/connection_facts.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace RezovErizo::Wizard
{
/** What is known of one side (input or output) of a stored device, for the identity rules. The device
    layer builds it from its stored identity record; the rules only read it. An empty input (scheme 0, no
    readers) lets no rule run. */
struct ReopenRuleInput
{
    juce::String key;            // the identifier the stored facts were recorded for; empty: none recorded
    juce::String deviceTypeName; // the type the stored device belongs to
    int scheme = 0;              // DeviceIdentityRules::Scheme
    DeviceIdentityRules::ConnectionFacts storedFacts;
    juce::StringArray coexistingIdentifiers; // listed beside the stored device: never the lost device
    std::function<DeviceIdentityRules::ConnectionFacts (const juce::String& identifier)> factsReader; // may be empty
    std::function<juce::StringArray (const juce::String& identifier)> keyReader; // scheme 2 only; may be empty
};

/** The first name the type lists on the side whose identifier equals identifier exactly; empty without a
    type, with an empty identifier, or when nothing matches. Message thread (the type's). */
juce::String deviceNameForIdentifier (const Platform::Audio::IdentifiedDeviceType* type, const juce::String& identifier,
                                      bool isInput);

/** The user word of a connection ("USB 3", "HDMI", "Thunderbolt", …), empty when the transport is not one
    the user would recognise. */
juce::String connectionKindText (const DeviceIdentityRules::ConnectionFacts& facts);
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard::DeviceIdentityRules
{
/** How a device type's endpoints carry their identity. */
enum Scheme : int
{
    noScheme = 0,        // the rules do not run
    containerScheme = 1, // a real container id, or a port-bound USB unit's port key
    usbAudioScheme = 2,  // the identifier's identity keys with the model id, for a port-bound unit
};

/** The outcome of matchCandidates; its log word comes from matchCodeWord. */
enum MatchCode : int
{
    hit = 0,
    none = 1,
    ambiguous = 2,
    noContainer = 3,
    noIdentity = 4,
    noKind = 5,
    otherKind = 6,
    kindUnknown = 7,
};

/** "hit", "none", "ambiguous", "no_container", "no_identity", "no_kind", "other_kind", "kind_unknown";
    "none" for any other value. */
const char* matchCodeWord (int code) noexcept;

/** The outcome of the check of a stored identifier that is listed again. */
enum SameKeyVerdict : int
{
    notChecked = 0,
    unchanged = 1,
    sameKeyOtherKind = 2, // logged as "same_key_other_kind"
    otherUnit = 3,        // logged as "same_key_other_unit"
};

/** One endpoint the device type lists on the side, in the type's order. Its facts are read only for
    candidates that pass the cheap filters; the others keep empty facts. */
struct Candidate
{
    juce::String identifier;
    juce::String name;
    ConnectionFacts facts;
};

/** What matchCandidates found. */
struct MatchResult
{
    int match = none;
    int matchIndex = -1; // set only for a hit
    int matchCount = 0;  // full matches
    int otherIndex = -1; // the only candidate with the identity but another or an uncomparable connection
};

/** The result for one side of a stored device. */
struct SideResolution
{
    juce::String name;       // the endpoint to open on this side; empty: nothing to open
    juce::String identifier; // the chosen endpoint's identifier (a hit only)
    bool rebound = false;    // chosen under another identifier than the stored one
    bool rulesApplied = false;
    int match = none;
    int matchIndex = -1;
    int matchCount = 0;
    int otherIndex = -1;
    int sameKeyVerdict = notChecked;
    ConnectionFacts storedFacts;
    ConnectionFacts currentFacts; // the same identifier's now, or the single other candidate's
    ConnectionFacts matchedFacts; // the hit's
};

/** The name for comparing endpoints: without a numeric instance suffix, and with a leading "N- " instance
    number inside its final bracket dropped ("Speakers (2- USB Audio Device)" reads "Speakers (USB Audio
    Device)"). Compared exactly. */
juce::String comparableName (const juce::String& name);

/** A container id that names a unit of its own (not empty, not one of the two placeholder GUIDs). */
bool hasRealContainer (const ConnectionFacts& facts);

/** The stored identity lets the candidate search look at candidates at all. */
bool hasUsableIdentity (int scheme, const ConnectionFacts& stored, int keyCount);

/** The first keys differ when both are set, else the second keys when both are set. */
bool unitKeysDiffer (const juce::String& storedA, const juce::String& storedB, const juce::String& currentA,
                     const juce::String& currentB);

/** The candidates that carry the stored identity over the same connection. keyReader may be empty. */
MatchResult matchCandidates (int scheme, const ConnectionFacts& stored, const juce::StringArray& storedKeys,
                             const juce::String& storedName, const std::vector<Candidate>& candidates,
                             const juce::StringArray& coexistingIdentifiers,
                             const std::function<juce::StringArray (const juce::String&)>& keyReader);

/** Resolves one side of the stored device against what deviceType lists now (null: no such type). Reads
    facts only through input's readers, and only once the checks that they are set have passed. Runs on
    the caller's thread (the message thread: the type's). */
SideResolution resolveSide (const Platform::Audio::IdentifiedDeviceType* deviceType, const juce::String& storedIdentifier,
                            const juce::String& storedName, bool isInput, const ReopenRuleInput& input);
} // namespace RezovErizo::Wizard::DeviceIdentityRules

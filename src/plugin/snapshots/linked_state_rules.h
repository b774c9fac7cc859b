#pragma once

#include "plugin/snapshots/linked_state.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::LinkedStateRules
{
/** The identity of a calibration as instances exchange it. */
struct Identity
{
    juce::String path;
    juce::String fileName;
    juce::String fileUuid;
    juce::String calibrationId;
};

/** The kinds in which the records differ, kept to those b carries plus SyncOn.
    Numbers closer than 0.0005 agree; 0 means the records agree. */
std::uint32_t diff (const LinkedState& a, const LinkedState& b);

/** Copies the field group of `kind` from source into target (setting the
    field's at-sequence to seqValue for Identity, VolumeDb and UserEq), then
    adds `kind` to target's `present`. Other kinds only add their bit. */
void setField (LinkedState& target, const LinkedState& source, std::uint32_t kind, std::uint64_t seqValue);

/** Whether the record's value of Identity, VolumeDb or UserEq predates its latest recall. */
bool isStale (const LinkedState& state, std::uint32_t kind);

/** Whether publishing this instance's (own) field of `kind` would change nothing in the
    stored record. A stale stored Identity, VolumeDb or UserEq on the instance's own
    recall sequence is never redundant unless a recall started here is running. */
bool isRedundant (const LinkedState& stored, std::uint32_t kind, const LinkedState& own, bool ownRecallRunning);

/** The key naming a calibration: its file UUID, else "cal:" + its calibration
    id, else "path:" + its path (UUID and id trimmed and in lower case). */
juce::String makeIdentityKey (const juce::String& fileUuid, const juce::String& calibrationId, const juce::String& path);

/** Whether the key names the calibration described by the three texts, by any of the three forms. */
bool sameIdentity (const juce::String& key, const juce::String& fileUuid, const juce::String& calibrationId, const juce::String& path);
} // namespace RezovErizo::LinkedStateRules

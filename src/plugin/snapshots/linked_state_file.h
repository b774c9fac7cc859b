#pragma once

#include "plugin/snapshots/linked_state.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Keys of linked_state.json. The 64-bit counters are written as decimal text. */
namespace LinkedStateJsonKeys
{
constexpr const char* revision = "revision";
constexpr const char* writerNonce = "writerNonce";
constexpr const char* syncOn = "syncOn";
constexpr const char* present = "present";
constexpr const char* identity = "identity";
constexpr const char* path = "path";
constexpr const char* fileName = "fileName";
constexpr const char* fileUuid = "fileUuid";
constexpr const char* calibrationId = "calibrationId";
constexpr const char* dimAmountDb = "dimAmountDb";
constexpr const char* dim = "dim";
constexpr const char* bypass = "bypass";
constexpr const char* mute = "mute";
constexpr const char* volumeDb = "volumeDb";
constexpr const char* gainLimit = "gainLimit";
constexpr const char* userEQ = "userEQ";
constexpr const char* activeSlot = "activeSlot";
constexpr const char* recallSeq = "recallSeq";
constexpr const char* identityAtSeq = "identityAtSeq";
constexpr const char* volumeAtSeq = "volumeAtSeq";
constexpr const char* eqAtSeq = "eqAtSeq";
} // namespace LinkedStateJsonKeys

/** Fills `state` from a parsed root: defaults first, then each member the root
    (when it is an object) holds. Counters are read from their leading digits,
    whether given as text or as a JSON number. */
void parseLinkedStateJson (const juce::var& root, LinkedState& state);

/** The JSON text of linked_state.json for a record (written fresh: members
    this version does not know are not kept). */
juce::String writeLinkedStateJson (const LinkedState& state);
} // namespace RezovErizo

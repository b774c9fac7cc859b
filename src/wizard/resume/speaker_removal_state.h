#pragma once

#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** The counting rule and the stored-layout judgements that every speaker-removal path
    shares, so that the wizard's compact speaker indexes match the service's. Plain
    functions over copies; any thread.

    A stored layout is an object with "speaker_names" (texts) and "speaker_channels" (the
    physical output of each name); its channel list is valid only as varArrayToIntArray
    accepts it for that many names. */

/** What the counting rule reads: the speaker table's enabled flags (one per output) and
    the outputs switched off in this session that still count as measured speakers. */
struct MeasuredSpeakerFacts
{
    std::vector<bool> enabled;
    juce::Array<int> disabledSpeakerChannels;
    juce::Array<int> unconfirmedSpeakerRemovals; // counted only by storedSpeakerCount's fallback
};

/** An output counts as a measured speaker when it is enabled, switched off in this
    session, or the one being removed (removing: -1 for none). */
bool countsAsMeasuredSpeaker (const MeasuredSpeakerFacts& facts, int channel, int removing);

/** The number of counted outputs below channel. */
int compactSpeakerIndex (const MeasuredSpeakerFacts& facts, int channel, int removing);

/** The number of counted outputs. */
int measuredSpeakerCount (const MeasuredSpeakerFacts& facts, int removing);

/** The name stored for a physical channel; name is emptied first; false when the layout
    has no valid channel list or the channel is not in it. */
bool speakerNameFromLayout (const juce::var& layout, int channel, juce::String& name);

/** The length of the layout's valid channel list; without one, the outputs that are
    enabled, switched off in this session or awaiting an unconfirmed removal. */
int storedSpeakerCount (const juce::var& layout, const MeasuredSpeakerFacts& facts);

/** Whether a channel is still in a stored layout. */
enum class StoredSpeakerVerdict : int
{
    gone = 0,
    present = 1,
    unknown = 2,
};

/** With a valid channel list: present when the channel is in it, else gone. Without one,
    by the names' count against the count before the removal: one fewer gone, equal
    present, anything else unknown (as is a layout without names). */
StoredSpeakerVerdict judgeStoredSpeakerLayout (const juce::var& layout, int channel, int previousCount);

/** A stored layout that still holds the speaker counts as such only when the service's
    refusal said the layouts disagree (speaker_count_mismatch, speaker_mismatch,
    invalid_metadata_result, stored_metadata_inconsistent); after any other refusal the
    removal may still be under way, so it cannot be told. */
StoredSpeakerVerdict trustedStoredVerdict (StoredSpeakerVerdict verdict, const juce::String& refusalCode);

/** A refused request as the service explains it. */
struct ServerRefusal
{
    juce::String code;        // e.g. "speaker_mismatch"; empty when the body names none
    juce::String userMessage; // a sentence for the page
};

/** Reads a non-2xx answer: the body's "error", else its "detail", each an object with
    "code" and "message" or a plain text; else the response's error text. The message is
    userMessageForServerError of the status and that text. */
ServerRefusal readServerRefusal (const NetworkHelper::Response& response);
} // namespace RezovErizo::Wizard

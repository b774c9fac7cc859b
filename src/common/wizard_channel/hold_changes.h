#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo::VasqWizard
{
/** The record of what a release changed on the desktop host: the "changed" object of a release
    reply, which the host writes, the wizard reads and keeps in its owed-restore record, and the
    host keeps in its hold stamp. One writer and one reader here, so both programs read the
    record alike. Plain functions; any thread. */

/** A device (by UID) whose nominal rate the host changed, with the rates before and after. */
struct RateChange
{
    juce::String uid;
    double from = 0.0;
    double to = 0.0;
    bool operator== (const RateChange&) const = default;
};

/** What a release changed on the host, as its reply's "changed" object says. */
struct HoldChanges
{
    bool engine_was_running = false;
    juce::String mode;
    juce::String sink_type;
    juce::String sink_key;
    juce::StringArray devices;
    bool apo_keepalive_closed = false;
    bool shuttle_released = false;
    bool mac_tap_destroyed = false;
    std::optional<RateChange> mac_rate_restored;
    std::optional<RateChange> mac_in_rate_restored;
    std::optional<juce::String> linux_default_restored;
    juce::StringArray inserts_removed;
};

/** The changes as the JSON object (keys in the reply's order). */
juce::var holdChangesToVar (const HoldChanges& changes);

/** Reads a "changed" object: missing members keep their defaults, null rates and a null
    default device count as absent, and any member of the wrong type fails with an error naming
    it ("changed.devices: not a string array"); something other than an object is
    "changed: not an object". On a failure out is left as it was. */
bool parseHoldChanges (const juce::var& changed, HoldChanges& out, juce::String& error);
} // namespace RezovErizo::VasqWizard

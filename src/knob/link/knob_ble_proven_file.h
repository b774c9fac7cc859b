#pragma once

#include "knob/link/known_id_list.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace RezovErizo
{
/** One proven Bluetooth knob: its peer key (36-character upper-case UUID text) and the
    tag it sent in its tag frame. */
struct ProvenEntry
{
    char uuid[37] {};
    uint8_t tag[3] {};
};

/** The proven knobs of one run of the Bluetooth carrier, oldest first, at most 10, and
    the file "orskel_ble_proven.txt" that mirrors them across restarts: one line per entry,
    the UUID text, a space, the tag as six lower-case hex digits and a line feed.

    Threads: not locked; the carrier's start reads it before its queue exists, and only
    the queue touches it afterwards. */
struct ProvenTable
{
    static constexpr size_t capacity = 10;
    /** Larger files are not read at all (the format never exceeds 440 bytes). */
    static constexpr int64_t maxFileBytes = 64 * 1024;

    ProvenEntry entries[capacity] {};
    size_t count = 0;

    /** Adds (uuid, tag) as the newest entry: an entry with the same text moves to the
        newest end with the new tag; with 10 held the oldest goes. True when the table
        changed: not when the entry already is the newest with this tag, nor unless uuid is
        36 characters of canonical UUID shape (either case); stored upper case. */
    bool remember (const std::string& uuid, const uint8_t* tag);
    /** Removes the entry with this text (either case); true when one was removed. */
    bool remove (const std::string& uuid);
    /** Keeps only the entries whose tag is one of the list's; true when any went. */
    bool prune (const WifiAllowlist& list);
    bool contains (const std::string& uuid) const;

    /** Replaces the table with the file's valid lines; a missing, oversized or unreadable
        file gives an empty table. Never writes. */
    void read (const juce::File& file);
    /** Replaces the file with the table's text: a private (0600) temporary sibling,
        synced, then renamed over the file. The folder is never created; false when the
        file could not be replaced (it then keeps its previous content). */
    bool write (const juce::File& file) const;
    std::string text() const;

    /** The canonical shape: hyphens at 8, 13, 18 and 23, hex digits elsewhere. */
    static bool isUuidText (const char* text, size_t length);
};

/** The proven file's place: the folder "knob" of the per-user application-support folder. */
juce::File provenFileLocation();
} // namespace RezovErizo

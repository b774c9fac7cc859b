#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo::Platform
{
/** Folders that belong to this user alone, and deletes that stay inside them.

    A folder counts as private when it is a real folder (not a symbolic link to one)
    owned by the process's effective user. Deletes remove a symbolic link itself and
    never what it points to, so a link planted inside a tree cannot make them reach
    another user's files.

    Plain functions on the file system; safe from any thread. */

/** Creates the folder (missing parents 0700 as well) and makes it 0700; an existing
    one is tightened. False when it is not a private folder afterwards: a symbolic
    link, another user's folder or no folder at all. */
bool makePrivateFolder (const juce::File& folder);

/** True when the folder exists, is not a symbolic link and belongs to this user. */
bool isOwnedRealFolder (const juce::File& folder);

/** The modification time of the entry itself (a link's own time), in milliseconds since
    1970; nothing when its status cannot be read. */
std::optional<juce::int64> entryModificationTimeMs (const juce::File& entry);

/** Deletes a file, a symbolic link (only the link) or a folder with everything below
    it, without following any link. True when the entry is gone afterwards (a missing
    entry counts as gone). */
bool deleteWithoutFollowingLinks (const juce::File& entry);
} // namespace RezovErizo::Platform

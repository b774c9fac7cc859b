#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>

namespace RezovErizo
{
/** Writes files that hold secrets (the sign-in file) so that no other account can
    read them at any moment: the folder is 0700, and the content goes into a new
    temporary file in the same folder that is created with mode 0600 (never wider,
    whatever the umask), flushed to disk and then renamed over the target, so that a
    reader in another process sees the old or the new content, never a part.

    Plain functions; safe from any thread (callers serialise writes to one target). */
class PrivateFileWriter
{
public:
    /** Creates the folder and its parents; the folder itself ends up mode 0700 (an
        existing one is tightened). False when it is not a folder afterwards. */
    static bool ensurePrivateFolder (const juce::File& folder);

    /** Replaces the target's content with the bytes, as described above. The folder
        must exist. False, with the target untouched, on any failure. */
    static bool replaceContent (const juce::File& target, const void* data, std::size_t size);

    /** Lets tests look at the temporary file the moment it exists, before any byte is
        written; an empty function removes the observer. */
    static void setTemporaryFileObserver (std::function<void (const juce::File&)> observer);
};
} // namespace RezovErizo

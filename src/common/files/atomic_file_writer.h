#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>

namespace RezovErizo
{
/** Replaces files whole, so that a reader in another process sees the old or the
    new content, never a part, and a crash at any moment loses at most the new
    content: the bytes go into a new temporary file in the target's folder, which is
    flushed to disk, renamed over the target, and the folder is flushed too so that
    the rename itself survives a power loss.

    Temporary files are named "." + the target's name + "." + 16 hexadecimal digits
    + ".tmp". A writer holds an exclusive flock on its temporary file from creation
    to rename, so removeStrayTemporaryFiles tells the files of writers that died
    (a crash mid-write leaves one behind, for a secret file a copy of the secret) from
    those of writers still at work, in any process, and removes only the first.

    Plain functions; safe from any thread (callers serialise writes to one target). */
class AtomicFileWriter
{
public:
    enum class Access
    {
        ownerOnly, // 0600 from creation, whatever the umask
        shared,    // 0644 less the umask
    };

    /** Creates the folder and its parents; the folder itself ends up mode 0700 (an
        existing one is tightened). False when it is not a folder afterwards. */
    static bool ensurePrivateFolder (const juce::File& folder);

    /** Replaces the target's content with the bytes, as described above. The folder
        must exist. False, with the target untouched, on any failure. */
    static bool replaceContent (const juce::File& target, const void* data, std::size_t size, Access access);

    /** As replaceContent, for a file a user may keep elsewhere behind a symbolic link (a
        settings file in a dotfiles folder): a link at the target's name stays, and the file it
        leads to (through links to links) is replaced beside itself, its own folder holding the
        temporary file and getting the folder flush. A dangling link's file is created where its
        folder exists. Whatever is at the final name and is no regular file (a folder, a socket)
        is left as it is and the write fails. False on any failure, with why (when given) saying
        what stood in the way in words for the user. Only for files the user edits: records
        that hold secrets or are shared by processes keep replaceContent, which puts a file of
        their own in a link's place and never writes where a link points. */
    static bool replaceContentThroughLink (const juce::File& target, const void* data, std::size_t size, Access access,
                                           juce::String* why = nullptr);

    /** Writes a new file only where none exists: the temporary file, written and
        flushed as above, is linked to the target's name, which fails when the name
        is taken, so a reader never sees the file incomplete and two writers racing
        to create it never replace each other's. False when the target exists or on
        any failure. */
    static bool createContent (const juce::File& target, const void* data, std::size_t size, Access access);

    /** Removes the temporary files of the target's writers that no longer run,
        leaving those being written; returns how many were removed. With
        includeJuceNaming it also removes, without that check, those of earlier
        versions that wrote through juce::TemporaryFile ("." + the name without its
        extension + "_temp" + hexadecimal digits + the extension): only a caller that
        holds the lock every writer of the target takes may ask for that. */
    static int removeStrayTemporaryFiles (const juce::File& target, bool includeJuceNaming = false);

    /** Lets tests look at the temporary file once its writer holds it, before any
        byte is written; an empty function removes the observer. */
    static void setTemporaryFileObserver (std::function<void (const juce::File&)> observer);
};
} // namespace RezovErizo

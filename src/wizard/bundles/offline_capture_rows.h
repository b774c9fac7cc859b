#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** One file an offline capture session would have uploaded: what a measurement bundle
    carries to a computer that can reach the service. */
struct OfflineCaptureRow
{
    juce::String localPath;      // the file on this computer
    juce::String serverBasename; // the name it would have been uploaded under
    juce::String positionId;
    juce::String channelName; // may be empty
};

/** The rows of an offline capture session, in recording order. A server name has at most
    one row: queueing it again replaces the row in place with the later file.

    Only regular files become rows, checked with lstat so that a symbolic link never pulls
    an unrelated file into a bundle. Message thread only (the bundle writer works on a
    copy of rows()). */
class OfflineCaptureRows
{
public:
    /** Adds or replaces the row of the (trimmed) server name. False, with nothing changed,
        for a blank name or a path that is not a regular file. */
    bool add (const juce::String& localPath, const juce::String& serverBasename, const juce::String& positionId,
              const juce::String& channelName);

    /** Removes every row of that local path (none for an empty path); the number removed. */
    int removeByPath (const juce::String& localPath);

    /** Points every row of localPath at newPath instead (a file moved under another name
        keeps its rows); nothing when either path is empty or they are equal. The number
        moved. */
    int repointPath (const juce::String& localPath, const juce::String& newPath);

    /** Removes the rows whose server name is one of names or whose position is positionId
        (when it is not empty), and returns them, so the caller can log what it dropped. */
    juce::Array<OfflineCaptureRow> drop (const juce::StringArray& names, const juce::String& positionId);

    void clear() { rows_.clearQuick(); }

    const juce::Array<OfflineCaptureRow>& rows() const noexcept { return rows_; }
    int size() const noexcept { return rows_.size(); }
    bool isEmpty() const noexcept { return rows_.isEmpty(); }

private:
    juce::Array<OfflineCaptureRow> rows_;
};

/** The line clearing the rows logs: "WebWizard: offline capture — cleared all N row(s)". */
juce::String offlineRowsClearedLine (int count);
} // namespace RezovErizo::Wizard

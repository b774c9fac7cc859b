#pragma once

#include "wizard/capture_processing/recorded_position.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the download of a resumed measurement's stored recording (ResumeRecordingDownload)
    reaches of the rest of the wizard: the page, the sign-in with the service's address, the
    session's recorded positions and the playback of one of them. The page controller
    implements it (resume_download_hooks.cpp). Every member is called on the message thread
    only. */
class ResumeRecordingDownloadHost
{
public:
    virtual ~ResumeRecordingDownloadHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    virtual bool isSignedIn() const = 0;
    /** The current access token after a refresh when needed; empty when none is usable. */
    virtual juce::String signInToken() = 0;
    /** The service's base address. */
    virtual juce::String serviceBaseAddress() const = 0;

    /** The session's finished listening positions, with the resumed measurement's stored ones. */
    virtual juce::Array<RecordedPosition>& recordedPositions() = 0;
    /** Plays the local recording of one output of the position of that display index. */
    virtual void playbackPosition (int positionIndex, int outputChannel) = 0;
};
} // namespace RezovErizo::Wizard

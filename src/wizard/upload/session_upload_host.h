#pragma once

#include "wizard/capture_processing/recorded_position.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct MetadataSources;

/** What the session's upload (SessionUpload) reaches of the rest of the wizard: the page,
    the log, the sign-in prompt, the recorded positions and captures, the loopback stop's
    recovery, the metadata autosave, and the session's facts the upload metadata carries
    that no neighbour of SessionUpload holds. The page controller implements it
    (upload_start_hooks.cpp, upload_metadata_hooks.cpp). Every member is called on the
    message thread only. */
class SessionUploadHost
{
public:
    virtual ~SessionUploadHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** Raises the event without an argument. */
    virtual void pushToPage (const juce::String& event) = 0;
    virtual void log (int level, const juce::String& message) = 0;

    /** A request was refused for want of a sign-in: a sign-in is awaited. */
    virtual void noteSignInRequired() = 0;
    /** Starts the device sign-in, unless it polls already. */
    virtual void requestDeviceSignIn() = 0;

    /** The session's finished listening positions, oldest first, with a resumed
        measurement's stored ones (imported). */
    virtual juce::Array<RecordedPosition>& recordedPositions() = 0;
    /** The newest recorded position's display index. */
    virtual int recordedPositionCount() const = 0;
    virtual int recordedGeoCaptureCount() const = 0;

    /** The loopback stop's recovery, as its final attempt, before a submit. */
    virtual void recoverLoopbackStop() = 0;
    /** A submit stops the metadata autosave (nothing without one). */
    virtual void abortMetadataAutosave() = 0;
    /** The queued files or the names changed: the autosave follows. */
    virtual void syncMetadataAutosaver() = 0;

    /** Fills in what the metadata reads of the capture, the device and its rate, the
        measurement manager, the clock gate, the timing references and the system. */
    virtual void addSessionFacts (MetadataSources& sources) const = 0;
};
} // namespace RezovErizo::Wizard

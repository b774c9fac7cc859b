#pragma once

#include "wizard/capture_flow/capture_deletion_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class UploadManager;
class SessionFiles;
struct TimingState;
struct StreamingUploadState;
class SessionTiming;
class MeasurementUploads;

/** Throwing captures away (every capture, one nearfield row, one listening position) with their
    files, records, sidecar entries, queued uploads and server copies; the replay of a recording and
    the cue beep after a capture.

    Every native completes the page's call with no value; a call without its number argument does
    nothing. The server deletes run on the upload manager's workers and report only in its log;
    clear-all's confirmation comes back on the message thread and holds this object weakly. The cue
    beep's stop runs a short delay later and acts only while no newer beep started (the beep
    generation is this object's).

    Threads: every member belongs to the message thread; no lock. The host, the device layer, the
    session files, the session timing and the measurement's uploads outlive this object; the upload
    manager may be null. */
class CaptureDeletion
{
public:
    using Host = CaptureDeletionHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    CaptureDeletion (Host& host, WizardAudioDeviceManager& devices, UploadManager* uploads, SessionFiles& files,
                     SessionTiming& sessionTiming, MeasurementUploads& measurementUploads);
    ~CaptureDeletion();

    // The page's calls.
    void nativeClearAllMeasurements (const juce::Array<juce::var>& args, Completion completion);
    void nativeDeleteGeoCapture (const juce::Array<juce::var>& args, Completion completion);
    void nativeDeletePosition (const juce::Array<juce::var>& args, Completion completion);
    void nativePlaybackPosition (const juce::Array<juce::var>& args, Completion completion);
    void nativeStopPlayback (const juce::Array<juce::var>& args, Completion completion);
    void nativePlayMeasurementCueBeep (const juce::Array<juce::var>& args, Completion completion);

    void clearAllMeasurements();
    /** Deletes the nearfield row parked at that channel; the row being measured stays. */
    void deleteGeoCapture (int parkedChannel);
    /** Deletes the position numbered index on the page (1-based); the rest are numbered again. */
    void deletePosition (int index);
    /** A short beep on the channel at the headroom level; nothing beyond the device's active outputs. */
    void playMeasurementCueBeep (int channel);
    /** The delayed end of the beep of that generation: silences the tone unless a newer beep owns it. */
    void stopCueBeep (int generation);
    /** Stops the test tone and takes it out of the playback mixer. */
    void silenceTestTone();

    /** The generation of the newest cue beep; 0 before the first. */
    int cueBeepGeneration() const noexcept { return state.cueBeepGeneration; }

private:
    friend struct Testing::ControllerProbe;

    /** A server measurement exists: the upload manager's session is live with a measurement id. */
    bool serverMeasurementLive() const;
    /** Only while offline capture is armed: drops the rows of the position key / of those server names. */
    void dropOfflineRowsForPositionKey (const juce::String& positionKey);
    void dropOfflineRowsByServerName (const juce::StringArray& serverNames);
    /** The Left nearfield reference and the cross-session offset go with the capture they came from. */
    void invalidateLeftNearfieldReferenceForDeletion (const juce::String& line);

    struct State
    {
        int cueBeepGeneration = 0; // raised by every cue beep; a beep's stop acts only while it still matches
    };

    Host& host;
    WizardAudioDeviceManager& devices;
    UploadManager* uploadManager;
    SessionFiles& sessionFiles;
    SessionTiming& sessionTiming;
    const TimingState& timing; // sessionTiming's, changed through its operations
    MeasurementUploads& uploads;
    const StreamingUploadState& streamingUpload; // uploads', changed through its operations
    State state;

    JUCE_DECLARE_WEAK_REFERENCEABLE (CaptureDeletion)
    JUCE_DECLARE_NON_COPYABLE (CaptureDeletion)
};
} // namespace RezovErizo::Wizard

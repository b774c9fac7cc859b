#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** What the page controller needs of the objects the wizard application owns and hands
    to it, and of the session objects the controller owns. Each is a narrow interface,
    so that the controller's parts can be built and tried before (and without) the real
    objects; the application passes the real ones. All are called on the message thread
    unless a member says otherwise. */

/** The wizard's audio device layer. The controller installs its callbacks here once the
    measurement session is built. */
class WizardAudioDeviceManager
{
public:
    virtual ~WizardAudioDeviceManager() = default;

    /** Input peaks while input monitoring runs. */
    class InputLevelListener
    {
    public:
        virtual ~InputLevelListener() = default;
        virtual void inputLevelChanged (float rms, float peak) = 0;
    };
};

/** The sweep signals shared by the measurement objects. */
class SweepResourceManager
{
public:
    virtual ~SweepResourceManager() = default;
};

/** The capture engine of a measurement session; exists only with sweep resources. */
class MeasurementManager
{
public:
    virtual ~MeasurementManager() = default;

    /** Capture status. May be called from any thread. */
    class StatusListener
    {
    public:
        virtual ~StatusListener() = default;
        virtual void measurementStarted (int channel) = 0;
        /** fraction: of the current sweep, 0..1; the second value is not part of the status. */
        virtual void measurementProgress (double fraction, double unused) = 0;
        virtual void measurementCompleted (int channel) = 0;
        virtual void measurementStopped() = 0;
        virtual void measurementError (const juce::String& message) = 0;
    };
};

/** Playback of recorded captures. */
class PlaybackManager
{
public:
    virtual ~PlaybackManager() = default;

    /** Playback status; every notification may come from any thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void playbackStarted() {}
        virtual void playbackProgress (double /*fraction*/) {}
        virtual void playbackFinished() {}
    };

    virtual void addListener (Listener* listener) = 0;
    virtual void removeListener (Listener* listener) = 0;
};

/** The identify and sensitivity tone. */
class TestToneGenerator
{
public:
    virtual ~TestToneGenerator() = default;
};

/** The input spectrum of input monitoring, on a thread of its own. */
class SpectrumAnalyzer
{
public:
    virtual ~SpectrumAnalyzer() = default;
};

/** Live microphone localization, on a thread of its own. */
class LocalizationController
{
public:
    virtual ~LocalizationController() = default;
};

/** The loopback timing reference. */
class LoopbackController
{
public:
    virtual ~LoopbackController() = default;

    /** Where a marker sent at an output-stream position arrives in the input stream. */
    class OutToIn
    {
    public:
        struct InputPosition
        {
            double position = 0.0;
            bool valid = false;
        };

        virtual ~OutToIn() = default;
        virtual bool isPair() const = 0;
        virtual InputPosition mapOutToIn (std::int64_t outputPosition) const = 0;
    };
};

/** The archive of diagnostic captures, with its worker thread. */
class DiagArchiver
{
public:
    virtual ~DiagArchiver() = default;
};

/** One archived diagnostic capture. */
struct DiagRecord;

/** The debounced save of the measurement's metadata on the service. */
class MetadataAutosaver
{
public:
    virtual ~MetadataAutosaver() = default;
};

/** The measurement upload queue. */
class UploadManager
{
public:
    virtual ~UploadManager() = default;

    /** A calibration job's state on the service. */
    struct JobInfo
    {
        bool queued = false;
        bool processing = false;
        bool complete = false;
        bool failed = false;
        float progress = 0.0f; // 0..1
        int position = 0;
        int totalInQueue = 0;
        int estimatedWaitSeconds = 0;
        juce::String error;
        juce::String calibrationPath;
    };

    /** The queue's progress and the job's state, delivered on the message thread. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void uploadProgressChanged() = 0;
        virtual void jobStatusChanged (const JobInfo& job) = 0;
        virtual void uploadCompleted() {}
        virtual void allUploadsCompleted() = 0;
        virtual void authenticationRequired() = 0;
    };

    /** Adds a listener once; removing one that is not there does nothing. */
    virtual void addListener (Listener* listener) = 0;
    virtual void removeListener (Listener* listener) = 0;

    /** Binds the pending-upload manifest to an account; empty: to none. */
    virtual void setManifestOwner (const juce::String& accountEmail) = 0;

    /** Releases an upload thread parked until a sign-in, failing the upload in flight
        and keeping the rest of the queue; nothing when no thread is parked. */
    virtual void abortAuthPark() = 0;

    /** The upload thread is parked until a sign-in. */
    virtual bool isParkedForAuth() const = 0;

    /** Wakes a parked upload thread once a sign-in is back. */
    virtual void resumeAfterAuth() = 0;
};

/** The wizard's state shared by the application and the controller; its fields come
    with the screens that use them. */
struct WizardState
{
};
} // namespace RezovErizo::Wizard

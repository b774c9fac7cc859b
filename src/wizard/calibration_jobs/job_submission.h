#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
/** The job the page follows and the generations by which late answers are told apart: one
    step per start or end of monitoring; a submit records its own, a user's cancel the submit
    it cancelled. */
struct JobMonitoring
{
    juce::String trackedJobId;     // also known as currentJobId
    juce::int64 jobGeneration = 0; // also known as monitoringGeneration
    juce::int64 latestSubmitGeneration = 0;
    juce::int64 cancelledSubmitGeneration = 0;
};

/** What a submit worker takes along and hands back with its answer. */
struct SubmitRequest
{
    juce::var meta;
    juce::var roster;
    bool deferCalibration = false, useDevWorker = false, useDevConfig = false, useAltConfig = false;
    bool allowInsufficientPositions = false;
    juce::int64 generation = 0; // the monitoring generation the submit opened
    juce::String measurementId; // as the submit started
};

/** What the wizard keeps about the calibration job it submits and follows: the job the page
    follows (monitoring()), whether a submit waits for
    the uploads, the calibration's name and the path of the last one delivered, the
    measurement the library selected, the next submit's options, the measurement kept for
    a resubmit and the speaker roster of the last submit.

    The options are one-shot except allowInsufficientPositions: taking them for a submit
    clears deferCalibration and the three developer flags, taking them for a resubmit or a
    calibration from a stored measurement clears the developer flags only.

    Threads: every member belongs to the message thread; no lock. */
class JobSubmission
{
public:
    /** The options one submit carries. */
    struct Options
    {
        bool deferCalibration = false;
        bool useDevWorker = false;
        bool useDevConfig = false;
        bool useAltConfig = false;
        bool allowInsufficientPositions = false;
    };

    JobSubmission() = default;

    /** The job followed and the monitoring generations; the job areas read and write them. */
    JobMonitoring& monitoring() noexcept { return followed; }
    const JobMonitoring& monitoring() const noexcept { return followed; }

    /** The submit follows once every upload is in. */
    bool submitsAfterUploads() const noexcept { return state.submitAfterUploads; }
    void setSubmitAfterUploads (bool submit) noexcept { state.submitAfterUploads = submit; }

    const juce::String& calibrationName() const noexcept { return state.calibrationName; }
    void setCalibrationName (const juce::String& name) { state.calibrationName = name; }
    /** The calibration file delivered last; empty before the first. */
    const juce::String& calibrationPath() const noexcept { return state.calibrationPath; }
    void setCalibrationPath (const juce::String& path) { state.calibrationPath = path; }
    /** Chosen with selectMeasurement, or the adopted measurement. */
    const juce::String& selectedMeasurementId() const noexcept { return state.selectedMeasurementId; }
    void selectMeasurement (const juce::String& id) { state.selectedMeasurementId = id; }

    // The next submit's options.
    Options options() const noexcept;
    void setDeferCalibration (bool defer) noexcept { state.deferCalibration = defer; }
    void setDevOverrides (bool devWorker, bool devConfig, bool allowInsufficientPositions, bool altConfig) noexcept;
    /** The options of a submit; deferCalibration and the developer flags are cleared. */
    Options takeSubmitOptions() noexcept;
    /** The options of a resubmit or a calibration from a stored measurement (deferCalibration
        is not theirs, and stays); the developer flags are cleared. */
    Options takeResubmitOptions() noexcept;

    // The measurement kept for a resubmit.
    const juce::String& keptMeasurementId() const noexcept { return state.keptMeasurementId; }
    bool capturesChangedSinceUpload() const noexcept { return state.capturesChangedSinceUpload; }
    /** Keeps the measurement for a resubmit; it matches the captures as they are. */
    void keepMeasurement (const juce::String& measurementId);
    /** Forgets the kept measurement (the server keeps it) and returns its id, empty when
        none was kept. */
    juce::String forgetKeptMeasurement();
    /** A capture was deleted or pruned, or a position recorded: a kept measurement no
        longer matches. Also known as markKeptMeasurementChanged. */
    void noteCapturesChanged() noexcept;

    /** The speaker roster of the last successful submit; void after a failed one. */
    const juce::var& submittedSpeakerRoster() const noexcept { return state.submittedSpeakerRoster; }
    void setSubmittedSpeakerRoster (const juce::var& roster) { state.submittedSpeakerRoster = roster; }

    /** The resumed measurement's finalize is sent once per resume flow. */
    bool finalizeResumeRequested() const noexcept { return state.finalizeResumeRequested; }
    void noteFinalizeResumeRequested() noexcept { state.finalizeResumeRequested = true; }

private:
    friend struct Testing::ControllerProbe;

    struct State
    {
        bool submitAfterUploads = false; // also known as submitWhenUploadsComplete
        juce::String calibrationPath;    // also known as lastCalibrationPath
        juce::String calibrationName;
        juce::String selectedMeasurementId;

        bool deferCalibration = false;
        bool useDevWorker = false;
        bool useDevConfig = false;
        bool useAltConfig = false;
        bool allowInsufficientPositions = false;

        juce::String keptMeasurementId;          // kept for a resubmit; a batch upload deletes it
        bool capturesChangedSinceUpload = false; // also known as keptMeasurementChanged
        juce::var submittedSpeakerRoster;
        bool finalizeResumeRequested = false;
    };

    State state;
    JobMonitoring followed;

    JUCE_DECLARE_NON_COPYABLE (JobSubmission)
};
} // namespace RezovErizo::Wizard

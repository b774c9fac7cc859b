#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo
{
/** What the calibration cloud services (downloads, the server list, selection, the
    calibration update, job status and the headphone profiles) need
    of the plug-in instance they work for: its sign-in, its workers, its message-thread
    posts, its page and its calibration loads. The processor implements it; tests give
    a stand-in.

    Threads: isStopping, isSignedIn, accountUserId, ownerKey, clientIdentifier,
    buildClientIdentifier, post, launchWorker and logLine from any thread; accessToken from any
    thread but the audio thread (it may block while the token is renewed); everything
    else on the message thread. */
class CalibrationCloudHost
{
public:
    virtual ~CalibrationCloudHost() = default;

    /** The instance is going away: long work stops between its steps. */
    virtual bool isStopping() const = 0;
    /** What the instance's downloads are registered under, so that its teardown
        cancels them. */
    virtual const void* ownerKey() const = 0;
    /** The value of the "X-Velko-Client" header of downloads and probes. */
    virtual juce::String clientIdentifier() const = 0;
    /** The build's own "X-Velko-Client" value (the headphone requests), never the one a
        hosting application sets for itself. */
    virtual juce::String buildClientIdentifier() const = 0;

    virtual bool isSignedIn() const = 0;
    /** The signed-in account's stable positive number; -1 while signed out or unknown. */
    virtual int accountUserId() const = 0;
    /** The access token after renewing it when forced, when none is held or when it
        expires soon; empty when there is none. */
    virtual juce::String accessToken (bool forceRenewal) = 0;

    /** Runs task later on the message thread, only while the instance exists. */
    virtual void post (std::function<void()> task) = 0;
    /** Runs task on a worker counted by the instance's teardown; false when none started. */
    virtual bool launchWorker (std::function<void()> task) = 0;
    /** One line of the plug-in's diagnostics (the host's log); not the audio thread. */
    virtual void logLine (const juce::String& line) = 0;

    //==============================================================================
    // Message thread

    /** The page exists (an editor is open with its web view). */
    virtual bool hasPage() const = 0;
    /** Evaluates a script in the page; nothing without a page. */
    virtual void evaluatePageScript (const juce::String& script) = 0;
    /** Calls window.nativeBridge.<name> with the JSON of value; nothing without a page. */
    virtual void pushToPage (const juce::String& name, const juce::var& value) = 0;
    /** Records a transfer's phase and pushes it as "onCalibrationTransferProgress". */
    virtual void pushTransfer (const juce::String& calibrationId, const juce::String& phase, double progress,
                               bool indeterminate, const juce::String& message) = 0;
    /** The same for a record that names the local file it reached. */
    virtual void pushTransferOfFile (const juce::String& calibrationId, const juce::String& filePath, const juce::String& phase,
                                     double progress, bool indeterminate, const juce::String& message) = 0;
    virtual void pushWarningDialog (const juce::String& title, const juce::String& message) = 0;
    /** The state push, not forced. */
    virtual void pushPageState() = 0;
    /** Rescans the calibrations folder and pushes the local calibration list. */
    virtual void refreshLocalCalibrationList() = 0;
    /** "onCalibrationGateBlocked" with the reason (kept for the page when there is none). */
    virtual void showCalibrationGateBlocked (const juce::String& reason) = 0;

    /** The file name of the loaded calibration, empty when none is loaded. */
    virtual juce::String loadedCalibrationFileName() const = 0;
    /** The calibration the user selected last (the transfer lock's). */
    virtual juce::String intendedCalibrationId() const = 0;
    virtual void setIntendedCalibrationId (const juce::String& calibrationId) = 0;
    /** Cancels every load in flight: each ends with "Load cancelled". */
    virtual void cancelInFlightLoads() = 0;
    /** Loads the file as the user's own load (the user-action depth raised), reporting
        the outcome on the message thread. */
    virtual void beginUserLoad (const juce::File& file, const juce::String& calibrationId,
                                std::function<void (juce::Result)> onComplete) = 0;
    /** The calibration files the snapshot slots name, which the redirect sweep keeps. */
    virtual juce::StringArray snapshotCalibrationPaths() const = 0;
};
} // namespace RezovErizo

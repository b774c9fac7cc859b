/*
 * Gives the calibration cloud services one interface to a plug-in instance, so that they need not
 * know ProcessorCore. The core builds this object, hands it to CalibrationCloud, and is called
 * back through the virtual methods. It owns none of the collaborators it refers to, and they must
 * exist whenever a method uses them. The constructor only stores its arguments because the core
 * declares localCalibrations after this object, so that list is not yet built at that point.
 */
#pragma once

#include "plugin/cloud/calibration_cloud_host.h"

namespace RezovErizo
{
// Declarations are enough while the header only holds references. A method body that uses a
// collaborator belongs in the .cpp, which includes the full types.
class CalibrationLoadFlow;
class LocalCalibrationList;
class PageNotices;
class PluginSignIn;
class SnapshotRecall;
class WorkerAccounting;
struct CalibrationCore;

/** The plug-in instance as its calibration cloud services see it: its workers, sign-in,
    page, load flow and snapshot slots (see CalibrationCloudHost for the threads).
    Posts run only while the instance exists. */
class ProcessorCloudHost final : public CalibrationCloudHost
{
public:
    /** owner: the instance's identity in the process-wide download registry. */
    ProcessorCloudHost (const void* owner, int canonicalChannels, CalibrationCore& calibration, WorkerAccounting& workers,
                        PageNotices& notices, CalibrationLoadFlow& loadFlow, SnapshotRecall& recall, PluginSignIn& signIn,
                        LocalCalibrationList& localCalibrations)
        : owner (owner),
          canonicalChannels (canonicalChannels),
          calibration (calibration),
          workers (workers),
          notices (notices),
          loadFlow (loadFlow),
          recall (recall),
          signIn (signIn),
          localCalibrations (localCalibrations)
    {
    }

    bool isStopping() const override;
    const void* ownerKey() const override { return owner; }
    juce::String clientIdentifier() const override;
    juce::String buildClientIdentifier() const override;
    bool isSignedIn() const override;
    int accountUserId() const override;
    juce::String accessToken (bool forceRenewal) override;
    void post (std::function<void()> task) override;
    bool launchWorker (std::function<void()> task) override;
    void logLine (const juce::String& line) override;

    bool hasPage() const override;
    void evaluatePageScript (const juce::String& script) override;
    void pushToPage (const juce::String& name, const juce::var& value) override;
    void pushTransfer (const juce::String& calibrationId, const juce::String& phase, double progress, bool indeterminate,
                       const juce::String& message) override;
    void pushTransferOfFile (const juce::String& calibrationId, const juce::String& filePath, const juce::String& phase,
                             double progress, bool indeterminate, const juce::String& message) override;
    void pushWarningDialog (const juce::String& title, const juce::String& message) override;
    void pushPageState() override;
    void refreshLocalCalibrationList() override;
    void showCalibrationGateBlocked (const juce::String& reason) override;
    juce::String loadedCalibrationFileName() const override;
    juce::String intendedCalibrationId() const override;
    void setIntendedCalibrationId (const juce::String& calibrationId) override;
    void cancelInFlightLoads() override;
    void beginUserLoad (const juce::File& file, const juce::String& calibrationId,
                        std::function<void (juce::Result)> onComplete) override;
    juce::StringArray snapshotCalibrationPaths() const override;

    /** "getActiveTransfers": the running transfers and the intended id as
        "onActiveTransfers", when the page exists. Message thread. */
    void pushActiveTransfers();

private:
    // ProcessorCore passes its own address. As a const void* it serves to tell instances apart,
    // not to reach the core.
    const void* const owner;
    // 16, 32 or 64 in the fixed builds and 0 in the plain one; in this class it only feeds the
    // build tag of the two client identifiers.
    const int canonicalChannels;
    CalibrationCore& calibration;
    WorkerAccounting& workers;
    PageNotices& notices;
    CalibrationLoadFlow& loadFlow;
    // Its snapshotCalibrationPaths may be read only under its snapshotSetsMutex.
    SnapshotRecall& recall;
    PluginSignIn& signIn;
    // Declared after this object in ProcessorCore, so it is also destroyed first: a destructor
    // added here must not use it.
    LocalCalibrationList& localCalibrations;
};
} // namespace RezovErizo

#pragma once

#include "common/network/network_helper.h"
#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/pending_calibration_update.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace RezovErizo
{
/** Re-optimisation of a server calibration and the pending update it leaves behind,
    for one plug-in instance: the request ("reoptimizeCalibration"), the report of the
    pending record to the page with its take-over ("getCalibrationUpdateState"), its
    removal ("clearCalibrationUpdateIntent") and the owner's heartbeat, which the
    editor's timer asks for every 10 s.

    One record exists per user (pending_calibration_update.json), shared by every
    instance in every process. The instance that owns it (its nonce and process id
    in the record) keeps its heartbeat fresh; another instance may take it over once
    the heartbeat is more than 30000 ms old, and a re-optimisation is refused while
    another instance's heartbeat is younger than that. Only the owner's page follows
    the job (connectJobWebSocket).

    Threads: the public functions on the message thread (ownsCalibrationUpdate and
    heartbeatInFlight are atomics also written by the workers); the request, the
    claim and the heartbeat run on workers counted by the instance, and report back
    through host posts. The record's steps hold its named lock (PendingCalibrationUpdateSteps). */
class CalibrationUpdate
{
public:
    static constexpr const char* enqueuedEvent = "onCalibrationUpdateEnqueued";
    static constexpr const char* stateEvent = "onCalibrationUpdateState";
    static constexpr const char* connectSocketEvent = "connectJobWebSocket";

    static constexpr const char* reoptimisePathPrefix = "/api/calibrations/";
    static constexpr const char* reoptimisePathSuffix = "/reoptimize";
    static constexpr const char* jobSocketPath = "/ws/jobs/";
    static constexpr int requestTimeoutMs = 20000;
    /** A heartbeat at most this much younger blocks a new re-optimisation... */
    static constexpr juce::int64 blockingHeartbeatAgeMs = 29999;
    /** ...and one older than this may be taken over. */
    static constexpr juce::int64 claimableHeartbeatAgeMs = 30000;
    /** A claim this long after the job began drops the auto-load choice. */
    static constexpr juce::int64 autoLoadLifetimeSeconds = 86400;

    static constexpr const char* noCalibrationText = "No calibration was selected.";
    static constexpr const char* signInText = "Please sign in to update a calibration.";
    static constexpr const char* threadFailedText = "Couldn't start the update. Please try again.";
    static constexpr const char* inProgressText =
        "Another plugin instance is already updating a calibration. Wait for it to finish, then try again.";

    /** The wall clock in milliseconds since the Unix epoch. */
    using Clock = std::function<juce::int64()>;

    explicit CalibrationUpdate (CalibrationCloudHost& hostToUse, Clock clockToUse = {});

    /** "reoptimizeCalibration": refuses an empty id and a signed-out user at once,
        else starts the request on a worker. */
    void requestCalibrationReoptimize (const juce::String& calibrationId, bool autoLoad);
    /** "getCalibrationUpdateState": the record as the page sees it, taken over on a
        worker when this instance may. */
    void pushCalibrationUpdateState();
    /** "clearCalibrationUpdateIntent": deletes the record, whoever owns it. */
    void clearCalibrationUpdateIntent();
    /** The editor's timer: one heartbeat worker at a time while this instance owns the
        record. */
    void refreshCalibrationUpdateHeartbeat();

    /** The job's status socket: the service's base address with ws:// or wss://, the
        socket path and the job id as one path segment. Any thread. */
    static juce::String jobWebSocketUrl (const juce::String& jobId);
    /** The service's re-optimise address of a calibration. Any thread. */
    static juce::String reoptimiseAddress (const juce::String& calibrationId);

    /** Teardown: the request in flight ends. Any thread. */
    void cancelRequests() { requests.cancel(); }

    UpdateOwner owner() const;

    /** This instance in the record: made once, never changed. */
    const juce::String instanceNonce;
    std::atomic<bool> ownsCalibrationUpdate { false };
    std::atomic<bool> heartbeatInFlight { false };

private:
    void runReoptimise (const juce::String& calibrationId, bool autoLoad);
    void runClaim (const PendingCalibrationUpdate& claimed, const PendingCalibrationUpdate& seen);
    void runHeartbeat();

    void pushEnqueueFailure (const juce::String& code, const juce::String& message);
    void pushNoUpdateState();
    void pushUpdateStateEvent (const juce::String& jobId, const juce::String& calibrationId, bool owned, bool autoLoad,
                               juce::int64 createdAt);
    void pushConnectJobSocket (const juce::String& jobId, const juce::String& token);

    CalibrationCloudHost& host;
    const Clock clock;
    Wizard::NetworkHelper::CancelToken requests;
};
} // namespace RezovErizo

#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo
{
/** Which plug-in instance owns the pending update: its nonce and its process. */
struct UpdateOwner
{
    juce::String nonce;
    juce::int64 pid = 0;
};

/** The re-optimisation job the user is waiting for, one per user of the machine:
    pending_calibration_update.json in the application-support folder (the fixed
    per-user one, so every program and every instance shares it). Keys, in the
    file's order, are the constants below; valid is true exactly when the job id is
    not empty and is never written. */
struct PendingCalibrationUpdate
{
    static constexpr const char* fileName = "pending_calibration_update.json";
    static constexpr const char* jobIdKey = "job_id";
    static constexpr const char* calibrationIdKey = "calibration_id";
    static constexpr const char* autoLoadKey = "auto_load";
    static constexpr const char* userIdKey = "user_id";
    static constexpr const char* createdAtKey = "created_at";
    static constexpr const char* ownerPidKey = "owner_pid";
    static constexpr const char* ownerNonceKey = "owner_nonce";
    static constexpr const char* heartbeatKey = "heartbeat_ms";

    juce::String jobId;
    juce::String calibrationId;
    bool autoLoad = false;
    int userId = 0;
    juce::int64 createdAt = 0;   // seconds since the Unix epoch
    juce::int64 ownerPid = 0;
    juce::String ownerNonce;
    juce::int64 heartbeatMs = 0; // milliseconds since the Unix epoch
    bool valid = false;

    bool isOwnedBy (const UpdateOwner& owner) const { return ownerNonce == owner.nonce && ownerPid == owner.pid; }
    bool sameOwnerAndHeartbeat (const PendingCalibrationUpdate& other) const
    {
        return jobId == other.jobId && ownerNonce == other.ownerNonce && ownerPid == other.ownerPid
               && heartbeatMs == other.heartbeatMs;
    }
};

/** The record's place: ApplicationSupport / pending_calibration_update.json. */
juce::File pendingCalibrationUpdateFile();

/** The record, or the defaults (not valid) when the file is missing, a folder,
    unreadable or not a JSON object; a missing key gives its default. */
PendingCalibrationUpdate readPendingCalibrationUpdate();
/** Replaces the file whole with the record as one line of JSON (the folder made
    when missing); true when replaced. */
bool writePendingCalibrationUpdate (const PendingCalibrationUpdate& record);

/** The read-modify-write steps of the record that every instance, in any process,
    runs. Each holds the record's named lock while it works, so that a heartbeat
    never writes back a record another instance cleared or claimed meanwhile; when
    the lock cannot be had in time the step runs all the same (each write replaces
    the file whole, and a claim is confirmed by reading it back). Blocking (the lock
    and the disk); any thread. */
namespace PendingCalibrationUpdateSteps
{
    constexpr const char* lockName = "RezovErizo_calibration_update_v1";
    /** The wait for the lock off the message thread. */
    constexpr int lockWaitMs = 2000;
    /** The wait on the message thread: one poll step. The holders keep the lock for one
        read and write, and a clear that does not get it deletes the file all the same
        (a delete cannot mix with a write: the writer replaces the file whole). */
    constexpr int messageThreadLockWaitMs = 10;

    /** Writes a new record (an accepted re-optimisation); true when written. */
    bool create (const PendingCalibrationUpdate& record);
    /** Writes claimed when the file still holds what seen held (same job, owner and
        heartbeat: nobody claimed or beat in between; nothing seen means no record),
        then reads it back: true when the record read back is valid and claimed's. */
    bool claim (const PendingCalibrationUpdate& claimed, const std::optional<PendingCalibrationUpdate>& seen);
    /** The owner's heartbeat: when the record is valid and the owner's, its heartbeat
        becomes nowMs (a failed write is ignored) and nothing is returned; otherwise
        the record found (not valid when there is none). */
    std::optional<PendingCalibrationUpdate> beat (const UpdateOwner& owner, juce::int64 nowMs);
    /** Deletes the record whoever owns it; a missing file is no error. */
    void clear (int lockWait);
} // namespace PendingCalibrationUpdateSteps
} // namespace RezovErizo

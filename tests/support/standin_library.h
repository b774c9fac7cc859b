#pragma once

#include "support/standin_job_sockets.h"
#include "support/standin_service.h"
#include "support/standin_stored_measurement.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** The account's library on a StandinService: GET /api/measurements/ and
    GET /api/calibrations/ answer the stored items as a JSON array, GET
    /api/measurements/quota the quota JSON; DELETE /api/measurements/<id> and DELETE
    /api/calibrations/<id> of a stored item remove it and answer 204, of one gone 404;
    DELETE /api/jobs/<id> of a job added here answers 204 once and 404 after.

    Items are the test's (addMeasurement, addCalibration: each item's JSON as given) or,
    once makeMeasurements() is called, the wizard's own: each POST /api/measurements/
    makes a StandinStoredMeasurement, listed with the meta its PATCHes saved, and the
    library follows the jobs its submit and create-calibration queue:

    - a submit's "meta" is kept over what the PATCHes saved;
    - GET /api/jobs/<id> answers "processing" and then "completed" (or "cancelled" once a
      DELETE cancelled it); the job's socket sends progress and then its completion;
    - GET /api/jobs/<id>/calibration answers what the calibrator gives for the job (its
      calibration id in "X-Velko-Calibration-Id"); the calibration is then listed and
      downloaded at /api/calibrations/<id>/download;
    - a job that completes or is cancelled releases the measurement's lock, so that a
      resume is taken again; while holdJobs() is set, a new job stays "processing" (its
      socket holds) until it is cancelled or the jobs are let go;
    - POST /api/measurements/<id>/clone-session makes a new measurement holding the
      original's meta and files and answers {"operation_id"}; its clone socket sends its
      progress and then {"type": "complete", "result": the clone's record};
    - GET /api/measurements/<id>/resume-calibrations answers the calibrations made of the
      measurement, each with the speaker grouping of the meta its submit or
      create-calibration carried;
    - the quota counts what is listed; setStorageFull() reports both full.

    Routes are exact paths, so items and jobs are served as they are added. Scripting a
    route on the service afterwards replaces the model's answer there. Safe from any
    thread: `mutex` guards the lists and the jobs, and is never held while calling into a
    measurement, the service or the job sockets; `uploadMutex` guards the upload hold
    (uploadsHeld), whose waiting server threads uploadsChanged wakes; it must outlive the
    serving. */
class StandinLibrary
{
public:
    using Authorisation = StandinStoredMeasurement::Authorisation;
    /** The download of a completed job's calibration (its calibration id in the header
        "X-Velko-Calibration-Id"), made from the measurement it calibrates. */
    using Calibrator = std::function<StandinAnswer (const StandinStoredMeasurement& measurement, const std::string& calibrationId)>;

    explicit StandinLibrary (StandinService& service);

    /** A stored measurement {"measurement_id": id, "created_at", "meta": metaJson}. */
    void addMeasurement (const std::string& id, const std::string& metaJson = "{}");
    /** A calibration {"calibration_id": id, "name": name, "created_at"}. */
    void addCalibration (const std::string& id, const std::string& name, const std::string& createdAt = "2026-12-01T11:00:00Z");
    void setQuota (std::string quotaJson);
    /** A live job that DELETE /api/jobs/<id> cancels. */
    void addJob (const std::string& id);

    /** Every route of the library asks this first (401 when it refuses); none by default. */
    void setAuthorisation (Authorisation check);
    /** Serves the wizard's measurements from now on: the first one made is named firstId,
        the later ones firstId-2, firstId-3, ...; its jobs are job-1, job-2, ..., the later
        ones' <id>-job-1, ... The job sockets (which must outlive the serving) carry the
        jobs' and clones' progress; the calibrator makes the jobs' calibrations, whose ids
        are calibrationId, calibrationId-2, ... */
    void makeMeasurements (std::string firstId, StandinJobSockets& sockets, std::string calibrationId, Calibrator calibrator);
    /** A measurement an earlier run made and left uploading (a wizard that quit or was
        killed mid-upload): served and listed as the wizard's own are, from now on, without
        taking a name of the ones the wizard makes; its jobs are <id>-job-1, ... Only after
        makeMeasurements(). */
    void addUploadingMeasurement (const std::string& id);
    /** While set, new jobs stay processing; let go (false), every held job completes. */
    void holdJobs (bool hold);
    /** While set, every upload (a PUT of a file of a measurement made here) is held, its
        body read, on its server thread before it is stored and answered, as a service that
        is slow to take a file; let go (false), the held ones are stored and answered. The
        service cannot stop while one is held: let them go first. */
    void holdUploads (bool hold);
    /** Called on the server thread with each upload as it begins to be held (under the
        hold's lock: it must not call into the library); empty: none. Set before the serving. */
    void setUploadHeldObserver (std::function<void (const StandinRequest&)> observer);
    /** The quota counts what is listed (limits of 10) instead of answering the fixed JSON. */
    void countQuota();
    /** The quota's limits become what is stored now: full until something is deleted, and
        counted as stored (off: the limits of 10 again). */
    void setStorageFull (bool full);

    /** What the library holds that outlives the service (StandinLibraryFolder keeps it):
        the wizard's measurements (not deleted) with their meta and complete files, their
        jobs (how far each got, which were cancelled, which one holds its measurement), the
        calibrations their jobs made (still listed), and the counters that name new ones. */
    struct Saved
    {
        struct Measurement
        {
            std::string id, jobPrefix, createdAt, meta;
            bool stored = false;
            std::shared_ptr<const StandinStoredMeasurement> model; // its files: store.completeKeys(), store.stored()
            std::map<std::string, std::string> files;              // restore() only: key -> bytes
            std::string liveJob;                                   // the job that holds it, if any
            int jobsQueued = 0;
            std::vector<std::string> cancelledJobs;
        };
        struct Job
        {
            std::string id, measurementId, calibrationId, meta;
            int statusReads = 0;
        };
        struct Calibration
        {
            std::string id, name, createdAt, bytes;
        };
        std::vector<Measurement> measurements;
        std::vector<Calibration> calibrations;
        std::vector<Job> jobs; // of the measurements above, with how far they got
        std::map<std::string, std::vector<std::string>> resumeCalibrations; // by measurement id: JSON entries
        int measurementsCreated = 0, calibrationsMade = 0, clonesMade = 0;
    };
    Saved saved() const;
    /** Takes back what saved() gave (after makeMeasurements()): the measurements are served
        and listed again, the calibrations listed and downloaded, and new ones named after them. */
    void restore (const Saved& held);

    std::vector<std::string> measurementIds() const;
    std::vector<std::string> calibrationIds() const;
    std::vector<std::string> cancelledJobs() const;
    /** A measurement the wizard made here; null when none has that id. */
    std::shared_ptr<StandinStoredMeasurement> measurement (const std::string& id) const;

private:
    struct Item
    {
        std::string id;
        std::string json;
    };

    struct Job
    {
        std::string id;
        std::shared_ptr<StandinStoredMeasurement> measurement;
        int statusReads = 0;
        bool held = false;
        std::string calibrationId; // once downloaded
        std::string meta;          // the meta the job calibrates with (JSON)
    };

    StandinAnswer list (const std::vector<Item>& items) const; // mutex held
    StandinAnswer listMeasurements() const;
    StandinAnswer quota() const;
    /** The measurements and calibrations stored (mutex held). */
    std::pair<int, int> storedCounts() const;
    StandinAnswer remove (std::vector<Item>& items, const std::string& id);
    StandinAnswer create();
    /** A measurement of the library's, served at its path with the library's actions. */
    std::shared_ptr<StandinStoredMeasurement> keep (const std::string& id, const std::string& jobPrefix, std::string createdAt = {});
    StandinAnswer clone (const std::string& originalId);
    /** The submit or create-calibration of a measurement, whose new job is followed. */
    StandinAnswer queueing (const std::shared_ptr<StandinStoredMeasurement>& measurement, StandinAnswer answer,
                            const StandinRequest& request);
    static void keepSubmittedMeta (StandinStoredMeasurement& measurement, const StandinRequest& request);
    void follow (const std::string& jobId, const std::shared_ptr<StandinStoredMeasurement>& measurement, const std::string& metaJson);
    StandinAnswer jobStatus (const std::string& jobId);
    StandinAnswer jobCalibration (const std::string& jobId);
    StandinAnswer resumeCalibrationsOf (const std::string& measurementId) const;
    void serveCalibration (const std::string& id, std::string bytes);
    bool allowed (const StandinRequest& request) const;
    /** The measurements' upload gate: waits while uploads are held. */
    void waitWhileUploadsHeld (const StandinRequest& request);
    static std::vector<std::string> idsOf (const std::vector<Item>& items);

    StandinService& service;
    mutable std::mutex mutex;
    std::vector<Item> measurements, calibrations;
    std::string quotaJson = R"({"calibrations": {"used": 0, "limit": 10, "in_progress": 0}, "measurements": {"used": 0, "limit": 10}})";
    std::vector<std::string> liveJobs, cancelled;
    std::map<std::string, std::vector<std::string>> resumeCalibrations; // by measurement id: JSON entries

    // The wizard's measurements (makeMeasurements).
    Authorisation authorised;
    StandinJobSockets* sockets = nullptr;
    std::string firstMeasurementId, firstCalibrationId;
    Calibrator calibrator;
    std::vector<std::shared_ptr<StandinStoredMeasurement>> made;
    std::map<std::string, Job> jobs;
    std::vector<Saved::Calibration> madeCalibrations; // the jobs' calibrations, with their bytes
    int measurementsCreated = 0, calibrationsMade = 0, clonesMade = 0;
    bool holding = false;
    std::mutex uploadMutex;
    std::condition_variable uploadsChanged;
    bool uploadsHeld = false; // guarded by uploadMutex
    std::function<void (const StandinRequest&)> uploadHeldObserver;
    bool storageFull = false;
    std::pair<int, int> fullLimits;  // measurements, calibrations: what was stored when storage became full
    bool counting = false;
};
} // namespace RezovErizo::Testing

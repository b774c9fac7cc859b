/*
 * Answers the measurement, calibration and job requests of a StandinService from state held in
 * memory, so that a wizard meets a working library. A created measurement gets its own routes; a
 * submit or create-calibration on it queues a job, the job gets status and calibration routes and
 * a socket script, and fetching its calibration puts that calibration in the list with a download
 * route. makeMeasurements() has to come before a job is queued or a measurement is cloned, because
 * both use the socket front it stores. One non-recursive mutex guards the lists, jobs and
 * counters, so methods copy what they need, unlock, and only then call others that lock. Held
 * uploads wait on a mutex of their own. saved() and restore() carry the state over to another
 * library.
 */
#include "support/standin_library.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace RezovErizo::Testing
{
namespace
{
// The paths end in a slash so that an id can be appended directly, as in jobsPath + id.
constexpr const char* measurementsPath = "/api/measurements/";
constexpr const char* jobsPath = "/api/jobs/";
constexpr const char* calibrationsPath = "/api/calibrations/";
constexpr const char* calibrationIdHeader = "X-Velko-Calibration-Id";

// Going through the JSON writer adds the surrounding quotes and escapes the text, so the result
// can be spliced into a JSON body as it is: a"b becomes "a\"b".
std::string jsonQuoted (const std::string& text)
{
    return juce::JSON::toString (juce::var (juce::String (text))).toStdString();
}

// The first item keeps the plain id and later ones get a suffix: "m" gives "m" for 1, "m-2" for 2,
// "m-3" for 3.
std::string numbered (const std::string& first, int n)
{
    return n <= 1 ? first : first + "-" + std::to_string (n);
}
} // namespace

// The handlers capture this, so the library has to live for as long as the service may call them.
StandinLibrary::StandinLibrary (StandinService& s) : service (s)
{
    service.handle ("GET", measurementsPath, [this] (const StandinRequest& request) {
        return allowed (request) ? listMeasurements() : StandinAnswer::json (401, R"({"detail": "unauthorized"})");
    });
    service.handle ("GET", calibrationsPath, [this] (const StandinRequest& request) {
        if (! allowed (request))
            return StandinAnswer::json (401, R"({"detail": "unauthorized"})");
        // Taken only after allowed() has returned, since that locks the same mutex; list() takes
        // no lock and relies on this one.
        const std::lock_guard<std::mutex> guard (mutex);
        return list (calibrations);
    });
    service.handle ("GET", "/api/measurements/quota", [this] (const StandinRequest& request) {
        return allowed (request) ? quota() : StandinAnswer::json (401, R"({"detail": "unauthorized"})");
    });
}

// The check is copied under the lock and called without it, so it may itself call methods of the
// library. With no check set, every request is let through.
bool StandinLibrary::allowed (const StandinRequest& request) const
{
    Authorisation check;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        check = authorised;
    }
    return ! check || check (request);
}

void StandinLibrary::setAuthorisation (Authorisation check)
{
    const std::lock_guard<std::mutex> guard (mutex);
    authorised = std::move (check);
}

// metaJson is spliced in unchanged and must be a complete JSON value. Such an entry is fixed text
// in the list: it has no submit or upload routes, unlike a measurement made by keep().
void StandinLibrary::addMeasurement (const std::string& id, const std::string& metaJson)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        measurements.push_back ({ id, R"({"measurement_id": ")" + id + R"(", "created_at": "2026-12-01T10:00:00Z", "meta": )"
                                          + metaJson + "}" });
    }
    // The handler passes the member list by reference and holds no lock; remove() locks before it
    // reads the list.
    service.handle ("DELETE", measurementsPath + id, [this, id] (const StandinRequest&) { return remove (measurements, id); });
}

void StandinLibrary::addCalibration (const std::string& id, const std::string& name, const std::string& createdAt)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        calibrations.push_back ({ id, R"({"calibration_id": )" + jsonQuoted (id) + R"(, "name": )" + jsonQuoted (name)
                                          + R"(, "created_at": )" + jsonQuoted (createdAt) + R"(, "status": "completed"})" });
    }
    service.handle ("DELETE", calibrationsPath + id, [this, id] (const StandinRequest& request) {
        return allowed (request) ? remove (calibrations, id) : StandinAnswer::json (401, R"({"detail": "unauthorized"})");
    });
}

// The fixed text takes the place of counted figures, but while the storage is set full quota()
// still answers with counts.
void StandinLibrary::setQuota (std::string json)
{
    const std::lock_guard<std::mutex> guard (mutex);
    quotaJson = std::move (json);
    counting = false;
}

void StandinLibrary::countQuota()
{
    const std::lock_guard<std::mutex> guard (mutex);
    counting = true;
}

// Freezes the present counts as limits. With 3 measurements and 2 calibrations stored, the quota
// reads 3 of 3 and 2 of 2; after one measurement is deleted it reads 2 of 3. Calling it again
// takes the counts anew.
void StandinLibrary::setStorageFull (bool full)
{
    const std::lock_guard<std::mutex> guard (mutex);
    storageFull = full;
    fullLimits = storedCounts();
}

// The caller must hold the mutex. Added measurements leave their list when deleted, while those
// made by keep() stay in theirs and are only marked, hence the isDeleted() test for the second
// kind.
std::pair<int, int> StandinLibrary::storedCounts() const
{
    int measurementsStored = static_cast<int> (measurements.size());
    for (const auto& measurement : made)
        measurementsStored += measurement->isDeleted() ? 0 : 1;
    return { measurementsStored, static_cast<int> (calibrations.size()) };
}

StandinAnswer StandinLibrary::quota() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    // The fixed text is used only when neither counting nor a full storage asks for real figures.
    if (! counting && ! storageFull)
        return StandinAnswer::json (200, quotaJson);
    const auto [measurementsUsed, calibrationsUsed] = storedCounts();
    // Full: the limits are what was stored then, so a delete makes room as on the service.
    const auto [measurementsLimit, calibrationsLimit] = storageFull ? fullLimits : std::pair<int, int> { 10, 10 };
    // A job counts here while it is held and has not yet been given a calibration id, which
    // happens in jobCalibration().
    int inProgress = 0;
    for (const auto& [id, job] : jobs)
        inProgress += job.calibrationId.empty() && job.held ? 1 : 0;
    return StandinAnswer::json (200, R"({"calibrations": {"used": )" + std::to_string (calibrationsUsed) + R"(, "limit": )"
                                         + std::to_string (calibrationsLimit) + R"(, "in_progress": )" + std::to_string (inProgress)
                                         + R"(}, "measurements": {"used": )" + std::to_string (measurementsUsed) + R"(, "limit": )"
                                         + std::to_string (measurementsLimit) + "}}");
}

// Makes a job known by its id alone, with no measurement, status or socket behind it; it can only
// be cancelled.
void StandinLibrary::addJob (const std::string& id)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        liveJobs.push_back (id);
    }
    service.handle ("DELETE", jobsPath + id, [this, id] (const StandinRequest&) {
        const std::lock_guard<std::mutex> guard (mutex);
        // Cancelling moves the id from the live list to the cancelled one, so a second DELETE of
        // the same job gets 404.
        const auto at = std::find (liveJobs.begin(), liveJobs.end(), id);
        if (at == liveJobs.end())
            return StandinAnswer::json (404, R"({"detail": "Job not found"})");
        liveJobs.erase (at);
        cancelled.push_back (id);
        return StandinAnswer::text (204, "");
    });
}

// Only a pointer to the front is kept, so the front must outlive the use of the library's jobs and
// clones. The ids are the first of a series that numbered() continues.
void StandinLibrary::makeMeasurements (std::string firstId, StandinJobSockets& front, std::string calibrationId, Calibrator makeCalibration)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        firstMeasurementId = std::move (firstId);
        firstCalibrationId = std::move (calibrationId);
        calibrator = std::move (makeCalibration);
        sockets = &front;
    }
    service.handle ("POST", measurementsPath, [this] (const StandinRequest& request) {
        return allowed (request) ? create() : StandinAnswer::json (401, R"({"detail": "unauthorized"})");
    });
}

// Gives the measurement the same routes as a created one without advancing the creation counter,
// so the ids of later creates are unaffected. For "m1" the job prefix is "m1-job-".
void StandinLibrary::addUploadingMeasurement (const std::string& id)
{
    keep (id, id + "-job-");
}

StandinAnswer StandinLibrary::create()
{
    std::string id, jobPrefix;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // The number is drawn and used under one lock, so two creates at once get different ids.
        // With "m" as first id, the first create gives "m" with job prefix "job-", the second
        // "m-2" with "m-2-job-". The lock ends before keep(), which takes it again.
        const int n = ++measurementsCreated;
        id = numbered (firstMeasurementId, n);
        jobPrefix = n == 1 ? "job-" : id + "-job-";
    }
    const auto measurement = keep (id, jobPrefix);
    return StandinAnswer::json (200, R"({"measurement_id": )" + jsonQuoted (measurement->id) + "}");
}

// Shared by create(), addUploadingMeasurement() and restore(). An empty createdAt means now;
// restore() passes the saved time so that it survives.
std::shared_ptr<StandinStoredMeasurement> StandinLibrary::keep (const std::string& id, const std::string& jobPrefix, std::string createdAt)
{
    if (createdAt.empty())
        createdAt = juce::Time::getCurrentTime().toISO8601 (true).toStdString();
    const auto measurement = std::make_shared<StandinStoredMeasurement> (id, jobPrefix, createdAt);
    {
        const std::lock_guard<std::mutex> guard (mutex);
        made.push_back (measurement);
    }
    // The measurement's own routes get the check as it is at this moment. A later
    // setAuthorisation() reaches the handlers that call allowed(), but not this copy.
    Authorisation check;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        check = authorised;
    }
    measurement->serve (service, check, [this] (const StandinRequest& request) { waitWhileUploadsHeld (request); });
    // The routes refer to the measurement weakly and the library's list owns it. Entries are not
    // taken out of that list, even on a delete, so lock() yields the measurement for as long as
    // the library lives.
    const std::weak_ptr<StandinStoredMeasurement> weak = measurement;
    // The library follows the jobs the measurement's actions queue, and deletes it.
    service.handle ("POST", measurement->path + "/submit", [this, weak] (const StandinRequest& request) {
        const auto m = weak.lock();
        auto answer = m->submissions.submit (request);
        // A refused submit leaves the saved meta alone. The merge has to come before queueing(),
        // which falls back on the saved meta when the request carries none.
        if (answer.status >= 200 && answer.status < 300)
            keepSubmittedMeta (*m, request);
        return queueing (m, std::move (answer), request);
    });
    service.handle ("POST", measurement->path + "/create-calibration", [this, weak] (const StandinRequest& request) {
        const auto m = weak.lock();
        return queueing (m, m->submissions.createCalibration(), request);
    });
    service.handle ("POST", measurement->path + "/clone-session", [this, id = measurement->id] (const StandinRequest&) { return clone (id); });
    service.handle ("GET", measurement->path + "/resume-calibrations", [this, id = measurement->id] (const StandinRequest& request) {
        return allowed (request) ? resumeCalibrationsOf (id) : StandinAnswer::json (401, R"({"detail": "unauthorized"})");
    });
    service.handle ("DELETE", measurement->path, [weak] (const StandinRequest&) {
        weak.lock()->remove();
        return StandinAnswer::text (204, "");
    });
    return measurement;
}

void StandinLibrary::keepSubmittedMeta (StandinStoredMeasurement& measurement, const StandinRequest& request)
{
    // The service stores the meta a submit carries over what the PATCHes saved.
    const auto submitted = juce::JSON::parse (juce::String::fromUTF8 (request.body.data(), static_cast<int> (request.body.size())))["meta"];
    // A body that is not JSON, or whose "meta" is missing or no object, gives a null pointer here
    // and changes nothing.
    auto* changes = submitted.getDynamicObject();
    if (changes == nullptr)
        return;
    const auto saved = measurement.submissions.meta();
    auto merged = saved.empty() ? juce::var() : juce::JSON::parse (juce::String (saved));
    // Nothing saved yet, or saved text that is no object, starts the merge from an empty object.
    if (merged.getDynamicObject() == nullptr)
        merged = juce::var (new juce::DynamicObject());
    // The merge goes one level deep: saved {"a": 1, "b": 2} with submitted {"b": 3} becomes {"a":
    // 1, "b": 3}, and a nested object is replaced whole.
    for (const auto& member : changes->getProperties())
        merged.getDynamicObject()->setProperty (member.name, member.value);
    measurement.submissions.setMeta (juce::JSON::toString (merged, true).toStdString());
}

// Passes the answer through unchanged. On success it first has the active job followed, so the
// job's routes and socket script exist before the client learns of the job.
StandinAnswer StandinLibrary::queueing (const std::shared_ptr<StandinStoredMeasurement>& measurement, StandinAnswer answer,
                                       const StandinRequest& request)
{
    if (answer.status >= 200 && answer.status < 300)
        if (const auto job = measurement->submissions.activeJob(); ! job.empty())
        {
            // The job calibrates with the meta its request carries (the groups chosen for it).
            const auto meta = juce::JSON::parse (juce::String::fromUTF8 (request.body.data(), static_cast<int> (request.body.size())))["meta"];
            // The request's meta is taken alone, not merged with the saved one; a request without
            // a meta object gives the job the measurement's saved meta.
            follow (job, measurement, meta.isObject() ? juce::JSON::toString (meta, true).toStdString() : measurement->submissions.meta());
        }
    return answer;
}

// Enters the job, then registers its routes and scripts its socket. The entry comes first because
// the handlers look the job up with at(), which throws for an unknown id.
void StandinLibrary::follow (const std::string& jobId, const std::shared_ptr<StandinStoredMeasurement>& measurement,
                             const std::string& metaJson)
{
    bool held = false;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // A job already known keeps its read count, hold and calibration id, so an action that
        // reports the same active job again does not restart it.
        if (jobs.count (jobId) != 0)
            return;
        // The hold is fixed for the job here. A holdJobs (true) that comes later does not mark
        // jobs already followed as held.
        held = holding;
        jobs[jobId] = { jobId, measurement, 0, held, {}, metaJson };
    }
    service.handle ("GET", jobsPath + jobId, [this, jobId] (const StandinRequest& request) {
        return allowed (request) ? jobStatus (jobId) : StandinAnswer::json (401, R"({"detail": "unauthorized"})");
    });
    service.handle ("GET", jobsPath + jobId + "/calibration", [this, jobId] (const StandinRequest& request) {
        return allowed (request) ? jobCalibration (jobId) : StandinAnswer::json (401, R"({"detail": "unauthorized"})");
    });
    // The socket reports 0.25, pauses 200 ms, waits if the job is held, reports 0.75, pauses again
    // and completes; without a hold that is 400 ms of pauses.
    StandinJobSockets::Script steps { StandinJobSocketStep::processing (0.25), StandinJobSocketStep::pause (200) };
    if (held)
        steps.push_back (StandinJobSocketStep::hold());
    steps.insert (steps.end(), { StandinJobSocketStep::processing (0.75), StandinJobSocketStep::pause (200),
                                 StandinJobSocketStep::completed (jobId) });
    // With a single script, a client that reconnects gets the whole course again from 0.25.
    sockets->script (jobId, { steps });
}

// Releasing clears the hold of every job so that status reads can progress, and lets the sockets
// go on. Holding marks only jobs followed from now on.
void StandinLibrary::holdJobs (bool hold)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        holding = hold;
        if (! hold)
            for (auto& [id, job] : jobs)
                job.held = false;
    }
    // A hold may be chosen before makeMeasurements() has given a front; the flag is kept and
    // follow() reads it later.
    if (sockets == nullptr)
        return;
    // Every hold-jobs holds the jobs' sockets too, not only the first one's.
    if (hold)
        sockets->holdJobSockets();
    else
        sockets->releaseJobSockets();
}

// Uploads have their own mutex and condition, so other requests are still answered while an upload
// waits.
void StandinLibrary::holdUploads (bool hold)
{
    {
        const std::lock_guard<std::mutex> guard (uploadMutex);
        uploadsHeld = hold;
    }
    uploadsChanged.notify_all();
}

void StandinLibrary::setUploadHeldObserver (std::function<void (const StandinRequest&)> observer)
{
    const std::lock_guard<std::mutex> guard (uploadMutex);
    uploadHeldObserver = std::move (observer);
}

// Blocks the calling thread until the uploads are released, and returns at once when they are not
// held.
void StandinLibrary::waitWhileUploadsHeld (const StandinRequest& request)
{
    std::unique_lock<std::mutex> lock (uploadMutex);
    if (! uploadsHeld)
        return;
    // Called with uploadMutex held, before the wait starts. The observer must not call
    // holdUploads() or setUploadHeldObserver() on this thread, as both lock that mutex; a release
    // from another thread takes effect once the wait has begun.
    if (uploadHeldObserver)
        uploadHeldObserver (request);
    // The wait gives up the mutex, which lets holdUploads() change the flag, and tests the flag
    // again after each wake-up.
    uploadsChanged.wait (lock, [this] { return ! uploadsHeld; });
}

// Each poll moves the job on: the reads themselves, not the time passed, decide when it completes.
StandinAnswer StandinLibrary::jobStatus (const std::string& jobId)
{
    std::shared_ptr<StandinStoredMeasurement> measurement;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        measurement = jobs.at (jobId).measurement;
    }
    // Cancellation is looked at first, so a cancelled job does not go on to complete however often
    // it is read.
    const auto gone = measurement->submissions.cancelledJobs();
    if (std::find (gone.begin(), gone.end(), jobId) != gone.end())
        return StandinAnswer::jobStatus ("cancelled", "0.5", "Calibration was cancelled.");
    bool completes = false;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        auto& job = jobs.at (jobId);
        // The order of the test matters: while the job is held the count is not raised. Once free,
        // the first read makes it 1 and answers "processing", the second makes it 2 and answers
        // "completed", as do later ones.
        completes = ! job.held && ++job.statusReads > 1;
    }
    if (! completes)
        return StandinAnswer::jobStatus ("processing", "0.5");
    // Called outside the library's mutex, and again on every later read of a completed job.
    measurement->submissions.finishJob (jobId);
    return StandinAnswer::jobStatus ("completed", "1.0");
}

// Makes the calibration on request. It does not ask for a "completed" status first: a job that is
// not held can be fetched straight away, and a successful fetch finishes it.
StandinAnswer StandinLibrary::jobCalibration (const std::string& jobId)
{
    std::shared_ptr<StandinStoredMeasurement> measurement;
    std::string calibrationId, jobMeta;
    Calibrator make;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        auto& job = jobs.at (jobId);
        if (job.held)
            return StandinAnswer::json (409, R"({"detail": "The calibration is still being computed"})");
        measurement = job.measurement;
        jobMeta = job.meta;
        // The id is drawn once, at the first fetch, and kept with the job, so repeated fetches
        // return the same calibration. With "cal" as first id, the second job to be fetched gets
        // "cal-2".
        if (job.calibrationId.empty())
            job.calibrationId = numbered (firstCalibrationId, ++calibrationsMade);
        calibrationId = job.calibrationId;
        // Copied so that it runs without the lock and may call the library.
        make = calibrator;
    }
    auto answer = make ? make (*measurement, calibrationId) : StandinAnswer::json (404, R"({"detail": "No calibration"})");
    // A failed calibration goes to the client as it is: the job is not finished and nothing is
    // listed. A new attempt uses the id already drawn.
    if (answer.status < 200 || answer.status >= 300)
        return answer;
    answer.headers.emplace_back (calibrationIdHeader, calibrationId);
    measurement->submissions.finishJob (jobId);
    serveCalibration (calibrationId, answer.body);
    // The calibration takes the name the person gave it (its job's request, else the
    // measurement's submitted meta); the measurement's name only when none was given.
    const auto meta = juce::JSON::parse (juce::String (measurement->submissions.meta()));
    // Names are trimmed before the test, so one made of spaces counts as not given and the next
    // source is tried.
    auto name = juce::JSON::parse (juce::String (jobMeta))["calibration_name"].toString().trim();
    if (name.isEmpty())
        name = meta["calibration_name"].toString().trim();
    if (name.isEmpty())
        name = meta["measurement_name"].toString().trim();
    bool listed = false;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // A fetch repeated while the calibration is in the list must not add a second entry.
        listed = std::any_of (calibrations.begin(), calibrations.end(), [&] (const Item& item) { return item.id == calibrationId; });
    }
    if (! listed)
    {
        // With no name from either meta, measurement "m-2" gives "Calibration of m-2".
        const auto calibrationName = name.isEmpty() ? "Calibration of " + measurement->id : name.toStdString();
        const auto createdAt = juce::Time::getCurrentTime().toISO8601 (true).toStdString();
        // Locks the mutex itself, so it has to be called outside the guarded blocks around it.
        addCalibration (calibrationId, calibrationName, createdAt);
        {
            const std::lock_guard<std::mutex> guard (mutex);
            // The name, time and bytes are kept beside the list entry, which holds only JSON text,
            // so that saved() can hand them on.
            madeCalibrations.push_back ({ calibrationId, calibrationName, createdAt, answer.body });
        }
        // The grouping the calibration was made with, as its job's meta held it.
        const auto grouping = juce::JSON::parse (juce::String (jobMeta));
        // The object is reference counted; the var made from it in the last step takes ownership.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("calibration_id", juce::String (calibrationId));
        entry->setProperty ("name", juce::String (calibrationName));
        entry->setProperty ("created_at", juce::String (createdAt));
        // Only keys the job's meta has are copied, so a missing one stays missing in the entry
        // instead of turning into null.
        for (const char* key : { "speaker_groups", "is_lfe_group", "lfe_timing_ref", "group_names", "use_thx_crossovers" })
            if (grouping.hasProperty (key))
                entry->setProperty (key, grouping[key]);
        const std::lock_guard<std::mutex> guard (mutex);
        resumeCalibrations[measurement->id].push_back (juce::JSON::toString (juce::var (entry), true).toStdString());
    }
    return answer;
}

StandinAnswer StandinLibrary::resumeCalibrationsOf (const std::string& measurementId) const
{
    const std::lock_guard<std::mutex> guard (mutex);
    // The body starts as "[", one character long, so a size above 1 means an entry is already
    // there and a comma is due. A measurement without calibrations gives "[]".
    std::string body = "[";
    if (const auto found = resumeCalibrations.find (measurementId); found != resumeCalibrations.end())
        for (const auto& entry : found->second)
            body += (body.size() > 1 ? ", " : "") + entry;
    return StandinAnswer::json (200, body + "]");
}

// The handler owns its copy of the bytes, so a download does not depend on the job or the
// calibrator. The same handler serves GET and HEAD, which gives both the same status and headers.
void StandinLibrary::serveCalibration (const std::string& id, std::string bytes)
{
    auto download = [this, bytes = std::move (bytes)] (const StandinRequest& request) {
        if (! allowed (request))
            return StandinAnswer::json (401, R"({"detail": "unauthorized"})");
        auto answer = StandinAnswer::bytes (200, bytes);
        answer.headers.emplace_back ("X-Velko-Recipe-Version", "2");
        return answer;
    };
    service.handle ("GET", calibrationsPath + id + "/download", download);
    service.handle ("HEAD", calibrationsPath + id + "/download", download);
}

// Makes the copy before it answers; the progress the client then sees on the socket is scripted.
StandinAnswer StandinLibrary::clone (const std::string& originalId)
{
    const auto original = measurement (originalId);
    if (original == nullptr)
        return StandinAnswer::json (404, R"({"detail": "Measurement not found"})");
    // A measurement with an active job is not cloned; the 409 names that job in its message.
    if (const auto job = original->submissions.activeJob(); ! job.empty())
        return StandinAnswer::json (409, R"({"detail": {"code": "calib_lock_held", "message": "Calibration job )" + job
                                             + R"( is running for this measurement"}})");
    // The clone is a measurement of the library's own, made as the wizard's create makes one.
    const auto created = juce::JSON::parse (juce::String (create().body));
    // create() returns only the HTTP answer, so the new measurement is looked up by the id in its
    // body. A clone therefore takes the next number of the same series as a created measurement.
    const auto copy = measurement (created["measurement_id"].toString().toStdString());
    copy->copyFrom (*original);
    // Marks the copy as stored, since its content comes from the original and not from a submit of
    // its own.
    copy->submissions.setStored (true);
    std::string operation;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        operation = "op-" + std::to_string (++clonesMade);
    }
    // The result sent over the socket is the copy's own record, with the original's id and the
    // mode added.
    auto result = juce::JSON::parse (juce::String (copy->record (copy->submissions.meta())));
    result.getDynamicObject()->setProperty ("original_measurement_id", juce::String (originalId));
    result.getDynamicObject()->setProperty ("mode", "fork");
    // Scripted before the answer gives out the operation id, because the front closes a socket
    // that has no script. Operation "op-1" is scripted as "clone/op-1".
    sockets->script (StandinJobSockets::clonePrefix + operation,
                     { { StandinJobSocketStep::send (R"({"type": "progress", "percent": 50})"), StandinJobSocketStep::pause (200),
                         StandinJobSocketStep::send (R"({"type": "complete", "result": )" + juce::JSON::toString (result, true).toStdString() + "}") } });
    return StandinAnswer::json (200, R"({"operation_id": )" + jsonQuoted (operation) + "}");
}

// Searches only what keep() made. Deleted measurements are still found, and those of
// addMeasurement() give null.
std::shared_ptr<StandinStoredMeasurement> StandinLibrary::measurement (const std::string& id) const
{
    const std::lock_guard<std::mutex> guard (mutex);
    for (const auto& m : made)
        if (m->id == id)
            return m;
    return nullptr;
}

StandinAnswer StandinLibrary::listMeasurements() const
{
    std::vector<std::shared_ptr<StandinStoredMeasurement>> wizardMade;
    std::string body = "[";
    {
        const std::lock_guard<std::mutex> guard (mutex);
        for (const auto& item : measurements)
            body += (body.size() > 1 ? ", " : "") + item.json;
        // The pointers are copied so that the measurements can be asked for their entries without
        // the library's lock. Fixed entries come first in the list, then the made ones in order of
        // creation.
        wizardMade = made;
    }
    for (const auto& m : wizardMade)
        if (! m->isDeleted())
            body += (body.size() > 1 ? ", " : "") + m->listEntry();
    return StandinAnswer::json (200, body + "]");
}

// Takes no lock; the caller must hold the mutex while items is read.
StandinAnswer StandinLibrary::list (const std::vector<Item>& items) const
{
    std::string body = "[";
    for (const auto& item : items)
        body += (body.size() > 1 ? ", " : "") + item.json;
    return StandinAnswer::json (200, body + "]");
}

// Locks the mutex itself, so the caller must not hold it. The items must be one of the library's
// own lists, as that is what the mutex guards.
StandinAnswer StandinLibrary::remove (std::vector<Item>& items, const std::string& id)
{
    const std::lock_guard<std::mutex> guard (mutex);
    const auto at = std::find_if (items.begin(), items.end(), [&] (const Item& item) { return item.id == id; });
    if (at == items.end())
        return StandinAnswer::json (404, R"({"detail": "Not found"})");
    items.erase (at);
    return StandinAnswer::text (204, "");
}

// Like list(), relies on the caller for the lock.
std::vector<std::string> StandinLibrary::idsOf (const std::vector<Item>& items)
{
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back (item.id);
    return ids;
}

// Collects what restore() needs. Deleted measurements and their jobs are left out, and so are
// entries that came only from addMeasurement() or addCalibration().
StandinLibrary::Saved StandinLibrary::saved() const
{
    Saved held;
    std::vector<std::shared_ptr<StandinStoredMeasurement>> wizardMade;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        wizardMade = made;
        // Calibrations made from jobs stay in madeCalibrations after a delete, so those no longer
        // listed are filtered out here.
        for (const auto& calibration : madeCalibrations)
            if (std::any_of (calibrations.begin(), calibrations.end(), [&] (const Item& item) { return item.id == calibration.id; }))
                held.calibrations.push_back (calibration);
        held.resumeCalibrations = resumeCalibrations;
        held.measurementsCreated = measurementsCreated;
        held.calibrationsMade = calibrationsMade;
        held.clonesMade = clonesMade;
        for (const auto& [id, job] : jobs)
            if (! job.measurement->isDeleted())
                held.jobs.push_back ({ id, job.measurement->id, job.calibrationId, job.meta, job.statusReads });
    }
    // The file list is left empty and the measurement itself is handed over beside it; restore()
    // takes upload bytes only from the file list.
    for (const auto& m : wizardMade)
        if (! m->isDeleted())
            held.measurements.push_back ({ m->id, m->jobPrefix, m->createdAt, m->submissions.meta(), m->submissions.isStored(), m, {},
                                           m->submissions.activeJob(), m->submissions.jobsQueued(), m->submissions.cancelledJobs() });
    return held;
}

// Measurements come first because the jobs refer to them by id. Jobs also need the socket front,
// so without an earlier makeMeasurements() they are skipped.
void StandinLibrary::restore (const Saved& held)
{
    for (const auto& saved : held.measurements)
    {
        // A measurement with this id already in the library is left as it is, its files and meta
        // included.
        if (measurement (saved.id) != nullptr)
            continue;
        const auto m = keep (saved.id, saved.jobPrefix, saved.createdAt);
        if (! saved.meta.empty())
            m->submissions.setMeta (saved.meta);
        for (const auto& [key, bytes] : saved.files)
            m->store.keep (key, bytes);
        m->submissions.setStored (saved.stored, saved.liveJob);
        m->submissions.restoreJobs (saved.jobsQueued, saved.cancelledJobs);
    }
    // The jobs go on where they were: their routes and sockets again, as far as they got
    // (held as the service now holds new ones).
    for (const auto& job : held.jobs)
    {
        const auto m = measurement (job.measurementId);
        if (m == nullptr || sockets == nullptr)
            continue;
        // follow() creates the entry that at() then needs, and takes the mutex itself, so the lock
        // comes after it.
        follow (job.id, m, job.meta);
        const std::lock_guard<std::mutex> guard (mutex);
        auto& followed = jobs.at (job.id);
        // The progress is put back over the fresh entry: a job saved after one status read
        // completes at the next one if it is not held. A saved calibration id keeps the next fetch
        // from drawing a new number.
        followed.statusReads = job.statusReads;
        followed.calibrationId = job.calibrationId;
    }
    for (const auto& calibration : held.calibrations)
    {
        addCalibration (calibration.id, calibration.name, calibration.createdAt);
        serveCalibration (calibration.id, calibration.bytes);
    }
    const std::lock_guard<std::mutex> guard (mutex);
    // Kept again so that a later saved() on this library includes the restored calibrations.
    madeCalibrations.insert (madeCalibrations.end(), held.calibrations.begin(), held.calibrations.end());
    for (const auto& [id, entries] : held.resumeCalibrations)
        resumeCalibrations[id].insert (resumeCalibrations[id].end(), entries.begin(), entries.end());
    // The larger counter wins, so restored ids are not given out again: with 2 created here and 5
    // saved, the next create is number 6.
    measurementsCreated = std::max (measurementsCreated, held.measurementsCreated);
    calibrationsMade = std::max (calibrationsMade, held.calibrationsMade);
    clonesMade = std::max (clonesMade, held.clonesMade);
}

std::vector<std::string> StandinLibrary::measurementIds() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    auto ids = idsOf (measurements);
    for (const auto& m : made)
        if (! m->isDeleted())
            ids.push_back (m->id);
    return ids;
}

std::vector<std::string> StandinLibrary::calibrationIds() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return idsOf (calibrations);
}

// Joins the jobs cancelled through addJob()'s routes with those the measurements report
// themselves, deleted measurements included. The measurements are asked after the lock is
// released.
std::vector<std::string> StandinLibrary::cancelledJobs() const
{
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<StandinStoredMeasurement>> wizardMade;
    {
        const std::lock_guard<std::mutex> guard (mutex);
        ids = cancelled;
        wizardMade = made;
    }
    for (const auto& m : wizardMade)
        for (const auto& id : m->submissions.cancelledJobs())
            ids.push_back (id);
    return ids;
}
} // namespace RezovErizo::Testing

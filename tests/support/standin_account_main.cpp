// Serves one account of the stand-in for the maker's web service on loopback, for
// the README's runs and the tests that need a running service process:
//
//   standin_account [--calibration ID FILE ...] [--email ADDRESS] [--user-name NAME] [--sign-in]
//                   [--measurement ID [--job-calibration ID FILE | --job-aligns ID] [--stall-put KEY BYTES]]
//                   [--request-log FILE]
//
// It answers the wizard's reachability check (GET /api/health, healthy), the list of the
// account's measurements (the --measurement one once it is made) and takes the programs'
// telemetry and crash reports; the desktop host's performance flag reads open. Requests it does not know are answered 404, named on
// standard error ("standin_account: not served: METHOD PATH") and in the request log.
//
// Each calibration is listed under its id (named after its file, dated by its
// modification time) and downloaded as the file's bytes. --sign-in writes the sign-in
// file (auth.dat) of the HOME and XDG folders the program runs with, signed in to this
// account with its tokens, which are new on every start; nothing else is written.
//
// --measurement serves the road of one measurement to its calibration: the create
// (POST /api/measurements/ answers that id), the resumable upload of every file, the list
// of the recordings held, the meta PATCHes (kept in its record), the submit, which queues
// job "job-1", the job's status (processing, then completed) and its socket (processing,
// then completed), and with --job-calibration the job's calibration, the file's bytes
// under that calibration id. With --job-aligns the job's calibration (under that id) is
// computed from what was uploaded: align_calibration.py, with NumPy, lines up the
// loudspeakers of the first listening position's recordings (the ".wav" files, keyed
// position * 1000 + channel; not the nearfield rows' under "geo/") in delay and level,
// deconvolved by the sweep the meta names;
// its lines go to standard error. --stall-put stalls the first PUT of the file KEY after BYTES
// bytes of its body, holding the connection until the program ends. The service is then
// reached through the job sockets' front, whose address the first line gives.
//
// --request-log appends one line per request to FILE as it arrives ("METHOD PATH", and
// " (body cut after N bytes)" for a body that did not come whole).
//
// The first line on standard output is the service's base address, once it serves.
// It serves until its standard input ends, then writes one line per request it
// received ("METHOD PATH") and one per job socket connection ("WS PATH authenticated
// STEPS" or "WS PATH refused STEPS"), and exits 0.

#include "common/signin/auth_file.h"
#include "support/standin_account.h"
#include "support/standin_job_sockets.h"
#include "support/standin_measurement_uploads.h"
#include "support/standin_service_reports.h"
#include "support/standin_submissions.h"
#include "support/standin_upload_manifest.h"

#include <juce_core/juce_core.h>

#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>

namespace
{
using RezovErizo::Testing::StandinAccount;
using RezovErizo::Testing::StandinAnswer;
using RezovErizo::Testing::StandinBodyFault;
using RezovErizo::Testing::StandinJobSockets;
using RezovErizo::Testing::StandinJobSocketStep;
using RezovErizo::Testing::StandinRequest;
using RezovErizo::Testing::StandinResumableStore;
using RezovErizo::Testing::StandinService;
using RezovErizo::Testing::StandinSubmissions;
using RezovErizo::Testing::StandinUploadWavManifest;

constexpr const char* measurementsPath = "/api/measurements/";
constexpr const char* firstJob = "job-1"; // the submissions' first job

int usage()
{
    std::cerr << "usage: standin_account [--calibration ID FILE ...] [--email ADDRESS] [--user-name NAME] [--sign-in]\n"
                 "                       [--measurement ID [--job-calibration ID FILE | --job-aligns ID] [--stall-put KEY BYTES]]\n"
                 "                       [--request-log FILE]\n";
    return 2;
}

bool signIn (const StandinAccount& account)
{
    RezovErizo::Wizard::StoredAuthData record;
    record.accessToken = account.accessToken();
    record.refreshToken = account.refreshToken();
    record.expiryTime = juce::Time::currentTimeMillis() / 1000 + StandinAccount::tokenLifetimeSeconds;
    record.userEmail = account.email();
    record.userName = account.userName();
    return RezovErizo::Wizard::saveAuthFile (record);
}

bool readFile (const char* path, std::string& bytes)
{
    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (path));
    juce::MemoryBlock data;
    if (! file.existsAsFile() || ! file.loadFileAsData (data))
    {
        std::cerr << "standin_account: cannot read " << path << "\n";
        return false;
    }
    bytes.assign (static_cast<const char*> (data.getData()), data.getSize());
    return true;
}

/** Ids that name one path segment of the service. */
bool isPlainId (const std::string& id)
{
    return ! id.empty() && id.find_first_not_of ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string::npos;
}

/** What --measurement serves, beside the account: one measurement's road to its calibration. */
struct MeasurementRoad
{
    std::string id;
    std::string calibrationId;
    std::string calibrationBytes;
    std::string stalledKey;
    std::size_t stalledAfter = 0;
    bool alignsUploads = false; // --job-aligns: calibrationId names the computed calibration

    std::string path() const { return measurementsPath + id; }

    void serve (StandinService& service, StandinJobSockets& front, const StandinAccount& account)
    {
        submissions = std::make_unique<StandinSubmissions> (path());
        store = std::make_unique<StandinResumableStore> (path() + "/files");
        listing = std::make_unique<StandinUploadWavManifest> (path(), *store);
        RezovErizo::Testing::serveMeasurementUploads (service, id, *submissions, *store, *listing);
        if (! stalledKey.empty())
            service.faultBodies ("PUT", path() + "/files/" + stalledKey, { StandinBodyFault::stallAfter (stalledAfter) });

        const std::string jobPath = std::string ("/api/jobs/") + firstJob;
        service.script ("GET", jobPath, { StandinAnswer::jobStatus ("processing", "0.5"), StandinAnswer::jobStatus ("completed", "1.0") });
        if (! calibrationBytes.empty())
        {
            auto download = StandinAnswer::bytes (200, calibrationBytes);
            download.headers.emplace_back ("X-Velko-Calibration-Id", calibrationId);
            service.script ("GET", jobPath + "/calibration", { download });
        }
        if (alignsUploads)
            service.handle ("GET", jobPath + "/calibration", [this] (const StandinRequest&) { return alignedCalibration(); });
        front.script (firstJob, { { StandinJobSocketStep::processing (0.25), StandinJobSocketStep::pause (200),
                                    StandinJobSocketStep::processing (0.75), StandinJobSocketStep::pause (200),
                                    StandinJobSocketStep::completed (firstJob) } });
        front.setTokenCheck ([&account] (const std::string& token) { return token == account.accessToken(); });
    }

    /** The calibration computed from the uploaded recordings, once; every later download
        gets the same bytes. Server threads. */
    StandinAnswer alignedCalibration()
    {
        const std::lock_guard<std::mutex> lock (alignMutex);
        if (aligned.empty())
        {
            const auto error = computeAlignment();
            if (! error.empty())
            {
                std::cerr << "standin_account: the job's calibration could not be computed: " << error << std::endl;
                return StandinAnswer::json (500, R"({"detail": "calibration failed"})");
            }
        }
        auto download = StandinAnswer::bytes (200, aligned);
        download.headers.emplace_back ("X-Velko-Calibration-Id", calibrationId);
        return download;
    }

    /** Empty on success (aligned holds the file), else what went wrong. */
    std::string computeAlignment()
    {
        const juce::TemporaryFile folderName;
        const auto folder = folderName.getFile();
        if (! folder.createDirectory())
            return "no scratch folder";
        juce::StringArray command { "/usr/bin/python3", STANDIN_ALIGN_SCRIPT };
        const auto output = folder.getChildFile ("calibration.tessaly-recipe");
        command.add (output.getFullPathName());
        command.add (juce::String (calibrationId));
        // The measurement's meta names the sweep the wizard played, which the job deconvolves by.
        if (const auto meta = submissions->meta(); ! meta.empty())
        {
            const auto metaFile = folder.getChildFile ("meta.json");
            if (! metaFile.replaceWithText (juce::String (meta)))
                return "cannot write " + metaFile.getFullPathName().toStdString();
            command.add ("--meta");
            command.add (metaFile.getFullPathName());
        }
        for (const auto& key : store->completeKeys())
        {
            // The nearfield rows' captures (geo/RRRCCC.wav) hold no listening position.
            if (! juce::String (key).endsWithIgnoreCase (".wav") || juce::String (key).startsWith ("geo/"))
                continue;
            const auto bytes = store->stored (key);
            const auto file = folder.getChildFile (juce::String (key).replaceCharacter ('/', '_'));
            if (! file.replaceWithData (bytes.data(), bytes.size()))
                return "cannot write " + file.getFullPathName().toStdString();
            command.add (file.getFullPathName());
        }
        if (! command[command.size() - 1].endsWithIgnoreCase (".wav"))
        {
            folder.deleteRecursively();
            return "no recording was uploaded";
        }
        juce::ChildProcess job;
        std::string error;
        if (! job.start (command))
            error = "align_calibration.py did not start";
        else
        {
            const auto lines = job.readAllProcessOutput();
            std::cerr << lines;
            juce::MemoryBlock bytes;
            if (job.getExitCode() != 0 || ! output.loadFileAsData (bytes))
                error = "align_calibration.py failed: " + lines.toStdString();
            else
            {
                aligned.assign (static_cast<const char*> (bytes.getData()), bytes.getSize());
                std::cerr << "standin_account: the job's calibration: " << aligned.size() << " bytes, sha256 "
                          << StandinResumableStore::sha256Hex (aligned) << std::endl;
            }
        }
        folder.deleteRecursively();
        return error;
    }

    std::unique_ptr<StandinSubmissions> submissions;
    std::unique_ptr<StandinResumableStore> store;
    std::unique_ptr<StandinUploadWavManifest> listing;
    std::mutex alignMutex;
    std::string aligned; // guarded by alignMutex
};
} // namespace

int main (int argc, char** argv)
{
    std::string email = "listener@example.com";
    std::string userName = "Sample Listener";
    bool writeSignIn = false;
    std::vector<StandinAccount::Calibration> calibrations;

    MeasurementRoad road;
    std::string requestLogPath;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--calibration" && i + 2 < argc)
        {
            const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (argv[i + 2]));
            std::string bytes;
            if (! readFile (argv[i + 2], bytes))
                return 2;
            calibrations.push_back ({ argv[i + 1], file.getFileNameWithoutExtension().toStdString(),
                                      file.getLastModificationTime().toISO8601 (true).toStdString(), std::move (bytes) });
            i += 2;
        }
        else if (option == "--email" && i + 1 < argc)
            email = argv[++i];
        else if (option == "--user-name" && i + 1 < argc)
            userName = argv[++i];
        else if (option == "--sign-in")
            writeSignIn = true;
        else if (option == "--measurement" && i + 1 < argc && isPlainId (argv[i + 1]))
            road.id = argv[++i];
        else if (option == "--job-calibration" && i + 2 < argc)
        {
            road.calibrationId = argv[i + 1];
            if (! readFile (argv[i + 2], road.calibrationBytes))
                return 2;
            i += 2;
        }
        else if (option == "--job-aligns" && i + 1 < argc && isPlainId (argv[i + 1]))
        {
            road.calibrationId = argv[++i];
            road.alignsUploads = true;
        }
        else if (option == "--stall-put" && i + 2 < argc)
        {
            road.stalledKey = argv[i + 1];
            try
            {
                road.stalledAfter = std::stoul (argv[i + 2]);
            }
            catch (const std::exception&)
            {
                return usage();
            }
            i += 2;
        }
        else if (option == "--request-log" && i + 1 < argc)
            requestLogPath = argv[++i];
        else
            return usage();
    }
    const bool servesMeasurement = ! road.id.empty();
    if ((calibrations.empty() && ! servesMeasurement)
        || (! servesMeasurement && (! road.calibrationBytes.empty() || road.alignsUploads || ! road.stalledKey.empty()))
        || (road.alignsUploads && ! road.calibrationBytes.empty()))
        return usage();

    StandinAccount account (email, userName);
    for (auto& calibration : calibrations)
        account.addCalibration (std::move (calibration));

    if (writeSignIn && ! signIn (account))
    {
        std::cerr << "standin_account: the sign-in file could not be written in "
                  << RezovErizo::Wizard::authFilePath().getFullPathName() << "\n";
        return 1;
    }

    const auto startedAt = juce::Time::getCurrentTime().toISO8601 (true).toStdString();
    std::mutex logMutex;
    std::ofstream requestLog; // outlives the service, whose threads write it
    StandinService service;
    StandinJobSockets front (service);
    if (! requestLogPath.empty())
    {
        requestLog.open (requestLogPath, std::ios::app);
        if (! requestLog)
        {
            std::cerr << "standin_account: cannot write " << requestLogPath << "\n";
            return 2;
        }
        service.setRequestObserver ([&] (const StandinRequest& request) {
            const std::lock_guard<std::mutex> lock (logMutex);
            requestLog << request.method << " " << request.path;
            if (request.bodyCut)
                requestLog << " (body cut after " << request.body.size() << " bytes)";
            requestLog << std::endl;
        });
    }
    if (! service.start() || (servesMeasurement && ! front.start()))
    {
        std::cerr << "standin_account: no loopback port to serve on\n";
        return 1;
    }
    account.serve (service);
    // The wizard's reachability check: without it the window opens on the offline screen.
    service.handle ("GET", "/api/health", [] (const StandinRequest&) {
        return StandinAnswer::json (200, R"({"status":"healthy","service":"qirv-api"})");
    });
    // The wizard's library screens list the account's measurements: the road's, once made.
    service.handle ("GET", measurementsPath, [&] (const StandinRequest& request) {
        if (! account.authorised (request))
            return StandinAnswer::json (401, R"({"detail": "unauthorized"})");
        const bool made = servesMeasurement && service.requestCount ("POST", measurementsPath) > 0;
        return StandinAnswer::json (200, made ? R"([{"measurement_id": ")" + road.id + R"(", "created_at": ")" + startedAt + R"(", "meta": {}}])"
                                              : std::string ("[]"));
    });
    // Reports the programs send with the user's consent are taken and dropped.
    for (const char* reportPath : { "/api/telemetry/wizard/report", "/api/crash/report", "/api/crash/minidump" })
        service.handle ("POST", reportPath, [] (const StandinRequest&) { return StandinAnswer::json (200, "{}"); });
    // The desktop host's telemetry: its flag reads open as of each read, its reports are taken.
    RezovErizo::Testing::StandinVasqTelemetry vasqTelemetry (service);
    vasqTelemetry.answerFlagOpen();
    vasqTelemetry.answerReports ({ 204 });
    if (servesMeasurement)
        road.serve (service, front, account);
    // Anything else is answered as the service answers an unknown address, and named on
    // standard error, so that a run shows what it asked for that is not served here.
    for (const char* method : { "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE" })
        service.handlePrefix (method, "/", [&] (const StandinRequest& request) {
            {
                const std::lock_guard<std::mutex> lock (logMutex);
                std::cerr << "standin_account: not served: " << request.method << " " << request.path << std::endl;
                if (requestLog.is_open())
                    requestLog << "(not served, 404) " << request.method << " " << request.path << std::endl;
            }
            return StandinAnswer::json (404, R"({"error":"not found"})");
        });
    std::cout << (servesMeasurement ? front.baseUrl() : service.baseUrl()) << std::endl;

    std::cin.ignore (std::numeric_limits<std::streamsize>::max());

    front.stop();
    service.stop();
    for (const auto& request : service.requests())
        std::cout << request.method << " " << request.path << "\n";
    for (const auto& connection : front.connections())
        std::cout << "WS " << StandinJobSockets::socketPathPrefix << connection.jobId << " "
                  << (connection.authenticated ? "authenticated" : "refused") << " " << connection.stepsDone << "\n";
    service.setRequestObserver ({});
    return 0;
}

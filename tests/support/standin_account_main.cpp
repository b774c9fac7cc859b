// Serves one account of the stand-in for the maker's web service on loopback, for
// the README's runs and the tests that need a running service process:
//
//   standin_account [--calibration ID FILE ...] [--email ADDRESS] [--user-name NAME] [--sign-in | --sign-in-expired | --keep-sign-in]
//                   [--measurement ID [--job-calibration ID FILE | --job-aligns ID] [--stall-put KEY BYTES]
//                    [--hold-jobs] [--hold-uploads] [--uploading ID ...] [--port PORT] [--store DIR]]
//                   [--storage-full] [--answer-once METHOD PATH STATUS ...] [--request-log FILE]
//
// It answers the wizard's reachability check (GET /api/health, healthy), the account's
// library (StandinLibrary: its calibrations, its measurements and the storage quota, which
// counts them) and takes the programs' telemetry and crash reports; the desktop host's
// performance flag reads open. Requests it does not know are answered 404, named on
// standard error ("standin_account: not served: METHOD PATH") and in the request log.
//
// Each calibration is listed under its id (named after its file, dated by its
// modification time) and downloaded as the file's bytes. --sign-in writes the sign-in
// file (auth.dat) of the HOME and XDG folders the program runs with, signed in to this
// account with its tokens, which are new on every start; nothing else is written.
// --sign-in-expired writes it with an access token that has run out (its refresh token
// still good), as a program opened after a long break finds it: the first thing it asks
// for is a renewal. --keep-sign-in instead takes the tokens of the sign-in file already there: the service
// started again (after it was stopped or killed) for a home signed in to it before, which
// then stays signed in. With --measurement, --port PORT serves at that port of 127.0.0.1
// (one the service had before is taken again at once) instead of an ephemeral one.
// --store DIR keeps the account's measurements (their meta and complete files) and the
// calibrations their jobs made in the folder DIR (made when missing), written after each
// request that may change them and before it is answered, each file whole (written beside
// its name and renamed over it): the service started again on the same folder, after it
// was stopped or killed, lists and serves what it held, and names new ones after them.
//
// --measurement serves the measurements the wizard makes (StandinStoredMeasurement), the
// first one under that id and the later ones under ID-2, ID-3, ...: the create, the
// resumable upload of every file and each recording's download, the list of the
// recordings held, the meta PATCHes (kept, and listed with the measurement), the submit
// and the calibration of a stored measurement, which queue jobs ("job-1", ... of the first
// one), each job's status (processing, then completed) and its socket (processing, then
// completed), the job's cancel, the delete, the resume (refused with the lock answer while
// a job runs; a completed or cancelled job releases it), the fork and its clone socket,
// the recovery checks and the removal of a speaker. With --job-calibration each job's
// calibration is the file's bytes, under that calibration id (the later ones ID-2, ...),
// listed with the account's calibrations once downloaded. With --job-aligns each job's
// calibration is computed from what its measurement holds: align_calibration.py, with
// NumPy, lines up the loudspeakers of the first listening position's recordings (the
// ".wav" files, keyed position * 1000 + channel; not the nearfield rows' under "geo/") in
// delay and level, deconvolved by the sweep the meta names; its lines go to standard
// error. --stall-put stalls the first PUT of the first measurement's file KEY after BYTES
// bytes of its body, holding the connection until the program ends. --hold-jobs keeps
// every job processing (a running job) until it is cancelled or the jobs are let go.
// --hold-uploads holds every upload of a file (its PUT, the body read) unanswered until
// the uploads are let go, as a service slow to take them: standard error says
// "standin_account: holding upload PUT PATH" as each one begins to be held.
// --uploading ID holds, from the start, a measurement an earlier run made and did not
// finish uploading (a wizard that quit or was killed mid-upload): it is served and listed
// as the ones the wizard makes, its upload status "uploading", and takes none of their
// names. The service is then reached through the job sockets' front, whose address the first line
// gives.
//
// --storage-full reports the storage quota full at what is stored at the start.
// --answer-once METHOD PATH STATUS answers the next such request with that status once (a lock answer, a 404, a 5xx), its body {}.
//
// --request-log appends one line per request to FILE as it arrives ("METHOD PATH", and
// " (body cut after N bytes)" for a body that did not come whole).
//
// The first line on standard output is the service's base address, once it serves.
// Each line of standard input then changes what it does, and standard error says
// "standin_account: done: LINE" (or "not understood: LINE"):
//
//   storage-full [off]            the quota's limits become what is stored now: full
//                                 until something is deleted (off: limits of 10)
//   hold-jobs [off]               new jobs keep running; off: every held job completes
//   hold-uploads [off]            uploads are held unanswered; off: the held ones are
//                                 stored and answered
//   offline [off]                 (with --measurement) every new connection is dropped
//                                 unread, as when the service is gone; off: served again
//   answer METHOD PATH STATUS [BODY]   the next such request gets that answer once (BODY
//                                 {} unless given; "-" for an empty body)
//   meta ID JSON                  (with --measurement) the measurement's saved meta replaced by
//                                 the JSON object, as when the service lost what was saved
//   show-meta ID                  (with --measurement) standard error says
//                                 "standin_account: meta ID JSON", the meta saved now
//
// It serves until its standard input ends, then writes one line per request it
// received ("METHOD PATH") and one per job socket connection ("WS PATH authenticated
// STEPS" or "WS PATH refused STEPS"), and exits 0.

#include "common/signin/auth_file.h"
#include "support/standin_account.h"
#include "support/standin_job_sockets.h"
#include "support/standin_library.h"
#include "support/standin_library_folder.h"
#include "support/standin_service_reports.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace
{
using RezovErizo::Testing::StandinAccount;
using RezovErizo::Testing::StandinAnswer;
using RezovErizo::Testing::StandinBodyFault;
using RezovErizo::Testing::StandinJobSockets;
using RezovErizo::Testing::StandinLibrary;
using RezovErizo::Testing::StandinRequest;
using RezovErizo::Testing::StandinResumableStore;
using RezovErizo::Testing::StandinService;
using RezovErizo::Testing::StandinStoredMeasurement;

int usage()
{
    std::cerr << "usage: standin_account [--calibration ID FILE ...] [--email ADDRESS] [--user-name NAME] [--sign-in | --sign-in-expired | --keep-sign-in]\n"
                 "                       [--measurement ID [--job-calibration ID FILE | --job-aligns ID] [--stall-put KEY BYTES]\n"
                 "                        [--hold-jobs] [--hold-uploads] [--uploading ID ...] [--port PORT] [--store DIR]]\n"
                 "                       [--storage-full] [--answer-once METHOD PATH STATUS ...] [--request-log FILE]\n";
    return 2;
}

bool signIn (const StandinAccount& account, bool expired)
{
    RezovErizo::Wizard::StoredAuthData record;
    record.accessToken = account.accessToken();
    record.refreshToken = account.refreshToken();
    record.expiryTime = juce::Time::currentTimeMillis() / 1000 + (expired ? -60 : StandinAccount::tokenLifetimeSeconds);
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

/** A calibration file as the service hands it out under a calibration id: a recipe
    (format 2 or later) whose header names another uuid gets the id in its place, as each
    calibration the service makes names itself; anything else is returned as it is. */
std::string recipeNaming (const std::string& bytes, const std::string& calibrationId)
{
    constexpr std::size_t magicSize = 5, headerBlockSize = 4096, lengthSize = 4;
    if (bytes.size() < magicSize + headerBlockSize || bytes.compare (0, 4, "TSLY") != 0
        || static_cast<unsigned char> (bytes[4]) < 2)
        return bytes;
    const auto* block = reinterpret_cast<const unsigned char*> (bytes.data() + magicSize);
    const uint32_t length = uint32_t (block[0]) | uint32_t (block[1]) << 8 | uint32_t (block[2]) << 16 | uint32_t (block[3]) << 24;
    if (length > headerBlockSize - lengthSize)
        return bytes;
    auto header = juce::JSON::parse (juce::String::fromUTF8 (bytes.data() + magicSize + lengthSize, int (length)));
    auto* fields = header.getDynamicObject();
    if (fields == nullptr || ! fields->hasProperty ("uuid") || fields->getProperty ("uuid").toString() == juce::String (calibrationId))
        return bytes;
    fields->setProperty ("uuid", juce::String (calibrationId));
    const auto text = juce::JSON::toString (header, true).toStdString();
    if (text.size() > headerBlockSize - lengthSize)
        return bytes;
    std::string named = bytes.substr (0, magicSize);
    for (int shift = 0; shift < 32; shift += 8)
        named += char ((text.size() >> shift) & 0xFF);
    named += text;
    named.append (headerBlockSize - lengthSize - text.size(), '\0');
    named += bytes.substr (magicSize + headerBlockSize);
    return named;
}

/** The calibrations of the jobs of --measurement: the file of --job-calibration (named
    after each job's calibration), or with --job-aligns computed from what the measurement
    holds. */
struct JobCalibrations
{
    std::string bytes;          // --job-calibration
    bool alignsUploads = false; // --job-aligns

    /** The download of one job's calibration; each calibration id is computed once, and
        every later download gets the same bytes. Server threads. */
    StandinAnswer download (const StandinStoredMeasurement& measurement, const std::string& calibrationId)
    {
        if (! alignsUploads)
            return bytes.empty() ? StandinAnswer::json (404, R"({"detail": "No calibration"})")
                                 : StandinAnswer::bytes (200, recipeNaming (bytes, calibrationId));
        const std::lock_guard<std::mutex> lock (alignMutex);
        auto& aligned = computed[calibrationId];
        if (aligned.empty())
        {
            const auto error = computeAlignment (measurement, calibrationId, aligned);
            if (! error.empty())
            {
                std::cerr << "standin_account: the job's calibration could not be computed: " << error << std::endl;
                return StandinAnswer::json (500, R"({"detail": "calibration failed"})");
            }
        }
        return StandinAnswer::bytes (200, aligned);
    }

    /** Empty on success (aligned holds the file), else what went wrong. */
    static std::string computeAlignment (const StandinStoredMeasurement& measurement, const std::string& calibrationId, std::string& aligned)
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
        if (const auto meta = measurement.submissions.meta(); ! meta.empty())
        {
            const auto metaFile = folder.getChildFile ("meta.json");
            if (! metaFile.replaceWithText (juce::String (meta)))
                return "cannot write " + metaFile.getFullPathName().toStdString();
            command.add ("--meta");
            command.add (metaFile.getFullPathName());
        }
        for (const auto& key : measurement.store.completeKeys())
        {
            // The nearfield rows' captures (geo/RRRCCC.wav) hold no listening position.
            if (! juce::String (key).endsWithIgnoreCase (".wav") || juce::String (key).startsWith ("geo/"))
                continue;
            const auto bytes = measurement.store.stored (key);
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

    std::mutex alignMutex;
    std::map<std::string, std::string> computed; // by calibration id; guarded by alignMutex
};

/** One line of standard input changes what the service does from then on (the lines of
    the usage text); false when the line is not understood. */
bool command (const std::string& line, StandinLibrary& library, StandinService& service, StandinJobSockets* front)
{
    std::istringstream words (line);
    std::string verb, argument;
    words >> verb >> argument;
    const bool on = argument != "off";
    if (verb == "storage-full")
        library.setStorageFull (on);
    else if (verb == "hold-jobs")
        library.holdJobs (on);
    else if (verb == "hold-uploads" && front != nullptr)
        library.holdUploads (on);
    else if (verb == "offline" && front != nullptr)
        front->setRefusing (on);
    else if (verb == "meta")
    {
        // meta ID JSON: the measurement's saved meta replaced (the service lost or changed it).
        std::string json;
        std::getline (words >> std::ws, json);
        const auto measurement = library.measurement (argument);
        if (measurement == nullptr || ! juce::JSON::parse (juce::String (json)).isObject())
            return false;
        measurement->submissions.setMeta (json);
    }
    else if (verb == "show-meta")
    {
        const auto measurement = library.measurement (argument);
        if (measurement == nullptr)
            return false;
        const auto meta = measurement->submissions.meta();
        std::cerr << "standin_account: meta " << argument << " "
                  << juce::JSON::toString (juce::JSON::parse (juce::String (meta.empty() ? "{}" : meta)), true) << std::endl;
    }
    else if (verb == "answer")
    {
        // answer METHOD PATH STATUS [BODY]: the next such request gets this answer once.
        std::string path;
        int status = 0;
        words >> path >> status;
        std::string body;
        std::getline (words >> std::ws, body);
        if (argument.empty() || path.empty() || status < 100)
            return false;
        service.answerOnce (argument, path, { StandinAnswer::json (status, body.empty() ? "{}" : body == "-" ? "" : body) });
    }
    else
        return false;
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    std::string email = "listener@example.com";
    std::string userName = "Sample Listener";
    bool writeSignIn = false, expiredSignIn = false, keepSignIn = false;
    int port = 0;
    std::vector<StandinAccount::Calibration> calibrations;

    std::string measurementId, calibrationId, stalledKey, requestLogPath, storePath;
    std::size_t stalledAfter = 0;
    JobCalibrations jobCalibrations;
    bool storageFull = false, holdJobs = false, holdUploads = false;
    std::vector<std::string> startCommands; // --answer-once, as the command's words
    std::vector<std::string> uploading;     // --uploading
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
        else if (option == "--sign-in-expired")
            writeSignIn = expiredSignIn = true;
        else if (option == "--keep-sign-in")
            keepSignIn = true;
        else if (option == "--port" && i + 1 < argc)
        {
            port = juce::String (argv[++i]).getIntValue();
            if (port <= 0 || port > 65535)
                return usage();
        }
        else if (option == "--measurement" && i + 1 < argc && isPlainId (argv[i + 1]))
            measurementId = argv[++i];
        else if (option == "--job-calibration" && i + 2 < argc)
        {
            calibrationId = argv[i + 1];
            if (! readFile (argv[i + 2], jobCalibrations.bytes))
                return 2;
            i += 2;
        }
        else if (option == "--job-aligns" && i + 1 < argc && isPlainId (argv[i + 1]))
        {
            calibrationId = argv[++i];
            jobCalibrations.alignsUploads = true;
        }
        else if (option == "--stall-put" && i + 2 < argc)
        {
            stalledKey = argv[i + 1];
            try
            {
                stalledAfter = std::stoul (argv[i + 2]);
            }
            catch (const std::exception&)
            {
                return usage();
            }
            i += 2;
        }
        else if (option == "--uploading" && i + 1 < argc && isPlainId (argv[i + 1]))
            uploading.push_back (argv[++i]);
        else if (option == "--storage-full")
            storageFull = true;
        else if (option == "--hold-jobs")
            holdJobs = true;
        else if (option == "--hold-uploads")
            holdUploads = true;
        else if (option == "--answer-once" && i + 3 < argc)
        {
            startCommands.push_back (std::string ("answer ") + argv[i + 1] + " " + argv[i + 2] + " " + argv[i + 3]);
            i += 3;
        }
        else if (option == "--request-log" && i + 1 < argc)
            requestLogPath = argv[++i];
        else if (option == "--store" && i + 1 < argc)
            storePath = argv[++i];
        else
            return usage();
    }
    const bool servesMeasurement = ! measurementId.empty();
    if ((calibrations.empty() && ! servesMeasurement)
        || (! servesMeasurement && (! calibrationId.empty() || ! stalledKey.empty() || holdJobs || holdUploads || ! uploading.empty() || port != 0
                                    || ! storePath.empty()))
        || (writeSignIn && keepSignIn)
        || (jobCalibrations.alignsUploads && ! jobCalibrations.bytes.empty())
        || std::find (uploading.begin(), uploading.end(), measurementId) != uploading.end())
        return usage();

    StandinAccount account (email, userName);
    for (const auto& calibration : calibrations)
        account.addCalibration (calibration);

    if (keepSignIn)
    {
        RezovErizo::Wizard::StoredAuthData record;
        if (! RezovErizo::Wizard::loadAuthFile (record) || record.accessToken.isEmpty() || record.refreshToken.isEmpty())
        {
            std::cerr << "standin_account: no sign-in to keep in " << RezovErizo::Wizard::authFilePath().getFullPathName() << "\n";
            return 1;
        }
        account.keepTokens (record.accessToken.toStdString(), record.refreshToken.toStdString());
    }
    if (writeSignIn && ! signIn (account, expiredSignIn))
    {
        std::cerr << "standin_account: the sign-in file could not be written in "
                  << RezovErizo::Wizard::authFilePath().getFullPathName() << "\n";
        return 1;
    }

    std::mutex logMutex;
    std::ofstream requestLog; // outlives the service, whose threads write it
    std::unique_ptr<RezovErizo::Testing::StandinLibraryFolder> store; // --store; outlives the service too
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
    if (! service.start() || (servesMeasurement && ! front.start (port)))
    {
        std::cerr << "standin_account: no loopback port to serve on\n";
        return 1;
    }
    account.serve (service);
    // The wizard's reachability check: without it the window opens on the offline screen.
    service.handle ("GET", "/api/health", [] (const StandinRequest&) {
        return StandinAnswer::json (200, R"({"status":"healthy","service":"qirv-api"})");
    });
    // The account's library: its calibrations, the measurements the wizard makes and
    // their jobs, and the quota, which counts them.
    StandinLibrary library (service);
    library.setAuthorisation ([&account] (const StandinRequest& request) { return account.authorised (request); });
    library.countQuota();
    library.holdJobs (holdJobs);
    library.setUploadHeldObserver ([&logMutex] (const StandinRequest& request) {
        const std::lock_guard<std::mutex> lock (logMutex);
        std::cerr << "standin_account: holding upload " << request.method << " " << request.path << std::endl;
    });
    library.holdUploads (holdUploads);
    for (const auto& calibration : calibrations)
        library.addCalibration (calibration.id, calibration.name, calibration.createdAt);
    // Reports the programs send with the user's consent are taken and dropped.
    for (const char* reportPath : { "/api/telemetry/wizard/report", "/api/crash/report", "/api/crash/minidump" })
        service.handle ("POST", reportPath, [] (const StandinRequest&) { return StandinAnswer::json (200, "{}"); });
    // The desktop host's telemetry: its flag reads open as of each read, its reports are taken.
    RezovErizo::Testing::StandinVasqTelemetry vasqTelemetry (service);
    vasqTelemetry.answerFlagOpen();
    vasqTelemetry.answerReports ({ 204 });
    if (servesMeasurement)
    {
        library.makeMeasurements (measurementId, front, calibrationId,
                                  [&jobCalibrations] (const StandinStoredMeasurement& measurement, const std::string& id) {
                                      return jobCalibrations.download (measurement, id);
                                  });
        if (! storePath.empty())
        {
            store = std::make_unique<RezovErizo::Testing::StandinLibraryFolder> (juce::File::getCurrentWorkingDirectory().getChildFile (storePath));
            StandinLibrary::Saved held;
            std::string error;
            if (! store->open (error) || ! store->load (held, error))
            {
                std::cerr << "standin_account: the store " << storePath << " cannot be used: " << error << "\n";
                return 1;
            }
            library.restore (held);
            // Each request that may change the account is kept before it is answered.
            service.setAnsweredObserver ([&library, &store] (const StandinRequest& request, const StandinAnswer&) {
                if (request.method != "GET" && request.method != "HEAD" && ! store->save (library))
                    std::cerr << "standin_account: the store could not be written" << std::endl;
            });
        }
        for (const auto& id : uploading)
            library.addUploadingMeasurement (id);
        if (! stalledKey.empty())
            service.faultBodies ("PUT", "/api/measurements/" + measurementId + "/files/" + stalledKey,
                                 { StandinBodyFault::stallAfter (stalledAfter) });
        front.setTokenCheck ([&account] (const std::string& token) { return token == account.accessToken(); });
    }
    // Full at what is stored once the store and the calibrations are in.
    library.setStorageFull (storageFull);
    for (const auto& line : startCommands)
        if (! command (line, library, service, servesMeasurement ? &front : nullptr))
            return usage();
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

    // Each line of standard input changes the service (a person's or a road's commands);
    // its end ends the service.
    for (std::string line; std::getline (std::cin, line);)
    {
        if (line.find_first_not_of (" \t\r") == std::string::npos)
            continue;
        const bool done = command (line, library, service, servesMeasurement ? &front : nullptr);
        std::cerr << "standin_account: " << (done ? "done: " : "not understood: ") << line << std::endl;
    }

    // A held upload holds its server thread: let them go before the service stops.
    library.holdUploads (false);
    front.stop();
    service.stop();
    for (const auto& request : service.requests())
        std::cout << request.method << " " << request.path << "\n";
    for (const auto& connection : front.connections())
        std::cout << "WS " << connection.target.substr (0, connection.target.find ('?')) << " "
                  << (connection.authenticated ? "authenticated" : "refused") << " " << connection.stepsDone << "\n";
    service.setRequestObserver ({});
    service.setAnsweredObserver ({});
    return 0;
}

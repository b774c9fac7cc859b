// A front on loopback before the stand-in service (standin_account) that tampers with
// the answers passing through it, as a service that lies, stalls, breaks off or answers
// without saying anything usable would:
//
//   tampering_front UPSTREAM FAULT [OTHER_ID]
//
// Every request is passed on to UPSTREAM (the stand-in's base address) and its answer
// passed back, except those FAULT is about. For GET /api/calibrations/ID/download (every
// ID but OTHER_ID) FAULT replaces the answer with:
//
//   endless   a 200 whose body never ends (chunked, no length announced)
//   oversize  a 200 announcing a body of 3 GiB
//   tail      the calibration's bytes with 64 MiB more after them
//   html      a 200 text/html page
//   other     the bytes of OTHER_ID's calibration
//   stall     the calibration announced whole, its first 4096 bytes sent, then nothing
//             (the connection held until the front ends)
//   truncate  the calibration announced 64 KiB longer than it is, the connection
//             dropped after its bytes
//   drip      the calibration announced whole and sent at 100 bytes a second
//   busy      a 503 with "Retry-After: 120" and no body
//   loop      a 302 back to the same address at the front
//   held      the calibration sent whole at full speed, announced 64 KiB longer, then the
//             connection held (until the front ends); so is the wizard's download of a
//             job's calibration (GET /api/jobs/ID/calibration)
//   unauthorized  a 401 ({"detail": "Not authenticated"}), every time
//   elsewhere401  a 302 to the same path on a second address of the front, which answers
//             every request there with a 401 (logged "elsewhere401 GET PATH ended after
//             0 bytes" there)
//
// For the account's calibration list (GET /api/calibrations/) "list401" answers a 401
// ({"detail": "Not authenticated"}) every time, passing everything else on.
//
// "down" is a service that is not there yet: every request is answered with a 503 and no
// body (as a gateway before a stopped service answers) until the file named by OTHER_ID
// exists; from then on everything is passed on.
//
// For GET /api/jobs/ID/calibration (the wizard's download of a job's calibration)
// "othercal" replaces the body with the bytes of OTHER_ID's calibration, keeping the
// answer's headers (its "X-Velko-Calibration-Id" names the job's calibration).
//
// For POST /api/measurements/ID/submit and POST /api/measurements/ID/create-calibration
// (the wizard's requests for a calibration job) FAULT replaces the answer with a 200
// that carries no job: "empty" an empty body, "object" the object {}, "half" half an
// object ({"measurement_saved": t). Those requests are not passed on.
//
// For POST .../submit "silent-submit" reads the request, then answers nothing until the
// front ends (the request is not passed on).
//
// For POST .../submit FAULT "jobid-dots", "jobid-slash" or "jobid-escaped" answers itself
// (not passing it on) with a saved measurement whose "job_id" leaves its path segment:
// "../../calibrations/OTHER_ID", "job-1/../../calibrations" or "..%2F..%2Fcalibrations".
//
// For a job socket (GET /api/jobs/ws/ID) "silent" accepts the connection and reads the
// upgrade request, then answers nothing until the front ends. The front answers the
// upgrade itself for:
//
//   close1011  a close frame with code 1011, then the connection held
//   badframe   a frame that breaks the protocol (RSV1 set, the reserved opcode 3), then
//              the connection held
//   otherjob   {"status": "processing", "progress": 0.25, "job_id": ID}, then
//              {"status": "completed", "job_id": "job-999"}, then a normal close (1000)
//              and the connection held (the service's job goes on)
//
// The first line on standard output is the front's base address, once it serves.
// Standard error says "tampering_front: FAULT METHOD PATH ended after N bytes" once such
// an answer has ended (all of it sent, or the client closed the connection), "... held
// after N bytes" once a stall, a held socket or a silent socket begins, and
// "tampering_front: passed METHOD PATH STATUS" for each request passed on. It serves
// until its standard input ends.
//
// Threads: the server's threads answer requests; the main thread waits on standard input.

#include <httplib.h>

#include <boost/beast/websocket/detail/hybi13.hpp>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

namespace
{
constexpr std::size_t stallAfterBytes = 4096;
constexpr std::size_t tailBytes = std::size_t { 64 } << 20;
constexpr std::size_t truncatedByBytes = 65536;
constexpr std::size_t oversizeBytes = std::size_t { 3 } << 30;
constexpr std::size_t chunkBytes = std::size_t { 1 } << 20;
constexpr std::size_t dripBytes = 10;          // per tenth of a second: 100 bytes a second

std::mutex logMutex;

void say (const std::string& line)
{
    const std::lock_guard<std::mutex> lock (logMutex);
    std::cerr << "tampering_front: " << line << std::endl;
}

/** Held stalls wait here until the front ends. */
struct Ending
{
    std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;

    void waitForEnd()
    {
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait (lock, [this] { return ending; });
    }

    void end()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            ending = true;
        }
        changed.notify_all();
    }
};

std::string lowerCase (std::string text)
{
    for (auto& c : text)
        c = static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    return text;
}

httplib::Headers passedHeaders (const httplib::Request& request)
{
    httplib::Headers headers;
    for (const auto& [name, value] : request.headers)
    {
        const auto lower = lowerCase (name);
        if (lower != "host" && lower != "content-length" && lower != "connection" && lower != "accept-encoding"
            && lower != "remote_addr" && lower != "remote_port" && lower != "local_addr" && lower != "local_port")
            headers.emplace (name, value);
    }
    return headers;
}

std::string targetOf (const httplib::Request& request)
{
    std::string target = request.path;
    std::string query;
    for (const auto& [name, value] : request.params)
        query += (query.empty() ? "" : "&") + httplib::detail::encode_query_param (name) + "="
                 + httplib::detail::encode_query_param (value);
    return query.empty() ? target : target + "?" + query;
}

/** The upstream's answer to the request, as it came (the status, the body and the
    headers the programs read). */
void passOn (const std::string& upstream, const httplib::Request& request, httplib::Response& response)
{
    httplib::Client client (upstream);
    client.set_read_timeout (120, 0);
    const auto headers = passedHeaders (request);
    const auto target = targetOf (request);
    const auto contentType = request.get_header_value ("Content-Type");

    httplib::Result result { nullptr, httplib::Error::Unknown };
    if (request.method == "GET")
        result = client.Get (target.c_str(), headers);
    else if (request.method == "HEAD")
        result = client.Head (target.c_str(), headers);
    else if (request.method == "POST")
        result = client.Post (target.c_str(), headers, request.body, contentType.c_str());
    else if (request.method == "PUT")
        result = client.Put (target.c_str(), headers, request.body, contentType.c_str());
    else if (request.method == "PATCH")
        result = client.Patch (target.c_str(), headers, request.body, contentType.c_str());
    else if (request.method == "DELETE")
        result = client.Delete (target.c_str(), headers, request.body, contentType.c_str());

    if (! result)
    {
        response.status = 502;
        say ("passed " + request.method + " " + request.path + " (upstream did not answer)");
        return;
    }
    response.status = result->status;
    for (const auto& [name, value] : result->headers)
    {
        const auto lower = lowerCase (name);
        if (lower != "content-length" && lower != "transfer-encoding" && lower != "connection" && lower != "keep-alive")
            response.headers.emplace (name, value);
    }
    response.body = result->body;
    say ("passed " + request.method + " " + request.path + " " + std::to_string (result->status));
}

/** The calibration's bytes from upstream, with the headers of its answer. */
std::shared_ptr<httplib::Response> fetchUpstream (const std::string& upstream, const httplib::Request& request,
                                                  const std::string& path)
{
    httplib::Client client (upstream);
    client.set_read_timeout (120, 0);
    auto result = client.Get (path.c_str(), passedHeaders (request));
    if (! result)
        return nullptr;
    return std::make_shared<httplib::Response> (*result);
}

void endedAfter (const std::string& fault, const std::string& path, std::size_t bytes, const std::string& method = "GET")
{
    say (fault + " " + method + " " + path + " ended after " + std::to_string (bytes) + " bytes");
}

/** The answers that name no job: a body that says nothing usable, sent whole. */
void answerWithoutJob (const std::string& fault, const httplib::Request& request, httplib::Response& response)
{
    const std::string body = fault == "object" ? "{}" : fault == "half" ? R"({"measurement_saved": t)" : "";
    response.status = 200;
    response.set_content (body, "application/json");
    endedAfter (fault, request.path, body.size(), request.method);
}

/** A job socket that is accepted and never answered: the handler holds it, so that not
    even a status line is sent, until the front ends. */
void holdSilent (const std::string& fault, const httplib::Request& request, httplib::Response& response, Ending& ending)
{
    say (fault + " " + request.method + " " + request.path + " held after 0 bytes");
    ending.waitForEnd();
    response.status = 503;
}

/** Sends body up to `length` announced bytes (fewer when body is shorter), or only its
    first `stallAt` bytes before holding the connection (holdAtEnd: held after the whole
    body too). */
void sendTampered (httplib::Response& response, std::shared_ptr<std::string> body, std::size_t length,
                   std::size_t stallAt, const std::string& fault, const std::string& path, Ending& ending,
                   bool holdAtEnd = false)
{
    auto sent = std::make_shared<std::atomic<std::size_t>> (0);
    response.set_content_provider (
        length, "application/octet-stream",
        [body, stallAt, sent, fault, path, holdAtEnd, &ending] (std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const auto end = std::min (body->size(), stallAt);
            if (offset < end)
            {
                const auto count = std::min (end - offset, chunkBytes);
                if (! sink.write (body->data() + offset, count))
                    return false;
                *sent += count;
                return true;
            }
            if (stallAt < body->size() || holdAtEnd)
            {
                say (fault + " GET " + path + " held after " + std::to_string (sent->load()) + " bytes");
                ending.waitForEnd();
            }
            return false; // the rest never comes: the connection is dropped
        },
        [fault, path, sent] (bool) { endedAfter (fault, path, sent->load()); });
}

/** A submit answered by the front: the measurement saved, under a job id that would take
    the wizard's requests outside the job's path. */
void answerWithUnsafeJob (const std::string& fault, const std::string& otherId, const httplib::Request& request,
                          httplib::Response& response)
{
    const std::string jobId = fault == "jobid-dots"    ? "../../calibrations/" + otherId
                              : fault == "jobid-slash" ? "job-1/../../calibrations"
                                                       : "..%2F..%2Fcalibrations";
    const std::string body = R"({"measurement_saved": true, "job_id": ")" + jobId + R"(", "queue_position": 1})";
    response.status = 200;
    response.set_content (body, "application/json");
    endedAfter (fault, request.path, body.size(), request.method);
}

/** One unmasked server frame: FIN, the given first-byte bits and opcode, a short payload. */
std::string serverFrame (unsigned char firstByte, const std::string& payload)
{
    std::string frame;
    frame += static_cast<char> (firstByte);
    frame += static_cast<char> (payload.size()); // below 126 bytes: the length fits the byte
    return frame + payload;
}

std::string textFrame (const std::string& text) { return serverFrame (0x81, text); }

/** A job socket the front serves itself: the upgrade accepted, then its frames, then the
    connection held until the front ends. */
void serveJobSocket (const std::string& fault, const httplib::Request& request, httplib::Response& response, Ending& ending)
{
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept (accept, request.get_header_value ("Sec-WebSocket-Key"));
    response.status = 101;
    response.set_header ("Upgrade", "websocket");
    response.set_header ("Connection", "Upgrade");
    response.set_header ("Sec-WebSocket-Accept", std::string (accept.data(), accept.size()));

    const auto jobId = request.path.substr (request.path.find_last_of ('/') + 1);
    auto frames = std::make_shared<std::string>();
    if (fault == "close1011")
        *frames = serverFrame (0x88, std::string ("\x03\xf3", 2) + "internal error");
    else if (fault == "badframe")
        *frames = serverFrame (0xc3, "");
    else // otherjob
    {
        // A normal close after them, the connection held: a dropped connection with the
        // client's frames unread would be reset, which may discard what it had not read.
        *frames = textFrame (R"({"status": "processing", "progress": 0.25, "job_id": ")" + jobId + R"("})")
                  + textFrame (R"({"status": "completed", "job_id": "job-999"})")
                  + serverFrame (0x88, std::string ("\x03\xe8", 2));
    }
    const auto path = request.path;
    // The length is only for the HTTP layer: a 101 has no body, the bytes are the socket's.
    response.set_content_provider (
        std::size_t { 1 } << 20, "application/octet-stream",
        [frames, fault, path, &ending] (std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0)
                return sink.write (frames->data(), frames->size());
            say (fault + " GET " + path + " held after " + std::to_string (frames->size()) + " bytes");
            ending.waitForEnd();
            return false;
        });
}

/** The wizard's download of a job's calibration, its body another calibration's. */
void answerWithOtherCalibration (const std::string& fault, const std::string& upstream, const std::string& otherId,
                                 const httplib::Request& request, httplib::Response& response)
{
    const auto real = fetchUpstream (upstream, request, request.path);
    const auto other = fetchUpstream (upstream, request, "/api/calibrations/" + otherId + "/download");
    if (real == nullptr || other == nullptr || other->status != 200)
    {
        response.status = 502;
        return;
    }
    response.status = real->status;
    for (const auto& [name, value] : real->headers)
    {
        const auto lower = lowerCase (name);
        if (lower != "content-length" && lower != "transfer-encoding" && lower != "connection" && lower != "keep-alive"
            && lower != "content-type")
            response.headers.emplace (name, value);
    }
    response.set_content (other->body, "application/octet-stream");
    endedAfter (fault, request.path, other->body.size());
}

/** The wizard's download of a job's calibration, sent whole at full speed but announced
    longer, the connection then held. */
void holdJobCalibration (const std::string& fault, const std::string& upstream, const httplib::Request& request,
                         httplib::Response& response, Ending& ending)
{
    const auto real = fetchUpstream (upstream, request, request.path);
    if (real == nullptr || real->status != 200)
    {
        response.status = 502;
        return;
    }
    response.status = 200;
    if (const auto id = real->get_header_value ("X-Velko-Calibration-Id"); ! id.empty())
        response.set_header ("X-Velko-Calibration-Id", id);
    auto bytes = std::make_shared<std::string> (real->body);
    sendTampered (response, bytes, bytes->size() + truncatedByBytes, bytes->size(), fault, request.path, ending, true);
}

void tamper (const std::string& fault, const std::string& upstream, const std::string& otherId, const httplib::Request& request,
             httplib::Response& response, Ending& ending, const std::string& elsewhere)
{
    const auto& path = request.path;
    if (fault == "unauthorized")
    {
        response.status = 401;
        response.set_content (R"({"detail": "Not authenticated"})", "application/json");
        endedAfter (fault, path, 0);
        return;
    }
    if (fault == "elsewhere401")
    {
        response.status = 302;
        response.set_header ("Location", elsewhere + targetOf (request));
        say (fault + " GET " + path + " redirected to the second address");
        return;
    }
    if (fault == "busy")
    {
        response.status = 503;
        response.set_header ("Retry-After", "120");
        endedAfter (fault, path, 0);
        return;
    }
    if (fault == "loop")
    {
        response.status = 302;
        response.set_header ("Location", "http://" + request.get_header_value ("Host") + targetOf (request));
        endedAfter (fault, path, 0);
        return;
    }
    const auto real = fetchUpstream (upstream, request, fault == "other" ? "/api/calibrations/" + otherId + "/download" : path);
    if (real == nullptr)
    {
        response.status = 502;
        return;
    }
    response.status = 200;
    if (const auto version = real->get_header_value ("X-Velko-Recipe-Version"); ! version.empty())
        response.set_header ("X-Velko-Recipe-Version", version);
    auto bytes = std::make_shared<std::string> (real->body);

    if (fault == "endless")
    {
        auto sent = std::make_shared<std::atomic<std::size_t>> (0);
        auto filler = std::make_shared<std::string> (chunkBytes, 'f');
        response.set_chunked_content_provider (
            "application/octet-stream",
            [filler, sent] (std::size_t, httplib::DataSink& sink) {
                if (! sink.write (filler->data(), filler->size()))
                    return false;
                *sent += filler->size();
                return true;
            },
            [fault, path, sent] (bool) { endedAfter (fault, path, sent->load()); });
    }
    else if (fault == "oversize")
    {
        auto filler = std::make_shared<std::string> (chunkBytes, 'f');
        auto sent = std::make_shared<std::atomic<std::size_t>> (0);
        response.set_content_provider (
            oversizeBytes, "application/octet-stream",
            [filler, sent] (std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const auto count = std::min (filler->size(), oversizeBytes - offset);
                if (! sink.write (filler->data(), count))
                    return false;
                *sent += count;
                return true;
            },
            [fault, path, sent] (bool) { endedAfter (fault, path, sent->load()); });
    }
    else if (fault == "tail")
    {
        bytes->append (tailBytes, 'f');
        sendTampered (response, bytes, bytes->size(), bytes->size(), fault, path, ending);
    }
    else if (fault == "html")
    {
        auto page = std::make_shared<std::string> (
            "<!DOCTYPE html>\n<html><head><title>Service unavailable</title></head>\n"
            "<body><h1>We'll be back soon</h1><p>The service is down for maintenance.</p></body></html>\n");
        response.set_content (*page, "text/html; charset=utf-8");
        endedAfter (fault, path, page->size());
    }
    else if (fault == "other")
    {
        sendTampered (response, bytes, bytes->size(), bytes->size(), fault, path, ending);
    }
    else if (fault == "stall")
    {
        sendTampered (response, bytes, bytes->size(), stallAfterBytes, fault, path, ending);
    }
    else if (fault == "held")
    {
        sendTampered (response, bytes, bytes->size() + truncatedByBytes, bytes->size(), fault, path, ending, true);
    }
    else if (fault == "drip")
    {
        auto sent = std::make_shared<std::atomic<std::size_t>> (0);
        response.set_content_provider (
            bytes->size(), "application/octet-stream",
            [bytes, sent, &ending] (std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // A tenth of a second between drops, cut short when the front ends.
                {
                    std::unique_lock<std::mutex> lock (ending.mutex);
                    if (ending.changed.wait_for (lock, std::chrono::milliseconds (100), [&ending] { return ending.ending; }))
                        return false;
                }
                const auto count = std::min (dripBytes, bytes->size() - offset);
                if (! sink.write (bytes->data() + offset, count))
                    return false;
                *sent += count;
                return true;
            },
            [fault, path, sent] (bool) { endedAfter (fault, path, sent->load()); });
    }
    else // truncate
    {
        sendTampered (response, bytes, bytes->size() + truncatedByBytes, bytes->size(), fault, path, ending);
    }
}
} // namespace

int main (int argc, char** argv)
{
    const std::string faults = "endless|oversize|tail|html|other|stall|truncate|drip|busy|loop|held|unauthorized|elsewhere401"
                               "|list401|empty|object|half|jobid-dots|jobid-slash|jobid-escaped|silent|silent-submit|close1011|badframe|otherjob"
                               "|othercal|down";
    if (argc < 3)
    {
        std::cerr << "usage: tampering_front UPSTREAM " << faults << " [OTHER_ID]\n";
        return 2;
    }
    const std::string upstream = argv[1];
    const std::string fault = argv[2];
    const std::string otherId = argc > 3 ? argv[3] : "";
    const std::regex known (faults);
    const std::regex downloadFaults ("endless|oversize|tail|html|other|stall|truncate|drip|busy|loop|held|unauthorized|elsewhere401");
    const std::regex jobFaults ("empty|object|half");
    const std::regex unsafeJobFaults ("jobid-dots|jobid-slash|jobid-escaped");
    const std::regex socketFaults ("close1011|badframe|otherjob");
    if (! std::regex_match (fault, known)
        || ((fault == "other" || fault == "othercal" || fault == "jobid-dots" || fault == "down") && otherId.empty()))
    {
        std::cerr << "tampering_front: unknown fault " << fault << " (other, othercal, jobid-dots and down need OTHER_ID)\n";
        return 2;
    }

    Ending ending;
    httplib::Server server;
    // The second address of elsewhere401: every request there is refused.
    httplib::Server refusing;
    const std::regex downloadPath ("/api/calibrations/([^/]+)/download");
    const std::regex jobRequestPath ("/api/measurements/[^/]+/(submit|create-calibration)");
    const std::regex submitPath ("/api/measurements/[^/]+/submit");
    const std::regex jobSocketPath ("/api/jobs/ws/[^/]+");
    const std::regex jobCalibrationPath ("/api/jobs/[^/]+/calibration");
    const bool tampersDownloads = std::regex_match (fault, downloadFaults);
    const bool tampersJobRequests = std::regex_match (fault, jobFaults);
    const bool namesUnsafeJobs = std::regex_match (fault, unsafeJobFaults);
    const bool servesSockets = std::regex_match (fault, socketFaults);

    std::string elsewhere;
    if (fault == "elsewhere401")
    {
        const auto refuse = [&fault] (const httplib::Request& request, httplib::Response& response) {
            response.status = 401;
            response.set_content (R"({"detail": "Not authenticated"})", "application/json");
            endedAfter (fault, request.path, 0, request.method);
        };
        refusing.Get (".*", refuse);
        refusing.Post (".*", refuse);
        const int refusingPort = refusing.bind_to_any_port ("127.0.0.1");
        if (refusingPort <= 0)
        {
            std::cerr << "tampering_front: could not listen on 127.0.0.1\n";
            return 1;
        }
        elsewhere = "http://127.0.0.1:" + std::to_string (refusingPort);
    }
    std::thread refusingServes;
    if (! elsewhere.empty())
        refusingServes = std::thread ([&refusing] { refusing.listen_after_bind(); });

    const auto handler = [&] (const httplib::Request& request, httplib::Response& response) {
        std::smatch match;
        if (fault == "down" && ! std::ifstream (otherId).good())
        {
            response.status = 503;
            endedAfter (fault, request.path, 0, request.method);
        }
        else if (tampersDownloads && request.method == "GET" && std::regex_match (request.path, match, downloadPath)
            && match[1].str() != otherId)
            tamper (fault, upstream, otherId, request, response, ending, elsewhere);
        else if (tampersJobRequests && request.method == "POST" && std::regex_match (request.path, jobRequestPath))
            answerWithoutJob (fault, request, response);
        else if (namesUnsafeJobs && request.method == "POST" && std::regex_match (request.path, submitPath))
            answerWithUnsafeJob (fault, otherId, request, response);
        else if (fault == "silent-submit" && request.method == "POST" && std::regex_match (request.path, submitPath))
            holdSilent (fault, request, response, ending);
        else if (fault == "silent" && request.method == "GET" && std::regex_match (request.path, jobSocketPath))
            holdSilent (fault, request, response, ending);
        else if (servesSockets && request.method == "GET" && std::regex_match (request.path, jobSocketPath))
            serveJobSocket (fault, request, response, ending);
        else if (fault == "othercal" && request.method == "GET" && std::regex_match (request.path, jobCalibrationPath))
            answerWithOtherCalibration (fault, upstream, otherId, request, response);
        else if (fault == "held" && request.method == "GET" && std::regex_match (request.path, jobCalibrationPath))
            holdJobCalibration (fault, upstream, request, response, ending);
        else if (fault == "list401" && request.method == "GET" && request.path == "/api/calibrations/")
        {
            response.status = 401;
            response.set_content (R"({"detail": "Not authenticated"})", "application/json");
            endedAfter (fault, request.path, 0);
        }
        else
            passOn (upstream, request, response);
    };
    server.Get (".*", handler);
    server.Post (".*", handler);
    server.Put (".*", handler);
    server.Patch (".*", handler);
    server.Delete (".*", handler);

    const int port = server.bind_to_any_port ("127.0.0.1");
    if (port <= 0)
    {
        std::cerr << "tampering_front: could not listen on 127.0.0.1\n";
        return 1;
    }
    std::thread serving ([&server] { server.listen_after_bind(); });
    std::cout << "http://127.0.0.1:" << port << std::endl;

    for (std::string line; std::getline (std::cin, line);)
    {
    }
    ending.end();
    server.stop();
    serving.join();
    if (refusingServes.joinable())
    {
        refusing.stop();
        refusingServes.join();
    }
    return 0;
}

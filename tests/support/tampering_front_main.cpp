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
//
// For POST /api/measurements/ID/submit and POST /api/measurements/ID/create-calibration
// (the wizard's requests for a calibration job) FAULT replaces the answer with a 200
// that carries no job: "empty" an empty body, "object" the object {}, "half" half an
// object ({"measurement_saved": t). Those requests are not passed on.
//
// For a job socket (GET /api/jobs/ws/ID) "silent" accepts the connection and reads the
// upgrade request, then answers nothing until the front ends.
//
// The first line on standard output is the front's base address, once it serves.
// Standard error says "tampering_front: FAULT METHOD PATH ended after N bytes" once such
// an answer has ended (all of it sent, or the client closed the connection), "... held
// after N bytes" once a stall or a silent socket begins, and
// "tampering_front: passed METHOD PATH STATUS" for each request passed on. It serves
// until its standard input ends.
//
// Threads: the server's threads answer requests; the main thread waits on standard input.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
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
    say (fault + " GET " + request.path + " held after 0 bytes");
    ending.waitForEnd();
    response.status = 503;
}

/** Sends body up to `length` announced bytes (fewer when body is shorter), or only its
    first `stallAt` bytes before holding the connection. */
void sendTampered (httplib::Response& response, std::shared_ptr<std::string> body, std::size_t length,
                   std::size_t stallAt, const std::string& fault, const std::string& path, Ending& ending)
{
    auto sent = std::make_shared<std::atomic<std::size_t>> (0);
    response.set_content_provider (
        length, "application/octet-stream",
        [body, stallAt, sent, fault, path, &ending] (std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const auto end = std::min (body->size(), stallAt);
            if (offset < end)
            {
                const auto count = std::min (end - offset, chunkBytes);
                if (! sink.write (body->data() + offset, count))
                    return false;
                *sent += count;
                return true;
            }
            if (stallAt < body->size())
            {
                say (fault + " GET " + path + " held after " + std::to_string (sent->load()) + " bytes");
                ending.waitForEnd();
            }
            return false; // the rest never comes: the connection is dropped
        },
        [fault, path, sent] (bool) { endedAfter (fault, path, sent->load()); });
}

void tamper (const std::string& fault, const std::string& upstream, const std::string& otherId, const httplib::Request& request,
             httplib::Response& response, Ending& ending)
{
    const auto& path = request.path;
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
    if (argc < 3)
    {
        std::cerr << "usage: tampering_front UPSTREAM "
                     "endless|oversize|tail|html|other|stall|truncate|drip|busy|loop|empty|object|half|silent [OTHER_ID]\n";
        return 2;
    }
    const std::string upstream = argv[1];
    const std::string fault = argv[2];
    const std::string otherId = argc > 3 ? argv[3] : "";
    const std::regex known ("endless|oversize|tail|html|other|stall|truncate|drip|busy|loop|empty|object|half|silent");
    const std::regex downloadFaults ("endless|oversize|tail|html|other|stall|truncate|drip|busy|loop");
    const std::regex jobFaults ("empty|object|half");
    if (! std::regex_match (fault, known) || (fault == "other" && otherId.empty()))
    {
        std::cerr << "tampering_front: unknown fault " << fault << " (other needs OTHER_ID)\n";
        return 2;
    }

    Ending ending;
    httplib::Server server;
    const std::regex downloadPath ("/api/calibrations/([^/]+)/download");
    const std::regex jobRequestPath ("/api/measurements/[^/]+/(submit|create-calibration)");
    const std::regex jobSocketPath ("/api/jobs/ws/[^/]+");
    const bool tampersDownloads = std::regex_match (fault, downloadFaults);
    const bool tampersJobRequests = std::regex_match (fault, jobFaults);

    const auto handler = [&] (const httplib::Request& request, httplib::Response& response) {
        std::smatch match;
        if (tampersDownloads && request.method == "GET" && std::regex_match (request.path, match, downloadPath)
            && match[1].str() != otherId)
            tamper (fault, upstream, otherId, request, response, ending);
        else if (tampersJobRequests && request.method == "POST" && std::regex_match (request.path, jobRequestPath))
            answerWithoutJob (fault, request, response);
        else if (fault == "silent" && request.method == "GET" && std::regex_match (request.path, jobSocketPath))
            holdSilent (fault, request, response, ending);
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
    return 0;
}

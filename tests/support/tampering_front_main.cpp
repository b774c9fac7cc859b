// A front on loopback before the stand-in service (standin_account) that tampers with
// the calibration downloads passing through it, as a service that lies, stalls or breaks
// off would:
//
//   tampering_front UPSTREAM FAULT [OTHER_ID]
//
// Every request is passed on to UPSTREAM (the stand-in's base address) and its answer
// passed back, except GET /api/calibrations/ID/download, whose answer FAULT replaces
// (for every ID but OTHER_ID):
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
//
// The first line on standard output is the front's base address, once it serves.
// Standard error says "tampering_front: FAULT GET PATH ended after N bytes" once such an
// answer has ended (all of it sent, or the client closed the connection), "... held
// after N bytes" once a stall begins, and
// "tampering_front: passed METHOD PATH STATUS" for each request passed on. It serves
// until its standard input ends.
//
// Threads: the server's threads answer requests; the main thread waits on standard input.

#include <httplib.h>

#include <atomic>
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

void endedAfter (const std::string& fault, const std::string& path, std::size_t bytes)
{
    say (fault + " GET " + path + " ended after " + std::to_string (bytes) + " bytes");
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
        std::cerr << "usage: tampering_front UPSTREAM endless|oversize|tail|html|other|stall|truncate [OTHER_ID]\n";
        return 2;
    }
    const std::string upstream = argv[1];
    const std::string fault = argv[2];
    const std::string otherId = argc > 3 ? argv[3] : "";
    const std::regex known ("endless|oversize|tail|html|other|stall|truncate");
    if (! std::regex_match (fault, known) || (fault == "other" && otherId.empty()))
    {
        std::cerr << "tampering_front: unknown fault " << fault << " (other needs OTHER_ID)\n";
        return 2;
    }

    Ending ending;
    httplib::Server server;
    const std::regex downloadPath ("/api/calibrations/([^/]+)/download");

    const auto handler = [&] (const httplib::Request& request, httplib::Response& response) {
        std::smatch match;
        if (request.method == "GET" && std::regex_match (request.path, match, downloadPath) && match[1].str() != otherId)
            tamper (fault, upstream, otherId, request, response, ending);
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

/*
 * Runs a scripted HTTP or HTTPS service on the loopback address and records what clients send. One
 * dispatch function takes each request through the same path: it is copied into a StandinRequest,
 * recorded, answered by answerFor() and then sent whole, slowly, in part or after a wait, as the
 * answer's fields ask. Tests and server threads share the routes and the request list under the
 * service's mutex, and the changed condition wakes waiting tests as well as held answers. The
 * resumable store and the measurement record have locks of their own and join in as handlers on
 * the service.
 */
#include "support/standin_service.h"

#include "support/gunzip_bytes.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RezovErizo::Testing
{
namespace
{
// HTTP header names ignore case. The casts matter because tolower() is undefined for a negative
// char.
bool sameName (const std::string& a, const std::string& b)
{
    return a.size() == b.size()
           && std::equal (a.begin(), a.end(), b.begin(), [] (char x, char y) {
                  return std::tolower (static_cast<unsigned char> (x)) == std::tolower (static_cast<unsigned char> (y));
              });
}

constexpr const char* loopbackHost = "127.0.0.1";
// A dripping answer waits 1000 / 10 = 100 ms before each slice.
constexpr std::size_t dripSlicesPerSecond = 10;
// Filler bodies repeat one block of this size, so a very large answer does not have to exist in
// memory.
constexpr std::size_t fillerChunkBytes = 65536;

// A self-signed certificate for 127.0.0.1 with a new P-256 key, for the TLS stand-in.
std::unique_ptr<httplib::Server> makeTlsServer()
{
    // The owning pointers free the key and the certificate on the early returns too.
    std::unique_ptr<EVP_PKEY, decltype (&EVP_PKEY_free)> key (EVP_EC_gen ("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype (&X509_free)> certificate (X509_new(), &X509_free);
    if (key == nullptr || certificate == nullptr)
        return nullptr;

    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version (certificate.get(), 2);
    ASN1_INTEGER_set (X509_get_serialNumber (certificate.get()), 1);
    // Validity begins an hour in the past, which tolerates a small clock difference, and ends a
    // day from now.
    X509_gmtime_adj (X509_getm_notBefore (certificate.get()), -3600);
    X509_gmtime_adj (X509_getm_notAfter (certificate.get()), 24 * 3600);
    X509_set_pubkey (certificate.get(), key.get());
    auto* name = X509_get_subject_name (certificate.get());
    X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*> (loopbackHost), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, so a client that
    // verifies has to be given this certificate as trusted or turn verification off.
    X509_set_issuer_name (certificate.get(), name);
    // Signing comes last because the signature covers the fields set above; a result of 0 means it
    // failed.
    if (X509_sign (certificate.get(), key.get(), EVP_sha256()) == 0)
        return nullptr;

    // The server takes its own references.
    auto server = std::make_unique<httplib::SSLServer> (certificate.get(), key.get());
    return server->is_valid() ? std::move (server) : nullptr;
}
} // namespace

//==============================================================================
std::string StandinRequest::header (const std::string& name) const
{
    // The first match wins when a name is repeated. An absent header and an empty one both give an
    // empty string; hasHeader() tells them apart.
    for (const auto& [key, value] : headers)
        if (sameName (key, name))
            return value;
    return {};
}

bool StandinRequest::hasHeader (const std::string& name) const
{
    return headerCount (name) > 0;
}

std::size_t StandinRequest::headerCount (const std::string& name) const
{
    return static_cast<std::size_t> (std::count_if (headers.begin(), headers.end(),
                                                    [&name] (const auto& pair) { return sameName (pair.first, name); }));
}

// Leaves contentType at its default; text() and bytes() start from this answer and replace the
// type.
StandinAnswer StandinAnswer::json (int status, std::string body)
{
    StandinAnswer answer;
    answer.status = status;
    answer.body = std::move (body);
    return answer;
}

StandinAnswer StandinAnswer::text (int status, std::string body)
{
    auto answer = json (status, std::move (body));
    answer.contentType = "text/plain";
    return answer;
}

StandinAnswer StandinAnswer::redirect (int status, const std::string& location)
{
    StandinAnswer answer;
    answer.status = status;
    answer.contentType = "text/plain";
    answer.headers.emplace_back ("Location", location);
    return answer;
}

StandinAnswer StandinAnswer::bytes (int status, std::string data)
{
    auto answer = json (status, std::move (data));
    answer.contentType = "application/octet-stream";
    return answer;
}

// The 503 is what a client still connected receives once releaseHangs() or stop() ends the wait.
StandinAnswer StandinAnswer::hanging()
{
    auto answer = json (503, R"({"error":"released"})");
    answer.hang = true;
    return answer;
}

// The body stays empty and dispatch makes up the bytes. A filler of 150000 bytes without a drip
// rate is offered in blocks of 65536, 65536 and 18928.
StandinAnswer StandinAnswer::filler (int status, std::size_t bytes)
{
    auto answer = text (status, {});
    answer.fillerBytes = bytes;
    return answer;
}

namespace
{
// Escapes quotes and backslashes, so a"b comes out as "a\"b". Control characters pass through
// unchanged, so the text must not contain line breaks.
std::string jsonText (const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}
} // namespace

StandinAnswer StandinAnswer::reoptimiseAccepted (const std::string& jobId, const std::string& calibrationId,
                                                 const std::string& calibrationName, int etaSeconds, int queuePosition,
                                                 bool existing)
{
    return json (202, "{\"job_id\":" + jsonText (jobId) + ",\"calibration_id\":" + jsonText (calibrationId)
                          + ",\"calibration_name\":" + jsonText (calibrationName) + ",\"estimated_eta\":"
                          + std::to_string (etaSeconds) + ",\"queue_position\":" + std::to_string (queuePosition)
                          + ",\"existing\":" + (existing ? "true" : "false") + "}");
}

// progressJson goes in as it stands and must be valid JSON, such as null or an object. The two
// other texts are quoted here, so a job without an error has an empty string and not a missing
// field.
StandinAnswer StandinAnswer::jobStatus (const std::string& status, const std::string& progressJson,
                                        const std::string& errorMessage)
{
    return json (200, "{\"status\":" + jsonText (status) + ",\"progress\":" + progressJson
                          + ",\"error_message\":" + jsonText (errorMessage) + "}");
}

// The JSON arguments are inserted unquoted, and an empty major or minor leaves its field out. Key
// "linux" with build 12, major 3 and no minor gives {"builds":{"linux":12},"major":3}.
StandinAnswer StandinAnswer::versionFile (const std::string& platformKey, const std::string& buildJson,
                                          const std::string& majorJson, const std::string& minorJson)
{
    std::string body = "{\"builds\":{" + jsonText (platformKey) + ":" + buildJson + "}";
    if (! majorJson.empty())
        body += ",\"major\":" + majorJson;
    if (! minorJson.empty())
        body += ",\"minor\":" + minorJson;
    return json (200, body + "}");
}

//==============================================================================
class StandinService::Server
{
public:
    // Held through the base class, so the plain and the TLS server are driven by the same code.
    std::unique_ptr<httplib::Server> http;
};

/** A byte relay in front of the server that keeps the head of each connection's first
    request, by the port the server sees the connection come from. Each connection is
    pumped on a thread of its own; stop() shuts every socket and joins them. */
class StandinService::HeadRelay
{
public:
    ~HeadRelay() { stop(); }

    /** Listens on an ephemeral loopback port in front of targetPort; the port, or 0. */
    int start (int targetPort)
    {
        target = targetPort;
        listenFd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0)
            return 0;
        // Port 0 lets the system pick a free one; getsockname() then overwrites address with the
        // port that was picked.
        sockaddr_in address = loopback (0);
        socklen_t length = sizeof (address);
        if (::bind (listenFd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (listenFd, 64) != 0
            || ::getsockname (listenFd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            return 0;
        // The thread starts only after every call above has succeeded. After a failure there is no
        // thread to join, and stop() closes the socket if one was made.
        acceptor = std::thread ([this] { acceptLoop(); });
        return ntohs (address.sin_port);
    }

    void stop()
    {
        // The first call does the work and later ones return at once, so the destructor may follow
        // an explicit stop().
        if (stopping.exchange (true))
            return;
        // Shutting the socket down wakes a blocked accept. The descriptor is closed further down,
        // after the threads have ended, so its number cannot be reused while one of them still
        // holds it.
        if (listenFd >= 0)
            ::shutdown (listenFd, SHUT_RDWR);
        if (acceptor.joinable())
            acceptor.join();
        std::vector<std::thread> finishing;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // These sockets are shut down but not closed here: their pump still uses them and
            // closes them through forget().
            for (const int fd : open)
                ::shutdown (fd, SHUT_RDWR);
            // The threads are moved out under the lock and joined without it, because a pump takes
            // the same lock in forget() before it ends and would otherwise wait forever.
            finishing.swap (pumps);
        }
        for (auto& pump : finishing)
            pump.join();
        if (listenFd >= 0)
            ::close (listenFd);
        listenFd = -1;
    }

    /** The header lines of the first request of the connection the server sees from this port. */
    std::vector<std::string> takeHead (int port)
    {
        // A head is handed out once. Further requests on a kept-alive connection get an empty
        // list, and a later connection that happens to reuse the port does not find the old lines.
        const std::lock_guard<std::mutex> lock (mutex);
        const auto it = heads.find (port);
        if (it == heads.end())
            return {};
        auto lines = std::move (it->second);
        heads.erase (it);
        return lines;
    }

private:
    static sockaddr_in loopback (int port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (static_cast<std::uint16_t> (port));
        ::inet_pton (AF_INET, loopbackHost, &address.sin_addr);
        return address;
    }

    void acceptLoop()
    {
        while (! stopping.load())
        {
            const int client = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
            {
                // These two errors concern a single attempt, so accepting goes on. Other errors,
                // including the one that follows the shutdown in stop(), end the loop.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            const std::lock_guard<std::mutex> lock (mutex);
            // Asked again under the lock: stop() sets the flag before it collects the pumps, so a
            // connection is either in the lists it collects or closed here. Without this check a
            // thread could start after the collection and not be joined.
            if (stopping.load())
            {
                ::close (client);
                return;
            }
            open.push_back (client);
            pumps.emplace_back ([this, client] { pump (client); });
        }
    }

    void forget (int fd)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Leaving the list and closing happen under one lock, so stop() cannot shut down a
        // descriptor number that has meanwhile gone to another socket.
        open.erase (std::remove (open.begin(), open.end(), fd), open.end());
        ::close (fd);
    }

    void keepHead (int port, const std::string& head)
    {
        std::vector<std::string> lines;
        // Lines are kept in the order and spelling the client sent. "GET / HTTP/1.1", "Host: x",
        // "Accept: y" and the blank line give "Host: x" and "Accept: y"; at the blank line end
        // equals start, which stops the loop.
        std::size_t start = head.find ("\r\n"); // after the request line
        while (start != std::string::npos)
        {
            start += 2;
            const auto end = head.find ("\r\n", start);
            if (end == std::string::npos || end == start)
                break;
            lines.push_back (head.substr (start, end - start));
            start = end;
        }
        const std::lock_guard<std::mutex> lock (mutex);
        heads[port] = std::move (lines);
    }

    void pump (int client)
    {
        // Each client gets a connection of its own to the server. The local port of that
        // connection is what the server sees as the remote port, so the head is filed under it.
        const int inner = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback (target);
        sockaddr_in local {};
        socklen_t length = sizeof (local);
        if (inner < 0 || ::connect (inner, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
            || ::getsockname (inner, reinterpret_cast<sockaddr*> (&local), &length) != 0)
        {
            if (inner >= 0)
                ::close (inner);
            forget (client);
            return;
        }
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // Listed so that stop() can shut down this side as well and wake a blocked send or
            // receive.
            open.push_back (inner);
        }
        const int innerPort = ntohs (local.sin_port);
        std::string head;
        bool headKept = false;
        char buffer[16384];
        pollfd fds[2] = { { client, POLLIN, 0 }, { inner, POLLIN, 0 } };
        for (bool going = true; going && ! stopping.load();)
        {
            // A bounded wait: a socket opened as stop() began is not in its list.
            const int ready = ::poll (fds, 2, 200);
            if (ready < 0 && errno != EINTR)
                break;
            // A timeout or an interrupted poll goes back to the loop's condition, which is where
            // stopping is noticed.
            if (ready <= 0)
                continue;
            for (int side = 0; side < 2 && going; ++side)
            {
                // Not limited to POLLIN: a hang-up or an error also leads to recv(), which then
                // reports the end.
                if (fds[side].revents == 0)
                    continue;
                const auto got = ::recv (fds[side].fd, buffer, sizeof (buffer), 0);
                // The end of either side ends the relay for both; a half-closed connection is not
                // kept going.
                if (got <= 0)
                {
                    going = false;
                    break;
                }
                if (side == 0 && ! headKept)
                {
                    // The head may arrive in several pieces, so the blank line is searched for in
                    // everything collected so far. Once it is found, later bytes are passed on
                    // without being looked at.
                    head.append (buffer, static_cast<std::size_t> (got));
                    if (head.find ("\r\n\r\n") != std::string::npos)
                    {
                        keepHead (innerPort, head); // before the server can have read the whole head
                        headKept = true;
                    }
                }
                const int to = side == 0 ? inner : client;
                // send() may take fewer bytes than offered, so the rest is offered again.
                // MSG_NOSIGNAL turns a closed peer into an error, where a SIGPIPE would by default
                // end the process.
                for (ssize_t sent = 0; sent < got && going;)
                {
                    const auto n = ::send (to, buffer + sent, static_cast<std::size_t> (got - sent), MSG_NOSIGNAL);
                    if (n <= 0)
                        going = false;
                    else
                        sent += n;
                }
            }
        }
        forget (inner);
        forget (client);
    }

    int target = 0;
    int listenFd = -1;
    std::atomic<bool> stopping { false };
    std::thread acceptor;
    std::mutex mutex; // guards open, pumps and heads
    std::vector<int> open;
    std::vector<std::thread> pumps;
    std::map<int, std::vector<std::string>> heads;
};

StandinService::StandinService (Transport transportToUse)
    : transport (transportToUse)
{
    // Given when neither an exact route nor a prefix handler answers, until setFallback() replaces
    // it.
    fallback = StandinAnswer::json (404, R"({"error":"not found"})");
}

StandinService::~StandinService()
{
    stop();
}

bool StandinService::start()
{
    // A second call does not bind again; it reports whether the first one got a port.
    if (server != nullptr)
        return boundPort > 0;

    server = std::make_unique<Server>();
    server->http = transport == Transport::tls ? makeTlsServer() : std::make_unique<httplib::Server>();
    if (server->http == nullptr)
    {
        server.reset();
        return false;
    }
    auto& http = *server->http;
    // Idle kept-alive connections occupy a server thread, so a short timeout keeps stop() from
    // waiting long for them.
    http.set_keep_alive_timeout (1);

    // reader: the body's reader for methods that carry one, else null (the body is read).
    auto dispatch = [this] (const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        StandinRequest request;
        request.method = req.method;
        request.path = req.path;
        request.target = req.target;
        // Cut from the raw target, so percent escapes stay as sent: "/a?x=%20" gives "x=%20".
        if (const auto q = req.target.find ('?'); q != std::string::npos)
            request.query = req.target.substr (q + 1);
        for (const auto& [name, value] : req.headers)
            request.headers.emplace_back (name, value);
        // The port joins the request to the head that the relay filed. Without a relay headerLines
        // stays empty.
        if (relay != nullptr)
            request.headerLines = relay->takeHead (req.remote_port);

        // Taken before the body is read, because the fault decides how much of it is read.
        const auto fault = nextBodyFault (request.method, request.path);
        if (reader == nullptr)
        {
            request.body = req.body;
        }
        else
        {
            // Without a fault the limit is npos, larger than a body can be.
            const auto limit = fault.has_value() ? fault->afterBytes : std::string::npos;
            // False once the limit is reached with more to come, or when the client went away.
            request.bodyCut = ! (*reader) ([&request, limit] (const char* data, size_t length) {
                // With a limit of 1000 and 900 bytes held, a chunk of 300 leaves room for 100:
                // those are appended, the false result stops the reading and bodyCut becomes true.
                // A body of exactly 1000 bytes is not cut.
                const auto room = limit - std::min (limit, request.body.size());
                request.body.append (data, std::min (length, room));
                return length <= room;
            });
        }

        // Recorded before it is answered, so a test woken by waitForRequests() may run before the
        // answer is out, and a refresh already counts when answerFor() looks for it.
        record (request);
        const auto answer = answerFor (request);
        {
            // Copied under the lock and called without it, so the observer may call back into the
            // service. It runs before any of the answer is sent, so its work is finished by the
            // time the client can react.
            std::function<void (const StandinRequest&, const StandinAnswer&)> observer;
            {
                std::lock_guard<std::mutex> guard (mutex);
                observer = answeredObserver;
            }
            if (observer)
                observer (request, answer);
        }

        // By now the handler has run on the part of the body that arrived, which is how the
        // resumable store keeps the bytes of a cut upload. Its answer is not sent.
        if (fault.has_value())
        {
            // A stall keeps the connection open until releaseHangs() or stop(), and then it is
            // dropped like the other faults.
            if (fault->kind == StandinBodyFault::Kind::stall)
                wait (-1);
            // A provider that fails at once makes the server drop the connection.
            res.status = 500;
            res.set_content_provider (1, "text/plain", [] (size_t, size_t, httplib::DataSink&) { return false; });
            return;
        }

        // A delay interrupted by releaseHangs() or stop() returns with the scripted answer left
        // unsent.
        if (answer.delayMs > 0 && ! wait (answer.delayMs))
            return;

        if (answer.hang)
            wait (-1);

        res.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            res.set_header (name, value);

        // Shared, because the server calls the provider after this function has returned and may
        // copy it.
        const auto body = std::make_shared<std::string> (answer.body);
        const auto available = answer.fillerBytes > 0 ? answer.fillerBytes : body->size();
        // The announced length may differ from what there is. A body of 10 bytes announced as 100
        // has its 10 sent and the connection then dropped, so the client sees a truncated
        // transfer.
        const auto length = answer.contentLength.value_or (available);
        const auto filler = std::make_shared<std::string> (answer.fillerBytes > 0 ? fillerChunkBytes : 0, 'f');

        const bool cutShort = answer.sendOnly || answer.stallAfter || available < length;
        // The number of bytes really sent, limited by both the announced length and the bytes at
        // hand. With a length of 1000, a sendOnly of 400 sends 400 and drops the connection, while
        // a stallAfter of 400 sends 400 and then keeps it open. sendOnly wins when both are set.
        const auto part = std::min (std::min (length, available), answer.sendOnly ? *answer.sendOnly
                                            : answer.stallAfter ? *answer.stallAfter
                                                                : length);
        const bool stall = ! answer.sendOnly && answer.stallAfter;
        // A rate of 50 bytes a second gives slices of 5. Rates under 10 would round to nothing, so
        // a slice is at least one byte.
        const auto slice = answer.dripBytesPerSecond > 0
                               ? std::max<std::size_t> (1, answer.dripBytesPerSecond / dripSlicesPerSecond)
                               : std::max<std::size_t> (length, 1);

        // Sends the body up to `part` (one slice per tenth of a second when dripping),
        // then ends it, stalls, or drops the connection. A false answer drops it.
        auto provide = [this, body, filler, part, slice, cutShort, stall,
                        drip = answer.dripBytesPerSecond > 0] (size_t offset, httplib::DataSink& sink) {
            // offset is how much has gone out so far; the server keeps calling with a growing
            // offset.
            if (offset < part)
            {
                // Releasing the hangs or stopping the service ends a slow answer by dropping it,
                // not by sending the rest at once.
                if (drip && ! wait (static_cast<int> (1000 / dripSlicesPerSecond)))
                    return false;
                // The smallest of what is left, one slice and one filler block. Filler is read
                // from its start each time, since its bytes are all alike.
                const auto count = std::min ({ part - offset, slice, filler->empty() ? part - offset : filler->size() });
                const auto* bytes = filler->empty() ? body->data() + offset : filler->data();
                return sink.write (bytes, count);
            }
            // Chunked answers need done() to mark their end. With a fixed length the server stops
            // asking once that many bytes are out.
            if (! cutShort)
            {
                sink.done();
                return true;
            }
            if (stall)
                wait (-1);
            return false;
        };

        // An ordinary answer skips the provider and is handed over as one string.
        const bool streamed = cutShort || answer.dripBytesPerSecond > 0 || answer.fillerBytes > 0
                              || answer.contentLength.has_value();

        // There is no announced length here, so a client can recognise a cut answer only by the
        // missing final chunk.
        if (answer.chunked)
        {
            res.set_chunked_content_provider (answer.contentType,
                                              [provide] (size_t offset, httplib::DataSink& sink) { return provide (offset, sink); });
        }
        else if (streamed)
        {
            res.set_content_provider (length, answer.contentType,
                                      [provide] (size_t offset, size_t, httplib::DataSink& sink) {
                                          return provide (offset, sink);
                                      });
        }
        else
        {
            res.set_content (*body, answer.contentType);
        }
    };

    // GET and OPTIONS arrive with the body already read. The other methods get a reader, which
    // lets a body fault stop in the middle of an upload.
    const auto whole = [dispatch] (const httplib::Request& req, httplib::Response& res) { dispatch (req, res, nullptr); };
    const auto streamed = [dispatch] (const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) { dispatch (req, res, &reader); };
    http.Get (".*", whole);
    http.Post (".*", streamed);
    http.Put (".*", streamed);
    http.Patch (".*", streamed);
    http.Delete (".*", streamed);
    http.Options (".*", whole);
    // Clients ask before large bodies; answered at once, so none waits for its own fallback.
    http.set_expect_100_continue_handler ([] (const httplib::Request&, httplib::Response&) { return 100; });

    boundPort = http.bind_to_any_port (loopbackHost);

    if (boundPort <= 0)
    {
        server.reset();
        boundPort = 0;
        return false;
    }

    // The relay reads plain text, and a TLS head would be encrypted, so it is limited to HTTP.
    // From here boundPort is the relay's port, so baseUrl() leads clients through it. It is set up
    // before the server thread starts, because dispatch reads the pointer.
    if (wantsHeadRelay && transport == Transport::http)
    {
        relay = std::make_unique<HeadRelay>();
        boundPort = relay->start (boundPort);
        if (boundPort <= 0)
        {
            relay.reset();
            server.reset();
            boundPort = 0;
            return false;
        }
    }

    serverThread = std::thread ([this] { server->http->listen_after_bind(); });

    // stop() only stops a server that has begun listening; do not return before it has.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    // The wait is limited to ten seconds, after which the result below tells the caller that the
    // server is not running.
    while (! http.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    return http.is_running();
}

void StandinService::stop()
{
    if (server == nullptr)
        return;

    {
        std::lock_guard<std::mutex> guard (mutex);
        // Set under the mutex, so that a thread about to sleep in wait() cannot miss it. Held
        // answers have to be woken before the join below, which waits for the server's threads to
        // finish.
        stopping = true;
    }
    changed.notify_all();

    server->http->stop();
    if (serverThread.joinable())
        serverThread.join();
    // Stopped after the server, when no dispatch is left that could ask it for a head.
    if (relay != nullptr)
        relay->stop();
    server.reset();
}

void StandinService::keepHeaderOrder()
{
    // Read by start(), so this has to be called before it; with TLS it has no effect.
    wantsHeadRelay = true;
}

std::string StandinService::baseUrl() const
{
    return std::string (transport == Transport::tls ? "https://" : "http://") + loopbackHost + ":"
           + std::to_string (boundPort);
}

std::string StandinService::url (const std::string& pathAndQuery) const
{
    return baseUrl() + pathAndQuery;
}

void StandinService::script (const std::string& method, const std::string& path, std::vector<StandinAnswer> answers)
{
    std::lock_guard<std::mutex> guard (mutex);
    // Replaces the route's answers and its handler and starts from the first answer again. Body
    // faults and a pending refusal set for the route stay.
    auto& route = routes[{ method, path }];
    route.answers = std::move (answers);
    route.next = 0;
    route.handler = nullptr;
}

void StandinService::handle (const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> guard (mutex);
    auto& route = routes[{ method, path }];
    // The scripted answers go, since a route answers either from its list or from its handler.
    route.answers.clear();
    route.handler = std::move (handler);
}

void StandinService::handlePrefix (const std::string& method, const std::string& prefix, Handler handler)
{
    std::lock_guard<std::mutex> guard (mutex);
    // Asked when no exact route answers the request itself; among several matching prefixes the
    // longest wins.
    prefixHandlers[{ method, prefix }] = std::move (handler);
}

void StandinService::setRequestObserver (std::function<void (const StandinRequest&)> observer)
{
    std::lock_guard<std::mutex> guard (mutex);
    requestObserver = std::move (observer);
}

void StandinService::setAnsweredObserver (std::function<void (const StandinRequest&, const StandinAnswer&)> observer)
{
    std::lock_guard<std::mutex> guard (mutex);
    answeredObserver = std::move (observer);
}

void StandinService::serveWithEtag (const std::string& path, std::string data, const std::string& etag)
{
    handle ("GET", path, [data = std::move (data), etag] (const StandinRequest& request) {
        // The tag is compared as a whole string, so it has to be given as the header carries it,
        // quotes included. A list of tags or an asterisk does not match and gets the full data.
        if (request.hasHeader ("If-None-Match") && request.header ("If-None-Match") == etag)
        {
            auto notModified = StandinAnswer::bytes (304, {});
            notModified.headers.emplace_back ("ETag", etag);
            return notModified;
        }
        auto answer = StandinAnswer::bytes (200, data);
        answer.headers.emplace_back ("ETag", etag);
        return answer;
    });
}

void StandinService::faultBodies (const std::string& method, const std::string& path, std::vector<StandinBodyFault> faults)
{
    std::lock_guard<std::mutex> guard (mutex);
    // Faults alone do not make the route answer: scripts, prefix handlers and the fallback still
    // choose the answer.
    routes[{ method, path }].bodyFaults = std::move (faults);
}

void StandinService::refuseUntilRefresh (const std::string& method, const std::string& path, const std::string& refreshPath)
{
    std::lock_guard<std::mutex> guard (mutex);
    auto& route = routes[{ method, path }];
    route.refusedUntilRefreshOf = refreshPath;
    // Refreshes received so far are counted now, so only one that comes later lifts the refusal.
    // countOf() takes no lock itself and needs the mutex that is held here.
    route.refreshesBefore = countOf ("POST", refreshPath);
}

std::optional<StandinBodyFault> StandinService::nextBodyFault (const std::string& method, const std::string& path)
{
    std::lock_guard<std::mutex> guard (mutex);
    const auto found = routes.find ({ method, path });
    if (found == routes.end() || found->second.bodyFaults.empty())
        return std::nullopt;
    // One fault is used up per request: with two scripted, the first two requests meet them and
    // the third is read normally.
    auto& faults = found->second.bodyFaults;
    const auto fault = faults.front();
    faults.erase (faults.begin());
    return fault;
}

std::size_t StandinService::countOf (const std::string& method, const std::string& path) const
{
    return static_cast<std::size_t> (std::count_if (received.begin(), received.end(), [&] (const StandinRequest& request) {
        return request.method == method && request.path == path;
    }));
}

void StandinService::answerOnce (const std::string& method, const std::string& path, std::vector<StandinAnswer> answers)
{
    std::lock_guard<std::mutex> guard (mutex);
    // Added behind what is already queued. These answers come before the route's own script, which
    // does not advance meanwhile.
    auto& queued = onceAnswers[{ method, path }];
    queued.insert (queued.end(), answers.begin(), answers.end());
}

void StandinService::gate (const std::string& prefix, Gate gateToUse)
{
    std::lock_guard<std::mutex> guard (mutex);
    gates[prefix] = std::move (gateToUse);
}

void StandinService::setFallback (StandinAnswer answer)
{
    std::lock_guard<std::mutex> guard (mutex);
    fallback = std::move (answer);
}

StandinAnswer StandinService::answerFor (const StandinRequest& request)
{
    Gate gateToAsk;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // The longest matching gate is asked, and matches end at a path segment: "/api" covers
        // "/api" and "/api/x" but not "/apix". Prefixes are therefore given without a slash at the
        // end. An empty gate on a longer prefix exempts its paths from a shorter one.
        std::size_t longest = 0;
        for (const auto& [prefix, candidate] : gates)
            if (prefix.size() > longest && request.path.rfind (prefix, 0) == 0
                && (request.path.size() == prefix.size() || request.path[prefix.size()] == '/'))
            {
                longest = prefix.size();
                gateToAsk = candidate;
            }
    }
    // Called without the lock, so the gate may use the service. A gate that returns no answer lets
    // the request through.
    if (gateToAsk)
        if (auto answer = gateToAsk (request))
            return *answer;

    // The handler is copied under the lock and called after it is released, so it may script
    // routes, even its own. Several server threads can be in the same handler at once, so a
    // handler has to guard its own state.
    Handler handler;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // A queue that has run empty stays in the map, hence the second condition.
        if (auto once = onceAnswers.find ({ request.method, request.path }); once != onceAnswers.end() && ! once->second.empty())
        {
            auto answer = std::move (once->second.front());
            once->second.erase (once->second.begin());
            return answer;
        }
        const auto found = routes.find ({ request.method, request.path });
        // A route entry can exist for its body faults alone, in which case the request goes on to
        // the prefix handlers.
        const bool answersItself = found != routes.end()
                                   && (! found->second.answers.empty() || found->second.handler
                                       || ! found->second.refusedUntilRefreshOf.empty());

        if (! answersItself)
        {
            const auto* prefixed = prefixHandlerFor (request.method, request.path);
            if (prefixed == nullptr)
                return fallback;
            handler = *prefixed;
        }
        else
        {
            auto& route = found->second;

            if (! route.refusedUntilRefreshOf.empty())
            {
                // If 2 refreshes had arrived when the refusal was set, the route answers 401 until
                // a third is received. The refresh is counted on arrival, whatever it is answered.
                if (countOf ("POST", route.refusedUntilRefreshOf) <= route.refreshesBefore)
                    return StandinAnswer::json (401, R"({"detail": "token expired"})");
                // Lifted for good: requests after this one are not checked again.
                route.refusedUntilRefreshOf.clear();
            }

            if (route.answers.empty() && ! route.handler)
                return fallback;

            if (! route.handler)
            {
                // The last answer repeats: answers A and B give A, B, B and so on. The subtraction
                // is sound because an empty list returned above.
                const auto index = std::min (route.next, route.answers.size() - 1);
                route.next = std::min (route.next + 1, route.answers.size());
                return route.answers[index];
            }

            handler = route.handler;
        }
    }
    return handler (request);
}

const StandinService::Handler* StandinService::prefixHandlerFor (const std::string& method, const std::string& path) const
{
    // The result points into the map, so the caller must hold the mutex and copy the handler
    // before letting go. Unlike gates, these prefixes match as plain text without regard to path
    // segments; the null test lets an empty prefix match as well.
    const Handler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [key, handler] : prefixHandlers)
        if (key.first == method && path.compare (0, key.second.size(), key.second) == 0 && (best == nullptr || key.second.size() > bestLength))
        {
            best = &handler;
            bestLength = key.second.size();
        }
    return best;
}

void StandinService::record (const StandinRequest& request)
{
    // Copied like the other callbacks, so that it runs without the lock. It is called before the
    // answer is chosen, so what it scripts can still affect this request.
    std::function<void (const StandinRequest&)> observer;
    {
        std::lock_guard<std::mutex> guard (mutex);
        received.push_back (request);
        observer = requestObserver;
    }
    // Wakes waitForRequests(); held answers wake too, find their condition unmet and sleep on.
    changed.notify_all();
    if (observer)
        observer (request);
}

bool StandinService::wait (int milliseconds)
{
    std::unique_lock<std::mutex> lock (mutex);
    // True from wait() means the full time passed undisturbed. A negative time waits for a release
    // or a stop and gives false. The flag is looked at first, so a wait that begins after the
    // release returns at once.
    const auto done = [this] { return releasing || stopping; };

    if (milliseconds < 0)
    {
        changed.wait (lock, done);
        return false;
    }

    return ! changed.wait_for (lock, std::chrono::milliseconds (milliseconds), done);
}

std::vector<StandinRequest> StandinService::requests() const
{
    std::lock_guard<std::mutex> guard (mutex);
    // A copy, so the test can go through it while further requests arrive.
    return received;
}

std::vector<StandinRequest> StandinService::requests (const std::string& method, const std::string& path) const
{
    std::lock_guard<std::mutex> guard (mutex);
    std::vector<StandinRequest> matching;
    for (const auto& request : received)
        if (request.method == method && request.path == path)
            matching.push_back (request);
    return matching;
}

std::size_t StandinService::requestCount() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return received.size();
}

std::size_t StandinService::requestCount (const std::string& method, const std::string& path) const
{
    return requests (method, path).size();
}

void StandinService::clearRequests()
{
    std::lock_guard<std::mutex> guard (mutex);
    received.clear();
}

bool StandinService::waitForRequests (std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock (mutex);
    // Counts the requests of all routes since the last clearRequests(), and is also true when more
    // than count have come.
    return changed.wait_for (lock, timeout, [this, count] { return received.size() >= count; });
}

void StandinService::releaseHangs()
{
    {
        std::lock_guard<std::mutex> guard (mutex);
        releasing = true;
    }
    changed.notify_all();
}

StandinResumableStore::StandinResumableStore (std::string filesPath) : files (std::move (filesPath))
{
}

void StandinResumableStore::serve (StandinService& service, const std::vector<std::string>& keys)
{
    for (const auto& key : keys)
    {
        {
            const std::lock_guard<std::mutex> guard (mutex);
            // Creates the entry, so that the bulk DELETE below finds the key before a byte has
            // been uploaded.
            store[key];
        }
        service.handle ("GET", files + "/" + key + "/offset", [this, key] (const StandinRequest&) { return offsetAnswer (key); });
        service.handle ("PUT", files + "/" + key, [this, key] (const StandinRequest& request) { return putAnswer (key, request); });
        service.handle ("DELETE", files + "/" + key, [this, key] (const StandinRequest&) {
            drop (key);
            return StandinAnswer::json (200, "{}");
        });
    }
    service.handle ("DELETE", files, [this] (const StandinRequest& request) {
        const auto& body = request.body;
        const std::lock_guard<std::mutex> guard (mutex);
        for (auto& [key, file] : store)
        {
            // The body is searched as text, not parsed. The quotes around the key keep "a" from
            // matching inside "ab", and the "all" form is recognised with exactly one space after
            // its colon.
            const bool named = body.find ("\"" + key + "\"") != std::string::npos;
            if (body.find ("\"all\": true") != std::string::npos || named)
            {
                // The entry is emptied but not removed, so its scripted faults remain.
                file.bytes.clear();
                file.complete = false;
            }
        }
        return StandinAnswer::json (200, R"({"failed": []})");
    });
}

void StandinResumableStore::serveEveryKey (StandinService& service)
{
    // A key may itself contain slashes: what follows this prefix, less an ending such as
    // "/offset", is the key, so "mics/a.wav/offset" asks about "mics/a.wav".
    const auto prefix = files + "/";
    const auto keyOf = [prefix] (const StandinRequest& request) { return request.path.substr (prefix.size()); };
    const std::string offsetSuffix = "/offset";
    const std::string downloadSuffix = "/download";
    service.handlePrefix ("GET", prefix, [this, keyOf, offsetSuffix, downloadSuffix] (const StandinRequest& request) {
        const auto key = keyOf (request);
        const auto endsWith = [&key] (const std::string& suffix) {
            // Strictly longer than the suffix, so a path without a key does not count as a match.
            return key.size() > suffix.size() && key.compare (key.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (endsWith (downloadSuffix))
        {
            // A file the service holds whole is downloaded as it was before its upload's
            // compression: a gzip member (as the wizard uploads every file) expanded.
            const auto stored = key.substr (0, key.size() - downloadSuffix.size());
            if (! isComplete (stored))
                return StandinAnswer::json (404, R"({"detail": "File not found"})");
            auto bytes = this->stored (stored);
            // These two bytes open a gzip stream; other content is sent as it was stored.
            if (bytes.size() >= 2 && static_cast<unsigned char> (bytes[0]) == 0x1f && static_cast<unsigned char> (bytes[1]) == 0x8b)
            {
                const auto expanded = gunzipped (bytes);
                bytes.assign (static_cast<const char*> (expanded.getData()), expanded.getSize());
            }
            return StandinAnswer::bytes (200, std::move (bytes));
        }
        if (! endsWith (offsetSuffix))
            return StandinAnswer::json (404, R"({"error":"not found"})");
        return offsetAnswer (key.substr (0, key.size() - offsetSuffix.size()));
    });
    service.handlePrefix ("PUT", prefix, [this, keyOf] (const StandinRequest& request) { return putAnswer (keyOf (request), request); });
    service.handlePrefix ("DELETE", prefix, [this, keyOf] (const StandinRequest& request) {
        drop (keyOf (request));
        return StandinAnswer::json (200, "{}");
    });
    // With no keys this adds only the bulk DELETE on the folder path, which the prefixes do not
    // match because they end in a slash.
    serve (service, {});
}

void StandinResumableStore::keep (const std::string& key, std::string bytes)
{
    const std::lock_guard<std::mutex> guard (mutex);
    auto& file = store[key];
    // Replaces the content and marks it complete without any check of length or hash.
    file.bytes = std::move (bytes);
    file.complete = true;
}

void StandinResumableStore::hold (const std::string& key, std::string bytes)
{
    const std::lock_guard<std::mutex> guard (mutex);
    // Leaves the complete flag as it was, so a new key looks like an upload that broke off after
    // these bytes and can be resumed.
    store[key].bytes = std::move (bytes);
}

void StandinResumableStore::faultOffsets (const std::string& key, std::vector<StandinAnswer> answers)
{
    const std::lock_guard<std::mutex> guard (mutex);
    store[key].offsetFaults = std::move (answers);
}

void StandinResumableStore::faultPuts (const std::string& key, std::vector<StandinAnswer> answers)
{
    const std::lock_guard<std::mutex> guard (mutex);
    store[key].putFaults = std::move (answers);
}

std::string StandinResumableStore::stored (const std::string& key) const
{
    const std::lock_guard<std::mutex> guard (mutex);
    const auto found = store.find (key);
    // An unknown key gives an empty string and, unlike the request handlers, creates no entry.
    return found == store.end() ? std::string() : found->second.bytes;
}

bool StandinResumableStore::isComplete (const std::string& key) const
{
    const std::lock_guard<std::mutex> guard (mutex);
    const auto found = store.find (key);
    return found != store.end() && found->second.complete;
}

void StandinResumableStore::drop (const std::string& key)
{
    const std::lock_guard<std::mutex> guard (mutex);
    auto& file = store[key];
    file.bytes.clear();
    file.complete = false;
}

std::string StandinResumableStore::sha256Hex (const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest (bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        // The high half of the byte comes first, so 0xa3 becomes "a3" and the 32 bytes of the
        // digest give 64 characters.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

StandinAnswer StandinResumableStore::offsetAnswer (const std::string& key)
{
    const std::lock_guard<std::mutex> guard (mutex);
    auto& file = store[key];
    // Scripted faults go out first, one per request, and do not touch the file's state.
    if (! file.offsetFaults.empty())
    {
        auto answer = file.offsetFaults.front();
        file.offsetFaults.erase (file.offsetFaults.begin());
        return answer;
    }
    // The offset is the number of bytes held, which is the position where the next PUT has to
    // continue.
    return StandinAnswer::json (200, "{\"offset\": " + std::to_string (file.bytes.size())
                                         + ", \"complete\": " + (file.complete ? "true" : "false") + "}");
}

StandinAnswer StandinResumableStore::putAnswer (const std::string& key, const StandinRequest& request)
{
    const std::lock_guard<std::mutex> guard (mutex);
    auto& file = store[key];
    // Handled before the scripted faults, so a cut transfer does not use one up. Its bytes count
    // only if they continue exactly where the file ends.
    if (request.bodyCut)
    {
        // What arrived of a cut transfer is kept, as the service does; its answer is never read.
        if (! file.complete && request.header ("X-Upload-Offset") == std::to_string (file.bytes.size()))
            file.bytes += request.body;
        return StandinAnswer::json (200, R"({"complete": false})");
    }
    if (! file.putFaults.empty())
    {
        auto answer = file.putFaults.front();
        file.putFaults.erase (file.putFaults.begin());
        return answer;
    }
    // Compared as text, so a missing header is a mismatch as well. With 500 bytes held, an offset
    // of 0 gets the 409 and the file is left alone.
    if (request.header ("X-Upload-Offset") != std::to_string (file.bytes.size()))
        return StandinAnswer::json (409, R"({"detail": "offset mismatch"})");
    const auto length = request.header ("X-Upload-Length");
    const auto hash = request.header ("X-Content-SHA256");
    if (length.empty() || hash.empty())
        return StandinAnswer::json (400, R"({"detail": "missing upload headers"})");
    // The length and the hash describe the whole file, not this part. With 600 of 1000 bytes held,
    // a body of 300 is kept and answered as incomplete; a body of 400 reaches the length and the
    // hash is checked.
    file.bytes += request.body;
    if (file.bytes.size() < std::stoull (length))
        return StandinAnswer::json (200, R"({"complete": false})");
    // Too many bytes or a wrong hash discards everything held, so the client has to begin again at
    // offset 0.
    if (file.bytes.size() != std::stoull (length) || sha256Hex (file.bytes) != hash)
    {
        file.bytes.clear();
        return StandinAnswer::json (400, R"({"detail": "hash mismatch"})");
    }
    file.complete = true;
    return StandinAnswer::json (200, R"({"complete": true})");
}

StandinMeasurement::StandinMeasurement (std::string measurementPath) : path (std::move (measurementPath))
{
}

void StandinMeasurement::serve (StandinService& service, std::string recordJson)
{
    // The record is in place before the route exists, so a first GET cannot find it empty.
    setRecord (std::move (recordJson));
    service.handle ("GET", path, [this] (const StandinRequest&) {
        const std::lock_guard<std::mutex> guard (mutex);
        return deleted ? StandinAnswer::json (404, R"({"detail": "Measurement not found"})") : StandinAnswer::json (200, record);
    });
    service.handle ("DELETE", path, [this] (const StandinRequest&) {
        const std::lock_guard<std::mutex> guard (mutex);
        const bool existed = ! deleted;
        // The first DELETE gets 204 and later ones 404. The record's text is kept, but the flag
        // hides it, and setRecord() does not clear the flag.
        deleted = true;
        return existed ? StandinAnswer::json (204, {}) : StandinAnswer::json (404, R"({"detail": "Measurement not found"})");
    });
}

void StandinMeasurement::setRecord (std::string recordJson)
{
    const std::lock_guard<std::mutex> guard (mutex);
    record = std::move (recordJson);
}

bool StandinMeasurement::isDeleted() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return deleted;
}
} // namespace RezovErizo::Testing

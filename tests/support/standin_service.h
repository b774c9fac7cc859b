#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
/** One request as the stand-in service received it. */
struct StandinRequest
{
    std::string method;
    std::string path;  // without the query, percent-decoded
    std::string target; // the request target as sent: path still escaped, and the query
    std::string query; // raw, without "?"; empty when none
    std::string body;  // the bytes that arrived, also when the body was cut short
    bool bodyCut = false; // fewer bytes arrived than the request announced
    std::vector<std::pair<std::string, std::string>> headers;
    /** The header lines ("Name: value") in the order the client sent them; filled only by a
        service told to keepHeaderOrder() (the server itself keeps headers sorted by name). */
    std::vector<std::string> headerLines;

    /** The first value of a header (names compare case-insensitively); empty when absent. */
    std::string header (const std::string& name) const;
    bool hasHeader (const std::string& name) const;
    std::size_t headerCount (const std::string& name) const;
};

/** What the stand-in answers to one request. */
struct StandinAnswer
{
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    int delayMs = 0;                        // wait before answering
    bool hang = false;                      // answer only after releaseHangs() or stop()
    std::optional<std::size_t> sendOnly;    // send this many bytes of the body, then drop the connection
    std::optional<std::size_t> stallAfter;  // send this many bytes of the body, then hang
    bool chunked = false;                   // send the body in chunks, without announcing its length
                                            // (otherwise the whole body's length is announced)
    std::optional<std::size_t> contentLength; // announce this length instead: the body is sent up to
                                              // it, and the connection dropped when the body is shorter
    std::size_t dripBytesPerSecond = 0;     // send the body this slowly (in tenths of a second)
    std::size_t fillerBytes = 0;            // instead of body: this many 'f' bytes, made as they are sent

    static StandinAnswer json (int status, std::string body);
    static StandinAnswer text (int status, std::string body);
    static StandinAnswer redirect (int status, const std::string& location);
    static StandinAnswer hanging(); // a 503 once released
    static StandinAnswer filler (int status, std::size_t bytes);
    static StandinAnswer bytes (int status, std::string data); // application/octet-stream

    /** The service accepting a re-optimisation: {job_id, calibration_id, calibration_name,
        estimated_eta, queue_position, existing}. */
    static StandinAnswer reoptimiseAccepted (const std::string& jobId, const std::string& calibrationId,
                                             const std::string& calibrationName, int etaSeconds, int queuePosition,
                                             bool existing);
    /** A job's status: {status, progress, error_message}, progress as the JSON given
        (0.4, or "\"0.4\"" for a text). */
    static StandinAnswer jobStatus (const std::string& status, const std::string& progressJson,
                                    const std::string& errorMessage = {});
    /** The desktop host's version file: {"builds": {platformKey: build}} with "major" and
        "minor" when given; numbers as the JSON given ("200", "1e30", "\"7\""), so that a test
        can send what a number cannot hold. */
    static StandinAnswer versionFile (const std::string& platformKey, const std::string& buildJson,
                                      const std::string& majorJson = {}, const std::string& minorJson = {});
};

/** What the stand-in does to a request's body instead of reading it whole: it reads the
    first afterBytes, then drops the connection (cut) or stops reading and holds the
    connection open until releaseHangs() or stop() (stall), then drops it. Either way the
    request is recorded and handed to its route with the bytes read and bodyCut set
    before the connection is held or dropped, so a store keeps them. The route's answer
    is never sent: the client gets a 500 status line whose announced body never comes,
    a failed transfer. */
struct StandinBodyFault
{
    enum class Kind
    {
        cut,
        stall,
    };

    Kind kind = Kind::cut;
    std::size_t afterBytes = 0;

    static StandinBodyFault cutAfter (std::size_t bytes) { return { Kind::cut, bytes }; }
    static StandinBodyFault stallAfter (std::size_t bytes) { return { Kind::stall, bytes }; }
};

/** A loopback stand-in for the maker's web service: an HTTP server on 127.0.0.1 at
    an ephemeral port, started and stopped by the test. It answers each method and
    path from a script (a sequence of answers, the last one repeated) or a handler,
    404 otherwise, and records every request it receives. HEAD requests are recorded
    and scripted as "HEAD" and answered with the headers alone. Made with Transport::tls
    it speaks HTTPS with a self-signed certificate made at start, which no client
    trusts.

    Bodies are read as they arrive: a client that drops the connection mid-body leaves
    a request with the bytes that came and bodyCut set, which its route still sees.
    "Expect: 100-continue" is answered with 100 at once.

    The recording and scripting functions are safe from any thread; the server runs
    its own threads. */
class StandinService
{
public:
    using Handler = std::function<StandinAnswer (const StandinRequest&)>;

    enum class Transport
    {
        http,
        tls,
    };

    explicit StandinService (Transport transport = Transport::http);
    ~StandinService();

    StandinService (const StandinService&) = delete;
    StandinService& operator= (const StandinService&) = delete;

    /** Before start(), plain HTTP only: clients reach the service through a relay on a port of
        its own that reads the head of each connection's first request as it was sent, so
        that those requests carry their headerLines in order. Every byte is relayed as it
        came, both ways, and a connection dropped on one side is dropped on the other. */
    void keepHeaderOrder();

    /** Binds an ephemeral port on 127.0.0.1 and starts serving; false when that fails. */
    bool start();

    /** Releases hanging answers and stops the server; called by the destructor. */
    void stop();

    int port() const noexcept { return boundPort; }

    /** "http://127.0.0.1:<port>" ("https://" with Transport::tls) */
    std::string baseUrl() const;

    /** baseUrl() + pathAndQuery (which begins with "/"). */
    std::string url (const std::string& pathAndQuery) const;

    /** Answers method and path with these answers in turn; the last one repeats. */
    void script (const std::string& method, const std::string& path, std::vector<StandinAnswer> answers);

    /** Answers method and path by calling the handler (on a server thread). */
    void handle (const std::string& method, const std::string& path, Handler handler);

    /** Answers method for every path that begins with prefix and that no route of its own
        answers (a route holding only body faults does not), by calling the handler; the
        longest matching prefix wins. */
    void handlePrefix (const std::string& method, const std::string& prefix, Handler handler);

    /** Called on a server thread with each request as it is recorded, before it is
        answered (a stalled body too, with the bytes that came); empty: none. */
    void setRequestObserver (std::function<void (const StandinRequest&)> observer);

    /** Called on a server thread with each request once its handler answered, before the
        answer is sent (what a handler changed is done by then); empty: none. */
    void setAnsweredObserver (std::function<void (const StandinRequest&, const StandinAnswer&)> observer);

    /** Answers GET path with the bytes and an "ETag" header, or with a 304 and no body
        when the request's "If-None-Match" names that ETag (the headphone catalogue). */
    void serveWithEtag (const std::string& path, std::string data, const std::string& etag);

    /** Faults of the bodies of method and path, one per request in turn; requests after
        the last one are read whole. */
    void faultBodies (const std::string& method, const std::string& path, std::vector<StandinBodyFault> faults);

    /** Answers method and path with 401 until a POST to refreshPath arrives after this
        call (a token the service no longer takes until the client refreshes it); then as
        scripted. */
    void refuseUntilRefresh (const std::string& method, const std::string& path, const std::string& refreshPath);

    using Gate = std::function<std::optional<StandinAnswer> (const StandinRequest&)>;
    /** Every request whose path is prefix or lies under it (prefix + "/...") is shown to the
        gate first (the longest prefix's), on a server thread without the service's lock: an
        answer it gives is sent instead of what answers the request otherwise. */
    void gate (const std::string& prefix, Gate gate);

    /** The next requests of method and path get these answers, one each, in turn, before
        whatever answers them otherwise (a route, a handler, a prefix); then that again. */
    void answerOnce (const std::string& method, const std::string& path, std::vector<StandinAnswer> answers);

    /** The answer to requests that nothing scripts (a 404 by default). */
    void setFallback (StandinAnswer answer);

    std::vector<StandinRequest> requests() const;
    std::vector<StandinRequest> requests (const std::string& method, const std::string& path) const;
    std::size_t requestCount() const;
    std::size_t requestCount (const std::string& method, const std::string& path) const;
    void clearRequests();

    /** Waits until at least `count` requests have arrived; false on time-out. */
    bool waitForRequests (std::size_t count, std::chrono::milliseconds timeout) const;

    /** Lets every hanging answer go, now and later: each is then sent as scripted. */
    void releaseHangs();

private:
    struct Route
    {
        std::vector<StandinAnswer> answers;
        std::size_t next = 0;
        Handler handler;
        std::vector<StandinBodyFault> bodyFaults; // taken from the front
        std::string refusedUntilRefreshOf;        // a refresh path; empty: not refused
        std::size_t refreshesBefore = 0;          // POSTs to it when the refusal began
    };

    class Server;
    class HeadRelay;

    StandinAnswer answerFor (const StandinRequest& request);
    const Handler* prefixHandlerFor (const std::string& method, const std::string& path) const; // with mutex held
    std::optional<StandinBodyFault> nextBodyFault (const std::string& method, const std::string& path);
    std::size_t countOf (const std::string& method, const std::string& path) const; // with mutex held
    void record (const StandinRequest& request);
    /** Waits up to the given time, or for ever when negative; false once released or stopping. */
    bool wait (int milliseconds);

    Transport transport;
    std::unique_ptr<Server> server;
    std::thread serverThread;
    int boundPort = 0; // where clients connect: the relay's port when there is one
    bool wantsHeadRelay = false;
    std::unique_ptr<HeadRelay> relay;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::map<std::pair<std::string, std::string>, Handler> prefixHandlers; // (method, prefix)
    std::map<std::pair<std::string, std::string>, std::vector<StandinAnswer>> onceAnswers;
    std::map<std::string, Gate> gates; // by path prefix
    std::function<void (const StandinRequest&)> requestObserver;
    std::function<void (const StandinRequest&, const StandinAnswer&)> answeredObserver;
    StandinAnswer fallback;
    std::vector<StandinRequest> received;
    bool releasing = false;
    bool stopping = false;
};

/** The service's resumable file store for one measurement, served on a StandinService:
    GET <files>/<key>/offset answers {"offset", "complete"}; PUT <files>/<key> must carry
    "X-Upload-Offset" equal to the bytes held (else 409), "X-Upload-Length" and
    "X-Content-SHA256"; the file is complete once it holds the whole length and its
    SHA-256 matches (a mismatch drops it and answers 400). The bytes of a PUT whose body
    was cut (StandinBodyFault, or a client gone mid-body) are kept when its offset was
    right, as the service keeps them. Faults are answers given
    instead, in turn, before the store's own. Safe from any thread; it must outlive
    the serving. */
class StandinResumableStore
{
public:
    /** filesPath: the measurement's file collection, e.g. "/api/measurements/m1/files". */
    explicit StandinResumableStore (std::string filesPath);

    /** Answers the offset query, the PUT and the DELETE of each key, and the DELETE of the
        collection itself: {"all": true} drops every key, {"filenames": [...]} those named;
        it answers {"failed": []}. */
    void serve (StandinService& service, const std::vector<std::string>& keys);

    /** The same for every key under the collection, whatever its name ("000001.wav",
        "diag/raw/x.wav"): a measurement whose files are not known beforehand. GET
        <files>/<key>/download of a key held complete answers its bytes (a gzip member, as
        the wizard uploads, expanded), else 404. */
    void serveEveryKey (StandinService& service);

    /** The service holds this key complete (a copy of a file it stored elsewhere). */
    void keep (const std::string& key, std::string bytes);
    /** The service holds these first bytes of a key already (all of them: a full copy
        that is not complete). */
    void hold (const std::string& key, std::string bytes);
    /** Answers given instead of the store's own, in turn, to the offset query or the PUT. */
    void faultOffsets (const std::string& key, std::vector<StandinAnswer> answers);
    void faultPuts (const std::string& key, std::vector<StandinAnswer> answers);

    std::string stored (const std::string& key) const;
    bool isComplete (const std::string& key) const;
    /** The keys held complete, in key order. */
    std::vector<std::string> completeKeys() const;
    /** Drops a key's bytes (the service's delete). */
    void drop (const std::string& key);

    static std::string sha256Hex (const std::string& bytes);

private:
    struct File
    {
        std::string bytes;
        bool complete = false;
        std::vector<StandinAnswer> offsetFaults;
        std::vector<StandinAnswer> putFaults;
    };

    StandinAnswer offsetAnswer (const std::string& key);
    StandinAnswer putAnswer (const std::string& key, const StandinRequest& request);

    const std::string files;
    mutable std::mutex mutex;
    std::map<std::string, File> store;
};
/** One measurement's record on a StandinService: GET <path> answers the record (a JSON
    object the test sets, 200) until a DELETE <path> removes it; then both answer 404.
    Safe from any thread; it must outlive the serving. */
class StandinMeasurement
{
public:
    /** path: the measurement's address, e.g. "/api/measurements/m1". */
    explicit StandinMeasurement (std::string path);

    void serve (StandinService& service, std::string recordJson);
    void setRecord (std::string recordJson);
    bool isDeleted() const;

private:
    const std::string path;
    mutable std::mutex mutex;
    std::string record;
    bool deleted = false;
};
} // namespace RezovErizo::Testing

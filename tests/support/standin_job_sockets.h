#pragma once

#include "support/standin_service.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
/** One thing a job socket does, in a connection's script. */
struct StandinJobSocketStep
{
    enum class Kind
    {
        send,  // send `text` as one text frame
        pause, // wait `milliseconds` (cut short by stop())
        hold,  // wait until releaseJobSockets() or stop()
        drop,  // drop the connection without a close frame (a lost socket)
        close, // close the socket with `code`
    };

    Kind kind = Kind::send;
    std::string text;
    int milliseconds = 0;
    int code = 1000;

    static StandinJobSocketStep send (std::string frame) { return { Kind::send, std::move (frame), 0, 1000 }; }
    static StandinJobSocketStep pause (int ms) { return { Kind::pause, {}, ms, 1000 }; }
    static StandinJobSocketStep hold() { return { Kind::hold, {}, 0, 1000 }; }
    static StandinJobSocketStep drop() { return { Kind::drop, {}, 0, 1000 }; }
    static StandinJobSocketStep close (int closeCode) { return { Kind::close, {}, 0, closeCode }; }

    /** The service's job status messages. */
    static StandinJobSocketStep queued (int position, int estimatedWaitSeconds, int totalInQueue);
    static StandinJobSocketStep processing (double progress);
    static StandinJobSocketStep completed (const std::string& jobId);
    static StandinJobSocketStep failed (const std::string& errorMessage);
    static StandinJobSocketStep ping();
};

/** What one connection to a job socket did. */
struct StandinJobSocketConnection
{
    std::string jobId;
    std::string target;               // the upgrade request's target as sent
    std::vector<std::pair<std::string, std::string>> headers; // of the upgrade request
    std::string token;                // of the auth message; empty when none came
    bool authenticated = false;       // the auth message came with a token the service takes
    std::vector<std::string> frames;  // every text frame the client sent, the auth message first
    std::size_t stepsDone = 0;        // script steps carried out
    bool ended = false;               // the connection is over
};

/** The job sockets of the stand-in service, in front of a StandinService on a port of
    their own on 127.0.0.1: the service as the wizard reaches it. The front reads the head
    of every connection: a WebSocket upgrade on "/api/jobs/ws/<job id>" (or a fork's clone socket on
    "/api/measurements/ws/clone/<operation id>", scripted as "clone/<operation id>") is served here,
    every other connection is relayed to the service byte for byte in both directions
    (so the service's request log, its faults and its dropped connections are what the
    client meets). Plain HTTP only.

    A job socket expects the client's first frame to be {"type": "auth", "token": T};
    a token the check refuses (by default, an empty one), or any other first frame,
    closes the socket with 4001. Then the socket carries out its script: each connection
    to a job takes the next of the job's scripts, the last one repeating. After its last
    step it reads the client's frames until the client closes. A job without a script
    closes with 4404 after the auth.

    Scripting and reading are safe from any thread; each connection runs on a thread of
    its own, which stop() ends and joins. The service must outlive the front. */
class StandinJobSockets
{
public:
    using Script = std::vector<StandinJobSocketStep>;
    using TokenCheck = std::function<bool (const std::string& token)>;

    static constexpr const char* socketPathPrefix = "/api/jobs/ws/";
    /** A fork's clone progress socket; scripted as the job clonePrefix + operation id. */
    static constexpr const char* cloneSocketPathPrefix = "/api/measurements/ws/clone/";
    static constexpr const char* clonePrefix = "clone/";

    explicit StandinJobSockets (StandinService& service);
    ~StandinJobSockets();

    StandinJobSockets (const StandinJobSockets&) = delete;
    StandinJobSockets& operator= (const StandinJobSockets&) = delete;

    /** Binds the port on 127.0.0.1 (0: an ephemeral one) and starts accepting; false when
        that fails or the service is not serving plain HTTP. A port an ended service left is
        taken again at once (SO_REUSEADDR). */
    bool start (int port = 0);
    /** Releases holds, ends every connection and stops accepting; called by the destructor. */
    void stop();

    int port() const noexcept { return boundPort; }
    /** "http://127.0.0.1:<port>": the base address to give the wizard. */
    std::string baseUrl() const;
    /** "ws://127.0.0.1:<port>/api/jobs/ws/<jobId>" */
    std::string socketUrl (const std::string& jobId) const;

    /** The scripts of the connections to a job, in turn; the last one repeats. */
    void script (const std::string& jobId, std::vector<Script> scripts);
    /** Which tokens the service takes (any non-empty one by default). */
    void setTokenCheck (TokenCheck check);
    /** While set, every new connection is dropped before a byte is read (the service
        gone from the network); connections already open go on. */
    void setRefusing (bool refuse);
    bool isRefusing() const;
    /** Connections dropped so while refusing. */
    std::size_t refusedCount() const;
    /** Lets every held socket go on with its script, now and later (until holdJobSockets()). */
    void releaseJobSockets();
    /** Takes the hold again after a release: sockets that reach a hold step from now on
        wait for the next releaseJobSockets(). */
    void holdJobSockets();

    std::vector<StandinJobSocketConnection> connections() const;
    std::size_t connectionCount (const std::string& jobId) const;
    /** Waits until `count` connections to the job have carried out `steps` steps each
        (0: only connected and authenticated or refused); false on time-out. */
    bool waitForConnections (const std::string& jobId, std::size_t count, std::chrono::milliseconds timeout,
                             std::size_t steps = 0) const;
    /** Connections relayed to the service (not job sockets). */
    std::size_t relayedCount() const;

private:
    class Acceptor;

    void serve (int connection);
    void relay (int client, std::string head);
    void serveJobSocket (int client, const std::string& head, const std::string& target, const char* prefix);
    /** Waits for ms (negative: until released); false once stopping. */
    bool wait (int ms);
    void track (int fd);
    void untrackAndClose (int fd);

    StandinService& service;
    std::unique_ptr<Acceptor> acceptor;
    std::thread acceptThread;
    int boundPort = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<Script>> scripts;
    std::map<std::string, std::size_t> connectionsMade;
    TokenCheck tokenCheck;
    std::vector<StandinJobSocketConnection> made;
    std::vector<std::thread> workers;
    std::set<int> openSockets;
    std::size_t relayed = 0;
    bool released = false;
    bool refusing = false;
    std::size_t refused = 0;
    bool stopping = false;
};
} // namespace RezovErizo::Testing

/*
 * Puts a loopback TCP listener in front of a StandinService: a new connection is dropped while
 * refusing is on, answered here as a scripted job WebSocket, or relayed as raw bytes to the
 * service. start() runs an accept thread that gives each connection a worker in serve(), which
 * picks between serveJobSocket() and relay(). Workers and the calling test share the scripts,
 * counters, flags and connection records under one mutex, and the condition variable wakes held
 * scripts and waiting tests. The service has to be serving before start(), and stop() shuts the
 * sockets down before it joins the threads.
 */
#include "support/standin_job_sockets.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>

namespace RezovErizo::Testing
{
namespace
{
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Checked before each read, so a head can outgrow it by up to one 4096-byte chunk. A head with no
// blank line by then is relayed as it stands.
constexpr std::size_t headLimit = 65536;
// Close codes sent after the handshake; 4000 to 4999 is the range WebSocket leaves to
// applications.
constexpr int tokenRefused = 4001;
constexpr int noSuchJob = 4404;

// Escapes the two characters that would end or alter the JSON string: a"b becomes "a\"b".
std::string quoted (const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// One send may take only part of the data, so it loops until all is handed over. MSG_NOSIGNAL
// makes a vanished peer an error return instead of a SIGPIPE that would end the process.
bool sendAll (int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto sent = ::send (fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t> (sent);
    }
    return true;
}

// The caller owns the returned descriptor; -1 means that nothing was opened or left open.
int connectTo (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

/** The auth message's token, or nothing when the frame is not {"type": "auth", "token": T}. */
std::optional<std::string> authToken (const std::string& frame)
{
    try
    {
        std::istringstream in (frame);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json (in, tree);
        // A missing type reads as empty and is turned away, while a missing token gives an empty
        // string, not nullopt: {"type":"auth"} goes on to the token check, which decides about it.
        // Text that is not JSON throws and ends in the catch.
        if (tree.get<std::string> ("type", "") != "auth")
            return std::nullopt;
        return tree.get<std::string> ("token", "");
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}
} // namespace

//==============================================================================
StandinJobSocketStep StandinJobSocketStep::queued (int position, int estimatedWaitSeconds, int totalInQueue)
{
    return send (R"({"status":"queued","position":)" + std::to_string (position) + R"(,"estimatedWaitSeconds":)"
                 + std::to_string (estimatedWaitSeconds) + R"(,"totalInQueue":)" + std::to_string (totalInQueue) + "}");
}

StandinJobSocketStep StandinJobSocketStep::processing (double progress)
{
    // A stream prints up to six significant digits without padding: 0.5 stays 0.5, where
    // std::to_string would give 0.500000.
    std::ostringstream number;
    number << progress;
    return send (R"({"status":"processing","progress":)" + number.str() + "}");
}

StandinJobSocketStep StandinJobSocketStep::completed (const std::string& jobId)
{
    return send (R"({"status":"completed","job_id":)" + quoted (jobId) + "}");
}

StandinJobSocketStep StandinJobSocketStep::failed (const std::string& errorMessage)
{
    return send (R"({"status":"failed","error_message":)" + quoted (errorMessage) + "}");
}

StandinJobSocketStep StandinJobSocketStep::ping()
{
    return send (R"({"type":"ping"})");
}

//==============================================================================
class StandinJobSockets::Acceptor
{
public:
    // The listening socket. There is no destructor here: stop(), or the failure path of start(),
    // closes it.
    int fd = -1;
};

// Until setTokenCheck() replaces it, the check takes any non-empty token.
StandinJobSockets::StandinJobSockets (StandinService& serviceToFront)
    : service (serviceToFront),
      tokenCheck ([] (const std::string& token) { return ! token.empty(); })
{
}

StandinJobSockets::~StandinJobSockets()
{
    // Joins the threads before the members they use go away; destroying a joinable std::thread
    // would end the process.
    stop();
}

// Port 0 lets the system choose one. A call while already started ignores the port and only
// reports whether one is bound.
bool StandinJobSockets::start (int port)
{
    if (acceptor != nullptr)
        return boundPort > 0;
    // The relay connects to the service's port in plain TCP, so the service must already be
    // listening and be plain http.
    if (service.port() <= 0 || service.baseUrl().rfind ("http://", 0) != 0)
        return false;

    acceptor = std::make_unique<Acceptor>();
    acceptor->fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons (static_cast<std::uint16_t> (port));
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);
    // Lets a fixed port be bound again while connections from an earlier run linger in TIME_WAIT.
    const int reuse = 1;
    if (acceptor->fd >= 0)
        ::setsockopt (acceptor->fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse));
    // The calls run in this order and stop at the first failure; getsockname then overwrites the
    // address with the port really bound, which matters when 0 was asked for.
    if (acceptor->fd < 0 || ::bind (acceptor->fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (acceptor->fd, 64) != 0
        || ::getsockname (acceptor->fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
    {
        if (acceptor->fd >= 0)
            ::close (acceptor->fd);
        acceptor.reset();
        return false;
    }
    boundPort = ntohs (address.sin_port);

    acceptThread = std::thread ([this] {
        for (;;)
        {
            const int connection = ::accept4 (acceptor->fd, nullptr, nullptr, SOCK_CLOEXEC);
            // Taken after the blocking accept, so stop() can get the lock meanwhile. Checking the
            // flag and tracking the socket happen under one lock: either stop() finds the
            // descriptor in the set, or this loop finds the flag set and closes it.
            std::lock_guard<std::mutex> guard (mutex);
            if (stopping)
            {
                if (connection >= 0)
                    ::close (connection);
                return;
            }
            if (connection < 0)
                continue;
            openSockets.insert (connection);
            // Finished workers stay in the list until stop() joins them.
            workers.emplace_back ([this, connection] { serve (connection); });
        }
    });
    return true;
}

void StandinJobSockets::stop()
{
    if (acceptor == nullptr)
        return;

    {
        // Held only for the flag and the shutdowns. The accept thread and the workers need this
        // mutex to finish, so joining under it would deadlock.
        std::lock_guard<std::mutex> guard (mutex);
        stopping = true;
        // Wakes the accept and every blocked read or write; each connection closes its own.
        ::shutdown (acceptor->fd, SHUT_RDWR);
        for (const int fd : openSockets)
            ::shutdown (fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Joined before the workers are collected, since this thread is what adds new ones.
    if (acceptThread.joinable())
        acceptThread.join();

    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // Swapped out so that the joins below run without the lock.
        running.swap (workers);
    }
    for (auto& worker : running)
        worker.join();

    ::close (acceptor->fd);
    // With the acceptor gone, a second stop(), such as the destructor's, returns at once.
    acceptor.reset();
}

std::string StandinJobSockets::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string (boundPort);
}

std::string StandinJobSockets::socketUrl (const std::string& jobId) const
{
    return "ws://127.0.0.1:" + std::to_string (boundPort) + socketPathPrefix + jobId;
}

// Replaces the job's list but leaves its connection count alone: after two scripted connections, a
// new list of three starts at its third script.
void StandinJobSockets::script (const std::string& jobId, std::vector<Script> jobScripts)
{
    std::lock_guard<std::mutex> guard (mutex);
    scripts[jobId] = std::move (jobScripts);
}

// A socket copies the check as it opens, so a new check applies to later sockets only.
void StandinJobSockets::setTokenCheck (TokenCheck check)
{
    std::lock_guard<std::mutex> guard (mutex);
    tokenCheck = std::move (check);
}

// Looked at once, as a connection begins to be served; those already past that point carry on.
void StandinJobSockets::setRefusing (bool refuse)
{
    std::lock_guard<std::mutex> guard (mutex);
    refusing = refuse;
}

bool StandinJobSockets::isRefusing() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return refusing;
}

std::size_t StandinJobSockets::refusedCount() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return refused;
}

// The flag stays set, so later hold steps pass straight through until holdJobSockets() clears it.
void StandinJobSockets::releaseJobSockets()
{
    {
        std::lock_guard<std::mutex> guard (mutex);
        released = true;
    }
    changed.notify_all();
}

void StandinJobSockets::holdJobSockets()
{
    std::lock_guard<std::mutex> guard (mutex);
    released = false;
}

// A snapshot in the order the job sockets were opened; relayed and refused connections are not in
// it.
std::vector<StandinJobSocketConnection> StandinJobSockets::connections() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return made;
}

std::size_t StandinJobSockets::connectionCount (const std::string& jobId) const
{
    std::lock_guard<std::mutex> guard (mutex);
    return static_cast<std::size_t> (
        std::count_if (made.begin(), made.end(), [&] (const auto& connection) { return connection.jobId == jobId; }));
}

// Counts the job's connections that have sent a non-empty token or ended, and have done at least
// the given steps. One that ended after 1 step does not count towards a wait for 2. Returns false
// if the count is not reached in time.
bool StandinJobSockets::waitForConnections (const std::string& jobId, std::size_t count,
                                            std::chrono::milliseconds timeout, std::size_t steps) const
{
    std::unique_lock<std::mutex> lock (mutex);
    return changed.wait_for (lock, timeout, [&] {
        return static_cast<std::size_t> (std::count_if (made.begin(), made.end(), [&] (const auto& connection) {
                   return connection.jobId == jobId && (connection.ended || ! connection.token.empty())
                          && connection.stepsDone >= steps;
               }))
               >= count;
    });
}

std::size_t StandinJobSockets::relayedCount() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return relayed;
}

// A negative time waits for a release, any other just lets the time pass, which a release does not
// shorten. False means the front is stopping and the script must be given up.
bool StandinJobSockets::wait (int ms)
{
    std::unique_lock<std::mutex> lock (mutex);
    if (ms < 0)
        changed.wait (lock, [this] { return released || stopping; });
    else
        changed.wait_for (lock, std::chrono::milliseconds (ms), [this] { return stopping; });
    return ! stopping;
}

void StandinJobSockets::untrackAndClose (int fd)
{
    // Under the lock: stop() never shuts down a number the system has handed out again.
    std::lock_guard<std::mutex> guard (mutex);
    openSockets.erase (fd);
    ::close (fd);
}

//==============================================================================
void StandinJobSockets::serve (int client)
{
    bool refuse = false;
    {
        std::lock_guard<std::mutex> guard (mutex);
        refuse = refusing;
        refused += refuse ? 1 : 0;
    }
    if (refuse)
    {
        // The service is down: the connection is dropped before a byte is read.
        untrackAndClose (client);
        return;
    }
    std::string head;
    char chunk[4096];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos && head.size() < headLimit)
    {
        const auto got = ::recv (client, chunk, sizeof (chunk), 0);
        if (got <= 0)
            break;
        head.append (chunk, static_cast<std::size_t> (got));
        // Searches the whole head again because the blank line may be split between two chunks.
        headEnd = head.find ("\r\n\r\n");
    }

    if (headEnd != std::string::npos)
    {
        http::request_parser<http::empty_body> parser;
        beast::error_code ec;
        // Fed only up to and including the four bytes of the blank line; body bytes already read
        // stay in the head for the relay.
        parser.put (asio::buffer (head.data(), headEnd + 4), ec);
        if (! ec && parser.is_header_done() && websocket::is_upgrade (parser.get()))
        {
            const std::string target (parser.get().target());
            for (const auto* prefix : { socketPathPrefix, cloneSocketPathPrefix })
                if (target.rfind (prefix, 0) == 0)
                {
                    serveJobSocket (client, head, target, prefix);
                    return;
                }
        }
    }
    // Also reached with an incomplete or unparsable head, which the service then gets exactly as
    // received.
    relay (client, std::move (head));
}

void StandinJobSockets::relay (int client, std::string head)
{
    {
        std::lock_guard<std::mutex> guard (mutex);
        ++relayed;
    }
    const int upstream = connectTo (service.port());
    if (upstream < 0)
    {
        untrackAndClose (client);
        return;
    }
    {
        // Tracked so that stop() can wake this thread too. If stopping is already set, stop() has
        // made its pass over the set, so the shutdown is done here.
        std::lock_guard<std::mutex> guard (mutex);
        openSockets.insert (upstream);
        if (stopping)
            ::shutdown (upstream, SHUT_RDWR);
    }

    // The client's end of sending is passed on as the service's end of reading, so a body
    // cut short arrives cut short; the service's end of the connection ends the relay.
    bool clientSending = sendAll (upstream, head.data(), head.size());
    char buffer[65536];
    for (;;)
    {
        // A client done sending is left out: its hang-up would wake the poll for ever.
        pollfd fds[2] = { { upstream, POLLIN, 0 }, { clientSending ? client : -1, POLLIN, 0 } };
        // poll skips a negative descriptor and reports no events for it.
        if (::poll (fds, 2, -1) < 0)
            break;
        // Hang-ups and errors are handled through recv as well, so bytes still waiting are
        // delivered before the end is seen.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            const auto got = ::recv (upstream, buffer, sizeof (buffer), 0);
            if (got <= 0 || ! sendAll (client, buffer, static_cast<std::size_t> (got)))
                break;
        }
        if (clientSending && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        {
            const auto got = ::recv (client, buffer, sizeof (buffer), 0);
            if (got <= 0)
            {
                ::shutdown (upstream, SHUT_WR);
                clientSending = false;
            }
            else if (! sendAll (upstream, buffer, static_cast<std::size_t> (got)))
            {
                break;
            }
        }
    }
    ::shutdown (client, SHUT_WR);
    untrackAndClose (upstream);
    untrackAndClose (client);
}

void StandinJobSockets::serveJobSocket (int client, const std::string& head, const std::string& target, const char* prefix)
{
    // The query is cut from the id but kept in the recorded target: after the prefix, "7?x=1"
    // gives the id "7". The prefix is compared as a pointer, so the caller must pass the constant
    // itself, not a copy of its text.
    const auto query = target.find ('?');
    const std::string prefixText (prefix);
    // A clone socket is scripted under "clone/" and its operation id.
    const auto jobId = std::string (prefix == cloneSocketPathPrefix ? clonePrefix : "")
                       + target.substr (prefixText.size(), query == std::string::npos ? std::string::npos : query - prefixText.size());
    std::size_t index = 0;
    Script steps;
    bool known = false;
    TokenCheck check;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // Records are only appended, so the index stays good while other workers grow the vector;
        // a reference could dangle.
        index = made.size();
        made.push_back ({});
        made.back().jobId = jobId;
        made.back().target = target;
        const auto found = scripts.find (jobId);
        known = found != scripts.end() && ! found->second.empty();
        if (known)
        {
            auto& turn = connectionsMade[jobId];
            // With two scripts, successive connections get indexes 0, 1, 1, and so on.
            steps = found->second[std::min (turn, found->second.size() - 1)];
            ++turn;
        }
        // Copied so that it can run later without the lock.
        check = tokenCheck;
    }
    // Changes this connection's record under the lock, then wakes waitForConnections() to look
    // again.
    auto update = [this, index] (const std::function<void (StandinJobSocketConnection&)>& change) {
        {
            std::lock_guard<std::mutex> guard (mutex);
            change (made[index]);
        }
        changed.notify_all();
    };

    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws (io);
    beast::error_code ec;
    // From here the stream owns the descriptor, so it is closed through finish() and not
    // untrackAndClose().
    ws.next_layer().assign (asio::ip::tcp::v4(), client, ec);

    http::request_parser<http::empty_body> parser;
    parser.put (asio::buffer (head.data(), head.find ("\r\n\r\n") + 4), ec);
    const auto request = parser.release();
    update ([&request] (auto& connection) {
        for (const auto& field : request)
            connection.headers.emplace_back (std::string (field.name_string()), std::string (field.value()));
    });

    // Each way out from here on goes through this. Untracking and closing share one lock, so
    // stop() cannot shut down a number that was reused in between.
    auto finish = [&] {
        update ([] (auto& connection) { connection.ended = true; });
        std::lock_guard<std::mutex> guard (mutex);
        openSockets.erase (client);
        beast::error_code ignored;
        ws.next_layer().close (ignored);
    };

    ws.accept (request, ec);
    if (ec)
    {
        finish();
        return;
    }

    beast::flat_buffer buffer;
    // Blocks until the client's first message, which has to be the auth message; stop() wakes it
    // by shutting the socket down.
    ws.read (buffer, ec);
    const auto first = ec ? std::string() : beast::buffers_to_string (buffer.data());
    buffer.consume (buffer.size());
    const auto token = authToken (first);
    const bool accepted = token.has_value() && check (*token);
    update ([&] (auto& connection) {
        if (! first.empty())
            connection.frames.push_back (first);
        connection.token = token.value_or ("");
        connection.authenticated = accepted;
    });
    // The token is judged before the job: a bad token for an unknown job closes with 4001, a good
    // one with 4404. After a read error no close frame is tried.
    if (ec || ! accepted || ! known)
    {
        if (! ec)
            ws.close (websocket::close_reason (static_cast<std::uint16_t> (accepted ? noSuchJob : tokenRefused)), ec);
        finish();
        return;
    }

    for (const auto& step : steps)
    {
        switch (step.kind)
        {
            case StandinJobSocketStep::Kind::send:
                ws.text (true);
                ws.write (asio::buffer (step.text), ec);
                break;
            case StandinJobSocketStep::Kind::pause:
                if (! wait (step.milliseconds))
                    ec = asio::error::operation_aborted;
                break;
            case StandinJobSocketStep::Kind::hold:
                if (! wait (-1))
                    ec = asio::error::operation_aborted;
                break;
            case StandinJobSocketStep::Kind::drop:
                // Ends the TCP connection with no close frame, so the client sees an abnormal end.
                // This step returns early and therefore counts itself.
                ws.next_layer().shutdown (asio::ip::tcp::socket::shutdown_both, ec);
                update ([] (auto& connection) { ++connection.stepsDone; });
                finish();
                return;
            case StandinJobSocketStep::Kind::close:
                // Sends the close frame and waits for the client's answer before the step is
                // counted.
                ws.close (websocket::close_reason (static_cast<std::uint16_t> (step.code)), ec);
                update ([] (auto& connection) { ++connection.stepsDone; });
                finish();
                return;
        }
        if (ec)
        {
            finish();
            return;
        }
        // Counted only once the step has succeeded, so a hold in progress is not yet in stepsDone.
        update ([] (auto& connection) { ++connection.stepsDone; });
    }

    // Script done: read what the client sends until it closes.
    for (;;)
    {
        // Messages sent while the script ran are read and recorded only now. The client's close, a
        // lost connection or stop() shows up as an error and ends the loop.
        ws.read (buffer, ec);
        if (ec)
            break;
        const auto frame = beast::buffers_to_string (buffer.data());
        buffer.consume (buffer.size());
        update ([&frame] (auto& connection) { connection.frames.push_back (frame); });
    }
    finish();
}
} // namespace RezovErizo::Testing

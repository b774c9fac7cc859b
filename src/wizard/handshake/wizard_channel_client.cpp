/*
 * Sends one request to the desktop host over a Unix-domain socket and turns its one-line JSON
 * reply into a typed result, blocking the calling thread until an outcome is known. call() writes
 * the text from requestLine(), reads up to the first newline and gives that line to parseReply()
 * together with the request's op, since the op decides which fields must be there. A connection
 * carries one request and is closed before the reply is parsed. Socket waits go through
 * waitForSocket(), which watches both deadline and cancel flag. The id counter and the per-thread
 * generator of nextRequestId() are the state that outlasts a call.
 */
#include "wizard/handshake/wizard_channel_client.h"

#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "common/wizard_channel/wizard_channel_names.h"
#include "platform/socket_peer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace RezovErizo::VasqWizard
{
namespace
{
using Outcome = CallResult::Outcome;

// Upper bound of one poll, and so roughly the longest a socket wait goes on before it sees a
// cancel.
constexpr int pollSliceMs = 20;
constexpr int refusalRetryPauseMs = 20;
constexpr std::size_t readChunkBytes = 512;
constexpr std::size_t sunPathBytes = 104; // the smallest sun_path of the platforms the channel runs on

// Atomic because requests may be numbered from several threads at once.
std::atomic<std::uint32_t> requestCounter { 0 };

/** Signed distance from now to a deadline on the wrapping millisecond counter. */
int msUntil (juce::uint32 deadline)
{
    // The unsigned subtraction wraps and the cast restores the sign, so a deadline past the wrap
    // still works: deadline 5 with the counter at 4294967291 gives 10, while a deadline 10 ms ago
    // gives -10. Holds for distances below 2^31 ms.
    return (int) (std::int32_t) (deadline - juce::Time::getMillisecondCounter());
}

juce::String errnoText (const char* what, int error)
{
    return juce::String (what) + " (errno " + juce::String (error) + ")";
}

/** A JSON string literal: quotes, backslashes and control characters escaped, the rest as UTF-8. */
juce::String quoted (const juce::String& text)
{
    juce::String out ("\"");
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20)
            out += "\\u" + juce::String::toHexString ((int) c).paddedLeft ('0', 4);
        else
            out += juce::String::charToString (c);
    }
    return out + "\"";
}

Wizard::HostPresence probe (const CallOptions& options)
{
    return options.hostProbe ? options.hostProbe() : Wizard::isDesktopHostRunning();
}

/** 0 ready, 1 deadline, 2 cancelled, 3 error. */
int waitForSocket (int fd, short events, juce::uint32 deadline, const std::atomic<bool>* cancel)
{
    // The cancel flag is read before the deadline in each round, so a call that is both cancelled
    // and late reports cancelled. An interrupted poll starts another round, with the time left
    // computed afresh.
    pollfd entry { fd, events, 0 };
    for (;;)
    {
        if (cancel != nullptr && cancel->load())
            return 2;
        const int left = msUntil (deadline);
        if (left <= 0)
            return 1;
        entry.revents = 0;
        const int ready = ::poll (&entry, 1, juce::jmin (left, pollSliceMs));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return 3;
    }
    // An error flag counts as failure only when the awaited event is absent. If both are set the
    // caller goes on, and its next socket call or SO_ERROR gives the precise errno.
    if ((entry.revents & events) == 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0)
        return 3;
    return 0; // a hang-up alone counts as ready: the next recv reports the closed socket
}

/** A socket as the call uses it: close-on-exec and non-blocking (SIGPIPE is suppressed per send). */
int makeSocket()
{
    // Close-on-exec is set at creation, leaving no moment in which a child process started by
    // another thread could inherit the descriptor.
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The current flags are read first so that adding O_NONBLOCK keeps the others. Without it
    // connect, send and recv could block past the deadline and the cancel flag.
    const int flags = ::fcntl (fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl (fd, F_SETFL, flags | O_NONBLOCK) != 0)
    {
        // close() may overwrite errno, and call() builds its error text from errno after this
        // returns -1.
        const int error = errno;
        ::close (fd);
        errno = error;
        return -1;
    }
    return fd;
}

/** Closes the call's socket exactly once, on every path. */
struct SocketHolder
{
    int fd = -1;
    ~SocketHolder() { reset(); }
    // Closes the descriptor held so far, then takes ownership of the new one; without an argument
    // it just closes and leaves -1, so the destructor has nothing left to close.
    void reset (int newFd = -1)
    {
        if (fd >= 0)
            ::close (fd);
        fd = newFd;
    }
};

// Tells real JSON integers from look-alikes: 1.0, true and "1" all fail, though a var would
// convert each of them to 1.
bool isInteger (const juce::var& value)
{
    return value.isInt() || value.isInt64();
}

} // namespace

// An unknown word maps to internal instead of failing, so a refusal with a new error word still
// parses as a refusal.
WizardReply::Error replyErrorFromString (const juce::String& word)
{
    using Error = WizardReply::Error;
    if (word == "busy")
        return Error::busy;
    if (word == "unsupported")
        return Error::unsupported;
    if (word == "bad_request")
        return Error::bad_request;
    if (word == "version")
        return Error::version;
    if (word == "insert_remove_failed")
        return Error::insert_remove_failed;
    return Error::internal;
}

const char* replyErrorName (WizardReply::Error error) noexcept
{
    // Indexed by the enumerator's value, so the order here must follow the enum. The unsigned cast
    // turns a negative value into a large index, which takes the fallback.
    static constexpr const char* names[] = { "", "busy", "unsupported", "bad_request", "version", "insert_remove_failed", "internal" };
    const auto index = (unsigned) error;
    return index < 7 ? names[index] : "internal";
}

const char* outcomeName (CallResult::Outcome outcome) noexcept
{
    // Same scheme as replyErrorName(): a new outcome needs its name at the matching position and a
    // higher bound below.
    static constexpr const char* names[] = { "replied",          "not_serving", "connect_failed",  "timed_out",
                                             "untrusted_server", "bad_reply",   "transport_error", "cancelled" };
    const auto index = (unsigned) outcome;
    return index < 8 ? names[index] : "transport_error";
}

// Joins pid, counter and random value: the pid separates processes, the counter separates requests
// within one, and the random part separates a later process that gets the same pid. Pid 1234,
// first request, value 0x1f gives "w1234-1-1f".
juce::String nextRequestId()
{
    // One generator per thread, seeded on its first use there.
    thread_local juce::Random random = [] {
        juce::Random seeded;
        seeded.setSeedRandomly();
        return seeded;
    }();
    const auto counter = ++requestCounter;
    // Made unsigned before widening, so a negative random int gives at most 8 hex digits instead
    // of 16 with a sign extension.
    const auto value = (juce::uint32) random.nextInt();
    const auto id = "w" + juce::String ((juce::int64) ::getpid()) + "-" + juce::String ((juce::uint64) counter) + "-"
                    + juce::String::toHexString ((juce::int64) value);
    return id.substring (0, 64);
}

// Builds the frame as one JSON object ended by a newline. Fields depend on the op: a release
// always states the wizard's pid, start time and lease, a restore names the hold and adds the pid
// only when it is positive, and any other op is written as status with no further fields.
juce::String requestLine (const WizardRequest& request)
{
    const auto op = request.op == WizardRequest::Op::release ? "release" : request.op == WizardRequest::Op::restore ? "restore" : "status";
    juce::String line;
    line << "{\"v\":" << request.v << ",\"id\":" << quoted (request.id) << ",\"op\":\"" << op << "\"";
    if (request.op == WizardRequest::Op::release)
        line << ",\"wizard_pid\":" << (juce::int64) request.wizard_pid << ",\"wizard_start_epoch_ms\":"
             << (juce::int64) request.wizard_start_epoch_ms << ",\"lease\":" << quoted (request.lease)
             << ",\"remove_inserts\":" << (request.remove_inserts ? "true" : "false");
    else if (request.op == WizardRequest::Op::restore)
    {
        line << ",\"hold_id\":" << quoted (request.hold_id);
        if (request.wizard_pid > 0)
            line << ",\"wizard_pid\":" << (juce::int64) request.wizard_pid;
    }
    return line + "}\n";
}

juce::String socketPathFor (const CallOptions& options)
{
    return wizardSocketPath (options.testTag);
}

// Runs in fixed order: build the line, connect with retries, check the peer, send, read, parse.
// Blocks, so the cancel flag has to be set from another thread. A caller must look at the outcome
// before the reply, because a bad_reply can leave the reply partly filled.
CallResult call (const WizardRequest& request, const std::atomic<bool>* cancel, int timeoutMs, const CallOptions& options)
{
    CallResult result;
    const auto finish = [&result] (Outcome outcome, const juce::String& detail) {
        result.outcome = outcome;
        result.detail = detail;
        return result;
    };

    if (timeoutMs <= 0)
        return finish (Outcome::timed_out, "the deadline passed before the request was sent");

    auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    if (deadline == 0)
        deadline = 1;
    const int connectBound = juce::jmin (timeoutMs, connectBoundMs);

    const auto line = requestLine (request);
    const auto path = socketPathFor (options);
    // Chooses the outcome by asking whether the host runs: not_serving needs a definite
    // notRunning, so an unknown presence counts as connect_failed.
    const auto notServingOrFailed = [&] (const juce::String& detail) {
        return finish (probe (options) == Wizard::HostPresence::notRunning ? Outcome::not_serving : Outcome::connect_failed, detail);
    };
    if (path.isEmpty())
        return notServingOrFailed ("no runtime folder for the socket");
    // The byte count excludes the terminator, so 103 bytes is the longest path that fits and 104
    // is refused rather than cut to a different path.
    if (path.getNumBytesAsUTF8() >= sunPathBytes)
        return notServingOrFailed ("socket path longer than sun_path (104 bytes)");

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most 103 bytes into a zeroed struct, which keeps the path terminated.
    std::strncpy (address.sun_path, path.toRawUTF8(), sunPathBytes - 1);

    SocketHolder socketFd;
    socketFd.reset (makeSocket());
    if (socketFd.fd < 0)
        return finish (Outcome::transport_error, errnoText ("socket() failed", errno));

    // Connecting has its own, usually shorter limit. All retries share it, so a host that keeps
    // refusing cannot use up more than this part of the timeout, apart from one last pause.
    const auto connectDeadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, connectBound);
    for (;;)
    {
        if (::connect (socketFd.fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
            break;
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EINPROGRESS)
        {
            // Writable means that the pending connect has ended, not that it worked; SO_ERROR
            // below holds its result.
            const int waited = waitForSocket (socketFd.fd, POLLOUT, connectDeadline, cancel);
            if (waited == 2)
                return finish (Outcome::cancelled, {});
            if (waited != 0)
                return finish (Outcome::connect_failed, "connect did not complete");
            int soError = 0;
            socklen_t length = sizeof (soError);
            if (::getsockopt (socketFd.fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
                soError = errno;
            if (soError == 0)
                break;
            if (soError != ECONNREFUSED)
                return finish (Outcome::connect_failed, errnoText ("connect failed", soError));
            // A refusal that arrives late joins the same retry path as an immediate one.
            error = ECONNREFUSED;
        }
        // A refusal. A full backlog fails with EAGAIN and leaves no connect pending: it is
        // a refusal too, not a connect to wait for.
        if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN)
        {
            // Probed again in every round, so a host that quits during the retries ends the call
            // at once as not_serving. A running host may still be about to open its socket, which
            // is why the others are retried: with a 100 ms limit, for about five rounds.
            if (probe (options) == Wizard::HostPresence::notRunning)
                return finish (Outcome::not_serving, error == ENOENT ? "no socket" : "socket not accepting");
            if (cancel != nullptr && cancel->load())
                return finish (Outcome::cancelled, {});
            if (msUntil (connectDeadline) <= 0)
                return finish (Outcome::connect_failed, "Vasq runs but its socket did not accept within the connect bound");
            std::this_thread::sleep_for (std::chrono::milliseconds (refusalRetryPauseMs));
            // POSIX leaves a socket's state unspecified after a failed connect, so each retry uses
            // a new one.
            socketFd.reset (makeSocket());
            if (socketFd.fd < 0)
                return finish (Outcome::transport_error, errnoText ("socket() failed", errno));
            continue;
        }
        return finish (Outcome::connect_failed, errnoText ("connect failed", error));
    }

    // Must stay ahead of the first send: the request carries the lease or the hold id. A failed
    // lookup of the peer's user counts as a mismatch.
    uid_t peer = 0;
    if (! Platform::peerEffectiveUserId (socketFd.fd, peer) || peer != ::geteuid())
        return finish (Outcome::untrusted_server, "the socket's server runs as another user - nothing was sent");

    const auto connectedAt = juce::Time::getMillisecondCounter();
    // Takes the earlier of the overall deadline and the I/O limit, compared by signed difference
    // to survive the wrap. With a deadline of 5000 and a limit ending at 16000 the difference is
    // negative and 5000 is used. Sending and reading share this deadline, so a slow send shortens
    // the wait for the reply.
    const auto ioDeadline = (std::int32_t) (deadline - (connectedAt + (juce::uint32) ioBoundMs)) < 0 ? deadline
                                                                                                       : connectedAt + (juce::uint32) ioBoundMs;

    // Points into the line's own storage, so that string must stay alive and unchanged until the
    // loop ends.
    const char* bytes = line.toRawUTF8();
    const auto total = line.getNumBytesAsUTF8();
    std::size_t sent = 0;
    while (sent < total)
    {
        const auto n = Platform::sendWithoutSignal (socketFd.fd, bytes + sent, total - sent);
        if (n > 0)
        {
            // A stream socket may accept part of the line; the next round sends the rest.
            sent += (std::size_t) n;
            continue;
        }
        const int error = errno;
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        {
            const int waited = waitForSocket (socketFd.fd, POLLOUT, ioDeadline, cancel);
            if (waited == 1)
                return finish (Outcome::timed_out, "write timed out");
            if (waited == 2)
                return finish (Outcome::cancelled, {});
            if (waited == 3)
                return finish (Outcome::transport_error, "write failed");
            continue;
        }
        // A return of 0 sets no errno, so 0 is reported instead of a stale value.
        return finish (Outcome::transport_error, errnoText ("write failed", n < 0 ? error : 0));
    }

    juce::MemoryBlock buffer;
    std::size_t searchedUpTo = 0;
    std::size_t lineLength = 0;
    for (;;)
    {
        char chunk[readChunkBytes];
        const auto n = ::recv (socketFd.fd, chunk, sizeof (chunk), 0);
        if (n > 0)
        {
            buffer.append (chunk, (std::size_t) n);
            // Fetched again after each append, which may move the block.
            const auto* data = static_cast<const char*> (buffer.getData());
            // Searches just the new bytes: if the first 512 hold no newline, the next search
            // starts at offset 512.
            const auto* feed = static_cast<const char*> (std::memchr (data + searchedUpTo, '\n', buffer.getSize() - searchedUpTo));
            if (feed != nullptr)
            {
                // The length excludes the newline, and bytes received after it are ignored.
                lineLength = (std::size_t) (feed - data);
                break;
            }
            searchedUpTo = buffer.getSize();
            // Bounds memory while no newline has come. A line that ends within the last chunk can
            // still exceed the limit by less than one chunk; parseReply() refuses it by its own
            // length check.
            if (buffer.getSize() > maxReplyLineBytes)
                return finish (Outcome::bad_reply, "reply line too long");
            continue;
        }
        // A line cut off by the close is dropped, even if its JSON looks complete.
        if (n == 0)
            return finish (Outcome::transport_error, "server closed the socket before replying");
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
        {
            const int waited = waitForSocket (socketFd.fd, POLLIN, ioDeadline, cancel);
            if (waited == 1)
                return finish (Outcome::timed_out, "no reply within 15000 ms");
            if (waited == 2)
                return finish (Outcome::cancelled, {});
            if (waited == 3)
                return finish (Outcome::transport_error, "read failed");
            continue;
        }
        return finish (Outcome::transport_error, errnoText ("read failed", error));
    }
    socketFd.reset();

    juce::String replyText;
    if (const auto decoded = decodeStrictUtf8 (buffer.getData(), lineLength, replyText); decoded.failed())
        return finish (Outcome::bad_reply, "reply line is not UTF-8");

    juce::String error;
    if (! parseReply (replyText, request.op, result.reply, error))
        return finish (Outcome::bad_reply, error);
    // Both sides must name the same request, so an otherwise valid answer to another one is not
    // taken for this one's.
    if (result.reply.id != request.id)
        return finish (Outcome::bad_reply, "reply id does not echo the request id");
    return finish (Outcome::replied, {});
}

// Returns whether the reply is well formed, not whether the host agreed: a proper "busy" refusal
// gives true with out.ok false. The output is reset first and filled along the way, so after a
// false it may hold the fields read so far.
bool parseReply (const juce::String& line, WizardRequest::Op op, WizardReply& out, juce::String& error)
{
    out = WizardReply {};
    const auto fail = [&error] (const juce::String& text) {
        error = text;
        return false;
    };

    if (line.getNumBytesAsUTF8() > maxReplyLineBytes)
        return fail ("line too long");
    if (line.containsChar ('\n'))
        return fail ("more than one line");
    // Measured on the raw text, so a deeply nested line is turned away before the parser sees it.
    if (jsonNestingDepth (line.toRawUTF8()) > maxChannelNesting)
        return fail ("nested deeper than 3 levels");

    juce::var parsed;
    if (const auto read = parseStrictJson (line, parsed, maxReplyLineBytes); read.failed())
        return fail ("not JSON: " + read.getErrorMessage());
    auto* object = parsed.getDynamicObject();
    if (! parsed.isObject() || object == nullptr)
        return fail ("not a JSON object");

    const auto v = object->getProperty ("v");
    if (! isInteger (v))
        return fail ("v: missing or not an integer");
    const auto version = (juce::int64) v;
    // Stored before the check, so a caller can still see which version answered. The check uses
    // the 64-bit value: 4294967297 would shrink to 1 as an int, yet is refused.
    out.v = (int) version;
    if (version != 1)
        return fail ("protocol version " + juce::String (version));

    const auto id = object->getProperty ("id");
    if (! id.isString())
        return fail ("id: not a string");
    out.id = id.toString();

    const auto ok = object->getProperty ("ok");
    if (! ok.isBool())
        return fail ("ok: not a bool");
    out.ok = (bool) ok;

    // For optional fields: missing or null gives an empty string, and other types are converted
    // rather than refused.
    const auto text = [object] (const char* name) {
        const auto value = object->getProperty (name);
        return value.isVoid() || value.isUndefined() ? juce::String() : value.toString();
    };

    if (out.ok)
    {
        // Any op but release and restore is read as status, matching requestLine(). Only held is
        // required; a missing flag reads as false, and a missing or non-integer pid keeps its
        // default.
        if (op != WizardRequest::Op::release && op != WizardRequest::Op::restore)
        {
            const auto held = object->getProperty ("held");
            if (! held.isBool())
                return fail ("held: not a bool");
            out.held = (bool) held;
            out.hold_id = text ("hold_id");
            if (const auto pid = object->getProperty ("wizard_pid"); isInteger (pid))
                out.wizard_pid = (juce::int64) pid;
            out.lease_blocked = (bool) object->getProperty ("lease_blocked");
            out.engine_running = (bool) object->getProperty ("engine_running");
            out.insert_busy = (bool) object->getProperty ("insert_busy");
            return true;
        }
        if (op == WizardRequest::Op::restore)
        {
            const auto restarted = object->getProperty ("restarted");
            if (! restarted.isBool())
                return fail ("restarted: not a bool");
            out.restarted = (bool) restarted;
            return true;
        }
        // A release must bring a usable hold id, since a later restore has to name it.
        const auto holdId = object->getProperty ("hold_id");
        if (! holdId.isString() || ! isValidHoldId (holdId.toString()))
            return fail ("hold_id: missing");
        out.hold_id = holdId.toString();
        HoldChanges changes;
        // parseHoldChanges() writes the error text itself, hence the plain false. The changes go
        // through a local, so a failed parse does not leave them half-read in the output.
        if (! parseHoldChanges (object->getProperty ("changed"), changes, error))
            return false;
        out.changed = std::move (changes);
        return true;
    }

    const auto word = object->getProperty ("error");
    if (! word.isString())
        return fail ("error: not a string");
    out.error = replyErrorFromString (word.toString());
    out.detail = text ("detail");
    // This refusal can come with a hold and a list of changes, so both are passed on. Here the
    // changes may be absent, but an object that does not parse fails the whole reply.
    if (out.error == WizardReply::Error::insert_remove_failed)
    {
        out.hold_id = text ("hold_id");
        const auto changed = object->getProperty ("changed");
        if (changed.isObject() && changed.getDynamicObject() != nullptr)
        {
            HoldChanges changes;
            if (! parseHoldChanges (changed, changes, error))
                return false;
            out.changed = std::move (changes);
        }
    }
    return true;
}

// Accepts 1 to 64 printable ASCII characters without space, quote or backslash, so quoted() sends
// the id back unchanged in a restore: "a-1" passes, "a 1" and an empty text do not.
bool isValidHoldId (const juce::String& text)
{
    const auto length = text.length();
    if (length < 1 || length > 64)
        return false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c < 0x21 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}
} // namespace RezovErizo::VasqWizard

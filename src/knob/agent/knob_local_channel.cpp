// The local channel (KnobLocalChannel): the server's start on the backoff, the
// connections and their framing, the registrations and the frames sent back. Engine
// thread only, no locks.

#include "knob/agent/knob_local_channel.h"

#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
namespace
{
/** The dash of the trace texts, as UTF-8 (a plain char literal is read as ASCII). */
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");
} // namespace

namespace
{
// Bound on what may stay in a connection's buffer once takeFrames has cut off the whole frames. It
// is checked after the loop, so one large read holding many whole frames does not trip it.
constexpr size_t kMaxUnconsumedBytes = 300;
constexpr uint32_t kRegisteredWord = 510;

// A type outside these two ranges, 25 for example, is skipped by its length in takeFrames and the
// connection stays open. A known type with a wrong length closes it.
bool isKnownType (uint8_t type) noexcept { return (type >= 1 && type <= 21) || (type >= 32 && type <= 54); }

/** The types an instance sends with its own id as the value. */
bool isInstanceType (uint8_t type) noexcept
{
    // onFrame requires the value of these frames to equal the sender's own instance id. L_REGISTER
    // is checked separately there because it carries value 0.
    return type == 3 || type == 4 || type == 8 || (type >= 10 && type <= 14) || (type >= 17 && type <= 19);
}

/** The types the link child sends, always with value 0. */
bool isChildType (uint8_t type) noexcept
{
    switch (type)
    {
        case 32:
        case 33:
        case 34:
        case 37:
        case 38:
        case 41:
        case 45:
        case 46:
        case 47:
        case 48:
        case 50:
        case 52:
        case 54:
            return true;
        default:
            return false;
    }
}
} // namespace

bool KnobLocalChannel::send (uint32_t connectionId, uint8_t type, uint32_t value, const uint8_t* payload, size_t size)
{
    // Zero stands for "no connection" in childConnection and connectionOf, so their results can be
    // passed here unchecked and simply yield false.
    if (connectionId == 0)
        return false;
    if (! LocalFrame::isLocalFrameLengthValid (type, size) || (size > 0 && payload == nullptr)
        || LocalFrame::headerBytes + size > LocalFrame::maxFrameBytes)
    {
        host.trace ("knob: refused to encode local type 0x" + juce::String::toHexString (static_cast<int> (type)));
        return false;
    }
    const auto frame = LocalFrame::makeFrame (type, value, payload, size);
    server->send (connectionId, frame.data(), frame.size());
    return true;
}

std::string KnobLocalChannel::cleanInstanceName (const uint8_t* field, size_t size)
{
    // Reads at most 31 bytes even when size is larger, and stops earlier at a zero byte.
    const size_t end = std::min<size_t> (size, 31);
    std::string name;
    for (size_t i = 0; i < end && field[i] != 0;)
    {
        const uint8_t c = field[i];
        if (c < 0x20 || c == 0x7F)
        {
            name += '?';
            ++i;
            continue;
        }
        if (c < 0x80)
        {
            name += static_cast<char> (c);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length. Stray continuation bytes, 0xC0, 0xC1 and
        // anything from 0xF5 up give 0 and end as "?".
        const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                                     : c >= 0xF0 && c <= 0xF4     ? 4
                                                                                  : 0;
        bool whole = length != 0 && i + length <= end;
        for (size_t k = 1; whole && k < length; ++k)
            whole = field[i + k] >= 0x80 && field[i + k] <= 0xBF;
        if (whole)
        {
            name.append (reinterpret_cast<const char*> (field + i), length);
            i += length;
        }
        else
        {
            // Steps over one byte only, so the next one is judged afresh as a lead byte: C3 41
            // becomes "?A" and the letter is kept.
            name += '?';
            ++i;
        }
    }
    return name;
}

void KnobLocalChannel::onEvent (const KnobIpcServer::Event& event, int64_t nowMs)
{
    using Kind = KnobIpcServer::EventKind;
    const auto id = event.connectionId;
    switch (event.kind)
    {
        case Kind::Opened:
        {
            // The record goes into the table before the identity result is looked at, so that
            // close finds it, can trace its pid and runs forget for it.
            Connection record;
            record.pid = event.pid;
            record.openedAt = nowMs;
            table[id] = std::move (record);
            if (! event.peerVerified)
                close (id, "peer identity check failed");
            return;
        }
        case Kind::Closed:
        {
            // A connection the channel closed itself has already left the table, so a Closed event
            // for it ends here and its consequences do not run twice.
            const auto found = table.find (id);
            if (found == table.end())
                return;
            // The record is moved out and erased before forget runs. broadcastTargets and the
            // host's callbacks then see a table that no longer holds this connection.
            const auto record = std::move (found->second);
            table.erase (found);
            forget (id, record, true, nowMs);
            return;
        }
        case Kind::Data:
        {
            const auto found = table.find (id);
            if (found == table.end())
                return; // data already on its way when the engine closed the connection
            auto& buffer = found->second.rxBuffer;
            buffer.insert (buffer.end(), event.bytes.begin(), event.bytes.end());
            takeFrames (id, nowMs);
            return;
        }
    }
}

void KnobLocalChannel::takeFrames (uint32_t id, int64_t nowMs)
{
    size_t consumed = 0;
    for (;;)
    {
        // Looked up again on each pass, because the previous frame's handler may have closed the
        // connection and taken the buffer with it.
        auto found = table.find (id);
        if (found == table.end())
            return; // closed by a frame's handler or a gate: the rest is not looked at
        const auto& buffer = found->second.rxBuffer;
        // consumed grows only by frames that are wholly in the buffer, so it cannot exceed the
        // size and this unsigned subtraction cannot wrap.
        if (buffer.size() - consumed < LocalFrame::headerBytes)
            break;
        const auto* frame = buffer.data() + consumed;
        const uint8_t type = frame[2], length = frame[3];
        // Judged from the header alone, so a bad frame closes the connection without waiting for
        // its payload. An unknown type has to meet just the payload maximum, which also keeps the
        // copy below within its array.
        const bool malformed = frame[0] != LocalFrame::magic || length > LocalFrame::maxPayloadBytes
                            || (isKnownType (type) && ! LocalFrame::isLocalFrameLengthValid (type, length));
        if (malformed || frame[1] != LocalFrame::version)
        {
            ++ignoredFrameCount;
            close (id, malformed ? "malformed local frame" : "local protocol version mismatch");
            return;
        }
        if (buffer.size() - consumed < LocalFrame::headerBytes + length)
            break;
        consumed += LocalFrame::headerBytes + length;
        if (! isKnownType (type))
            continue;
        // The handler may grow or drop the table, so the frame is copied off the buffer.
        uint8_t copy[LocalFrame::maxFrameBytes];
        std::memcpy (copy, frame, LocalFrame::headerBytes + length);
        // On false the record is gone. Going on to the code after the loop would make table.at
        // throw.
        if (! onFrame (id, copy, nowMs))
            return;
    }

    // The handled bytes are cut off once, after the loop, so the offsets in consumed hold
    // throughout it. What remains is the start of an incomplete frame, kept for the next Data
    // event.
    auto& record = table.at (id);
    record.rxBuffer.erase (record.rxBuffer.begin(), record.rxBuffer.begin() + static_cast<std::ptrdiff_t> (consumed));
    if (record.rxBuffer.size() > kMaxUnconsumedBytes)
        close (id, "no complete frame in the accumulation bound");
}

bool KnobLocalChannel::onFrame (uint32_t id, const uint8_t* frame, int64_t nowMs)
{
    // A std::map reference survives changes to other entries but not the erasure of its own. After
    // any call below that may close this connection, record must not be touched.
    auto& record = table.at (id);
    const uint8_t type = frame[2];
    const uint32_t value = LocalFrame::readU32 (frame + 4);
    const auto* payload = frame + LocalFrame::headerBytes;

    switch (record.role)
    {
        // Until it registers, a connection may send only one of the two registrations, each with
        // value 0, since it has no instance id yet.
        case 0:
            if (type == LocalFrame::L_CHILD_HELLO && value == 0)
                registerChild (id, record, payload, nowMs);
            else if (type == LocalFrame::L_REGISTER && value == 0)
                registerInstance (id, record, payload, nowMs);
            else
                close (id, "first frame was not a registration");
            break;
        case 1:
            // Matching the value against the record's own id keeps one instance from sending
            // frames in the name of another.
            if ((type == LocalFrame::L_REGISTER && value == 0)
                || (isInstanceType (type) && record.instanceId != 0 && value == record.instanceId))
                host.onInstanceFrame (id, record, type, payload, nowMs); // a second L_REGISTER is closed there
            else
                close (id, "wrong direction or instance_id");
            break;
        case 2:
            if (value != 0 || ! isChildType (type))
                close (id, "child sent a non-child type");
            else
                host.onChildFrame (id, type, payload, frame[3], nowMs);
            break;
        default:
            break;
    }
    // Asks the table rather than the record, because each handler above may have closed the
    // connection.
    return table.count (id) != 0;
}

void KnobLocalChannel::registerInstance (uint32_t id, Connection& record, const uint8_t* payload, int64_t nowMs)
{
    if (host.instanceCount() >= maxInstances)
        return close (id, "instance cap reached (" + juce::String::fromUTF8 ("\xc2\xa7") + "6.6)");
    // The payload holds the pid in bytes 0 to 3, the features in 4 to 7, this flag in 8 and the
    // name in 9 to 39. takeFrames checked the length for the type before the frame got here.
    const uint8_t wants = payload[8];
    if (wants > 1)
        return close (id, "malformed L_REGISTER");

    record.role = 1;
    // Id 0 means "not an instance", so the counter skips it: after 0xFFFFFFFF it wraps to 0 and is
    // set to 1.
    record.instanceId = nextInstanceId++;
    if (nextInstanceId == 0)
        nextInstanceId = 1;
    record.name = cleanInstanceName (payload + 9, 31);
    record.features = LocalFrame::readU32 (payload + 4);
    // The instance joins the arbitration before broadcastTargets asks the host which instance is
    // driven, so the flags sent below take it into account.
    const bool holds = host.addInstance (record.instanceId, wants == 1);

    host.trace ("knob: loader instance " + juce::String (id) + " registered: \"" + juce::String::fromUTF8 (record.name.c_str())
                + "\" pid " + juce::String (static_cast<int> (LocalFrame::readU32 (payload))) + (holds ? " (wants the knob)" : ""));
    uint8_t reply[8];
    LocalFrame::writeU32 (reply, record.instanceId);
    LocalFrame::writeU32 (reply + 4, kRegisteredWord);
    // L_REGISTERED goes out before the targets so that the instance is told its id before an
    // L_TARGET arrives carrying that id. The role is already 1, so the broadcast reaches the new
    // instance too.
    send (id, LocalFrame::L_REGISTERED, record.instanceId, reply, sizeof (reply));
    broadcastTargets();
    host.instanceRegistered (id, nowMs);
}

void KnobLocalChannel::registerChild (uint32_t id, Connection& record, const uint8_t* payload, int64_t nowMs)
{
    // The token of the child running now, from that child's own process.
    const auto claimedPid = static_cast<int32_t> (LocalFrame::readU32 (payload + 16));
    // The token starts the payload and the claimed pid follows at byte 16. This check stands
    // before the superseding close, so a wrong claim cannot displace the registered child.
    if (! host.isRunningChild (payload, record.pid, claimedPid))
        return close (id, "a process claimed to be the transport child with the wrong token or pid");
    // Must run while child still names the old connection: forget then reports it to the host as
    // the current child and clears child. Assigning the new id first would make the old one's end
    // look like that of a stale connection.
    if (child != 0 && child != id)
        close (child, "superseded by a new child registration");

    auto& registered = table.at (id); // the close above may have moved the table's nodes' neighbours, not this one
    registered.role = 2;
    // Kept in the record so that childChannelEnded can tell which spawn the ended connection
    // belonged to, even after a newer child has started.
    registered.childSpawn = host.childSpawn();
    child = id;
    childRegisteredTime = nowMs;
    host.childRegistered();
    server->setSendQueueCap (id, 223);
    const auto& stamp = host.helperBuildStamp();
    send (id, LocalFrame::L_HELPER_STAMP, 0, stamp.data(), stamp.size());
    host.trace ("knob: transport child pid " + juce::String (record.pid) + " registered");
}

// Erases the record, so any reference a caller holds to this connection is dead on return. The
// server is told to close even when the table has no such id, and forget runs with peerWent false.
void KnobLocalChannel::close (uint32_t id, const juce::String& reason)
{
    const auto found = table.find (id);
    if (found != table.end())
        host.trace ("knob: closing connection " + juce::String (id) + " (pid " + juce::String (found->second.pid) + "): " + reason);
    server->close (id);
    if (found == table.end())
        return;
    const auto record = std::move (found->second);
    table.erase (found);
    forget (id, record, false, host.now());
}

// Runs the consequences of an ended connection once it is out of the table. One that never
// registered has role 0 and gets connectionForgotten alone.
void KnobLocalChannel::forget (uint32_t id, const Connection& record, bool peerWent, int64_t nowMs)
{
    host.connectionForgotten (id);
    if (record.role == 1)
    {
        if (peerWent)
            host.trace ("knob: loader instance " + juce::String (id) + " (" + juce::String::fromUTF8 (record.name.c_str())
                        + ") disconnected");
        // Removal comes before the broadcast so that the driven instance is asked for without the
        // one that left, and the remaining instances learn of any change.
        host.removeInstance (record.instanceId);
        broadcastTargets();
        host.instanceGone (peerWent, nowMs);
        return;
    }
    if (record.role != 2)
        return;
    if (peerWent)
        host.trace ("knob: the transport child disconnected " + dash + " every link is down");
    // A connection with role 2 that child no longer names is reported as not current, and the
    // newer child's id stays. For the current one, child is cleared first, so the host sees no
    // child during its callback.
    const bool current = id == child;
    if (current)
        child = 0;
    host.childChannelEnded (record, current, peerWent, nowMs);
}

void KnobLocalChannel::broadcastTargets()
{
    // Asked once, so all frames of one broadcast agree on the driven instance. Each instance gets
    // a frame, whether or not its flag changed.
    const auto driven = host.drivenInstance();
    for (const auto& [connectionId, record] : table)
        if (record.role == 1)
        {
            const uint8_t target = record.instanceId == driven ? 1 : 0;
            send (connectionId, LocalFrame::L_TARGET, record.instanceId, &target, 1);
        }
}

void KnobLocalChannel::open (std::unique_ptr<KnobIpcServer> serverToUse)
{
    server = std::move (serverToUse);
    serveWanted = true;
}

void KnobLocalChannel::serveWhenDue (int64_t nowMs, const char* serviceName)
{
    if (serving || ! serveWanted || nextServeAttemptAt > nowMs)
        return;
    juce::String error;
    if (server->start (error))
    {
        serving = true;
        serveAttempts = 0;
        lastServeError = {};
        host.trace (juce::String ("knob: serving ") + serviceName);
        return;
    }
    // An error is traced when its text differs from the last one, so a failure that repeats on
    // each retry gives one line. Success clears the text, and a later failure is traced again.
    if (error != lastServeError)
    {
        host.trace ("knob: NOT serving the local channel " + dash + " " + error);
        lastServeError = error;
    }
    // The delay uses the count before it is raised: the first failure asks for backoffMs (0), the
    // second for backoffMs (1). The count stops at 8, and later failures keep using that value.
    nextServeAttemptAt = nowMs + host.backoffMs (serveAttempts);
    if (serveAttempts <= 7)
        ++serveAttempts;
}

void KnobLocalChannel::lowerDeadline (int64_t& due) const
{
    // Only ever brings the deadline forward: due 5000 with the next attempt at 3000 becomes 3000,
    // while due 2000 stays.
    if (! serving && serveWanted)
        due = std::min (due, nextServeAttemptAt);
}

void KnobLocalChannel::waitForEvents (int timeoutMs, std::vector<KnobIpcServer::Event>& taken)
{
    server->beforeWait (0xFFFFFFFFu);
    server->waitForEvents (timeoutMs, taken);
}

void KnobLocalChannel::wake()
{
    if (server != nullptr)
        server->wake();
}

void KnobLocalChannel::stop()
{
    if (server != nullptr)
        server->stop();
}

void KnobLocalChannel::dropAll()
{
    table.clear();
    child = 0;
}

// visit runs inside the iteration over the table, so it must not close the connection it is given:
// close erases that entry.
void KnobLocalChannel::forEachInstance (const std::function<void (uint32_t, const Connection&)>& visit) const
{
    for (const auto& [connection, record] : table)
        if (record.role == 1)
            visit (connection, record);
}

uint32_t KnobLocalChannel::connectionOf (uint32_t instanceId) const
{
    for (const auto& [id, record] : table)
        if (record.role == 1 && record.instanceId == instanceId)
            return id;
    return 0;
}
} // namespace RezovErizo

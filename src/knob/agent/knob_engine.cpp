#include "knob/agent/knob_engine.h"

#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_child_supervisor.h"
#include "knob/agent/knob_ipc_server_local.h"
#include "platform/crypto.h"
#include "platform/folders.h"
#include "platform/host_clock.h"
#include "platform/private_folders.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <limits>

namespace RezovErizo
{
namespace
{
/** The dash of the trace texts, as UTF-8 (a plain char literal is read as ASCII). */
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
constexpr int kMaxWaitMs = 2500;
constexpr const char* kServiceName = "com.rezoverizo.knob.v1";

int64_t hostClockMs() { return static_cast<int64_t> (Platform::hostClockNanos() / 1000000u); }

void systemRandom (uint8_t* bytes, size_t size)
{
    if (! Platform::secureRandomBytes (bytes, size))
        std::fill (bytes, bytes + size, static_cast<uint8_t> (0));
}
} // namespace

KnobEngine::KnobEngine (const juce::File& folder, std::function<void()> restart, std::unique_ptr<KnobMediaKeys> keys,
                        Seams seamsToUse)
    : juce::Thread ("ZevovOvozEngine"),
      seams (std::move (seamsToUse)),
      restartRequest (std::move (restart)),
      mediaKeys (std::move (keys)),
      events ([this] (const juce::String& line) { trace (line); })
{
    if (! seams.clockMs)
        seams.clockMs = &hostClockMs;
    if (! seams.random)
        seams.random = &systemRandom;
    if (! seams.makeIpcServer)
        seams.makeIpcServer = [this] {
            return std::make_unique<KnobIpcServerLocal> ([this] (const juce::String& line) { trace (line); });
        };

    // A token written to a child that is already gone must fail the write, not the helper.
    std::signal (SIGPIPE, SIG_IGN);

    KnobBuildStamp::copyBuildStamp (KnobBuildStamp::thisBuild(), helperBuildStamp.data());
    supervisor = std::make_unique<ChildSupervisor> (*this);

    if (! keyedHashSelfTestPasses (seams.hmac))
    {
        trace ("knob: HMAC-SHA256 / HKDF self-test FAILED " + dash + " the knob will not be served");
        return;
    }

    const auto base = folder == juce::File() ? Platform::namedFolder (Platform::NamedFolder::ApplicationSupport) : folder;
    knob = base.getChildFile ("knob");
    if (! Platform::makePrivateFolder (knob))
    {
        trace ("pairing store: cannot create " + knob.getFullPathName() + ": " + juce::String (std::strerror (errno)));
        trace ("knob: pairing store unusable " + dash + " the knob will not be served");
        return;
    }
    seams.random (reinterpret_cast<uint8_t*> (&runId), sizeof (runId));

    events.open (knob.getChildFile ("knob_events.log"));
    logEvent ("helper", std::string ("started, build ") + std::string (KnobBuildStamp::thisBuild()));

    const auto program = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("Orskel");
    supervisor->programPath = program.getFullPathName();
    supervisor->log = [] (const juce::String&) {};
    supervisor->enabled = program.exists() && ! program.isDirectory();
    if (! supervisor->enabled)
        trace ("knob child: " + supervisor->programPath + " is missing " + dash + " no device transports will run");

    ipcServer = seams.makeIpcServer();
    serveWanted = true;
    started = startThread (juce::Thread::Priority::normal);
}

KnobEngine::~KnobEngine()
{
    signalThreadShouldExit();
    if (ipcServer != nullptr)
        ipcServer->wake();
    stopThread (5000);

    supervisor->stopping = true;
    supervisor->terminateChild ("shutdown", 0, now());
    supervisor->cancelExitWatch();
    if (ipcServer != nullptr)
        ipcServer->stop();

    events.write (now(), true);
    events.stopWriter();
}

int64_t KnobEngine::now() const { return seams.clockMs(); }

void KnobEngine::trace (const juce::String& line) const
{
    if (seams.trace)
        seams.trace (line);
}

void KnobEngine::logEvent (std::string_view source, std::string_view text) { events.logEvent (source, text); }

int64_t KnobEngine::backoffMs (int n, uint8_t b) noexcept
{
    const int64_t base = std::min<int64_t> (30000, n <= 0 ? 1000 : n <= 4 ? (int64_t (1000) << n) : 32000);
    return static_cast<int64_t> ((0.5 + 0.5 * b / 256.0) * static_cast<double> (base));
}

int64_t KnobEngine::backoffMs (int n) const
{
    uint8_t b = 0;
    seams.random (&b, 1);
    return backoffMs (n, b);
}

juce::String KnobEngine::composeStatsLine() const
{
    juce::String line = "knob: stats " + dash + " ipc conns ";
    line << juce::String ((juce::int64) (ipcServer != nullptr ? ipcServer->connectionCount() : 0)) << " dropped-out "
         << juce::String ((juce::int64) (ipcServer != nullptr ? ipcServer->droppedCount() : 0)) << ", child attempt "
         << supervisor->attempts;
    if (supervisor->refused)
        line << (restartFailed.load() ? ", CHILD REFUSED " + dash + " another build, the restart FAILED: up with no child, carriers down"
                                      : ", CHILD REFUSED " + dash + " another build: carriers down, restart requested");
    return line;
}

void KnobEngine::onLocalBytes (const KnobIpcServer::Event& event, int64_t nowMs)
{
    using Kind = KnobIpcServer::EventKind;
    switch (event.kind)
    {
        case Kind::Opened:
            openConnections[event.connectionId] = event.pid;
            return;
        case Kind::Closed:
            openConnections.erase (event.connectionId);
            if (event.connectionId == childConnectionId)
            {
                childConnectionId = 0;
                supervisor->terminateChild ("channel closed", 1000, nowMs);
            }
            return;
        case Kind::Data:
            break;
    }

    // Until the connection says what it is, only the link child's hello is looked at: the
    // token of the child running now, from that child's own process.
    const auto open = openConnections.find (event.connectionId);
    if (open == openConnections.end())
        return;
    const auto peerPid = open->second;
    openConnections.erase (open);

    const auto* bytes = event.bytes.data();
    const bool hello = LocalFrame::checkFrame (bytes, event.bytes.size()) == LocalFrame::Check::valid
                       && bytes[2] == LocalFrame::L_CHILD_HELLO && LocalFrame::readU32 (bytes + 4) == 0;
    if (! hello)
        return; // instances are served by the local channel

    const auto* payload = bytes + LocalFrame::headerBytes;
    const auto claimedPid = static_cast<int32_t> (LocalFrame::readU32 (payload + 16));
    if (! supervisor->running || std::memcmp (payload, supervisor->token.data(), 16) != 0 || claimedPid != supervisor->pid
        || claimedPid != peerPid)
    {
        trace ("knob: a process claimed to be the transport child with the wrong token or pid");
        ipcServer->close (event.connectionId);
        return;
    }
    if (childConnectionId != 0)
    {
        trace ("knob: closing the previous child connection (superseded by a new child registration)");
        ipcServer->close (childConnectionId);
    }
    childConnectionId = event.connectionId;
    childRegisteredAt = nowMs;
    supervisor->registeredSpawn = supervisor->spawnCount;
    ipcServer->setSendQueueCap (childConnectionId, 223);
    const auto stamp = LocalFrame::makeFrame (LocalFrame::L_HELPER_STAMP, 0, helperBuildStamp.data(), helperBuildStamp.size());
    ipcServer->send (childConnectionId, stamp.data(), stamp.size());
}

int64_t KnobEngine::earliestDeadline (int64_t nowMs)
{
    int64_t due = kNoDeadline;
    if (! serving && serveWanted)
        due = std::min (due, nextServeAttemptAt);
    supervisor->lowerDeadlines (nowMs, childConnectionId != 0, due);
    if (int64_t write = 0; events.pendingWriteDue (nowMs, write))
        due = std::min (due, write);
    due = std::min (due, lastStatsAt + 60000);
    return due;
}

void KnobEngine::superviseChildEvents()
{
    auto& child = *supervisor;
    if (child.exitCount != lastLoggedExit)
    {
        lastLoggedExit = child.exitCount;
        juce::String line = "exited (code " + juce::String (child.lastExitCode) + ")";
        if (child.lastExitCode == 4)
            line << " - it is another build than this helper";
        logEvent ("child", line.toStdString());
    }
    else if (childWasRunning && ! child.running && child.spawnCount == lastLoggedSpawn)
    {
        logEvent ("child", "ended (its exit code could not be read)");
    }
    if (child.spawnCount != lastLoggedSpawn)
    {
        lastLoggedSpawn = child.spawnCount;
        logEvent ("child", ("started (spawn " + juce::String (child.spawnCount) + ")").toStdString());
    }
    childWasRunning = child.running;
}

void KnobEngine::run()
{
    lastStatsAt = now();
    supervisor->wake = [this] {
        if (ipcServer != nullptr)
            ipcServer->wake();
    };

    std::vector<KnobIpcServer::Event> taken;
    for (;;)
    {
        taken.clear();
        if (threadShouldExit())
        {
            openConnections.clear();
            childConnectionId = 0;
            return;
        }

        int64_t nowMs = now();
        if (! serving && serveWanted && nextServeAttemptAt <= nowMs)
        {
            juce::String error;
            if (ipcServer->start (error))
            {
                serving = true;
                serveAttempts = 0;
                lastServeError = {};
                trace (juce::String ("knob: serving ") + kServiceName);
            }
            else
            {
                if (error != lastServeError)
                {
                    trace ("knob: NOT serving the local channel " + dash + " " + error);
                    lastServeError = error;
                }
                nextServeAttemptAt = nowMs + backoffMs (serveAttempts);
                if (serveAttempts <= 7)
                    ++serveAttempts;
            }
        }

        const int64_t due = earliestDeadline (nowMs);
        const int timeout = due == kNoDeadline || due - nowMs > kMaxWaitMs - 1 ? kMaxWaitMs
                                                                               : static_cast<int> (std::max<int64_t> (0, due - nowMs));
        ipcServer->beforeWait (0xFFFFFFFFu);
        ipcServer->waitForEvents (timeout, taken);

        nowMs = now();
        for (const auto& event : taken)
            onLocalBytes (event, nowMs);

        if (! supervisor->stopping && supervisor->enabled)
            supervisor->supervise (nowMs);

        if (supervisor->running && childConnectionId == 0 && nowMs - supervisor->spawnedAt >= 30501)
            supervisor->terminateChild ("never registered on the local channel", 0, nowMs);

        superviseChildEvents();
        if (seams.onPass)
            seams.onPass (*this, nowMs);

        events.write (nowMs, false);
        lastTickAt = nowMs;

        if (nowMs - lastStatsAt >= 60000)
        {
            trace (composeStatsLine());
            lastStatsAt = nowMs;
        }
    }
}
} // namespace RezovErizo

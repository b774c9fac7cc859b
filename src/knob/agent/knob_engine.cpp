/*
 * Brings the knob engine up, runs its thread and takes it down. The constructor fills in default
 * seams, runs the crypto self-tests, prepares the folder and pairing store, opens the channel and
 * starts the thread; a failed test, folder or identity leaves its reason in unservedReason and no
 * thread. run() repeats one pass: find the earliest deadline, wait on the channel until then,
 * handle the events, then do the time-driven work. Frames of the link child go through
 * onChildFrame, which holds them back until its build is admitted. The destructor joins the thread
 * before it ends the child and stops the channel.
 */
#include "knob/agent/knob_engine.h"
#include "knob/agent/knob_engine_hosts.h"

#include "common/crash/crash_folders.h"
#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_reconnect_curve.h"
#include "knob/agent/knob_child_supervisor.h"
#include "knob/agent/knob_ipc_server_local.h"
#include "platform/crypto.h"
#include "platform/folders.h"
#include "platform/host_clock.h"
#include "platform/private_folders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include <unistd.h>

namespace RezovErizo
{
namespace
{
/** The dash of the trace texts, as UTF-8 (a plain char literal is read as ASCII). */
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

// The largest value, so that std::min with a real deadline always lowers it.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
constexpr int kMaxWaitMs = 2500;
constexpr const char* kServiceName = "com.rezoverizo.knob.v1";

int64_t hostClockMs() { return static_cast<int64_t> (Platform::hostClockNanos() / 1000000u); }

void systemRandom (uint8_t* bytes, size_t size)
{
    if (! Platform::secureRandomBytes (bytes, size))
        std::fill (bytes, bytes + size, static_cast<uint8_t> (0));
}

/** Once per process, for the first engine: the Logs folder and the moves of what older
    versions kept elsewhere (the older logs folder, the desktop host's consent file and
    earlier logs). Failures are ignored. */
void tidyOlderFoldersOnce()
{
    static std::atomic<bool> done { false };
    // exchange() lets exactly one caller through, even when two engines are built at the same
    // time.
    if (done.exchange (true))
        return;
    auto folders = CrashFolderSet::forCurrentUser();
    folders.desktopHostLogs = true;
    moveOlderCrashFiles (folders);
}

std::string systemHostName()
{
    // Zeroed and filled to at most 255 bytes, so the name is terminated even when gethostname cuts
    // it short.
    char name[256] {};
    if (::gethostname (name, sizeof (name) - 1) != 0)
        return {};
    return name;
}

/** The length of the UTF-8 sequence a lead byte announces; 1 for any other byte. */
size_t sequenceLength (uint8_t lead) noexcept
{
    // The high bits of a lead byte tell the length: 0xC3 & 0xE0 is 0xC0, so 2 bytes; 0xE2 & 0xF0
    // is 0xE0, so 3.
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}
} // namespace

// Cuts the name at its last ".local", in any letter case, then to 32 bytes without splitting a
// UTF-8 character, and returns the bytes used. The rest of field is zero; a name that fills all 32
// has no terminator, so readers need the length. An empty name gives 0.
size_t KnobEngine::composeHostName (const std::string& systemName, std::array<uint8_t, 32>& field)
{
    field.fill (0);
    // Only ASCII letters can match ".local", so an ASCII lower-casing keeps the byte offsets.
    auto name = systemName;
    std::string lowered = name;
    for (auto& c : lowered)
        c = static_cast<char> (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (const auto at = lowered.rfind (".local"); at != std::string::npos)
        name.resize (at);

    size_t kept = std::min<size_t> (name.size(), field.size());
    if (kept < name.size() && kept > 0)
    {
        // Cut inside a character: step back over up to three continuation bytes to its
        // lead byte, and drop the character when the lead announces more than is there.
        size_t lead = kept - 1;
        // Three steps are enough, as a UTF-8 character has at most three continuation bytes.
        for (int steps = 0; steps < 3 && lead > 0 && (static_cast<uint8_t> (name[lead]) & 0xC0) == 0x80; ++steps)
            --lead;
        const size_t length = sequenceLength (static_cast<uint8_t> (name[lead]));
        // For a two-byte character at bytes 31 and 32, lead is 31 and 31 + 2 > 32, so kept falls
        // to 31. A character that ends exactly at byte 31 stays.
        if (lead + length > kept)
            kept = lead;
    }
    std::copy (name.begin(), name.begin() + static_cast<std::ptrdiff_t> (kept), field.begin());
    return kept;
}

// Hosts is built first among these, because the parts named after it come out of it. The early
// returns below leave a complete object whose thread never started, and the destructor must cope
// with that.
KnobEngine::KnobEngine (const juce::File& folder, std::function<void()> restart, std::unique_ptr<KnobMediaKeys> keys,
                        Seams seamsToUse)
    : juce::Thread ("ZevovOvozEngine"),
      seams (std::move (seamsToUse)),
      hosts (std::make_unique<Hosts> (*this)),
      firmware (hosts->firmware),
      forgetter (hosts->forgetting),
      wifiDials (hosts->wifiDials),
      inputRelay (hosts->inputRelay, std::move (keys)),
      mirror (hosts->mirror),
      transports (hosts->transports),
      admission (hosts->admission),
      liveLinks (hosts->linkTable),
      pairingWindow (hosts->pairingWindow),
      knobList (hosts->knobList),
      statusBroadcast (hosts->status),
      sessionEvents (hosts->sessionEvents),
      bluetooth (hosts->bluetooth),
      instanceFrames (hosts->instanceFrames),
      restartRequest (std::move (restart)),
      events ([this] (const juce::String& line) { trace (line); }),
      channel (hosts->localChannel),
      pairingPolicy (hosts->pairingPolicy)
{
    tidyOlderFoldersOnce();

    // A caller, such as a test, may set some seams and leave others empty. The empty ones are
    // filled here, before anything below calls them.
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
    const std::string stampText = KnobBuildStamp::isValidBuildStamp (helperBuildStamp.data())
                                    ? std::string (KnobBuildStamp::textOf (helperBuildStamp.data()))
                                    : std::string ("?");
    // Made before the first early return, because the destructor uses supervisor without a null
    // check.
    supervisor = std::make_unique<ChildSupervisor> (*this);

    // Known answers first: with a broken primitive no pairing file is touched at all.
    if (! keyedHashSelfTestPasses (seams.hmac) || ! x25519SelfTestPasses (seams.x25519))
    {
        trace ("knob: HMAC-SHA256 / HKDF self-test FAILED " + dash + " the knob will not be served");
        unservedReason = "not served: the HMAC-SHA256 / HKDF self-test failed";
        return;
    }

    uint32_t runId = 0;
    seams.random (reinterpret_cast<uint8_t*> (&runId), sizeof (runId));
    pairingPolicy.setRunId (runId);

    // An empty juce::File stands for the user's Application Support folder; the knob's own files
    // go into "knob" below the base.
    const auto base = folder == juce::File() ? Platform::namedFolder (Platform::NamedFolder::ApplicationSupport) : folder;
    knob = base.getChildFile ("knob");
    // The trace and the folders must be in place before the identity and the pairings are loaded
    // below.
    pairingPolicy.store().trace = [this] (const juce::String& line) { trace (line); };
    pairingPolicy.store().setFolders (base);
    // Cleared first, so that an old errno is not reported as the cause; when the call fails
    // without setting one, ENOTDIR stands in.
    errno = 0;
    if (! Platform::makePrivateFolder (knob))
    {
        const int error = errno != 0 ? errno : ENOTDIR;
        trace ("pairing store: cannot create " + knob.getFullPathName() + ": " + juce::String (std::strerror (error)));
        trace ("knob: pairing store unusable " + dash + " the knob will not be served");
        // No events log without its folder: the reason goes to whoever started the helper.
        unservedReason = "not served: cannot create the knob folder " + knob.getFullPathName() + ": "
                       + juce::String (std::strerror (error));
        return;
    }
    if (! pairingPolicy.store().loadOrCreateHostIdentity (seams.random))
    {
        trace ("knob: pairing store unusable " + dash + " the knob will not be served");
        const auto identity = knob.getChildFile ("host_id.dat");
        unservedReason = "not served: the host identity " + identity.getFullPathName()
                       + (identity.isDirectory() ? " is a folder" : " can be neither read nor written");
        // One line in the events log, which plug-ins and people read, written before the
        // helper ends.
        events.open (knob.getChildFile ("knob_events.log"));
        logEvent ("helper", (identity.isDirectory() ? "not served: host_id.dat is a folder"
                                                    : "not served: host_id.dat can be neither read nor written"));
        // On this path run() never starts, and its passes are what otherwise write the events, so
        // the line is written here.
        events.write (now(), true);
        events.stopWriter();
        return;
    }
    pairingPolicy.store().load();

    // Comes before the first logEvent of a normal start, and only after the identity has loaded.
    events.recover (knob.getChildFile ("knob_events.log"));
    events.startWriter();
    logEvent ("helper", "started, build " + stampText);
    promoteActiveKnobIfNone();

    const auto nameLength = composeHostName (systemHostName(), hostName);
    if (nameLength == 0)
        trace ("knob: this computer reports no name " + dash + " the knob's Host row will say 'Bound'");
    else
        trace ("knob: this computer's name for the knob's Host row: \""
               + juce::String::fromUTF8 (reinterpret_cast<const char*> (hostName.data()), static_cast<int> (nameLength))
               + "\" (" + juce::String (static_cast<int> (nameLength)) + " of 32 bytes)");

    firmware.load (seams.firmwareImagePath);

    // The link child is the "Orskel" beside this program; a folder of that name is none.
    const auto program = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("Orskel");
    supervisor->programPath = program.getFullPathName();
    // An empty function rather than none, since calling an unset std::function throws.
    supervisor->log = [] (const juce::String&) {};
    // When false, run() skips supervise() altogether; the engine still serves its local channel.
    supervisor->enabled = program.existsAsFile();
    if (! supervisor->enabled)
        trace ("knob child: " + supervisor->programPath + " is missing " + dash + " no device transports will run");

    channel.open (seams.makeIpcServer());
    trace ("knob: engine up, protocol v2, local v1, build \"" + juce::String (stampText) + "\", host session 0x"
           + juce::String::toHexString (static_cast<juce::int64> (runId)) + ", channel " + kServiceName);
    // Last on purpose: from here on run() uses everything set up above from its own thread,
    // without a lock.
    started = startThread (juce::Thread::Priority::normal);
}

KnobEngine::~KnobEngine()
{
    // The flag is raised before the wake, so the loop finds it set when its wait ends. The other
    // way round, it could wake, see nothing and wait again.
    signalThreadShouldExit();
    channel.wake();
    // The wake ends the loop's wait at once; a loop still inside a step after the bound
    // cannot be cancelled (that aborts C++ code) and still holds the whole engine, so
    // nothing of it may be freed: the helper records why and ends here. The events
    // record and its writer keep their own locks; the link child ends as it sees its
    // parent go.
    if (! waitForThreadToExit (kThreadStopBoundMs))
    {
        trace ("knob: the engine thread did not end within 5000 ms " + dash + " the helper quits now");
        logEvent ("helper", "engine thread did not end within 5000 ms - the helper quits");
        events.write (now(), true);
        events.stopWriter();
        ::_exit (kOverdueEngineExitCode);
    }
    // -1 means wait without limit, which returns at once because the wait above has succeeded.
    stopThread (-1); // joined: the thread has ended

    supervisor->stopping = true;
    // Allowed on this thread only because the engine thread has ended. A grace of 0 goes straight
    // to SIGTERM, and nothing happens when no child runs.
    supervisor->terminateChild ("shutdown", 0, now());
    // The watch's handler calls wake, which wakes the channel, so it must be finished before the
    // channel is stopped.
    supervisor->cancelExitWatch();
    channel.stop();

    // Writes what was logged since the loop's last pass, before the writer stops.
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

// Scales the byte to a fraction from 0 up to 255/256, never 1: b = 128 gives 0.5. Taking b as an
// argument keeps the result repeatable; the overload below draws it at random.
int64_t KnobEngine::backoffMs (int n, uint8_t b) noexcept
{
    return KnobReconnectCurve::delayMs (n, b / 256.0);
}

int64_t KnobEngine::backoffMs (int n) const
{
    uint8_t b = 0;
    seams.random (&b, 1);
    return backoffMs (n, b);
}

// Builds one line from counters the engine thread owns, so it is called from run(). Optional parts
// appear only when they have something to tell: media keys, a refused child, live sessions.
juce::String KnobEngine::composeStatsLine() const
{
    const auto& active = pairingPolicy.store().active;
    const uint8_t transport = KnobPairingStore::isNone (active.data()) ? 0 : transports.currentTransport (active);
    juce::String line = "knob: stats " + dash + " active " + KnobPairingStore::carrierName (transport);
    line << ", target " << int (targetState()) << " (" << int (arbitration.size()) << " instance(s))";
    const auto& stateMirror = mirror.deviceState();
    line << ", STATE sent " << (juce::int64) stateMirror.sent << " suppressed " << (juce::int64) stateMirror.suppressed << ", ack "
         << (juce::int64) stateMirror.ackEchoed << " refused " << (juce::int64) stateMirror.ackUnmatched;
    line << ", ipc conns " << juce::String ((juce::int64) channel.serverConnectionCount()) << " dropped-out "
         << juce::String ((juce::int64) channel.serverDroppedCount());
    line << ", no-target drops " << (juce::int64) inputRelay.counts().noTarget << ", ignored STATE " << (juce::int64) mirror.facingState().ignoredStates;
    line << ", snapshot frames sent " << (juce::int64) mirror.snapshotFramesSent() << " pending "
         << (juce::int64) mirror.snapshotFramesPending() << ", ignored snapshot "
         << (juce::int64) mirror.facingState().ignoredSnapshots;
    line << ", child attempt " << supervisor->attempts;
    if (const auto* mediaKeys = inputRelay.mediaKeyPoster(); mediaKeys != nullptr && (inputRelay.counts().mediaAccepted != 0 || inputRelay.counts().mediaRefused != 0))
    {
        // Posts the poster took but could not complete count as not pressed.
        const auto failed = std::min<uint32_t> (mediaKeys->failedPosts(), inputRelay.counts().mediaAccepted);
        // With 10 accepted, 1 refused and 2 failed posts this prints 8 pressed / 3 not pressed.
        // The min above keeps the unsigned subtraction from wrapping.
        line << ", media keys " << (juce::int64) (inputRelay.counts().mediaAccepted - failed) << " pressed / "
             << (juce::int64) (inputRelay.counts().mediaRefused + failed) << " not pressed";
    }
    line << ", links " << (juce::int64) liveLinks.entries().size() << " (closed-remembered " << (juce::int64) liveLinks.closedMemory().size() << ", busy "
         << (juce::int64) liveLinks.busyCount() << ")";
    line << ", knob arbitrations " << (juce::int64) transports.all().size();
    if (supervisor->refused)
    {
        // The order decides the text: a failed restart wins over the two reasons for not
        // restarting, and "restart requested" is what remains when none of them holds.
        if (restartFailed.load())
            line << ", CHILD REFUSED " + dash + " another build, the restart FAILED: up with no child, carriers down";
        else if (admission.restartedForThisPair())
            line << ", CHILD REFUSED " + dash + " another build, already restarted once: up with no child, carriers down";
        else if (admission.restartGuardUnwritable())
            line << ", CHILD REFUSED " + dash + " another build, restart guard unwritable: up with no child, carriers down";
        else
            line << ", CHILD REFUSED " + dash + " another build: carriers down, restart requested";
    }
    for (const auto& [link, entry] : liveLinks.entries())
    {
        // An entry may have no session yet, or one still in created; neither has a line here.
        const auto* session = entry.session.get();
        if (session == nullptr || session->phase() == KnobHost::Session::created)
            continue;
        const auto c = session->counters();
        line << "; " << KnobPairingStore::carrierName (session->carrier()) << " link " << int (link) << ": st " << int (session->phase())
             << " hs " << int (session->step()) << " rx " << (juce::int64) c.rx << " drop[crc " << (juce::int64) c.crc << " seq "
             << (juce::int64) c.seq << " dir " << (juce::int64) c.dir << " other " << (juce::int64) c.other << "]"
             << " merged " << (juce::int64) c.merged;
        // A copy, so the sort below does not reorder the session's own samples.
        auto samples = session->roundTrips();
        if (! samples.empty())
        {
            // Prints smallest / median / largest. For an even count it is the lower middle: 4
            // samples give index (4 - 1) / 2 = 1.
            std::sort (samples.begin(), samples.end());
            line << " rtt " << (juce::int64) samples.front() << "/" << (juce::int64) samples[(samples.size() - 1) / 2] << "/"
                 << (juce::int64) samples.back() << " ms";
        }
    }
    return line;
}

// The gate for the link child. The build stamp is looked at first, since it decides admission;
// other frames count only from the current child connection and while the child is not refused,
// and reach onAdmittedChildFrame only once it is admitted.
void KnobEngine::onChildFrame (uint32_t id, uint8_t type, const uint8_t* payload, size_t size, int64_t nowMs)
{
    if (type == LocalFrame::L_BUILD_STAMP)
    {
        admission.takeStamp (payload);
        return admission.check (nowMs);
    }
    if (admission.refused() || id != channel.childConnection())
        return;
    if (admission.admitted())
        return onAdmittedChildFrame (id, type, payload, size, nowMs);
    // Link frames ahead of the stamp are not processed, only noted, and admission is judged again
    // with that knowledge.
    if (type == LocalFrame::L_CARRIER || type == LocalFrame::L_WIRE_RX || type == LocalFrame::L_LINKS)
    {
        admission.noteLinkFrameBeforeStamp();
        admission.check (nowMs);
    }
}

// Every time-driven rule that must run on time has to lower due here. One left out still runs, but
// only when something else ends the wait, up to kMaxWaitMs late.
int64_t KnobEngine::earliestDeadline (int64_t nowMs)
{
    int64_t due = kNoDeadline;
    channel.lowerDeadline (due);
    supervisor->lowerDeadlines (nowMs, channel.childConnection() != 0, due);
    if (int64_t write = 0; events.pendingWriteDue (nowMs, write))
        due = std::min (due, write);
    // Matches the 60000 ms test at the end of run(), so the loop is awake when the stats line
    // falls due.
    due = std::min (due, lastStatsAt + 60000);
    due = std::min (due, sessionEvents.earliestDeadline());
    due = std::min (due, firmware.book().earliestHold());
    due = std::min (due, earliestTickDeadline (nowMs));
    // The status repeat matters only to someone listening: an instance or the child.
    if (statusBroadcast.statusSentOnce() && (admission.admitted() || ! arbitration.empty()))
        due = std::min (due, statusBroadcast.statusRepeatDue());
    return due;
}

// Owns the engine's state until it returns. The order within a pass matters: events first, then
// the supervisor and admission, which depend on them, then the ticks, and the log write last.
void KnobEngine::run()
{
    lastStatsAt = now();
    // Set before the first supervise() can spawn a child, so that a child's exit ends the wait
    // instead of being noticed at the next timeout.
    supervisor->wake = [this] { channel.wake(); };

    std::vector<KnobIpcServer::Event> taken;
    for (;;)
    {
        taken.clear();
        // Checked at the top of each pass, right after the wait and the work it led to.
        // Connections and admission are dropped on this thread, which owns them.
        if (threadShouldExit())
        {
            channel.dropAll();
            admission.dropAdmission();
            return;
        }

        int64_t nowMs = now();
        channel.serveWhenDue (nowMs, kServiceName);

        const int64_t due = earliestDeadline (nowMs);
        // Overdue gives 0 (poll and go on), 800 ms ahead gives 800, and 2500 ms or more gives
        // 2500. Capping before the cast keeps a far deadline from overflowing int.
        const int timeout = due == kNoDeadline || due - nowMs > kMaxWaitMs - 1 ? kMaxWaitMs
                                                                               : static_cast<int> (std::max<int64_t> (0, due - nowMs));
        channel.waitForEvents (timeout, taken);

        // Read again because the wait may have taken up to 2.5 s; with the old value, deadlines
        // that passed meanwhile would be missed in this pass.
        nowMs = now();
        for (const auto& event : taken)
            channel.onEvent (event, nowMs);

        // Runs after the events, so a child that registered during the wait is already known here.
        if (! supervisor->stopping && supervisor->enabled)
            supervisor->supervise (nowMs);

        admission.check (nowMs);
        // Every time-driven rule, ending with the status (on change, and every 2500 ms
        // with the child's settings); then the knob list's changes.
        tick (nowMs);
        knobList.publish();
        // A child that runs but holds no channel connection 30501 ms after its spawn is ended
        // without grace. It has not exited, so the exit watch would never lead to a respawn.
        if (supervisor->running && channel.childConnection() == 0 && nowMs - supervisor->spawnedAt >= 30501)
            supervisor->terminateChild ("never registered on the local channel", 0, nowMs);

        // Placed after the steps that may spawn or end the child, so this pass's changes are
        // logged in this pass.
        supervisor->logSpawnsAndExits();
        if (seams.onPass)
            seams.onPass (*this, nowMs);

        // After the steps that log, so their lines are included; false leaves the timing to the
        // events log, whose pending write earliestDeadline() takes into account.
        events.write (nowMs, false);

        if (nowMs - lastStatsAt >= 60000)
        {
            trace (composeStatsLine());
            lastStatsAt = nowMs;
        }
    }
}
} // namespace RezovErizo

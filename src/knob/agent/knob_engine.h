#pragma once

#include "knob/agent/knob_crypto.h"
#include "knob/agent/knob_events_record.h"
#include "knob/agent/knob_ipc_server.h"
#include "knob/agent/knob_keyed_hash.h"
#include "knob/agent/knob_media_keys.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_policy.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace RezovErizo
{
class KnobEngine;

/** What the engine reaches outside itself; every member left empty takes the real one.
    Tests give a fake server, a clock of their own, a random source and a trace sink. */
struct KnobEngineSeams
{
    std::function<std::unique_ptr<KnobIpcServer>()> makeIpcServer;
    std::function<int64_t()> clockMs;
    std::function<void (uint8_t*, size_t)> random;
    std::function<void (const juce::String&)> trace;
    HmacFunction hmac = nullptr;
    X25519Function x25519 = nullptr;
    /** Runs on the engine thread once per loop pass, after the child's events. */
    std::function<void (KnobEngine&, int64_t now)> onPass;
};

/** The knob helper's one engine: a thread "ZevovOvozEngine" that owns all knob state. It
    serves the local channel through a KnobIpcServer, waits for work until its earliest
    deadline (at most 2500 ms), supervises the link child Orskel (spawn with a one-time
    token, exit watch, shared backoff, terminate and refusal watch) and keeps the events
    log.

    Threads: the constructor and destructor run on the owner's thread (Tilmet's message
    thread); everything else on the engine thread, except logEvent and eventLines (the
    events record has its own locks), restartFailed (atomic) and the IPC server's wake.
    The engine's own state takes no lock: only the engine thread touches it. */
class KnobEngine : private juce::Thread
{
public:
    using Trace = std::function<void (const juce::String&)>;

    using Seams = KnobEngineSeams;

    /** folder: the RezovErizo folder; empty selects the default one. restart: asks the
        application to restart the helper. The engine owns the media-key poster. */
    KnobEngine (const juce::File& folder, std::function<void()> restart, std::unique_ptr<KnobMediaKeys> mediaKeys,
                Seams seams = {});
    ~KnobEngine() override;

    /** Adds a line to the events log (any thread). */
    void logEvent (std::string_view source, std::string_view text);
    std::vector<std::string> eventLines() const { return events.lines(); }

    /** True once construction passed its checks and the thread was started. */
    bool isServing() const noexcept { return started; }

    std::atomic<bool> restartFailed { false };

    /** The stamp sent to the link child: 1-31 characters, zero-filled. */
    std::array<uint8_t, 32> helperBuildStamp {};

    const juce::File& knobFolder() const noexcept { return knob; }

    class ChildSupervisor;
    ChildSupervisor& childSupervisor() noexcept { return *supervisor; }

    /** The statistics line handed to the trace hook once a minute. */
    juce::String composeStatsLine() const;

    /** One retry delay of the shared backoff for index n and random byte b. */
    static int64_t backoffMs (int n, uint8_t b) noexcept;
    int64_t backoffMs (int n) const;

    int64_t now() const;
    void trace (const juce::String& line) const;

    /** The local channel's events (engine thread). */
    void onLocalBytes (const KnobIpcServer::Event& event, int64_t now);

    // Pairing (engine thread): the store, the facts beside it and the sessions' policy.
    class PolicyImpl;
    KnobPairingStore& store() noexcept { return pairingStore; }
    KnobPairingState& pairingState() noexcept { return pairing; }
    KnobHost::Policy& policy() noexcept;
    uint32_t hostRunId() const noexcept { return runId; }
    bool pairingWindowOpen (int64_t now) const;
    /** Whether one more device can be taken for pairing without the store refusing it. */
    bool hasRoomForKnob (const uint8_t* id) const;
    /** A session of this device is connected on some link. */
    bool isDeviceConnected (const uint8_t* id) const;
    uint32_t carrierMask (int64_t now) const;
    /** L_LINK_KEEP with the remembered knobs, while the link child is admitted. */
    void sendLinkKeepList();
    /** After the remembered knobs changed: the keep list, then the carrier mask. */
    void afterPairingChange (int64_t now);
    /** Marks a registered child connection admitted (its build check passed). */
    void noteChildAdmitted (uint32_t connectionId) noexcept
    {
        childConnectionId = connectionId;
        childAdmitted = connectionId != 0;
    }


private:
    void run() override;
    void superviseChildEvents();
    int64_t earliestDeadline (int64_t now);

    Seams seams;
    std::function<void()> restartRequest;
    std::unique_ptr<KnobMediaKeys> mediaKeys;
    juce::File knob;
    KnobEventsRecord events;
    std::unique_ptr<KnobIpcServer> ipcServer;
    std::unique_ptr<ChildSupervisor> supervisor;
    bool started = false;
    uint32_t runId = 0;

    // Serving and loop bookkeeping.
    bool serveWanted = false;
    bool serving = false;
    int serveAttempts = 0;
    int64_t nextServeAttemptAt = 0;
    juce::String lastServeError;
    int64_t lastStatsAt = 0;
    int64_t lastTickAt = 0;
    int64_t lastLoggedSpawn = 0;
    int64_t lastLoggedExit = 0;
    bool childWasRunning = false;

    /** The link child's connection, 0 when none is registered. */
    uint32_t childConnectionId = 0;
    bool childAdmitted = false;
    bool sendToChild (uint8_t type, const uint8_t* payload, size_t size);

    KnobPairingStore pairingStore;
    KnobPairingState pairing;
    std::unique_ptr<PolicyImpl> policyImpl;
    int64_t childRegisteredAt = 0;

    /** Connections that have not said what they are yet: their peer's process id. */
    std::map<uint32_t, int32_t> openConnections;
};
} // namespace RezovErizo

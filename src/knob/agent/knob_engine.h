#pragma once

#include "knob/agent/knob_active_knob_mirror.h"
#include "knob/agent/knob_active_transports.h"
#include "knob/agent/knob_bluetooth_adapter.h"
#include "knob/agent/knob_child_admission.h"
#include "knob/agent/knob_crypto.h"
#include "knob/agent/knob_events_record.h"
#include "knob/agent/knob_firmware_offering.h"
#include "knob/agent/knob_forgetting.h"
#include "knob/agent/knob_instance_arbitration.h"
#include "knob/agent/knob_input_relay.h"
#include "knob/agent/knob_instance_frames.h"
#include "knob/agent/knob_keyed_hash.h"
#include "knob/agent/knob_link_table.h"
#include "knob/agent/knob_list_publication.h"
#include "knob/agent/knob_local_channel.h"
#include "knob/agent/knob_media_keys.h"
#include "knob/agent/knob_pairing_policy.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_pairing_window.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_policy.h"
#include "knob/agent/knob_session.h"
#include "knob/agent/knob_session_events.h"
#include "knob/agent/knob_status_broadcast.h"
#include "knob/agent/knob_wifi_dials.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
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
    /** The knob firmware file; empty takes `velko_knob_fw.qkfw` by the program. */
    juce::String firmwareImagePath;
    /** Runs on the engine thread once per loop pass, after the child's events. */
    std::function<void (KnobEngine&, int64_t now)> onPass;
};

/** The knob helper's one engine: a thread "ZevovOvozEngine" that owns all knob state. It
    serves the local channel (KnobLocalChannel, over a KnobIpcServer), waits for work until its earliest
    deadline (at most 2500 ms), supervises the link child Orskel (spawn with a one-time
    token, exit watch, shared backoff, terminate and refusal watch) and keeps the events
    log.

    Threads: the constructor and destructor run on the owner's thread (Tilmet's message
    thread); everything else on the engine thread, except logEvent and eventLines (the
    events record has its own locks), restartFailed (atomic) and the IPC server's wake.
    The engine's own state takes no lock: only the engine thread touches it.

    The engine is the facade over collaborators that own their state, each given a narrow
    host view of it (knob_engine_hosts.h): KnobLocalChannel (the IPC server, the
    connections, their framing and registrations), KnobSessionEvents (what the knob
    sessions produce, their deadline checks and the hard-refusal latches), KnobLinkTable
    (the live links with their knob sessions, the links the engine closed, the bond facts
    and the BUSY links), KnobPairingWindow (the radio pairing window and the code it hands
    to a Wi-Fi session), KnobFirmwareOffering (the image and the offers), KnobForgetting (a
    knob's Forget, every knob's, the notices owed), KnobWifiDials (the Wi-Fi records,
    discovery passes and dial orders), KnobInputRelay (turns, presses and media keys),
    KnobActiveKnobMirror (the device state and snapshots the active knob is sent),
    KnobBluetoothAdapter (this computer's adapter, the knobs it sees, the retry asks),
    KnobActiveTransports (each knob's transport), KnobInstanceArbitration (who the knob
    drives), KnobInstanceFrames (what a registered instance's frame means), KnobChildAdmission (the link child's build check), KnobListPublication (the
    knob list and notes the instances are shown) and KnobStatusBroadcast (L_STATUS and the
    firmware progress). What stays here: the loop and the child's supervision
    (knob_engine.cpp), the driven instance's change, the chosen knob's promotion and the
    status the instances are sent (knob_engine_instances.cpp), the child's link frames
    and what it is told of the remembered knobs (knob_engine_links.cpp) and the tick
    that runs every time-driven rule in order (knob_engine_tick.cpp). KnobPairingPolicy owns the pairing store, the facts beside it
    (claim, consent, held secret, the links' facts) and the host run id, and answers the
    sessions from them. The engine's own state is what construction found (started,
    unservedReason, the build stamp and host name, read-only once the thread runs), the
    loop's statistics time and restartFailed, which the application sets. */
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

    /** How long the destructor waits for the engine thread, and the exit code of a
        helper whose engine thread overran it (the process ends rather than free state
        that thread still uses). */
    static constexpr int kThreadStopBoundMs = 5000;
    static constexpr int kOverdueEngineExitCode = 70;

    /** Adds a line to the events log (any thread). */
    void logEvent (std::string_view source, std::string_view text);
    std::vector<std::string> eventLines() const { return events.lines(); }

    /** True once construction passed its checks and the thread was started. */
    bool isServing() const noexcept { return started; }
    /** Why the knob is not served when construction stopped at a check (what could not be
        used, and why); empty otherwise. */
    const juce::String& notServedReason() const noexcept { return unservedReason; }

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

    /** The local channel's events (KnobLocalChannel): reassembles frames per connection and
        decides who each connection is (an instance that registers, or the link child). */
    void onLocalBytes (const KnobIpcServer::Event& event, int64_t now) { channel.onEvent (event, now); }

    // Pairing (engine thread): the store, the facts beside it and the sessions' policy
    // over both (KnobPairingPolicy).
    KnobPairingStore& store() noexcept { return pairingPolicy.store(); }
    KnobPairingState& pairingState() noexcept { return pairingPolicy.facts(); }
    KnobHost::Policy& policy() noexcept { return pairingPolicy; }
    uint32_t hostRunId() const noexcept { return pairingPolicy.runIdOfThisHost(); }
    bool pairingWindowOpen (int64_t now) const { return pairingWindow.isOpen (now); }
    /** Whether one more device can be taken for pairing without the store refusing it. */
    bool hasRoomForKnob (const uint8_t* id) const { return pairingPolicy.hasRoomForKnob (id); }
    /** A session of this device is connected on some link. */
    bool isDeviceConnected (const uint8_t* id) const { return pairingPolicy.isDeviceConnected (id); }
    uint32_t carrierMask (int64_t now) const;
    /** L_LINK_KEEP with the remembered knobs, while the link child is admitted. */
    void sendLinkKeepList();
    /** After the remembered knobs changed: the keep list, then the carrier mask. */
    void afterPairingChange (int64_t now);
    /** Marks a registered child connection admitted (its build check passed). */
    void noteChildAdmitted (uint32_t connectionId) noexcept
    {
        channel.setChildConnection (connectionId);
        admission.setAdmitted (connectionId != 0);
    }

    /** Encodes one frame and hands it to the server; false for connection 0 or a frame
        that breaks the length rules (traced). A frame the server drops counts as sent. */
    bool sendLocalFrame (uint32_t connectionId, uint8_t type, uint32_t value, const uint8_t* payload, size_t size)
    {
        return channel.send (connectionId, type, value, payload, size);
    }

    /** The engine's own close of a connection; the reason goes only to the trace. */
    void closeConnection (uint32_t connectionId, const juce::String& reason) { channel.close (connectionId, reason); }

    /** What a connection is, as the local channel knows it. */
    using LocalConnectionRecord = KnobLocalConnection;
    const std::map<uint32_t, LocalConnectionRecord>& localConnections() const noexcept { return channel.connections(); }

    /** An instance's display name from its 31-byte field (KnobLocalChannel). */
    static std::string cleanInstanceName (const uint8_t* field, size_t size)
    {
        return KnobLocalChannel::cleanInstanceName (field, size);
    }

    /** Who the knob drives among the registered instances (KnobInstanceArbitration). */
    const KnobInstanceArbitration& instanceArbitration() const noexcept { return arbitration; }
    uint32_t drivenInstance() const noexcept { return arbitration.drivenInstance(); }
    uint8_t targetState() const noexcept { return arbitration.targetState(); }
    bool hasDrivenInstance() const noexcept { return drivenInstance() != 0; }
    /** After any change of the instance list or the wants flags, with the instance driven
        before it: a new driven instance clears the state and snapshots kept for the knob. */
    void onDrivenInstanceChanged (uint32_t previous);
    /** Tells every instance, in connection order, whether it is the driven one. */
    void broadcastTargets() { channel.broadcastTargets(); }
    uint32_t ignoredFrames() const noexcept { return channel.ignoredFrames(); }

    /** What the driven instance last published and its snapshots, as kept for the knob. */
    using KnobFacingState = RezovErizo::KnobFacingState;
    const KnobFacingState& knobFacingState() const noexcept { return mirror.facingState(); }

    /** The 12-byte L_STATUS payload of the engine as it stands. */
    std::array<uint8_t, 12> composeStatus (int64_t now) const;
    /** Sends L_STATUS to every instance when forced, when it changed, or 2500 ms after the
        last one; the 2500 ms repeat also re-asserts the link child's settings. */
    void broadcastStatus (int64_t now, bool force) { statusBroadcast.broadcastStatus (now, force); }

    /** Makes a remembered knob that is connected and proven the active one, when none is:
        USB before Bluetooth before Wi-Fi, then the link that came up first. */
    void promoteActiveKnobIfNone();
    /** Sends the child the pairing window's state and the discovery cadence. */
    void sendPairRadioAndCadence (int64_t now);

    /** The link child's admission by its build stamp (KnobChildAdmission). */
    const KnobChildAdmission& childAdmission() const noexcept { return admission; }

    // The link table (KnobLinkTable): one entry per live link the admitted child
    // reported, and the links the engine closed and must not serve while the child still
    // lists them.
    static constexpr size_t maxLinks = KnobLinkTable::maxLinks;
    using LinkEntry = KnobLinkEntry;
    using ClosedLink = KnobClosedLink;
    using WifiDeviceRecord = KnobWifiDeviceRecord;
    const std::map<uint16_t, LinkEntry>& linkTable() const noexcept { return liveLinks.entries(); }
    const std::map<uint16_t, ClosedLink>& closedLinkMemory() const noexcept { return liveLinks.closedMemory(); }
    const std::map<uint16_t, uint32_t>& recloseCounts() const noexcept { return liveLinks.recloseCounts(); }
    /** Every live link ended and the carrier bookkeeping cleared (the child is gone). */
    void dropAllLinks (int64_t now);

    // Session output (KnobSessionEvents): the one place where what a session produced
    // becomes actions. The wire frames go to the link child; each event updates what its
    // owner keeps and the events log.
    void onSessionOutput (const KnobHost::Out& out, int64_t now) { sessionEvents.onSessionOutput (out, now); }
    /** The session of a live link; null when the link is not live. */
    KnobHost::Session* sessionOf (uint16_t link) const { return liveLinks.sessionOf (link); }
    /** The session of the active knob on its current transport; null when none. */
    KnobHost::Session* activeKnobSession() const;
    /** The driven instance's connection (the first in id order); 0 when none. */
    uint32_t drivenConnection() const;

    /** The relay of the active knob's turns and presses (KnobInputRelay). */
    const KnobInputRelay::Counts& inputRelayCounts() const noexcept { return inputRelay.counts(); }
    std::vector<uint16_t> relayedInputIds() const { return inputRelay.relayedInputIds(); }

    /** The hard refusals remembered per knob or per link (KnobRefusalLatches, kept by
        KnobSessionEvents). */
    static constexpr size_t maxRefusalLatches = KnobRefusalLatches::maxLatches;
    KnobRefusalLatches& refusalLatchTable() noexcept { return sessionEvents.latches(); }
    const std::map<KnobRefusalLatches::Key, KnobRefusalLatch>& refusalLatches() const noexcept
    {
        return sessionEvents.latches().all();
    }
    /** L_CARRIER_NOTE, checked: false when malformed. */
    bool onCarrierNote (const uint8_t* payload, size_t size);
    /** "id ..0a1b": a carrier note's 16-bit knob id, high byte first. */
    static juce::String shortIdText (uint16_t id);

    // Firmware: the image, the offer book and the offers (KnobFirmwareOffering).
    KnobFirmwareOffering& firmwareOffering() noexcept { return firmware; }
    const std::shared_ptr<const KnobHost::FirmwareImage>& firmwareImage() const noexcept { return firmware.image(); }
    const KnobFirmwareOffers& firmwareOffers() const noexcept { return firmware.book(); }

    // The radio pairing window and the code it hands to Wi-Fi sessions (KnobPairingWindow).
    static constexpr uint16_t noPairingCode = KnobPairingWindow::noCode;
    KnobPairingWindow& radioPairingWindow() noexcept { return pairingWindow; }

    // This computer's Bluetooth adapter as the child reports it (KnobBluetoothAdapter).
    using BluetoothAddress = KnobBluetoothAdapter::Address;
    /** L_BLE_RETRY_NOW for a remembered, bonded knob (KnobBluetoothAdapter::askRetryNow). */
    bool askBluetoothRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t now, uint8_t attempt, bool force)
    {
        return bluetooth.askRetryNow (id, reason, now, attempt, force);
    }
    const BluetoothAddress& adapterAddress() const noexcept { return bluetooth.address(); }
    bool adapterAddressRandom() const noexcept { return bluetooth.addressRandom(); }

    // Forgetting knobs: a row's Forget, the Forget of every knob and the notices (KnobForgetting).
    KnobForgetting& forgetting() noexcept { return forgetter; }

    /** Whether a restart marker's content names exactly this pair of stamp texts. */
    static bool restartMarkerMatches (const juce::String& content, const juce::String& helperText, const juce::String& childText)
    {
        return KnobChildAdmission::restartMarkerMatches (content, helperText, childText);
    }

    // Construction's facts (constructor thread, read-only afterwards).

    /** This computer's name for the knob's Host row: at most 32 bytes of UTF-8, zero
        padded (no zero at all when all 32 are used); all zero when it has no name. */
    std::array<uint8_t, 32> hostName {};
    /** The random number of this construction (the sessions' host run id). */
    uint32_t hostSessionId() const noexcept { return pairingPolicy.runIdOfThisHost(); }
    /** The Host row field of a host name: the name cut before its last ".local" (any
        letter case), then to 32 bytes and back to a whole UTF-8 character. Returns the
        number of bytes kept. */
    static size_t composeHostName (const std::string& systemName, std::array<uint8_t, 32>& field);

    // ---- The deadline tick and what the session events keep for it (knob_engine_tick.cpp,
    // knob_engine_sessions.cpp); engine thread only. ----

    /** Every time-driven rule, in one fixed order; run by the loop on every pass. */
    void tick (int64_t now);

    /** Per knob: the transport the engine talks to it on (KnobActiveTransports). */
    using ActiveTransport = KnobActiveTransports::Entry;
    const std::map<uint64_t, ActiveTransport>& activeTransports() const noexcept { return transports.all(); }

    /** The device state and snapshots mirrored to the active knob (KnobActiveKnobMirror). */
    const KnobActiveKnobMirror& activeKnobMirror() const noexcept { return mirror; }

    /** The device state, the snapshot mirror and the relayed input ids start again. */
    void restartActiveKnobRelay();

    // The Wi-Fi dial table: the knobs' records, the discovery passes and the dial orders.
    KnobWifiDials& wifiDialTable() noexcept { return wifiDials; }
    const KnobWifiDials& wifiDialTable() const noexcept { return wifiDials; }

    /** L_PAIR_STATE to one instance connection, or to every one for connection 0. */
    void sendPairState (uint32_t connection, uint8_t result, uint8_t detail);

    /** The 20-byte L_FIRMWARE_PROGRESS payload of the active knob (all zero without one). */
    std::array<uint8_t, 20> composeFirmwareProgress (int64_t now) const;

private:
    void run() override;
    int64_t earliestDeadline (int64_t now);
    void tickHostName (int64_t now);
    void tickBusyLinks (int64_t now);
    void tickUnclaimedWifiLinks (int64_t now);
    /** The earliest time one of the tick's own steps has something to do. */
    int64_t earliestTickDeadline (int64_t now) const;

    bool sendToChild (uint8_t type, const uint8_t* payload, size_t size);
    void onChildFrame (uint32_t connectionId, uint8_t type, const uint8_t* payload, size_t size, int64_t now);
    /** The admitted child's frames, past the gate: checked and handed to their owners. */
    void onAdmittedChildFrame (uint32_t connectionId, uint8_t type, const uint8_t* payload, size_t size, int64_t now);
    uint8_t bestEstablishedCarrier (const uint8_t* id) const;
    /** Whether a session carries the chosen knob on that knob's current transport. */
    bool carriesActiveKnob (const KnobHost::Session& session) const;

    Seams seams;
    /** The narrow views of the engine its collaborators are given (knob_engine_hosts.h);
        made first and let go last. */
    struct Hosts;
    std::unique_ptr<Hosts> hosts;
    KnobFirmwareOffering firmware;
    KnobForgetting forgetter;
    KnobWifiDials wifiDials;
    KnobInputRelay inputRelay;
    KnobActiveKnobMirror mirror;
    KnobActiveTransports transports;
    KnobChildAdmission admission;
    KnobInstanceArbitration arbitration;
    KnobLinkTable liveLinks;
    KnobPairingWindow pairingWindow;
    KnobListPublication knobList;
    KnobStatusBroadcast statusBroadcast;
    KnobSessionEvents sessionEvents;
    KnobBluetoothAdapter bluetooth;
    KnobInstanceFrames instanceFrames;
    std::function<void()> restartRequest;
    juce::File knob;
    KnobEventsRecord events;
    KnobLocalChannel channel;
    std::unique_ptr<ChildSupervisor> supervisor;

    // Construction's facts.
    bool started = false;
    juce::String unservedReason;

    // The loop's own bookkeeping: when it last traced the statistics line.
    int64_t lastStatsAt = 0;

    /** The pairing store, the facts beside it and the sessions' policy over both; made
        last and let go first of the collaborators, wiping a held secret. */
    KnobPairingPolicy pairingPolicy;
};
} // namespace RezovErizo

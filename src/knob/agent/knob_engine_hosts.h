/*
 * Gives each of the engine's collaborators a narrow way back into the engine, so that they can use
 * one another without holding references to one another. A collaborator calls its host interface,
 * the view behind it passes the call to an engine method or to a sibling collaborator, and the
 * result returns the same way. The views keep nothing but a reference to the engine, so the
 * pairing store, the pairing facts and the link table they hand out are the same shared objects
 * for all of them. Longer bodies sit in the source file; plain forwards stay inline.
 */
#pragma once

// The engine's side of its collaborators' host interfaces: each view forwards to the
// engine that owns it. Private to the engine's own sources.

#include "knob/agent/knob_engine.h"

namespace RezovErizo
{
// Nested in KnobEngine so that the views may reach its private members. Several views share a name
// with an engine member: engine.firmware is the collaborator, while the firmware declared here is
// the view it calls back through. The engine must outlive this object, because each view holds a
// plain reference to it.
struct KnobEngine::Hosts
{
    // The views only bind the reference here and call nothing on the engine, so the engine's other
    // members need not be ready yet. Keep it so: a call made from a view's constructor could reach
    // a collaborator that does not exist so far. The list follows the declaration order, which is
    // the order in which the members are really initialised.
    explicit Hosts (KnobEngine& engine)
        : pairingPolicy (engine), firmware (engine), forgetting (engine), wifiDials (engine), inputRelay (engine), mirror (engine), transports (engine),
          admission (engine), linkTable (engine), pairingWindow (engine), knobList (engine), status (engine),
          sessionEvents (engine), localChannel (engine), bluetooth (engine),
          instanceFrames (engine)
    {
    }

    // Lends the pairing policy its clock, its log and its cryptographic functions. These come from
    // the engine's seams, so whoever fills the seams decides which random source, HMAC and X25519
    // the policy works with.
    struct PairingPolicy final : KnobPairingPolicyHost
    {
        explicit PairingPolicy (KnobEngine& e) : engine (e) {}
        int64_t now() const override { return engine.now(); }
        void trace (const juce::String& line) const override { engine.trace (line); }
        void logEvent (std::string_view source, std::string_view text) override { engine.logEvent (source, text); }
        // Fills the caller's buffer, which must have room for length bytes.
        void randomBytes (uint8_t* out, size_t length) override { engine.seams.random (out, length); }
        HmacFunction hmac() const override { return engine.seams.hmac; }
        X25519Function x25519() const override { return engine.seams.x25519; }
        bool pairingWindowOpen (int64_t now) const override { return engine.pairingWindowOpen (now); }
        // Erases only the knob's entry in the firmware book; its transport state stays, unlike in
        // Forgetting::dropKnobState, which clears both.
        void forgetOffersOf (const KnobPairingState::Id& id) override { engine.firmware.book().erase (id); }
        void afterPairingChange (int64_t now) override { engine.afterPairingChange (now); }
        KnobEngine& engine;
    } pairingPolicy;

    // Lets the firmware offering reach the sessions and the remembered knobs without knowing the
    // link table or the pairing store. What a session produces in answer goes back through
    // onSessionOutput, the engine's common path for it.
    struct Firmware final : KnobFirmwareOfferingHost
    {
        explicit Firmware (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        void forEachSession (const std::function<void (KnobHost::Session&)>& visit) const override;
        std::vector<KnobPairingState::Id> rememberedKnobs() const override;
        void onSessionOutput (const KnobHost::Out& out, int64_t now) override { engine.onSessionOutput (out, now); }
        // Only raises a flag in the shared pairing facts; nothing is sent from here, so several
        // changes in a row leave one mark for whoever reads it.
        void knobListChanged() override { engine.pairingPolicy.facts().knobListChanged = true; }
        KnobEngine& engine;
    } firmware;

    // Forgetting a knob touches nearly every part of the engine: the stored record, live links,
    // Wi-Fi dials, firmware offers, transport state and the child's own lists. This view gathers
    // those reaches in one place. It hands out the store and the facts for writing, but the link
    // table only for reading, so links are ended through closeAndEndLink.
    struct Forgetting final : KnobForgettingHost
    {
        explicit Forgetting (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        void logEvent (std::string_view source, std::string_view text) override { engine.logEvent (source, text); }
        KnobPairingStore& store() override { return engine.pairingPolicy.store(); }
        KnobPairingState& pairingState() override { return engine.pairingPolicy.facts(); }
        const std::map<uint16_t, KnobLinkEntry>& linkTable() const override { return engine.liveLinks.entries(); }
        KnobHost::Session* sessionOf (uint16_t link) const override { return engine.sessionOf (link); }
        // Goes through the link table's owner instead of erasing an entry, so that the close and
        // the table's own bookkeeping stay together.
        void closeAndEndLink (uint16_t link, uint8_t reason, uint8_t hold, int64_t now) override
        {
            engine.liveLinks.closeAndEndLink (link, reason, hold, now);
        }
        void sendLinkKeepList() override { engine.sendLinkKeepList(); }
        void sendCarrierMask (int64_t now) override;
        void afterPairingChange (int64_t now) override { engine.afterPairingChange (now); }
        // Connected and admitted are two separate answers in this view: a child can have a channel
        // and still wait for admission. In WifiDials, SessionEvents and Bluetooth, childAdmitted
        // covers both at once.
        bool childConnected() const override { return engine.channel.childConnection() != 0; }
        bool childAdmitted() const override { return engine.admission.admitted(); }
        // The bool tells whether the frame was passed on; callers that record a request as made
        // should look at it first.
        bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) override { return engine.sendToChild (type, payload, size); }
        void dropKnobState (const KnobPairingState::Id& id) override;
        void dropAllKnobState() override;
        void clearHeldSecret() override;
        // Dials one knob to deliver its forget notice, while dialToTellAll does so for the knobs
        // whose notice has not been dialled yet.
        void dialToTell (const KnobPairingState::Id& id, int64_t now) override;
        void dialToTellAll (int64_t now) override;
        void requestWifiPass (int64_t now) override { engine.wifiDials.requestWifiPass (now); }
        void promoteActiveKnobIfNone() override { engine.promoteActiveKnobIfNone(); }
        void restartActiveKnobRelay() override { engine.restartActiveKnobRelay(); }
        // Always passes true for the broadcast's second argument; the SessionEvents and
        // InstanceFrames views leave that choice to the caller.
        void broadcastStatus (int64_t now) override { engine.broadcastStatus (now, true); }
        KnobEngine& engine;
    } forgetting;

    // Feeds the dial decisions with the pairing data, the live links and the state of the
    // instances. Unlike the Forgetting view it gives the store read-only, so the dials can note
    // things in the pairing facts but cannot alter a knob's stored record.
    struct WifiDials final : KnobWifiDialsHost
    {
        explicit WifiDials (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        void logEvent (std::string_view source, std::string_view text) override { engine.logEvent (source, text); }
        const KnobPairingStore& store() const override { return engine.pairingPolicy.store(); }
        KnobPairingState& pairingState() override { return engine.pairingPolicy.facts(); }
        // The map itself, open to changes. An entry erased while someone walks it would break that
        // walk, so changes have to keep to the order the link table's owner expects.
        std::map<uint16_t, KnobLinkEntry>& linkTable() override { return engine.liveLinks.entries(); }
        // Both tests are needed: the admission flag alone does not show that a channel is still
        // there to carry the frame.
        bool childAdmitted() const override { return engine.channel.childConnection() != 0 && engine.admission.admitted(); }
        bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) override { return engine.sendToChild (type, payload, size); }
        // Driving means that some instance is the driven one, with 0 standing for none.
        // hasInstances can be true while this is false, when instances are registered but none of
        // them drives.
        bool driving() const override { return engine.drivenInstance() != 0; }
        bool hasInstances() const override { return ! engine.arbitration.empty(); }
        // May return null when the knob has no notice; test the pointer before use, as
        // dialToTellAll does.
        const KnobPairingState::ForgetNotice* findForgetNotice (const KnobPairingState::Id& id) const override
        {
            return engine.forgetter.findForgetNotice (id);
        }
        // Passes attempt and force through unchanged. Force skips the test that leaves a knob on
        // Wi-Fi, but the remaining conditions, such as a bonded record and an admitted child,
        // still apply.
        bool askBluetoothRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t now, uint8_t attempt, bool force) override
        {
            return engine.askBluetoothRetryNow (id, reason, now, attempt, force);
        }
        // Tells the list publication that the notes differ now; the dials do not need to know
        // which connections will hear of it.
        void knobNotesChanged() override { engine.knobList.notesChanged(); }
        KnobEngine& engine;
    } wifiDials;

    // Joins the two ends of the relay: input comes from the active knob's session and leaves as
    // local frames on the driven instance's connection. Both are asked for on each call instead of
    // being kept, so a change of knob or driver takes effect with the next input.
    struct InputRelay final : KnobInputRelayHost
    {
        explicit InputRelay (KnobEngine& e) : engine (e) {}
        // A pointer that is null when no session fits, so it has to be tested before each use and
        // not held across a link's end.
        KnobHost::Session* activeKnobSession() const override { return engine.activeKnobSession(); }
        KnobHost::Session* sessionOf (uint16_t link) const override { return engine.sessionOf (link); }
        uint32_t drivenConnection() const override { return engine.drivenConnection(); }
        // Looks the connection up in the channel's records, so it should be given a connection
        // that is still open, such as the one drivenConnection has just returned.
        uint32_t connectionFeatures (uint32_t connection) const override { return engine.channel.at (connection).features; }
        uint32_t connectionInstance (uint32_t connection) const override { return engine.channel.at (connection).instanceId; }
        bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) override
        {
            return engine.sendLocalFrame (connection, type, value, payload, size);
        }
        KnobEngine& engine;
    } inputRelay;

    // Supplies what the mirror needs to keep the active knob in step with the driven instance. The
    // relayed input ids come from the input relay, so the mirror and the relay work from one list
    // and cannot drift apart.
    struct Mirror final : KnobActiveKnobMirrorHost
    {
        explicit Mirror (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        uint32_t drivenInstance() const override { return engine.drivenInstance(); }
        bool hasInstances() const override { return ! engine.arbitration.empty(); }
        std::vector<uint16_t> relayedInputIds() const override { return engine.inputRelay.relayedInputIds(); }
        // False both when no knob is active and when the active one is not seen over Bluetooth.
        bool activeKnobInSight() const override;
        KnobHost::Session* activeKnobSession() const override { return engine.activeKnobSession(); }
        // Stamps the claim on the link's entry in the link table, where the other users of that
        // table can find it.
        void noteClaim (uint16_t link, int64_t now) override;
        void onSessionOutput (const KnobHost::Out& out, int64_t now) override { engine.onSessionOutput (out, now); }
        KnobEngine& engine;
    } mirror;

    // Turns the link table into one carrier set per knob, which is what the choice of transport is
    // made from. Knobs are keyed by the 64-bit number made from their id, and the ids map leads
    // back from that number to the bytes.
    struct Transports final : KnobActiveTransportsHost
    {
        explicit Transports (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        void liveCarriers (std::map<uint64_t, uint32_t>& carrierSets, std::map<uint64_t, std::array<uint8_t, 8>>& ids) const override;
        uint8_t transportPreference (uint64_t key) const override;
        // A reference into the pairing store, so it follows each change of the active knob; copy
        // it if the old value is needed for a comparison.
        const std::array<uint8_t, 8>& activeKnob() const override { return engine.pairingPolicy.store().active; }
        void restartActiveKnobRelay() override { engine.restartActiveKnobRelay(); }
        KnobEngine& engine;
    } transports;

    // Carries the outcome of the child's admission into the engine. An admitted child is brought
    // up to date with the pairing state and radio settings, and a refused one is stopped together
    // with its channel and links. The build stamp given here is the one the child is measured
    // against.
    struct Admission final : KnobChildAdmissionHost
    {
        explicit Admission (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        void logEvent (std::string_view source, std::string_view text) override { engine.logEvent (source, text); }
        const std::array<uint8_t, 32>& helperBuildStamp() const override { return engine.helperBuildStamp; }
        uint32_t childConnection() const override { return engine.channel.childConnection(); }
        int64_t childRegisteredAt() const override { return engine.channel.childRegisteredAt(); }
        int64_t now() const override { return engine.now(); }
        const juce::File& knobFolder() const override { return engine.knob; }
        // The old value that exchange returns is dropped; only the clearing matters.
        void clearRestartFailed() override { engine.restartFailed.exchange (false); }
        void childAdmitted (int64_t now) override;
        void childRefused (int64_t now) override;
        // False when no restart callback was set. Ask this before restart, which calls the
        // callback without testing it.
        bool canRestart() const override { return static_cast<bool> (engine.restartRequest); }
        void restart() override;
        KnobEngine& engine;
    } admission;

    // The way from the link table back to the engine: frames for the child, the output of
    // sessions, and the question whether a session carries the active knob. Calls may run in a
    // circle, since handling a session's output can lead back to the table, so an entry should not
    // be assumed to exist after onSessionOutput returns.
    struct LinkTable final : KnobLinkTableHost
    {
        explicit LinkTable (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        void logEvent (std::string_view source, std::string_view text) override { engine.logEvent (source, text); }
        int64_t now() const override { return engine.now(); }
        KnobPairingState& pairingState() override { return engine.pairingPolicy.facts(); }
        KnobHost::Policy& policy() override { return engine.policy(); }
        bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) override { return engine.sendToChild (type, payload, size); }
        void onSessionOutput (const KnobHost::Out& out, int64_t now) override { engine.onSessionOutput (out, now); }
        bool carriesActiveKnob (const KnobHost::Session& session) const override { return engine.carriesActiveKnob (session); }
        // Fixes the second argument at 1, so the link table can end a notice in this one way only.
        void endForgetNotice (const KnobPairingState::Id& id, int64_t now) override { engine.forgetter.endForgetNotice (id, 1, now); }
        KnobEngine& engine;
    } linkTable;

    // Serves the time in which a new knob may be paired. Results go to the one connection given in
    // sendPairState, while broadcastStatus reaches the other instances too.
    struct PairingWindow final : KnobPairingWindowHost
    {
        explicit PairingWindow (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        KnobPairingState& pairingState() override { return engine.pairingPolicy.facts(); }
        KnobHost::Policy& policy() override { return engine.policy(); }
        // Hands out the link table object and not just its map, so that links are changed through
        // the table's own methods.
        KnobLinkTable& linkTable() override { return engine.liveLinks; }
        void onSessionOutput (const KnobHost::Out& out, int64_t now) override { engine.onSessionOutput (out, now); }
        // The connection that asked for pairing may have gone before the result is known, so this
        // can be checked before sendPairState is used.
        bool hasConnection (uint32_t connection) const override { return engine.channel.has (connection); }
        void sendPairState (uint32_t connection, uint8_t result, uint8_t detail) override
        {
            engine.sendPairState (connection, result, detail);
        }
        void broadcastStatus (int64_t now) override { engine.broadcastStatus (now, true); }
        void afterPairingChange (int64_t now) override { engine.afterPairingChange (now); }
        bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) override { return engine.sendToChild (type, payload, size); }
        void clearHeldSecret() override;
        // Asks for a Wi-Fi pass instead of dialling at once; the decision which knobs to dial
        // stays with the Wi-Fi dials.
        void requestWifiPass (int64_t now) override { engine.wifiDials.requestWifiPass (now); }
        KnobEngine& engine;
    } pairingWindow;

    // Brings together the sources of the published knob list: the stored knobs, the live links,
    // the Wi-Fi records and the best established carrier. All are read-only here except the
    // pairing facts, which hold the flag that the list has changed.
    struct KnobList final : KnobListPublicationHost
    {
        explicit KnobList (KnobEngine& e) : engine (e) {}
        const KnobPairingStore& store() const override { return engine.pairingPolicy.store(); }
        KnobPairingState& pairingState() override { return engine.pairingPolicy.facts(); }
        const KnobLinkTable& linkTable() const override { return engine.liveLinks; }
        const std::map<uint64_t, KnobWifiDeviceRecord>& wifiRecords() const override { return engine.wifiDials.records(); }
        uint8_t bestEstablishedCarrier (const uint8_t* id) const override { return engine.bestEstablishedCarrier (id); }
        // Cuts the channel's record down to connection, instance id and features, in that order.
        // All three are uint32_t, so a visitor that mixes them up still compiles.
        void forEachInstance (const std::function<void (uint32_t, uint32_t, uint32_t)>& visit) const override
        {
            engine.channel.forEachInstance ([&] (uint32_t connection, const KnobLocalConnection& record) {
                visit (connection, record.instanceId, record.features);
            });
        }
        bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) override
        {
            return engine.sendLocalFrame (connection, type, value, payload, size);
        }
        KnobEngine& engine;
    } knobList;

    // Lets the broadcaster send frames whose contents the engine composes. The arrays have fixed
    // sizes, 12 bytes for the status and 20 for the firmware progress, so a change in either
    // layout must be made in the engine and here together.
    struct Status final : KnobStatusBroadcastHost
    {
        explicit Status (KnobEngine& e) : engine (e) {}
        std::array<uint8_t, 12> composeStatus (int64_t now) const override { return engine.composeStatus (now); }
        std::array<uint8_t, 20> composeFirmwareProgress (int64_t now) const override { return engine.composeFirmwareProgress (now); }
        // Repeats the two calls made when a child is admitted and then marks all knob notes as
        // changed, so that both the child and the instances get the current state again.
        void reassertSettings (int64_t now) override
        {
            engine.afterPairingChange (now);
            engine.sendPairRadioAndCadence (now);
            engine.knobList.allNotesChanged();
        }
        // Same walk as in the KnobList view but without the features, which the status frames do
        // not ask for.
        void forEachInstance (const std::function<void (uint32_t, uint32_t)>& visit) const override
        {
            engine.channel.forEachInstance ([&] (uint32_t connection, const KnobLocalConnection& record) {
                visit (connection, record.instanceId);
            });
        }
        bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) override
        {
            return engine.sendLocalFrame (connection, type, value, payload, size);
        }
        KnobEngine& engine;
    } status;

    // The widest of the views, because one session event can touch pairing, links, Wi-Fi dials,
    // forgetting, input and firmware. It hands out whole collaborators instead of single calls, so
    // an event handler can start work in one that calls back into the engine before the handler
    // has finished.
    struct SessionEvents final : KnobSessionEventsHost
    {
        explicit SessionEvents (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        void logEvent (std::string_view source, std::string_view text) override { engine.logEvent (source, text); }
        KnobPairingStore& store() override { return engine.pairingPolicy.store(); }
        KnobPairingState& pairingState() override { return engine.pairingPolicy.facts(); }
        KnobHost::Policy& policy() override { return engine.policy(); }
        KnobLinkTable& linkTable() override { return engine.liveLinks; }
        KnobWifiDials& wifiDials() override { return engine.wifiDials; }
        KnobForgetting& forgetting() override { return engine.forgetter; }
        KnobInputRelay& inputRelay() override { return engine.inputRelay; }
        KnobPairingWindow& pairingWindow() override { return engine.pairingWindow; }
        // This is the book inside the firmware offering, the same one that forgetOffersOf and
        // dropKnobState erase from, so an offer found here can vanish once a knob is forgotten.
        KnobFirmwareOffers& firmwareOffers() override { return engine.firmware.book(); }
        // Firmware events skip the shared handling and go straight to the firmware offering, which
        // owns the state they change.
        void onFirmwareEvent (const KnobHost::Out::Event& event, int64_t now) override { engine.firmware.onFirmwareEvent (event, now); }
        uint8_t currentTransport (const std::array<uint8_t, 8>& id) const override { return engine.transports.currentTransport (id); }
        uint32_t drivenInstance() const override { return engine.drivenInstance(); }
        bool childAdmitted() const override { return engine.channel.childConnection() != 0 && engine.admission.admitted(); }
        bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) override { return engine.sendToChild (type, payload, size); }
        void sendPairState (uint32_t connection, uint8_t result, uint8_t detail) override
        {
            engine.sendPairState (connection, result, detail);
        }
        // Here the caller decides about force, so frequent events can pass false and leave it to
        // the broadcaster whether to send.
        void broadcastStatus (int64_t now, bool force) override { engine.broadcastStatus (now, force); }
        void restartActiveKnobRelay() override { engine.restartActiveKnobRelay(); }
        void promoteActiveKnobIfNone() override { engine.promoteActiveKnobIfNone(); }
        bool askBluetoothRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t now, uint8_t attempt, bool force) override
        {
            return engine.askBluetoothRetryNow (id, reason, now, attempt, force);
        }
        KnobEngine& engine;
    } sessionEvents;

    // Connects the local channel, which carries both the plug-in instances and the child, to the
    // rest of the engine. For an instance, adding and registering come first, then its frames,
    // then removal and instanceGone. For the child, isRunningChild has to accept it before
    // childRegistered, and childChannelEnded closes the sequence.
    struct LocalChannel final : KnobLocalChannelHost
    {
        explicit LocalChannel (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        int64_t now() const override { return engine.now(); }
        int64_t backoffMs (int n) const override { return engine.backoffMs (n); }
        // Counts the instances known to the arbitration, not the open connections, so a connection
        // that has not registered yet is left out.
        size_t instanceCount() const override { return engine.arbitration.size(); }
        uint32_t drivenInstance() const override { return engine.drivenInstance(); }
        // The returned bool is the arbitration's answer to whether the new instance holds the
        // knob, taken before the change handler runs.
        bool addInstance (uint32_t instanceId, bool wants) override;
        void instanceRegistered (uint32_t connection, int64_t now) override;
        void removeInstance (uint32_t instanceId) override;
        void instanceGone (bool peerWent, int64_t now) override;
        // The record is passed by reference from the channel, so it is good only as long as the
        // connection stays in the channel's table; a frame that closes its own connection ends
        // that.
        void onInstanceFrame (uint32_t connection, const KnobLocalConnection& record, uint8_t type, const uint8_t* payload,
                              int64_t now) override
        {
            engine.instanceFrames.onFrame (connection, record, type, payload, now);
        }
        // Lets the list publication drop what it keeps for this connection, so that a later one
        // does not inherit it.
        void connectionForgotten (uint32_t connection) override { engine.knobList.forgetConnection (connection); }
        bool isRunningChild (const uint8_t* token, int32_t connectionPid, int32_t claimedPid) const override;
        // The number of the latest spawn. A channel's record keeps the value, and
        // childChannelEnded compares it later to tell the running child from an earlier one.
        int64_t childSpawn() const override;
        void childRegistered() override;
        const std::array<uint8_t, 32>& helperBuildStamp() const override { return engine.helperBuildStamp; }
        void onChildFrame (uint32_t connection, uint8_t type, const uint8_t* payload, size_t size, int64_t now) override
        {
            engine.onChildFrame (connection, type, payload, size, now);
        }
        void childChannelEnded (const KnobLocalConnection& record, bool current, bool peerWent, int64_t now) override;
        KnobEngine& engine;
    } localChannel;

    // Gives the adapter side the links and the stored knobs for reading and the Wi-Fi dials for
    // changes. It can send to the child but has no way to alter a pairing or end a link.
    struct Bluetooth final : KnobBluetoothAdapterHost
    {
        explicit Bluetooth (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        const KnobLinkTable& linkTable() const override { return engine.liveLinks; }
        const KnobPairingStore& store() const override { return engine.pairingPolicy.store(); }
        KnobWifiDials& wifiDials() override { return engine.wifiDials; }
        // Requires a channel as well as the admission, as in the WifiDials view, so that a frame
        // is not prepared for a child that has gone.
        bool childAdmitted() const override { return engine.channel.childConnection() != 0 && engine.admission.admitted(); }
        bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) override { return engine.sendToChild (type, payload, size); }
        KnobEngine& engine;
    } bluetooth;

    // Opens to the frame handler what an instance may act on: the arbitration, the facing state,
    // pairing, forgetting and the knob list. Frames arrive from the local channel through
    // LocalChannel::onInstanceFrame, and answers leave through sendLocalFrame.
    struct InstanceFrames final : KnobInstanceFramesHost
    {
        explicit InstanceFrames (KnobEngine& e) : engine (e) {}
        void trace (const juce::String& line) const override { engine.trace (line); }
        KnobPairingStore& store() override { return engine.pairingPolicy.store(); }
        KnobPairingState& pairingState() override { return engine.pairingPolicy.facts(); }
        KnobHost::Policy& policy() override { return engine.policy(); }
        KnobInstanceArbitration& arbitration() override { return engine.arbitration; }
        // The facing state belongs to the mirror; changes made through this reference are seen
        // there directly, without a further call.
        KnobFacingState& facingState() override { return engine.mirror.facingState(); }
        KnobForgetting& forgetting() override { return engine.forgetter; }
        KnobPairingWindow& pairingWindow() override { return engine.pairingWindow; }
        KnobListPublication& knobList() override { return engine.knobList; }
        KnobLinkTable& linkTable() override { return engine.liveLinks; }
        KnobWifiDials& wifiDials() override { return engine.wifiDials; }
        uint8_t bestEstablishedCarrier (const uint8_t* id) const override { return engine.bestEstablishedCarrier (id); }
        // Takes the instance that was driven before the change, so read drivenInstance before
        // altering the arbitration and call this afterwards, as addInstance and removeInstance do.
        void onDrivenInstanceChanged (uint32_t previous) override { engine.onDrivenInstanceChanged (previous); }
        void broadcastTargets() override { engine.broadcastTargets(); }
        void broadcastStatus (int64_t now, bool force) override { engine.broadcastStatus (now, force); }
        void onSessionOutput (const KnobHost::Out& out, int64_t now) override { engine.onSessionOutput (out, now); }
        bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) override
        {
            return engine.sendLocalFrame (connection, type, value, payload, size);
        }
        // Closing the connection a frame came from can end the record being handled, so a handler
        // should do this last and return.
        void closeConnection (uint32_t connection, const juce::String& reason) override { engine.closeConnection (connection, reason); }
        KnobEngine& engine;
    } instanceFrames;
};
} // namespace RezovErizo

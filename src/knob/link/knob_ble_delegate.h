#pragma once

#include "knob/link/knob_ble_link.h"

#include <memory>
#include <string>
#include <vector>

namespace RezovErizo
{
/** The Bluetooth carrier's delegate: the central's reports, the carrier's requests and
    the connection policy (which knobs to connect and when, deadlines, scan windows and
    ticks, refusals, the status word) and the GATT link of a connected knob (service and
    characteristics, secure read, subscription, write length, readiness, notifications,
    writes, tag frames into the proven table). The name is that of its macOS form.

    Threads: every method runs on the carrier's serial queue; it keeps the state alive by
    its shared reference and reports to the state's sink, never holding the state's mutex
    while it reports or calls the central. */
class ZevovOvozBleDelegate : public KnobBleCentralDelegate,
                             public std::enable_shared_from_this<ZevovOvozBleDelegate>
{
public:
    static constexpr int carrier = 2;
    static constexpr int64_t scanWindowMs = 6000;
    static constexpr int64_t readyDeadlineMs = 10000;
    static constexpr int64_t dropHoldMs = 2000;
    static constexpr int64_t longLinkMs = 30000;
    static constexpr size_t minWriteLength = 46;
    static constexpr size_t maxValueLength = 63;

    ZevovOvozBleDelegate (std::shared_ptr<KnobBleState> state, std::shared_ptr<KnobBleSerialQueue> queue);

    // Posted by the carrier.
    void allowlistOnQueue (const WifiAllowlist& list);
    void forgetRefusalsOnQueue();
    void pairingWindowClosedOnQueue();
    void dropPeerOnQueue (const std::string& key);
    void forgetPeerOnQueue (const std::string& key);
    /** Tilmet's retry order: the peer with this address is tried at once, its wait and
        hold cleared. */
    void retryNowOnQueue (uint64_t address48);
    /** Tilmet's forget and pair orders, handed to the central. */
    void forgetDeviceOnQueue (uint64_t address48);
    void pairNowOnQueue (uint64_t address48, uint32_t passkey, uint16_t windowMs);
    void teardownOnQueue();
    void writeOnQueue (const std::vector<uint8_t>& data, const std::shared_ptr<KnobBlePeer>& peer);

    // The central's reports.
    void centralStateChanged (int radioState) override;
    void discovered (const std::string& peripheral) override;
    void connected (const std::string& peripheral) override;
    void connectFailed (const std::string& peripheral, const KnobBleError& error) override;
    void disconnected (const std::string& peripheral, const KnobBleError& error) override;
    void servicesDiscovered (const std::string& peripheral, bool hasKnobService, const KnobBleError& error) override;
    void characteristicsDiscovered (const std::string& peripheral, const KnobBleCharacteristics& found,
                                    const KnobBleError& error) override;
    void valueUpdated (const std::string& peripheral, const std::string& characteristic,
                       const std::vector<uint8_t>& value, const KnobBleError& error) override;
    void notifyStateChanged (const std::string& peripheral, const std::string& characteristic, bool on,
                             const KnobBleError& error) override;
    void wrote (const std::string& peripheral, const std::string& characteristic, const KnobBleError& error) override;
    void servicesInvalidated (const std::string& peripheral, bool knobService) override;
    /** A bond made while the peer is not ready is the bond fact of its next link; it
        ends the peer's refusal of an encrypted access. */
    void bonded (const std::string& peripheral) override;

    /** A delay on the reconnect curve for a step: 1, 2, 4, 8, 16 then 30 s, times 0.5 to 1. */
    static int64_t curveDelay (int32_t step);
    static bool isRefusal (const KnobBleError& error);
    /** The tag of a valid tag frame, or false. */
    static bool readKnobTagFrame (const uint8_t* bytes, size_t length, uint8_t* tag);

    void reconcile();
    void tickFired (int64_t time);

private:
    bool isStopped();
    KnobBleCentral* centralNow();
    void expireAt (int64_t now);
    void connectPeer (const std::shared_ptr<KnobBlePeer>& peer, KnobBleCentral& central, int64_t now);
    void runScanWindow (KnobBleCentral& central, int64_t now);
    /** Known knobs not yet usable, a scan asked for, or the pairing window open. */
    bool scanWanted();
    int64_t nextWakeAfter (int64_t now);
    void armTickAt (int64_t time, int64_t now);
    void releasePeer (const std::shared_ptr<KnobBlePeer>& peer);
    void markRefused (const std::shared_ptr<KnobBlePeer>& peer);
    void refreshStatus();
    void forgetAllPeers();
    void evaluatePeer (const std::shared_ptr<KnobBlePeer>& peer);
    void noteKnobTag (const std::string& identifier, const uint8_t* tag);
    void giveUp (const std::shared_ptr<KnobBlePeer>& peer);
    std::shared_ptr<KnobBlePeer> peerForPeripheral (const std::string& peripheral);
    /** The peer of a GATT report: none when stopped or the peer is not connected. */
    std::shared_ptr<KnobBlePeer> connectedPeer (const std::string& peripheral);
    std::vector<std::shared_ptr<KnobBlePeer>> peersCopy();
    void stopScanning (KnobBleCentral& central);
    void note (uint8_t kind, const KnobBlePeer& peer, const char* text);
    void peerDown (const std::string& key);

    std::shared_ptr<KnobBleState> state;
    /** The carrier owns the queue; the delegate only posts its ticks there. */
    std::weak_ptr<KnobBleSerialQueue> queue;
};
} // namespace RezovErizo

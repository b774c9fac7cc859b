#pragma once

#include "knob/link/knob_hold_off_list.h"
#include "knob/link/knob_send_queues.h"
#include "knob/link/knob_transport.h"
#include "knob/link/orskel_transport.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace RezovErizo
{
/** Turns a peer-oriented carrier (the Bluetooth LE carrier, which knows knobs by a peer
    key) into a link-oriented carrier that main drives like the others: it grants and
    withdraws link ids through the relay sink, keeps a send queue per link and holds off
    knobs that were refused, closed or failed.

    Threads: main's loop thread (start, stop, tick, orders, closes), the frame-delivery
    thread (send, noteLinkProven), the peer carrier's queue (the KnobTransportSink side)
    and each link's sender thread (deliver). `mutex` guards the records, the holds and
    cachedNow, and is held while calling the relay sink, the queues' open and close and
    bondState, never while calling into the peer carrier otherwise. The send lock
    (sendHeld under `sendGate`) is held around every write into the peer carrier (taken
    before `mutex`); stop waits for it at most stopWaitForSendMs. `addressMutex`
    guards the adapter address last reported. */
class KnobPeerLinkAdapter : public OrskelTransport, public KnobTransportSink
{
public:
    using Factory = std::function<KnobTransport* (KnobTransportSink&)>;
    static constexpr uint64_t queueCapacity = 22;
    static constexpr int stopWaitForSendMs = 1000;

    KnobPeerLinkAdapter (OrskelSink& sink, const Factory& factory, std::function<long long()> clock,
                         std::function<void (const char*)> log);
    ~KnobPeerLinkAdapter() override;

    bool hasPeer() const noexcept { return peer != nullptr; }

    // OrskelTransport
    const char* name() const override { return peer != nullptr ? peer->name() : "none"; }
    int carrierId() const override { return carrier; }
    bool start() override;
    void stop() override;
    bool hasLiveLink() const override { return peer != nullptr && peer->hasLiveLink(); }
    const char* statusWord() const override { return peer != nullptr ? peer->statusWord() : ""; }
    void setPairingWindow (bool open) override;
    void requestRadioPower() override;
    void setAllowlist (const uint8_t* list) override;
    bool send (uint16_t linkId, const uint8_t* data, size_t length) override;
    void noteLinkProven (uint16_t linkId) override;
    void forgetBluetoothPairing (const uint8_t* order) override;
    void retryBluetoothNow (const uint8_t* order) override;
    void pairBluetoothNow (const uint8_t* order) override;
    void closeLink (uint16_t linkId, uint8_t hold) override;
    void closeRefusedLink (uint16_t linkId, uint8_t hold) override { closeAndDrop (linkId, hold, false); }
    void closeForgottenLink (uint16_t linkId, uint8_t hold) override { closeAndDrop (linkId, hold, true); }
    void tick (int64_t nowMs) override;
    void listLinks (std::vector<uint16_t>& out) const override;
    uint32_t sendQueueFullCount() const override { return queues->fullCount(); }

    // KnobTransportSink
    void onPeerData (int, const std::string& key, const uint8_t* data, size_t length, uint8_t flag) override;
    void onPeerState (int, const std::string& key, bool up) override;
    void onCarrierNote (int, uint8_t kind, bool hasValue, uint16_t value, const char* text) override;
    void log (int, const char* text) override;
    void onAdapterAddress (int, uint64_t address48, bool flag) override;
    void onRadioAnswer (int, uint8_t answeredLater, uint8_t code) override;

private:
    struct PeerRecord
    {
        std::shared_ptr<const std::string> key;
        uint8_t state = 0; // 0 idle, 1 up, 2 held
        uint16_t linkId = 0;
        bool present = false;
        bool dropRequested = false;
    };
    static constexpr uint8_t idle = 0, up = 1, held = 2;

    int64_t now() const;
    void bringUp (PeerRecord& record, int64_t nowMs);
    bool closeRecord (PeerRecord& record, uint8_t hold, int64_t nowMs);
    void setPresence (PeerRecord& record, bool present, int64_t nowMs);
    PeerRecord* upRecord (uint16_t linkId);
    PeerRecord& recordFor (const std::string& key);
    void closeAndDrop (uint16_t linkId, uint8_t hold, bool forgotten);
    bool deliver (uint16_t linkId, const uint8_t* data, size_t length);
    void sendAdapter (const uint8_t* address6, bool flag);
    static uint64_t address48 (const uint8_t* bytes);

    OrskelSink& sink;
    std::unique_ptr<KnobTransport> peer;
    int carrier = 0;
    std::function<long long()> clock;
    std::function<void (const char*)> logFn;

    mutable std::mutex mutex;
    std::map<std::string, PeerRecord> records;
    int64_t cachedNow = 0;
    KnobHoldOffList holds;
    /** The send lock: held (sendHeld) around every write into the peer carrier, taken and
        waited for under sendGate. A flag under a plain mutex and a condition rather than a
        timed mutex, whose bounded lock (pthread_mutex_clocklock) ThreadSanitizer cannot
        see: it would take every write and stop as unordered. */
    std::mutex sendGate;
    std::condition_variable sendFree;
    bool sendHeld = false;
    /** Takes the send lock, waiting at most `bound` when one is given; false when the
        wait ran out (the lock is then not held). */
    bool takeSendLock (std::optional<std::chrono::milliseconds> bound = std::nullopt);
    void releaseSendLock();
    std::unique_ptr<KnobSendQueues> queues;
    std::vector<uint16_t> toClose;
    std::vector<std::string> listed;

    std::mutex addressMutex;
    bool addressReported = false;
    uint64_t lastAddress = 0;
    bool lastFlag = false;
};
} // namespace RezovErizo

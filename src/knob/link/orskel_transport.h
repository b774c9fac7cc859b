#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** Carrier ids: the carrier byte of the local frames and the bit 1 << id of Tilmet's
    carrier mask. */
namespace KnobCarrierId
{
inline constexpr int wifi = 1;
inline constexpr int ble = 2;
inline constexpr int usb = 3;
} // namespace KnobCarrierId

/** A link-oriented carrier of Orskel (USB HID, Bluetooth LE through its adapter, Wi-Fi).
    Main owns one per carrier, starts and stops it, forwards Tilmet's orders to it and
    sends device bytes through it.

    Threads: main's loop thread calls everything except send and noteLinkProven, which
    come from the thread that delivers Tilmet's frames, concurrently with the loop; every
    implementation is therefore safe for concurrent calls. A carrier reports what happens
    on its links to an OrskelSink from its own threads. */
class OrskelTransport
{
public:
    virtual ~OrskelTransport() = default;

    /** "wifi", "ble", "usb"; the Bluetooth adapter says "none" without a peer carrier. */
    virtual const char* name() const = 0;
    /** KnobCarrierId: 1, 2 or 3. */
    virtual int carrierId() const = 0;
    /** False when the carrier cannot run on this host; may be called again after stop. */
    virtual bool start() = 0;
    /** Stops the carrier and closes its links; its status word becomes "stopped". */
    virtual void stop() = 0;
    /** True while the carrier holds a usable device or link. */
    virtual bool hasLiveLink() const = 0;
    /** The carrier's status word, a static text ("stopped", "starting", "up", ...). */
    virtual const char* statusWord() const { return ""; }

    virtual void setPairingWindow (bool open) {}
    /** The window came from the user's Pair click: ask the radio to power on. */
    virtual void requestRadioPower() {}
    /** Count byte, then up to 10 three-byte knob tags. */
    virtual void setAllowlist (const uint8_t* list) {}
    /** The 8 payload bytes of L_WIFI_DIAL. */
    virtual void dialWifi (const uint8_t* order) {}
    /** The first 4 payload bytes of L_WIFI_CADENCE. */
    virtual void setWifiCadence (const uint8_t* cadence) {}

    /** Queues device bytes for one link; true when accepted. */
    virtual bool send (uint16_t linkId, const uint8_t* data, size_t length) = 0;
    /** The link has just carried the host's authentication frame. */
    virtual void noteLinkProven (uint16_t linkId) {}

    /** The 10 payload bytes of L_BLE_FORGET / L_BLE_RETRY_NOW. */
    virtual void forgetBluetoothPairing (const uint8_t* order) {}
    virtual void retryBluetoothNow (const uint8_t* order) {}
    /** Knob tag (3 bytes), address (6 bytes, first byte most significant), passkey (u32
        little-endian), bonding window in ms (u16 little-endian): 15 bytes. */
    virtual void pairBluetoothNow (const uint8_t* order) {}

    /** Closes a live link and remembers a hold (0-3) for its knob. */
    virtual void closeLink (uint16_t linkId, uint8_t hold) = 0;
    /** A link Tilmet refused because its knob asked to pair with no window open. */
    virtual void closeRefusedLink (uint16_t linkId, uint8_t hold) { closeLink (linkId, hold); }
    /** A Bluetooth link of a knob that was forgotten. */
    virtual void closeForgottenLink (uint16_t linkId, uint8_t hold) { closeRefusedLink (linkId, hold); }

    /** Periodic reconciliation; nowMs is the process's monotonic millisecond clock. */
    virtual void tick (int64_t nowMs) {}
    /** Appends the ids of this carrier's live links. */
    virtual void listLinks (std::vector<uint16_t>& out) const = 0;
    /** Running total of frames refused because a link's send queue was full. */
    virtual uint32_t sendQueueFullCount() const { return 0; }
};

/** What every link-oriented carrier reports to. Main's relay sink is the one
    implementation; it may be called from any thread, also while the caller holds a lock
    of its own. */
class OrskelSink
{
public:
    virtual ~OrskelSink() = default;

    /** A free link id, or 0 when refused. */
    virtual uint16_t allocateLinkId (int carrier) = 0;
    virtual void linkEdge (int carrier, uint16_t linkId, bool up) = 0;
    virtual void received (int carrier, uint16_t linkId, const uint8_t* data, size_t length, uint8_t flag) = 0;
    virtual void carrierNote (int carrier, uint8_t kind, bool hasValue, uint16_t value, const char* text) = 0;
    /** Any other local frame for Tilmet. */
    virtual void sendLocal (uint8_t type, const uint8_t* payload, size_t length) = 0;
    virtual void log (int carrier, const char* text) = 0;
};
} // namespace RezovErizo

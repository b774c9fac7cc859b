#pragma once

#include "knob/link/knob_hid_backend.h"
#include "knob/link/knob_hold_off_list.h"
#include "knob/link/knob_send_queues.h"
#include "knob/link/known_id_list.h"
#include "knob/link/orskel_transport.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace RezovErizo
{
/** The USB carrier (id 3, "usb"): finds the knobs plugged in by USB, opens each as one
    link, writes device frames to it as output reports and passes its input reports on.
    It reports every plugged-in knob whose address ends in one of Tilmet's tags as present
    (and later gone) in an L_BLE_SIGHTING frame. On Linux it runs on hidraw: the back end
    reads sysfs, the kernel's uevent socket and the hidraw nodes.

    Threads: its own thread "ZevovOvozUsb" polls the wake eventfd, the hot-plug source and
    every open device, and runs the passes; stop raises exitRequested, wakes it and joins
    it (it never blocks but in its poll, which the wake ends); main's loop calls the
    operations; each link's sender thread (in sendQueues) writes output reports. Locks, in this order when nested:
    a Device's mutex (its descriptor: shared by reads and writes, exclusive to open and
    close), then mutex (devices, the link fields, holdOff, status, allowlist), then
    wakeMutex (the wake descriptor). A Device is shared so that a writer keeps it, and its
    descriptor, valid while the carrier forgets it: the descriptor is closed only under the
    Device's mutex held exclusively, so never under a running write; a read never waits for
    a write. */
class KnobUsbLinkMac : public OrskelTransport
{
public:
    using Clock = std::function<int64_t()>;

    static constexpr int64_t retryMs = 1000;
    static constexpr int maxLinks = 21;
    static constexpr uint8_t sightingType = 47;

    /** clock gives monotonic milliseconds; empty means the process's steady clock. */
    KnobUsbLinkMac (OrskelSink& sink, KnobHidBackend& backend, Clock clock = {});
    ~KnobUsbLinkMac() override;

    const char* name() const override { return "usb"; }
    int carrierId() const override { return KnobCarrierId::usb; }
    bool start() override;
    void stop() override;
    bool hasLiveLink() const override { return linkCount.load() > 0; }
    const char* statusWord() const override;
    void setAllowlist (const uint8_t* list) override;
    bool send (uint16_t linkId, const uint8_t* data, size_t length) override;
    void noteLinkProven (uint16_t linkId) override;
    void closeLink (uint16_t linkId, uint8_t hold) override;
    void tick (int64_t) override {}
    void listLinks (std::vector<uint16_t>& out) const override;
    uint32_t sendQueueFullCount() const override { return sendQueues.fullCount(); }

    /** "hidraw:" + sysfs name + "#" + serial, bytes outside 0x20..0x7E as "?". */
    static std::string identityOf (const std::string& deviceName, const std::string& serial);
    /** The 12 hex digits after the last "#" as six bytes; false when there are none. */
    static bool addressOf (const std::string& identity, std::array<uint8_t, 6>& address);

private:
    struct Device
    {
        std::string deviceName;
        std::string identity;
        std::shared_mutex mutex;
        int fd = -1;      // guarded by mutex
        bool open = false; // guarded by mutex
        uint16_t linkId = 0;
        bool closing = false;
        bool refused = false;
        int64_t nextAttemptMs = 0;
    };
    using DevicePtr = std::shared_ptr<Device>;

    void run();
    bool threadShouldExit() const { return exitRequested.load(); }
    void pass (bool reread);
    void track (const std::string& deviceName, const std::string& serial, bool openNow);
    void forget (const std::string& deviceName);
    void tryOpen (const DevicePtr& device);
    void closeDescriptor (Device& device);
    void takeDown (Device& device); // under mutex
    void recomputeStatus();         // under mutex
    void wake();
    void readReports (const DevicePtr& device);
    void sight (const std::array<uint8_t, 6>& address, bool present);
    void updateSightings();
    bool deliver (uint16_t linkId, const uint8_t* data, size_t length);
    int64_t now() const { return clock(); }
    bool knownKnob (const std::array<uint8_t, 6>& address, const WifiAllowlist& list) const;

    std::thread worker;                 // started and joined by start and stop (main's loop)
    std::atomic<bool> running { false }; // set by start, cleared as run returns
    std::atomic<bool> exitRequested { false };
    OrskelSink& sink;
    KnobHidBackend& backend;
    Clock clock;
    KnobSendQueues sendQueues;
    mutable std::mutex mutex;
    std::map<std::string, DevicePtr> devices;
    KnobHoldOffList holdOff;
    std::atomic<int32_t> linkCount { 0 };
    std::atomic<bool> enumerateRequested { false };
    bool warnedNoSource = false;
    std::atomic<const char*> status { "stopped" };
    std::mutex wakeMutex;
    int wakeFd = -1;
    WifiAllowlist allowlist;
    std::vector<std::array<uint8_t, 6>> reported;
};
} // namespace RezovErizo

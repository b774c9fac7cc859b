#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo
{
/** One carrier's outgoing device frames: every live link has its own bounded FIFO and its
    own sender thread, so a slow or stalled knob blocks neither the thread that delivers
    Tilmet's frames nor another knob. A full queue drops the frame (USB) or, with
    closeOnFull, marks the link for closing so its knob comes back as a new link.

    Threads: push from the thread that delivers Tilmet's frames; openLink, closeLink,
    takeLinksToClose and stopAll from carrier threads and main's loop; deliver from each
    link's sender thread with no lock held. One mutex guards the map, every queue's frames
    and flags and linksToClose. A sender is joined under the mutex only once it has set
    finished, and stopAll joins the others with the mutex released. */
class KnobSendQueues
{
public:
    /** Writes one frame to the device; the result is not used. */
    using Deliver = std::function<bool (uint16_t linkId, const uint8_t* data, size_t length)>;

    static constexpr size_t maxFrameBytes = 63;

    KnobSendQueues (bool closeOnFull, uint64_t capacity, Deliver deliver);
    ~KnobSendQueues();

    KnobSendQueues (const KnobSendQueues&) = delete;
    KnobSendQueues& operator= (const KnobSendQueues&) = delete;

    /** A queue and its sender for a link that came up; false when no thread could be made. */
    bool openLink (uint16_t linkId);
    /** Accepts 1 to 63 bytes for an open link below capacity. */
    bool push (uint16_t linkId, const uint8_t* data, size_t length);
    /** Drops the link's pending frames and ends its sender. */
    void closeLink (uint16_t linkId);
    void stopAll();
    /** Moves the links whose queue overflowed (closeOnFull only) into out. */
    void takeLinksToClose (std::vector<uint16_t>& out);
    uint32_t fullCount() const noexcept { return fullTotal.load(); }

private:
    struct Slot
    {
        uint8_t bytes[maxFrameBytes];
        uint8_t length;
    };
    static_assert (sizeof (Slot) == 64);

    struct LinkSendQueue
    {
        uint16_t linkId = 0;
        bool closeOnFull = false;
        uint64_t capacity = 1;
        std::deque<Slot> frames;
        bool closing = false;
        bool stopRequested = false;
        std::condition_variable wake;
        std::thread sender;
        std::atomic<bool> finished { false };
    };

    void senderLoop (LinkSendQueue& queue);
    void retire (std::map<uint16_t, std::unique_ptr<LinkSendQueue>>::iterator it);
    void joinFinishedRetired();

    const bool closeOnFull;
    const uint64_t capacity;
    const Deliver deliver;

    std::mutex mutex;
    std::map<uint16_t, std::unique_ptr<LinkSendQueue>> queues;
    std::vector<std::unique_ptr<LinkSendQueue>> retired;
    std::vector<uint16_t> linksToClose;
    std::atomic<uint32_t> fullTotal { 0 };
};
} // namespace RezovErizo

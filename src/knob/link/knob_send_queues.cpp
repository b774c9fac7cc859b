/*
 * Gives each link a bounded FIFO that its own thread empties. push copies a frame into the link's
 * queue and wakes the sender, which pops it and hands it to the write callback with the mutex
 * released. Closing a link does not wait for a write in progress: the queue moves to a retired
 * list, and its thread is joined by an open or close call that finds it finished, or by stopAll.
 */
#include "knob/link/knob_send_queues.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace RezovErizo
{
// A capacity of 0 becomes 1, as with 0 the size test in push would refuse every frame.
KnobSendQueues::KnobSendQueues (bool closeWhenFull, uint64_t framesPerLink, Deliver write)
    : closeOnFull (closeWhenFull), capacity (framesPerLink == 0 ? 1 : framesPerLink), deliver (std::move (write))
{
}

KnobSendQueues::~KnobSendQueues()
{
    stopAll();
}

void KnobSendQueues::joinFinishedRetired()
{
    for (auto it = retired.begin(); it != retired.end();)
    {
        if ((*it)->finished.load())
        {
            if ((*it)->sender.joinable())
                (*it)->sender.join();
            it = retired.erase (it);
        }
        else
            ++it;
    }
}

bool KnobSendQueues::openLink (uint16_t linkId)
{
    std::lock_guard lock (mutex);
    joinFinishedRetired();
    if (queues.count (linkId) != 0)
        return true;
    auto queue = std::make_unique<LinkSendQueue>();
    queue->linkId = linkId;
    queue->closeOnFull = closeOnFull;
    queue->capacity = capacity;
    auto* raw = queue.get();
    try
    {
        // The thread first takes the mutex held here, so it waits until the queue is in the map;
        // raw stays valid because moving the unique_ptr does not move the object.
        raw->sender = std::thread ([this, raw] { senderLoop (*raw); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
    queues.emplace (linkId, std::move (queue));
    return true;
}

bool KnobSendQueues::push (uint16_t linkId, const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0 || length > maxFrameBytes)
        return false;
    std::lock_guard lock (mutex);
    auto it = queues.find (linkId);
    if (it == queues.end() || it->second->closing)
        return false;
    auto& queue = *it->second;
    if (queue.frames.size() >= queue.capacity)
    {
        fullTotal += 1;
        if (queue.closeOnFull)
        {
            // closing makes later pushes fail before this point, so an overflowing link is listed
            // once.
            queue.closing = true;
            linksToClose.push_back (linkId);
        }
        return false;
    }
    Slot slot {};
    std::memcpy (slot.bytes, data, length);
    slot.length = static_cast<uint8_t> (length);
    queue.frames.push_back (slot);
    queue.wake.notify_one();
    return true;
}

void KnobSendQueues::retire (std::map<uint16_t, std::unique_ptr<LinkSendQueue>>::iterator it)
{
    auto& queue = *it->second;
    queue.stopRequested = true;
    queue.frames.clear();
    queue.wake.notify_all();
    retired.push_back (std::move (it->second));
    queues.erase (it);
}

void KnobSendQueues::closeLink (uint16_t linkId)
{
    std::lock_guard lock (mutex);
    auto it = queues.find (linkId);
    if (it != queues.end())
        retire (it);
    // A mark left behind would be handed out later against a new link with the same id.
    linksToClose.erase (std::remove (linksToClose.begin(), linksToClose.end(), linkId), linksToClose.end());
    joinFinishedRetired();
}

void KnobSendQueues::stopAll()
{
    std::vector<std::unique_ptr<LinkSendQueue>> toJoin;
    {
        std::lock_guard lock (mutex);
        while (! queues.empty())
            retire (queues.begin());
        linksToClose.clear();
        // A sender needs the mutex to see stopRequested, so it is released before the joins below.
        toJoin.swap (retired);
    }
    for (auto& queue : toJoin)
        if (queue->sender.joinable())
            queue->sender.join();
}

void KnobSendQueues::takeLinksToClose (std::vector<uint16_t>& out)
{
    std::lock_guard lock (mutex);
    out.insert (out.end(), linksToClose.begin(), linksToClose.end());
    linksToClose.clear();
}

void KnobSendQueues::senderLoop (LinkSendQueue& queue)
{
    std::unique_lock lock (mutex);
    for (;;)
    {
        queue.wake.wait (lock, [&queue] { return queue.stopRequested || ! queue.frames.empty(); });
        if (queue.stopRequested)
            break;
        // A copy, because closeLink may clear the deque during the write.
        const Slot slot = queue.frames.front();
        queue.frames.pop_front();
        lock.unlock();
        if (deliver)
            deliver (queue.linkId, slot.bytes, slot.length);
        lock.lock();
    }
    lock.unlock();
    // Set after the last unlock, so joinFinishedRetired can join while holding the mutex.
    queue.finished = true;
}
} // namespace RezovErizo

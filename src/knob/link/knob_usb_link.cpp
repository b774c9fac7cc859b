/*
 * Turns plugged-in USB knobs into links, each with a link id, a send queue and an open descriptor.
 * One carrier thread loops in run: a pass re-reads the device set when asked, closes devices
 * marked closing, opens those that may be tried and reports sightings; then poll waits for a wake,
 * a hot-plug event, input or the next retry time. Other threads change state under mutex and call
 * wake, while each link's sender thread writes through deliver. Where both locks are needed, a
 * device's own mutex is taken before the shared mutex.
 */
#include "knob/link/knob_usb_link.h"

#include "common/text/hex_digit.h"
#include "platform/thread_priority.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

// An empty clock falls back to the steady clock, so a change of the wall time does not shift
// retries or hold-offs. The send queues are made with closeOnFull false and 22 frames per link: a
// frame pushed while 22 are waiting is dropped and the link stays up.
KnobUsbLinkMac::KnobUsbLinkMac (OrskelSink& s, KnobHidBackend& hid, Clock monotonic)
    : sink (s),
      backend (hid),
      clock (monotonic ? std::move (monotonic) : Clock (steadyMs)),
      sendQueues (false, 22, [this] (uint16_t link, const uint8_t* data, size_t length) { return deliver (link, data, length); })
{
}

KnobUsbLinkMac::~KnobUsbLinkMac()
{
    stop();
}

// Builds the key that the hold-off list uses for a knob. A serial above the limit is left out
// entirely, and bytes outside printable ASCII become '?', so the identity is plain text whatever
// the device reports.
std::string KnobUsbLinkMac::identityOf (const std::string& deviceName, const std::string& serial)
{
    std::string identity = "hidraw:" + deviceName + "#";
    if (serial.size() > KnobHidBackend::maxSerialBytes)
        return identity;
    for (const char c : serial)
    {
        const auto byte = static_cast<unsigned char> (c);
        identity += byte >= 0x20 && byte <= 0x7E ? c : '?';
    }
    return identity;
}

// Reads the address from the text after the last '#', which must be exactly 12 hex digits. In
// "hidraw:x#0A1B2C3D4E5F" the second pair "1B" gives 1 * 16 + 11 = 27. On a bad digit the function
// returns false with address partly filled, so callers use it only on true.
bool KnobUsbLinkMac::addressOf (const std::string& identity, std::array<uint8_t, 6>& address)
{
    const auto hash = identity.rfind ('#');
    if (hash == std::string::npos || identity.size() - hash - 1 != 12)
        return false;
    for (size_t i = 0; i < 6; ++i)
    {
        const int high = hexDigitValue (identity[hash + 1 + 2 * i]);
        const int low = hexDigitValue (identity[hash + 2 + 2 * i]);
        if (high < 0 || low < 0)
            return false;
        address[i] = static_cast<uint8_t> (high * 16 + low);
    }
    return true;
}

// Compares only the last three address bytes with the listed tags: 01 02 03 0A 0B 0C matches the
// tag 0A 0B 0C. An address of six zero bytes is refused even if a zero tag is listed.
bool KnobUsbLinkMac::knownKnob (const std::array<uint8_t, 6>& address, const WifiAllowlist& list) const
{
    if (std::all_of (address.begin(), address.end(), [] (uint8_t b) { return b == 0; }))
        return false;
    for (size_t i = 0; i < list.count && i < WifiAllowlist::maxTags; ++i)
        if (std::memcmp (address.data() + 3, list.tags[i], 3) == 0)
            return true;
    return false;
}

bool KnobUsbLinkMac::start()
{
    if (running.load())
        return true;
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (worker.joinable())
        worker.join(); // a thread that ended on its own ("no-stack")
    exitRequested = false;
    // Set before the thread is made, so that a second start returns early and the thread's own
    // clearing of the flag comes last.
    running = true;
    status = "starting";
    worker = std::thread ([this] {
        Platform::setCurrentThreadName ("ZevovOvozUsb");
        run();
        running = false;
    });
    return true;
}

void KnobUsbLinkMac::stop()
{
    // The flag goes first, so that the thread finds it set when wake ends its poll.
    exitRequested = true;
    wake();
    if (worker.joinable())
        worker.join();
    // Done before mutex is taken: a sender may be waiting for mutex in deliver, and joining it
    // with mutex held would never end.
    sendQueues.stopAll();
    std::lock_guard lock (mutex);
    holdOff.clear();
    status = "stopped";
}

const char* KnobUsbLinkMac::statusWord() const
{
    return status.load();
}

void KnobUsbLinkMac::setAllowlist (const uint8_t* list)
{
    if (list == nullptr)
        return;
    std::lock_guard lock (mutex);
    // The first byte is the tag count and the three-byte tags follow, so a count of 2 is followed
    // by 6 bytes. A changed list wakes the carrier thread, whose next pass works out the sightings
    // again.
    if (replaceKnownIdList (allowlist, reinterpret_cast<const uint8_t (*)[3]> (list + 1), list[0]))
        wake();
}

// True means the frame was queued, not that the device received it.
bool KnobUsbLinkMac::send (uint16_t linkId, const uint8_t* data, size_t length)
{
    return sendQueues.push (linkId, data, length);
}

void KnobUsbLinkMac::noteLinkProven (uint16_t linkId)
{
    std::lock_guard lock (mutex);
    for (auto& [name, device] : devices)
        if (device->linkId == linkId && ! device->closing)
            holdOff.markProven (device->identity, now());
}

void KnobUsbLinkMac::closeLink (uint16_t linkId, uint8_t hold)
{
    {
        std::lock_guard lock (mutex);
        Device* found = nullptr;
        // The test for 0 matters because a device without a link has linkId 0 and would otherwise
        // match.
        for (auto& [name, device] : devices)
            if (linkId != 0 && device->linkId == linkId && ! device->closing)
                found = device.get();
        if (found == nullptr)
            return;
        takeDown (*found);
        holdOff.record (found->identity, hold == 3 ? 0 : hold, now());
        // The descriptor is left to the carrier thread: closing keeps tryOpen away until the next
        // pass has closed it, after which the hold-off decides when the knob may come back.
        found->closing = true;
        enumerateRequested = true;
    }
    wake();
}

void KnobUsbLinkMac::listLinks (std::vector<uint16_t>& out) const
{
    std::lock_guard lock (mutex);
    for (auto& [name, device] : devices)
        if (device->linkId != 0 && ! device->closing)
            out.push_back (device->linkId);
}

void KnobUsbLinkMac::wake()
{
    std::lock_guard lock (wakeMutex);
    // wakeFd is negative before run creates it and after run closes it. A wake lost before
    // creation does no harm, since the loop starts with a full pass and tests for exit before it
    // waits.
    if (wakeFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write (wakeFd, &one, sizeof (one));
    }
}

// Needs mutex held and a device with a link, as a second call would count the link down twice.
// linkId is cleared only after the sink and the queues have used it. The descriptor stays open;
// closing it is a separate step.
void KnobUsbLinkMac::takeDown (Device& device)
{
    sink.linkEdge (KnobCarrierId::usb, device.linkId, false);
    sendQueues.closeLink (device.linkId);
    device.linkId = 0;
    linkCount -= 1;
    recomputeStatus();
}

// Called with mutex held. One live link outranks any refusal: with one knob up and another refused
// the status is "up".
void KnobUsbLinkMac::recomputeStatus()
{
    if (linkCount.load() > 0)
        status = "up";
    else if (std::any_of (devices.begin(), devices.end(), [] (auto& entry) { return entry.second->refused; }))
        status = "open-refused";
    else
        status = "no-device";
}

bool KnobUsbLinkMac::deliver (uint16_t linkId, const uint8_t* data, size_t length)
{
    if (length < 1 || length > KnobHidBackend::reportBytes - 1)
        return false;
    // The shared pointer keeps the device alive after mutex is released, even if forget erases its
    // entry meanwhile.
    DevicePtr device;
    {
        std::lock_guard lock (mutex);
        for (auto& [name, candidate] : devices)
            if (candidate->linkId == linkId && ! candidate->closing)
                device = candidate;
    }
    if (device == nullptr)
        return false;
    // The report is written at full size: the id in byte 0, the frame from byte 1 and zeros after
    // it. That leaves reportBytes - 1 bytes for a frame.
    uint8_t report[KnobHidBackend::reportBytes] {};
    report[0] = KnobHidBackend::reportId;
    std::memcpy (report + 1, data, length);
    // The descriptor stays open for the whole write: it is closed only under this lock,
    // held exclusively. Reads share it, so a stalled write never holds up the reader.
    std::shared_lock lock (device->mutex);
    return device->open && backend.writeReport (device->fd, report, sizeof (report));
}

// Waits for a read or write in progress, then closes once; further calls find open false and
// return. It must be called without mutex held, because tryOpen takes mutex while holding the
// device lock, and the reverse order could deadlock.
void KnobUsbLinkMac::closeDescriptor (Device& device)
{
    std::lock_guard lock (device.mutex);
    if (! device.open)
        return;
    backend.closeDevice (device.fd);
    device.fd = -1;
    device.open = false;
}

void KnobUsbLinkMac::track (const std::string& deviceName, const std::string& serial, bool)
{
    std::lock_guard lock (mutex);
    // A known device keeps its entry, and with it its link and retry time, as each re-read calls
    // this for devices already tracked.
    if (devices.count (deviceName) != 0)
        return;
    auto device = std::make_shared<Device>();
    device->deviceName = deviceName;
    device->identity = identityOf (deviceName, serial);
    devices.emplace (deviceName, std::move (device));
}

void KnobUsbLinkMac::forget (const std::string& deviceName)
{
    DevicePtr device;
    {
        std::lock_guard lock (mutex);
        auto it = devices.find (deviceName);
        if (it == devices.end())
            return;
        device = it->second;
        if (device->linkId != 0)
            takeDown (*device);
        // Removed with the device, so a knob plugged in again starts without the old hold-off.
        holdOff.remove (device->identity);
    }
    // Closed between the two locked parts, since it may have to wait for a stalled write. The link
    // is already down, so no new write can find the device by its id.
    closeDescriptor (*device);
    std::lock_guard lock (mutex);
    devices.erase (deviceName);
    recomputeStatus();
}

void KnobUsbLinkMac::tryOpen (const DevicePtr& device)
{
    {
        std::lock_guard lock (mutex);
        if (device->linkId != 0 || device->closing || now() < device->nextAttemptMs)
            return;
        // A held knob needs no retry time here, because run also takes the end of the hold-off
        // into its deadline.
        if (holdOff.holds (device->identity, now()) || linkCount.load() > maxLinks - 1)
            return;
    }
    {
        // Held exclusively across the open, so readers and writers see fd and open change
        // together.
        std::lock_guard deviceLock (device->mutex);
        if (device->open)
            return;
        const int fd = backend.openDevice (device->deviceName);
        if (fd == KnobHidBackend::deviceGone)
        {
            // The node is not there: the knob was pulled out, and the hot-plug event that
            // forgets it was missed or came before the re-read that tracked it again. No
            // refusal: the device set is read again at once, and a knob whose entry has gone
            // with its node is forgotten; one still listed is tried again a second later.
            {
                std::lock_guard lock (mutex);
                device->refused = false;
                device->nextAttemptMs = now() + retryMs;
                enumerateRequested = true;
                recomputeStatus();
            }
            wake();
            return;
        }
        if (fd < 0)
        {
            std::lock_guard lock (mutex);
            device->refused = true;
            device->nextAttemptMs = now() + retryMs;
            // A refused knob is retried while it stays plugged in: the retry reads the
            // device set first, so that one pulled out meanwhile is forgotten.
            enumerateRequested = true;
            recomputeStatus();
            return; // the carrier thread's next deadline is this retry
        }
        device->fd = fd;
        device->open = true;
    }
    // An id of 0 means no link was granted; the descriptor is then closed again and the knob
    // retried after retryMs.
    const uint16_t linkId = sink.allocateLinkId (KnobCarrierId::usb);
    if (linkId == 0)
    {
        closeDescriptor (*device);
        std::lock_guard lock (mutex);
        device->nextAttemptMs = now() + retryMs;
        return;
    }
    std::lock_guard lock (mutex);
    device->refused = false;
    device->linkId = linkId;
    linkCount += 1;
    // The up edge precedes the opening of the queue. If no sender thread can be made, takeDown
    // sends the matching down edge.
    sink.linkEdge (KnobCarrierId::usb, linkId, true);
    if (! sendQueues.openLink (linkId))
    {
        takeDown (*device);
        device->closing = true;
        enumerateRequested = true;
        device->nextAttemptMs = now() + retryMs;
    }
    recomputeStatus();
}

void KnobUsbLinkMac::readReports (const DevicePtr& device)
{
    uint8_t buffer[KnobHidBackend::reportBytes];
    // At most 64 reports are read per call, so one busy knob cannot keep the loop from the others.
    // Anything left makes the next poll return at once.
    for (int n = 0; n < 64; ++n)
    {
        ssize_t got = 0;
        {
            std::shared_lock deviceLock (device->mutex);
            if (! device->open)
                return;
            got = backend.readReport (device->fd, buffer, sizeof (buffer));
        }
        if (got == 0)
            return;
        if (got < 0)
        {
            // The node failed (pulled out, or reset while its sysfs entry stays): the link
            // goes down and the next pass closes the node. A knob that is still there is
            // opened again once the reconnect curve allows; one that is gone is forgotten
            // by the hot-plug event or the re-read.
            {
                std::lock_guard lock (mutex);
                if (device->linkId != 0 && ! device->closing)
                {
                    takeDown (*device);
                    holdOff.record (device->identity, 2, now());
                }
                // Set even when there was no link, so that the next pass closes the failed
                // descriptor.
                device->closing = true;
            }
            enumerateRequested = true;
            return;
        }
        if (buffer[0] != KnobHidBackend::reportId)
            continue;
        // The link is checked again because closeLink may have taken it down since the read. As
        // both hold mutex, the sink gets no data for a link after its down edge.
        std::lock_guard lock (mutex);
        if (device->linkId != 0 && ! device->closing)
            sink.received (KnobCarrierId::usb, device->linkId, buffer, static_cast<size_t> (got), 1);
    }
}

void KnobUsbLinkMac::sight (const std::array<uint8_t, 6>& address, bool present)
{
    uint8_t payload[8] {};
    std::memcpy (payload, address.data(), 6);
    payload[6] = present ? 1 : 0;
    sink.sendLocal (sightingType, payload, sizeof (payload));
}

// Reports differences between the plugged-in, listed knobs and reported, which belongs to the
// carrier thread and so has no lock. A sighting does not depend on a link: a refused knob is still
// present. Removing a knob's tag from the list reports it gone although it stays plugged in.
void KnobUsbLinkMac::updateSightings()
{
    std::vector<std::array<uint8_t, 6>> present;
    WifiAllowlist list;
    {
        std::lock_guard lock (mutex);
        for (auto& [name, device] : devices)
        {
            std::array<uint8_t, 6> address {};
            if (addressOf (device->identity, address))
                present.push_back (address);
        }
        list = allowlist;
    }
    std::vector<std::array<uint8_t, 6>> gone;
    for (auto it = reported.begin(); it != reported.end();)
    {
        if (std::find (present.begin(), present.end(), *it) == present.end() || ! knownKnob (*it, list))
        {
            gone.push_back (*it);
            it = reported.erase (it);
        }
        else
            ++it;
    }
    for (auto& address : gone)
        sight (address, false);
    for (auto& address : present)
        if (knownKnob (address, list) && std::find (reported.begin(), reported.end(), address) == reported.end())
        {
            // Added at once, so that two devices with the same address give one sighting.
            reported.push_back (address);
            sight (address, true);
        }
}

void KnobUsbLinkMac::pass (bool reread)
{
    if (reread)
    {
        std::vector<KnobHidBackend::Found> found;
        // When the enumeration fails the tracked devices stay as they are, rather than all being
        // taken for unplugged.
        if (backend.enumerate (found))
        {
            for (auto& f : found)
                track (f.deviceName, f.serial, false);
            // Names are gathered first because forget locks mutex itself and erases from the map
            // being walked.
            std::vector<std::string> missing;
            {
                std::lock_guard lock (mutex);
                for (auto& entry : devices)
                {
                    const std::string& name = entry.first;
                    if (std::none_of (found.begin(), found.end(), [&name] (auto& f) { return f.deviceName == name; }))
                        missing.push_back (name);
                }
            }
            for (auto& name : missing)
                forget (name);
        }
    }
    std::vector<DevicePtr> snapshot;
    {
        std::lock_guard lock (mutex);
        for (auto& [name, device] : devices)
            snapshot.push_back (device);
    }
    for (auto& device : snapshot)
    {
        bool closing = false;
        {
            std::lock_guard lock (mutex);
            closing = device->closing;
        }
        if (! closing)
            continue;
        closeDescriptor (*device);
        std::lock_guard lock (mutex);
        // Cleared only once the descriptor is closed: tryOpen below gives up on a device that is
        // still open. A knob closed in this pass can thus be opened again in the same pass if its
        // hold-off and retry time allow.
        device->closing = false;
    }
    for (auto& device : snapshot)
        tryOpen (device);
    updateSightings();
}

void KnobUsbLinkMac::run()
{
    // Returning here ends the thread, and running is cleared after it, so a later start tries
    // again.
    if (! backend.openWatch())
    {
        status = "no-stack";
        return;
    }
    {
        std::lock_guard lock (mutex);
        recomputeStatus();
    }
    {
        std::lock_guard lock (wakeMutex);
        wakeFd = backend.makeWake();
    }
    bool first = true;
    std::vector<pollfd> fds;
    std::vector<DevicePtr> polled;
    std::vector<KnobHidBackend::Hotplug> events;
    while (! threadShouldExit())
    {
        // The request is cleared before the pass runs, so one raised during the pass leads to
        // another re-read.
        pass (first || enumerateRequested.exchange (false));
        first = false;

        const int64_t t = now();
        int64_t deadline = -1;
        polled.clear();
        {
            std::lock_guard lock (mutex);
            deadline = holdOff.nextBackOffEnd (t);
            for (auto& [name, device] : devices)
            {
                // A retry time already past is left out. Otherwise a knob waiting for a free link
                // while maxLinks are up would make every timeout 0, and the loop would spin.
                if (device->linkId == 0 && ! device->closing && device->nextAttemptMs > t
                    && (deadline < 0 || device->nextAttemptMs < deadline))
                    deadline = device->nextAttemptMs;
                if (! device->closing)
                    polled.push_back (device);
            }
        }
        if (threadShouldExit())
            break;

        fds.clear();
        int wakeDescriptor;
        {
            std::lock_guard lock (wakeMutex);
            wakeDescriptor = wakeFd;
        }
        // The order is fixed: the wake descriptor at 0, the watch at 1, and readable[i] at i + 2.
        fds.push_back ({ wakeDescriptor, POLLIN, 0 });
        fds.push_back ({ backend.watchFd(), POLLIN, 0 });
        std::vector<DevicePtr> readable;
        for (auto& device : polled)
        {
            std::shared_lock deviceLock (device->mutex);
            if (device->open)
            {
                fds.push_back ({ device->fd, POLLIN, 0 });
                readable.push_back (device);
            }
        }
        // With t = 1000, a hold-off ending at 5000 and a retry at 2000, the deadline is 2000 and
        // the timeout 1000 ms. No deadline gives -1, an unlimited wait; the upper bound keeps the
        // value within poll's int.
        int timeout = deadline < 0 ? -1 : static_cast<int> (std::clamp<int64_t> (deadline - t, 0, 1 << 30));
        if (wakeDescriptor < 0)
        {
            if (! warnedNoSource)
            {
                sink.log (KnobCarrierId::usb, "usb: the run loop has no source (wake source not created): bounded wait");
                warnedNoSource = true;
            }
            // Without a wake descriptor nothing can interrupt poll for a stop or a close, so the
            // wait is cut to a second. poll ignores the negative entry, and the indexes still
            // hold.
            timeout = timeout < 0 ? 1000 : std::min (timeout, 1000);
        }
        const int ready = ::poll (fds.data(), fds.size(), timeout);
        if (threadShouldExit())
            break;
        // A timeout leads back to the pass, which makes the retries that are now due.
        if (ready <= 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0)
        {
            // Emptied, or poll would keep returning at once.
            uint64_t count = 0;
            [[maybe_unused]] auto got = ::read (wakeDescriptor, &count, sizeof (count));
        }
        if ((fds[1].revents & POLLIN) != 0)
        {
            events.clear();
            backend.readWatch (events);
            for (auto& event : events)
            {
                if (event.added)
                    enumerateRequested = true; // the re-read brings its serial and opens it
                else
                    forget (event.deviceName);
            }
        }
        for (size_t i = 0; i < readable.size(); ++i)
            if (fds[i + 2].revents != 0)
                readReports (readable[i]);
    }

    {
        std::lock_guard lock (wakeMutex);
        if (wakeFd >= 0)
            ::close (wakeFd);
        // Reset under wakeMutex, so a later wake cannot write to a closed descriptor number.
        wakeFd = -1;
    }
    // Each knob still reported present is withdrawn before the thread ends.
    for (auto& address : reported)
        sight (address, false);
    reported.clear();
    std::vector<DevicePtr> all;
    {
        std::lock_guard lock (mutex);
        for (auto& [name, device] : devices)
        {
            // Links go down first under mutex; the descriptors are closed after it is released, as
            // a sender may still be writing.
            if (device->linkId != 0)
                takeDown (*device);
            all.push_back (device);
        }
    }
    for (auto& device : all)
        closeDescriptor (*device);
    {
        std::lock_guard lock (mutex);
        devices.clear();
        status = linkCount.load() > 0 ? "up" : "no-device";
    }
    backend.closeWatch();
}
} // namespace RezovErizo

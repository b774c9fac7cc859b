// The media-key poster on Linux: a virtual keyboard made through /dev/uinput, written on
// the message thread. "Trusted" is a writable device; posting access is a keyboard that
// could be created.

#include "knob/agent/knob_media_keys.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <linux/uinput.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
std::atomic<bool> hintLogged { false };

constexpr uint16_t keyCodes[] = { KEY_PLAYPAUSE, KEY_PREVIOUSSONG, KEY_NEXTSONG }; // keys 1, 2, 3

/** A uinput keyboard that can press the three media keys. Message thread only. */
class UinputKeyboard final : public KnobKeyboardDevice
{
public:
    explicit UinputKeyboard (std::string devicePath) : path (std::move (devicePath)) {}

    ~UinputKeyboard() override
    {
        // The virtual keyboard is removed while its descriptor is still open, since the ioctl
        // needs it. Nothing is done when create did not succeed.
        if (fd >= 0)
        {
            ::ioctl (fd, UI_DEV_DESTROY);
            ::close (fd);
        }
    }

    // Called for each press. Once the keyboard exists it returns true at once. After a failure fd
    // stays -1, so the next press tries again from the start.
    bool create() override
    {
        if (fd >= 0)
            return true;
        const int device = ::open (path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (device < 0)
            return false;
        // The event types and key codes must be declared before UI_DEV_CREATE. ok skips the
        // remaining calls after the first failure, and the single exit below closes the
        // descriptor.
        bool ok = ::ioctl (device, UI_SET_EVBIT, EV_KEY) == 0 && ::ioctl (device, UI_SET_EVBIT, EV_SYN) == 0;
        for (const auto code : keyCodes)
            ok = ok && ::ioctl (device, UI_SET_KEYBIT, code) == 0;
        uinput_setup setup {};
        setup.id.bustype = BUS_VIRTUAL;
        // setup is zeroed and at most size minus one bytes are copied, so the name stays
        // zero-terminated.
        std::strncpy (setup.name, "RezovErizo knob media keys", UINPUT_MAX_NAME_SIZE - 1);
        ok = ok && ::ioctl (device, UI_DEV_SETUP, &setup) == 0 && ::ioctl (device, UI_DEV_CREATE) == 0;
        if (! ok)
        {
            ::close (device);
            return false;
        }
        fd = device;
        return true;
    }

    bool emit (uint16_t type, uint16_t code, int32_t value) override
    {
        input_event event {};
        event.type = type;
        event.code = code;
        event.value = value;
        // A short write counts as a failure, as does a call made before create succeeded.
        return fd >= 0 && ::write (fd, &event, sizeof (event)) == static_cast<ssize_t> (sizeof (event));
    }

private:
    std::string path;
    int fd = -1;
};

/** State shared with the jobs queued on the message thread, which may outlive the poster. */
struct SharedPosting
{
    std::atomic<uint32_t> failed { 0 };
    std::mutex deviceLock; // the device is made and written on the message thread only; the lock guards its teardown
    std::unique_ptr<KnobKeyboardDevice> device;
};

// Joins two threads: post checks and queues on the caller's thread, and the queued job creates the
// keyboard and writes the events. The outcome comes back only through the counter in
// SharedPosting.
class KnobMediaKeysUinput final : public KnobMediaKeys
{
public:
    explicit KnobMediaKeysUinput (KnobMediaKeysSeams s) : seams (std::move (s)), shared (std::make_shared<SharedPosting>())
    {
        if (! seams.onMessageThread)
            seams.onMessageThread = [] (std::function<void()> job) { juce::MessageManager::callAsync (std::move (job)); };
        if (! seams.makeDevice)
            seams.makeDevice = [] (const std::string& path) { return std::make_unique<UinputKeyboard> (path); };
    }

    bool post (int key) override
    {
        // Also guards the index below: key 1 reads keyCodes[0] and key 3 reads keyCodes[2].
        if (key < 1 || key > 3)
            return false;
        // Checked on each post, so access granted while the process runs takes effect without a
        // restart. Creating the keyboard can still fail later, and that shows in failedPosts.
        if (::access (seams.devicePath.c_str(), W_OK) != 0)
        {
            if (! hintLogged.exchange (true) && seams.log)
                seams.log ("knob: media keys are not posted " + std::string ("- ") + seams.devicePath
                           + " is not writable (add this user to the group that owns it, or load the uinput module)");
            return false;
        }
        const uint16_t code = keyCodes[key - 1];
        // The job captures copies and a shared_ptr instead of this, so it can still run after the
        // poster has been destroyed.
        seams.onMessageThread ([shared = shared, makeDevice = seams.makeDevice, path = seams.devicePath, code] {
            std::lock_guard<std::mutex> hold (shared->deviceLock);
            if (shared->device == nullptr)
                shared->device = makeDevice (path);
            auto& device = *shared->device;
            // The sequence stops at the first step that fails, and the whole press then counts as
            // one failure however many steps were left.
            const bool posted = device.create() && device.emit (EV_KEY, code, 1) && device.emit (EV_SYN, SYN_REPORT, 0)
                                && device.emit (EV_KEY, code, 0) && device.emit (EV_SYN, SYN_REPORT, 0);
            if (! posted)
                ++shared->failed;
        });
        return true;
    }

    // Lags behind post, because a press is counted when its job has run on the message thread.
    uint32_t failedPosts() const override { return shared->failed.load(); }

private:
    KnobMediaKeysSeams seams;
    std::shared_ptr<SharedPosting> shared;
};
} // namespace

std::unique_ptr<KnobMediaKeys> makeKnobMediaKeys (KnobMediaKeysSeams seams)
{
    return std::make_unique<KnobMediaKeysUinput> (std::move (seams));
}

void resetKnobMediaKeysHintForTests() { hintLogged = false; }
} // namespace RezovErizo

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace RezovErizo
{
/** Posts the knob's media buttons to the desktop as media keys. The engine owns the one
    poster it is given and calls post and failedPosts on its thread; the key presses
    themselves are posted on the message thread, so post returns at once. */
class KnobMediaKeys
{
public:
    virtual ~KnobMediaKeys() = default;

    /** Key 1 play/pause, 2 previous, 3 next: true when the press was queued for
        posting, false when it was refused at once (another key, or no posting access). */
    virtual bool post (int key) = 0;

    /** Presses post accepted that the message thread then failed to post. */
    virtual uint32_t failedPosts() const = 0;
};

/** The virtual keyboard the Linux poster writes its key events to. */
class KnobKeyboardDevice
{
public:
    virtual ~KnobKeyboardDevice() = default;
    /** Creates the virtual keyboard (once); false when it cannot be made. */
    virtual bool create() = 0;
    /** One input event (type, code, value); false when it could not be written. */
    virtual bool emit (uint16_t type, uint16_t code, int32_t value) = 0;
};

struct KnobMediaKeysSeams
{
    /** The uinput device; the poster is trusted when it is writable. */
    std::string devicePath = "/dev/uinput";
    /** Runs a job on the message thread; empty: JUCE's message manager. */
    std::function<void (std::function<void()>)> onMessageThread;
    /** The device the jobs write to; empty: a uinput keyboard on devicePath. */
    std::function<std::unique_ptr<KnobKeyboardDevice> (const std::string& path)> makeDevice;
    /** Where the hint that posting needs the device goes (once per process). */
    std::function<void (const std::string&)> log;
};

/** The Linux poster: KEY_PLAYPAUSE, KEY_PREVIOUSSONG and KEY_NEXTSONG through a
    virtual keyboard made with uinput (down, SYN, up, SYN per press). */
std::unique_ptr<KnobMediaKeys> makeKnobMediaKeys (KnobMediaKeysSeams seams = {});

/** Forgets that the posting hint was logged (tests only: it is once per process). */
void resetKnobMediaKeysHintForTests();
} // namespace RezovErizo

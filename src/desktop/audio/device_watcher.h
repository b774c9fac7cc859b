#pragma once

#include "platform/audio/audio_property_service.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace velko::vasq
{
/** Tells the controller that the machine's device list or a default device changed.

    It listens on the system object of the process's device layer for the device list, the
    default output and the default input. Listeners run on the layer's notifier thread and only
    trigger the asynchronous update; the change callback then runs on the message thread, once
    for a burst of notices. The destructor removes the listeners (waiting out one that runs) and
    cancels a pending update. */
class DeviceWatcher : private juce::AsyncUpdater
{
public:
    explicit DeviceWatcher (std::function<void()> onChange = {});
    ~DeviceWatcher() override;

    /** Message thread; may be set after construction. */
    std::function<void()> onChange;

    /** How many of the three listeners the layer took. */
    int listenerCount() const noexcept { return added; }

private:
    static void notice (RezovErizo::Platform::Audio::AudioObjectId, std::uint32_t,
                        const RezovErizo::Platform::Audio::PropertyAddress*, void* self);
    void handleAsyncUpdate() override;

    std::shared_ptr<RezovErizo::Platform::Audio::AudioPropertyService> service; // the one listened on
    int added = 0;
};
} // namespace velko::vasq

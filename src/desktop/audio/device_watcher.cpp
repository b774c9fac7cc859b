/*
 * Registers one static listener for a fixed table of addresses and turns its notices into the
 * inherited asynchronous update, which calls onChange if one is set. Registration and removal walk
 * the same table, so the two stay matched. The object hands its own address to the service as the
 * listener's context.
 */
#include "desktop/audio/device_watcher.h"

namespace velko::vasq
{
namespace Audio = RezovErizo::Platform::Audio;

namespace
{
constexpr Audio::PropertyAddress watched[] = {
    { Audio::Selector::devices, Audio::Scope::global, Audio::mainElement },
    { Audio::Selector::defaultOutputDevice, Audio::Scope::global, Audio::mainElement },
    { Audio::Selector::defaultInputDevice, Audio::Scope::global, Audio::mainElement },
};
} // namespace

DeviceWatcher::DeviceWatcher (std::function<void()> callback) : onChange (std::move (callback)),
                                                                  service (Audio::audioPropertyService())
{
    if (service == nullptr)
        return;
    for (const auto& address : watched)
        if (service->addPropertyListener (Audio::systemObject, address, &DeviceWatcher::notice, this) == Audio::Status::ok)
            ++added;
}

DeviceWatcher::~DeviceWatcher()
{
    if (service != nullptr)
        for (const auto& address : watched)
            service->removePropertyListener (Audio::systemObject, address, &DeviceWatcher::notice, this);
    // Comes after the removal: a notice arriving between a cancel and the removal would trigger a
    // new update.
    cancelPendingUpdate();
}

void DeviceWatcher::notice (Audio::AudioObjectId, std::uint32_t, const Audio::PropertyAddress*, void* self)
{
    static_cast<DeviceWatcher*> (self)->triggerAsyncUpdate();
}

void DeviceWatcher::handleAsyncUpdate()
{
    if (onChange)
        onChange();
}
} // namespace velko::vasq

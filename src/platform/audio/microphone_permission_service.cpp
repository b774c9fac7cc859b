/*
 * Answers whether the microphone may be used, by trying to open an input or by following a script,
 * and keeps the one service the process shares. The input test and the shared service are
 * process-wide, each behind its own mutex. Scripted requests each wait on a thread of their own,
 * and one condition variable wakes them for release or for destruction.
 */
#include "platform/audio/microphone_permission_service.h"

#include <alsa/asoundlib.h>

#include <chrono>

namespace RezovErizo::Platform::Audio
{
namespace
{
std::mutex probeMutex;
std::function<bool()> installedProbe; // guarded by probeMutex

bool inputOpens()
{
    std::function<bool()> probe;
    {
        const std::lock_guard lock (probeMutex);
        // Copied under the lock and called outside it, so a slow probe blocks no installer and a
        // probe may itself call installInputDeviceProbe.
        probe = installedProbe;
    }
    return probe ? probe() : InputDeviceMicrophonePermission::machineInputOpens();
}
} // namespace

bool InputDeviceMicrophonePermission::machineInputOpens()
{
    // ALSA's default capture device (on a sound server, the server's default source through
    // its ALSA plug-in), opened without blocking and closed at once.
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so a device in use returns -EBUSY at once instead of making the caller wait.
    const int opened = snd_pcm_open (&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened == 0)
    {
        snd_pcm_close (pcm);
        return true;
    }
    // A device another program holds (a JACK server on the card, say) is there to be read.
    return opened == -EBUSY;
}

std::int32_t InputDeviceMicrophonePermission::authorizationStatus()
{
    return inputOpens() ? MicrophoneStatus::authorized : MicrophoneStatus::denied;
}

void InputDeviceMicrophonePermission::requestAccess (std::function<void (bool granted)> completion)
{
    const bool granted = inputOpens();
    if (completion)
        completion (granted);
}

void installInputDeviceProbe (std::function<bool()> probe)
{
    const std::lock_guard lock (probeMutex);
    installedProbe = std::move (probe);
}

ScriptedMicrophonePermission::ScriptedMicrophonePermission (std::int32_t initialStatus) : status (initialStatus) {}

ScriptedMicrophonePermission::~ScriptedMicrophonePermission()
{
    {
        const std::lock_guard lock (mutex);
        // Set under the mutex so that no thread misses it between testing its condition and going
        // to sleep. The lock is released before the joins, because the waking threads need it.
        ending = true;
    }
    changed.notify_all();
    for (auto& thread : answering)
        thread.join();
}

void ScriptedMicrophonePermission::script (std::int32_t statusAfterAnswer, int delayMs, bool hold)
{
    const std::lock_guard lock (mutex);
    answerStatus = statusAfterAnswer;
    answerDelayMs = delayMs;
    holdAnswers = hold;
}

void ScriptedMicrophonePermission::setStatus (std::int32_t newStatus)
{
    const std::lock_guard lock (mutex);
    status = newStatus;
}

void ScriptedMicrophonePermission::answerHeldRequests()
{
    {
        const std::lock_guard lock (mutex);
        // Stays off for later requests too, until script sets it again.
        holdAnswers = false;
    }
    changed.notify_all();
}

int ScriptedMicrophonePermission::requestCount() const
{
    const std::lock_guard lock (mutex);
    return requests;
}

std::int32_t ScriptedMicrophonePermission::authorizationStatus()
{
    const std::lock_guard lock (mutex);
    return status;
}

void ScriptedMicrophonePermission::requestAccess (std::function<void (bool granted)> completion)
{
    const std::lock_guard lock (mutex);
    ++requests;
    const auto delay = std::chrono::milliseconds (answerDelayMs);
    // The delay is fixed when the request is made, while the status and the hold are read when it
    // is answered, so a later script call still changes those two. The new thread first needs the
    // mutex held here, so its delay starts after this call lets go.
    answering.emplace_back ([this, delay, completion = std::move (completion)] {
        std::unique_lock lock (mutex);
        const auto due = std::chrono::steady_clock::now() + delay;
        // Only destruction cuts the delay short. With 200 ms and a hold, the request passes this
        // line at 200 ms and then waits below for answerHeldRequests.
        changed.wait_until (lock, due, [this] { return ending; });
        changed.wait (lock, [this] { return ending || ! holdAnswers; });
        // A request caught by destruction ends without calling its completion.
        if (ending)
            return;
        status = answerStatus;
        const auto granted = status == MicrophoneStatus::authorized;
        // Unlocked first, so the completion can call this object's members without deadlock.
        lock.unlock();
        if (completion)
            completion (granted);
    });
}

namespace
{
std::mutex installedMutex;
std::shared_ptr<MicrophonePermissionService> installed; // guarded by installedMutex
} // namespace

std::shared_ptr<MicrophonePermissionService> microphonePermissionService()
{
    const std::lock_guard lock (installedMutex);
    // Created on first use, and again after null was installed; the lock makes simultaneous first
    // callers share one service.
    if (installed == nullptr)
        installed = std::make_shared<InputDeviceMicrophonePermission>();
    return installed;
}

void installMicrophonePermissionService (std::shared_ptr<MicrophonePermissionService> service)
{
    const std::lock_guard lock (installedMutex);
    installed = std::move (service);
}
} // namespace RezovErizo::Platform::Audio

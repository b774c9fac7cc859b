#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** The operating system's authorization of microphone capture for this program. */
namespace MicrophoneStatus
{
inline constexpr std::int32_t notDetermined = 0;
inline constexpr std::int32_t restricted = 1;
inline constexpr std::int32_t denied = 2;
inline constexpr std::int32_t authorized = 3;
} // namespace MicrophoneStatus

/** Reads and asks for the microphone authorization. Every call from any thread. */
class MicrophonePermissionService
{
public:
    virtual ~MicrophonePermissionService() = default;

    /** One of MicrophoneStatus, or a value the system added since. */
    virtual std::int32_t authorizationStatus() = 0;

    /** Asks the user; completion (granted) runs once, on a thread of the service's choosing,
        when the answer is known. */
    virtual void requestAccess (std::function<void (bool granted)> completion) = 0;
};

/** Linux asks nobody: capture is granted when the input device can be opened, and denied
    when it cannot (so the page's texts for a denied microphone are reached); a request is
    answered at once, on the caller's thread, with the same test. The test is the installed
    input probe (installInputDeviceProbe; the simulated machines install theirs), else the
    machine's: ALSA's default capture device opens, or is busy with another program. */
class InputDeviceMicrophonePermission final : public MicrophonePermissionService
{
public:
    std::int32_t authorizationStatus() override;
    void requestAccess (std::function<void (bool granted)> completion) override;

    /** Whether this machine's input device opens now (the installed probe not asked). */
    static bool machineInputOpens();
};

/** Replaces the machine's input test of InputDeviceMicrophonePermission for the whole
    process (a simulated machine installs its own); empty puts the machine's back. Any thread. */
void installInputDeviceProbe (std::function<bool()> inputOpens);

/** A permission that answers as scripted, for the simulated backend: a status until asked,
    and for each request the status the user's answer leaves, given after a delay on a
    thread of its own (or only when answerHeldRequests is called, as a user who leaves the
    sheet open).

    Threads: every member from any thread; mutex guards the script and the counts. The
    destructor answers nothing more and joins the answering threads. */
class ScriptedMicrophonePermission final : public MicrophonePermissionService
{
public:
    explicit ScriptedMicrophonePermission (std::int32_t initialStatus);
    ~ScriptedMicrophonePermission() override;

    /** What the next requests answer: the status after the answer (authorized grants),
        after delayMs; hold keeps them waiting for answerHeldRequests. */
    void script (std::int32_t statusAfterAnswer, int delayMs, bool hold = false);
    /** The status changes elsewhere (in the system's settings). */
    void setStatus (std::int32_t status);
    /** Lets held requests answer. */
    void answerHeldRequests();
    int requestCount() const;

    std::int32_t authorizationStatus() override;
    void requestAccess (std::function<void (bool granted)> completion) override;

private:
    mutable std::mutex mutex;
    std::condition_variable changed; // held requests released or the object ends
    std::int32_t status;
    std::int32_t answerStatus = MicrophoneStatus::authorized;
    int answerDelayMs = 0;
    bool holdAnswers = false;
    bool ending = false;
    int requests = 0;
    std::vector<std::thread> answering; // joined by the destructor
};

/** The process's service: the installed one, else Linux's. Any thread. */
std::shared_ptr<MicrophonePermissionService> microphonePermissionService();

/** Installs a service for the whole process (null puts Linux's back). */
void installMicrophonePermissionService (std::shared_ptr<MicrophonePermissionService> service);
} // namespace RezovErizo::Platform::Audio

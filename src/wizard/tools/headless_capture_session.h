#pragma once

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/sweep_resource_manager.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/upload/upload_manager.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo::Wizard
{
class WindowlessPage;

/** The wizard's capture path without a window: the real device layer on the preferred device
    type (the simulated room when one is installed), the page controller over it with a logger
    and the sweep resources, and the page's events kept as they are sent. Programs drive it as
    the page does: native calls, then a wait for the event that ends the step.

    Threads: construct and destroy it on a thread other than the message thread, which must be
    running its dispatch loop meanwhile; every member hands its work to the message thread and
    waits for it. The event list's mutex guards the scripts sent to the page and the event
    watcher, which is called on the message thread.

    With the service, the sign-in of the home it runs in and a real upload manager on the
    service's base address stand behind the controller, as in the wizard itself: positions
    stream up as they complete, and the page's upload, job and resume natives reach the
    service. Without it the controller has no upload manager. */
class HeadlessCaptureSession
{
public:
    enum class Service
    {
        none,
        uploads,
    };

    explicit HeadlessCaptureSession (Service service = Service::none);
    ~HeadlessCaptureSession();

    HeadlessCaptureSession (const HeadlessCaptureSession&) = delete;
    HeadlessCaptureSession& operator= (const HeadlessCaptureSession&) = delete;

    /** Opens `device` for input and output at `rate` and makes the controller over it with the
        loudspeaker rows `speakers` (true: enabled) and microphone input `micInput`. Empty on
        success, else why the device did not open. */
    juce::String open (const juce::String& device, double rate, const std::vector<bool>& speakers, int micInput);

    /** Makes the controller without opening a device: for the page's steps that need none
        (the welcome page's offer of an interrupted upload and its resume). */
    void openWithoutDevice();

    /** Whether the home's sign-in file signed the session in. */
    bool signedIn();

    /** The upload manager behind the controller; null without the service. Its progress
        and session reads are safe from any thread. */
    UploadManager* uploads() const { return uploadManager.get(); }

    /** Calls a native function of the page; the values it completed with before returning. */
    std::vector<juce::var> call (const char* name, const juce::Array<juce::var>& args = {});

    /** Calls a native function whose answer may come later (resyncJobStatus); its answer,
        or void when none came within the wait. */
    juce::var answerOf (const char* name, const juce::Array<juce::var>& args, int timeoutMs);

    /** Follows the page's events as they are sent: called on the message thread with each
        event's name and payload. Set it before the steps it follows; an empty one stops. */
    using EventWatcher = std::function<void (const juce::String& name, const juce::var& payload)>;
    void watchEvents (EventWatcher watcher);

    /** The payloads of one page event, in the order sent. */
    std::vector<juce::var> events (const juce::String& name) const;

    /** Waits until the event has been sent at least once; false when it was not within the wait. */
    bool waitForEvent (const juce::String& name, int timeoutMs) const;

    /** The output block size of the open device (0 when none is open). */
    int blockSize();

    /** Runs fn on the message thread and waits for it. */
    static void onMessageThread (const std::function<void()>& fn);

    WizardDebugLogger logger;

private:
    void recordSelection (const juce::String& device);
    void makeController (const std::vector<bool>& speakers, int micInput); // on the message thread

    WizardState state;
    std::unique_ptr<WizardAudioDeviceManager> devices;
    std::unique_ptr<SweepResourceManager> sweeps;
    std::unique_ptr<AuthenticationService> signIn;
    std::unique_ptr<UploadManager> uploadManager;
    std::unique_ptr<WindowlessPage> page; // the controller without a window; null until makeController

    mutable std::mutex mutex;
    juce::StringArray sent; // the scripts sent to the page
    std::shared_ptr<const EventWatcher> watcher; // replaced whole, called outside the mutex
};
} // namespace RezovErizo::Wizard

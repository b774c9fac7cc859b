/*
 * Runs the wizard's page without a window, so that a command-line tool can call its native
 * functions and read the events it sends. Opening builds a WindowlessPage over the session's
 * device manager, sign-in, state and optional upload manager; calls then go to that page on the
 * message thread. Each script the page emits is appended to a shared list and offered to one
 * optional watcher, and events() later parses payloads out of that list. One mutex guards both the
 * list and the watcher, because the page and the tool use them from different threads. A session
 * must be opened, with or without a device, before its calls reach anything.
 */
#include "wizard/tools/headless_capture_session.h"

#include "common/network/service_settings.h"
#include "wizard/shell/windowless_page.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
// An event is sent as "if(window.nativeBridge&&window.nativeBridge.<name>)window.nativeBridge.<name>(<JSON>)".
constexpr const char* eventGuard = "if(window.nativeBridge&&window.nativeBridge.";

/** The name of the event a script sends; empty for a script of another shape. */
juce::String eventName (const juce::String& script)
{
    // What stands between the guard and the first closing bracket is the name: a script beginning
    // with the guard and "onGeoArrivals)" yields "onGeoArrivals".
    static const int guardLength = (int) std::strlen (eventGuard);
    return script.startsWith (eventGuard) ? script.substring (guardLength).upToFirstOccurrenceOf (")", false, false) : juce::String();
}

/** The payload of the event `name` that the script sends. */
juce::var eventPayload (const juce::String& script, const juce::String& name)
{
    // The leading bracket makes the search skip the mention of the name inside the guard and land
    // on the call itself. Dropping the last character removes the call's closing bracket, so that
    // only the JSON is parsed.
    const auto call = ")window.nativeBridge." + name + "(";
    return juce::JSON::fromString (script.fromFirstOccurrenceOf (call, false, false).dropLastCharacters (1));
}
} // namespace

void HeadlessCaptureSession::onMessageThread (const std::function<void()>& fn)
{
    auto* messages = juce::MessageManager::getInstance();
    // Run directly when already on the message thread: waiting there for a queued callback would
    // block the very thread that has to run it.
    if (messages->isThisTheMessageThread())
    {
        fn();
        return;
    }
    juce::WaitableEvent done;
    // Capturing by reference is sound because this function does not return before the callback
    // has signalled. The wait has no timeout, so the message loop must be running.
    juce::MessageManager::callAsync ([&] {
        fn();
        done.signal();
    });
    done.wait();
}

HeadlessCaptureSession::HeadlessCaptureSession (Service service)
{
    onMessageThread ([this, service] {
        devices = std::make_unique<WizardAudioDeviceManager> (&logger); // on the preferred device type
        devices->initialise (0, 0);
        sweeps = std::make_unique<SweepResourceManager> (&logger);
        signIn = std::make_unique<AuthenticationService>();
        if (service == Service::uploads)
        {
            // Made only on request; otherwise the pointer stays null and the page is given null.
            // It holds a raw pointer to signIn, which therefore has to be created first and
            // destroyed later.
            uploadManager = std::make_unique<UploadManager> (serverBaseUrl(), signIn.get(), &logger);
            // The pending-upload manifest belongs to the signed-in account, as after a sign-in.
            if (signIn->isSignedIn())
                uploadManager->setManifestOwner (UploadManager::userEmailHash (signIn->getSignInRecord().userEmail));
        }
    });
}

HeadlessCaptureSession::~HeadlessCaptureSession()
{
    // Torn down in reverse order of dependence, on the message thread where the objects were made:
    // the page refers to all the others, and the upload manager to signIn.
    onMessageThread ([this] {
        page.reset();
        uploadManager.reset();
        signIn.reset();
        sweeps.reset();
        devices.reset();
    });
}

juce::String HeadlessCaptureSession::open (const juce::String& device, double rate, const std::vector<bool>& speakers, int micInput)
{
    juce::String error;
    onMessageThread ([&] {
        // The same device serves as input and output. An empty string means success; on failure no
        // new page is built and the text goes back to the caller.
        error = devices->reinitialiseWithDevice (device, device, WizardAudioDeviceManager::SingleDevice, -1, -1, rate, {}, false);
        if (error.isEmpty())
        {
            // Must come after the device has opened, since it reads the names and channels of the
            // running device, and before the page is built over the state.
            recordSelection (device);
            makeController (speakers, micInput);
        }
    });
    return error;
}

// The device screen's record of what was chosen and opened, which the measurement's metadata
// names: without it a stored measurement cannot say which interface recorded it, and its
// resume and fork cannot find that interface again.
void HeadlessCaptureSession::recordSelection (const juce::String& device)
{
    auto& record = state.deviceSelection;
    record.split = false;
    record.deviceName = device;
    record.inputDeviceName = device;
    record.outputDeviceName = device;
    record.deviceTypeName = devices->currentDeviceTypeName();
    // With no current device the channel counts and identifiers keep their earlier values.
    if (auto* open = devices->getJuceDeviceManager().getCurrentAudioDevice())
    {
        record.inputChannelCount = open->getInputChannelNames().size();
        record.outputChannelCount = open->getOutputChannelNames().size();
        record.inputUid = devices->openDeviceIdentifier (*open, true);
        record.outputUid = devices->openDeviceIdentifier (*open, false);
    }
}

void HeadlessCaptureSession::openWithoutDevice()
{
    onMessageThread ([this] { makeController ({}, 0); });
}

bool HeadlessCaptureSession::signedIn()
{
    bool in = false;
    onMessageThread ([&] { in = signIn->isSignedIn(); });
    return in;
}

void HeadlessCaptureSession::makeController (const std::vector<bool>& speakers, int micInput)
{
    // The state is filled in before the page is constructed from it. The sub and height flags are
    // sized like the speaker list, so one index fits all three.
    state.speakerTable.enabled = speakers;
    state.speakerTable.isSub.assign (speakers.size(), false);
    state.speakerTable.isHeight.assign (speakers.size(), false);
    state.micInputChannel = micInput;
    // No window: the controller shows no web view and sends its events to `sent`.
    page = std::make_unique<WindowlessPage> (*devices, *signIn, state, uploadManager.get(), sweeps.get(), &logger,
                                             [this] (const juce::String& script) {
                                                 std::shared_ptr<const EventWatcher> watching;
                                                 {
                                                     // The lock covers only the append and the copy of
                                                     // the watcher pointer. The watcher runs after it is
                                                     // released, so it may call events() or watchEvents()
                                                     // without deadlocking on the mutex. The shared
                                                     // pointer keeps it alive if it is replaced
                                                     // meanwhile, which also means that a replaced
                                                     // watcher can still receive one last event.
                                                     const std::lock_guard<std::mutex> lock (mutex);
                                                     sent.add (script);
                                                     watching = watcher;
                                                 }
                                                 if (watching != nullptr)
                                                     if (const auto name = eventName (script); name.isNotEmpty())
                                                         (*watching) (name, eventPayload (script, name));
                                             });
}

std::vector<juce::var> HeadlessCaptureSession::call (const char* name, const juce::Array<juce::var>& args)
{
    // For native functions that answer before they return, as the completion writes into this
    // local vector; answerOf is for later answers. Empty when no page is open.
    std::vector<juce::var> results;
    onMessageThread ([&] {
        if (page != nullptr)
            page->native (name) (args, [&] (juce::var result) { results.push_back (result); });
    });
    return results;
}

juce::var HeadlessCaptureSession::answerOf (const char* name, const juce::Array<juce::var>& args, int timeoutMs)
{
    // The completion may run after this call has given up: it keeps the answer alive itself.
    struct Answer
    {
        // Needed because the completion may run on a different thread from the one polling below.
        std::mutex mutex;
        bool came = false;
        juce::var value;
    };
    const auto answer = std::make_shared<Answer>();
    onMessageThread ([&] {
        if (page != nullptr)
            page->native (name) (args, [answer] (juce::var result) {
                const std::lock_guard<std::mutex> lock (answer->mutex);
                answer->came = true;
                answer->value = result;
            });
    });
    // The time starts once the native function has returned, so its own running time is not
    // counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (answer->mutex);
            if (answer->came)
                return answer->value;
        }
        // Checked after the answer, so even a timeout of 0 looks once. Giving up returns a void
        // value, which the caller cannot tell from a void answer.
        if (std::chrono::steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
}

void HeadlessCaptureSession::watchEvents (EventWatcher newWatcher)
{
    // An empty function becomes a null pointer, which turns watching off.
    auto watching = newWatcher ? std::make_shared<const EventWatcher> (std::move (newWatcher)) : nullptr;
    const std::lock_guard<std::mutex> lock (mutex);
    watcher = std::move (watching);
}

std::vector<juce::var> HeadlessCaptureSession::events (const juce::String& name) const
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::vector<juce::var> found;
    // The closing bracket makes the match exact: "onGeo" does not pick up "onGeoArrivals".
    const auto guard = eventGuard + name + ")";
    for (const auto& script : sent)
        if (script.startsWith (guard))
            found.push_back (eventPayload (script, name));
    return found;
}

bool HeadlessCaptureSession::waitForEvent (const juce::String& name, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    // Looks at everything sent since the session began, so an event that came before this call
    // satisfies it at once. To wait for a further one, compare counts from events() instead.
    while (events (name).empty())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }
    return true;
}

int HeadlessCaptureSession::blockSize()
{
    // Stays 0 when no device is open.
    int frames = 0;
    onMessageThread ([&] {
        if (auto* device = devices->getJuceDeviceManager().getCurrentAudioDevice())
            frames = device->getCurrentBufferSizeSamples();
    });
    return frames;
}
} // namespace RezovErizo::Wizard

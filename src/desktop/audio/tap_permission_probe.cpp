/*
 * Finds out whether system audio may be captured by building a tap aggregate on a worker thread
 * and timing how long attaching a callback to it takes. start launches one run at a time, runBody
 * fills in its result, and finish signals the run's event and posts the result to the message
 * thread. A run holds the probe's shared state only weakly, so it can outlast the probe and then
 * delivers nothing.
 */
#include "desktop/audio/tap_permission_probe.h"

#include "platform/audio/system_audio/system_audio.h"

#include <juce_events/juce_events.h>

#include <thread>

namespace velko::vasq::mac
{
namespace Audio = RezovErizo::Platform::Audio;

namespace
{
// Only gives createIoProc something to attach; runBody removes it again without starting the
// device.
std::int32_t doNothing (AudioObjectId, const Audio::IoBufferList*, Audio::IoBufferList*, void*) { return 0; }
} // namespace

TapPermissionProbe::TapPermissionProbe (Clock clockIn)
    : clock (clockIn ? std::move (clockIn) : Clock ([] { return juce::Time::getMillisecondCounterHiRes(); }))
{
}

TapPermissionProbe::~TapPermissionProbe()
{
    shared.reset(); // every run's weak reference expires: nothing is delivered any more
    // A run may hang in the attach for as long as the system asks; give it a short while to
    // finish its teardown, then let it end on its own.
    for (int waited = 0; runsGoing->load() > 0 && waited < shutdownWaitMs; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

bool TapPermissionProbe::start (const juce::String& outputUid, std::function<void (const Result&)> onDone)
{
    // One run at a time: a new one is refused until the previous result has been delivered.
    if (shared->current != nullptr && ! shared->current->consumed)
        return false;
    auto run = std::make_shared<Run>();
    run->onDone = std::move (onDone);
    shared->current = run;
    std::weak_ptr<Shared> probe = shared;
    auto going = runsGoing;
    // Counted before the launch, so the destructor cannot see zero while a thread is starting. The
    // counter is shared by pointer and outlives the probe.
    going->fetch_add (1);
    const auto launched = juce::Thread::launch ([run, probe, outputUid, c = clock, going] {
        runBody (run, probe, outputUid, c);
        going->fetch_sub (1);
    });
    if (! launched)
    {
        going->fetch_sub (1);
        shared->current.reset();
        return false;
    }
    return true;
}

void TapPermissionProbe::runBody (std::shared_ptr<Run> run, std::weak_ptr<Shared> probe, juce::String outputUid, Clock clock)
{
    const auto startedMs = clock();
    auto& result = run->result;
    auto device = outputUid;
    if (device.isEmpty())
        if (const auto id = defaultOutputDevice(); id != 0)
            device = stringProperty (id, Selector::deviceUid);
    if (device.isEmpty())
    {
        result.detail = "There is no output device to check the permission on.";
        result.stage = TapAggregate::deviceUnavailable;
        finish (run, probe, startedMs, clock);
        return;
    }

    TapAggregate tap;
    juce::String error;
    // Asks for the tap alone: no input, rate and buffer size kept, no muting.
    if (! tap.build ({ device, {}, true, 0.0, 0, false }, error))
    {
        result.detail = error;
        result.stage = tap.stage;
        finish (run, probe, startedMs, clock);
        return;
    }

    const auto callbacks = Audio::ioCallbacks();
    Audio::IoProcId id = 0;
    const auto attachStarted = clock();
    const auto status = callbacks == nullptr ? Audio::Status::unavailable
                                             : callbacks->createIoProc (tap.aggregateId, &doNothing, nullptr, id);
    result.attachMs = clock() - attachStarted;
    // The time is judged before the status, so an attach that took too long gives 2 even if it
    // succeeded in the end.
    if (result.attachMs >= unansweredMs)
        result.status = 2;
    else if (status == Audio::Status::ok)
        result.status = 1;
    else if (const auto reason = callbacks != nullptr ? callbacks->failureReason (tap.aggregateId) : std::string(); ! reason.empty())
    {
        // The system said why: the tap itself cannot be read, whatever the permission.
        result.stage = TapAggregate::tapFailed;
        result.detail = "The system audio cannot be read: " + juce::String (reason) + ".";
    }
    else
    {
        result.stage = TapAggregate::ioProcFailed;
        result.detail = "Could not attach to the aggregate device (" + juce::String (status) + ").";
    }
    // Delivered before the teardown, so the caller does not wait for it. The result must not be
    // changed after this point.
    finish (run, probe, startedMs, clock);
    if (id != 0 && callbacks != nullptr)
        callbacks->destroyIoProc (tap.aggregateId, id);
    tap.destroy();
}

void TapPermissionProbe::finish (const std::shared_ptr<Run>& run, const std::weak_ptr<Shared>& probe, double startedMs,
                                 const Clock& clock)
{
    run->result.totalMs = clock() - startedMs;
    run->event.signal();
    juce::MessageManager::callAsync ([run, probe] {
        const auto owner = probe.lock();
        // Drops the result when the probe is gone, another run has taken this one's place or it
        // was already delivered.
        if (owner == nullptr || owner->current != run || run->consumed)
            return;
        // Set before the callback, so onDone may itself call start.
        run->consumed = true;
        if (run->onDone)
            run->onDone (run->result);
    });
}
} // namespace velko::vasq::mac

/*
 * Exercises a listener registry that delivers property changes on a notifier thread of its own.
 * Each test registers a plain function with a client pointer, announces a change with notify or a
 * raised signal, and then polls atomics in the client object, because delivery is asynchronous. A
 * check that some listener was not called is therefore read only after another delivery has been
 * seen. The same thread also runs a periodic task and must let a listener remove itself from
 * inside its own call.
 */
#include "platform/audio/property_listeners.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace RezovErizo::Platform::Audio;

namespace
{
// Client value for record. The notifier thread writes it while the test thread polls it, hence the
// atomics; listeners is a plain pointer and must be set before registration, since record
// dereferences it unchecked.
struct Heard
{
    PropertyListeners* listeners = nullptr;
    std::atomic<int> calls { 0 };
    std::atomic<bool> onNotifierThread { true };
    std::atomic<AudioObjectId> object { noObject };
    std::atomic<Selector> selector {};
};

void record (AudioObjectId object, std::uint32_t count, const PropertyAddress* addresses, void* clientValue)
{
    auto& heard = *static_cast<Heard*> (clientValue);
    // The flag starts true and is only ever cleared, so a single call on the wrong thread stays
    // visible after later correct ones.
    if (! heard.listeners->isNotifierThread())
        heard.onNotifierThread = false;
    heard.object = object;
    // The selector is taken only from a change with exactly one address; a batch would leave the
    // initial value and fail the selector checks.
    if (count == 1)
        heard.selector = addresses[0].selector;
    // Counted last: a test that has seen the new count also sees the object and selector stored
    // above.
    ++heard.calls;
}

const PropertyAddress devicesAddress { Selector::devices };
} // namespace

TEST (PropertyListeners, CallsTheMatchingListenerOnTheNotifierThreadWithItsClientValue)
{
    PropertyListeners listeners;
    Heard devices, alive, other;
    devices.listeners = alive.listeners = other.listeners = &listeners;
    ASSERT_EQ (listeners.add (systemObject, devicesAddress, record, &devices), Status::ok);
    ASSERT_EQ (listeners.add (7, { Selector::deviceIsAlive }, record, &alive), Status::ok);
    // Another element of the same selector is another address.
    ASSERT_EQ (listeners.add (7, { Selector::deviceIsAlive, Scope::global, 1 }, record, &other), Status::ok);

    listeners.notify (7, { Selector::deviceIsAlive });
    listeners.notify (systemObject, devicesAddress);
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return devices.calls == 1 && alive.calls == 1; }));
    EXPECT_TRUE (devices.onNotifierThread);
    EXPECT_TRUE (alive.onNotifierThread);
    EXPECT_EQ (alive.object.load(), 7u);
    EXPECT_EQ (alive.selector.load(), Selector::deviceIsAlive);
    EXPECT_EQ (devices.object.load(), systemObject);
    // Object and selector match here, but this listener is registered for element 1 and the change
    // named the default element.
    EXPECT_EQ (other.calls, 0);
    // Without this, an isNotifierThread that is true on every thread would satisfy the checks made
    // inside record.
    EXPECT_FALSE (listeners.isNotifierThread());
}

TEST (PropertyListeners, RefusesNullDuplicateAndUnknownRegistrations)
{
    PropertyListeners listeners;
    Heard heard;
    heard.listeners = &listeners;
    EXPECT_EQ (listeners.add (systemObject, devicesAddress, nullptr, &heard), Status::listenerRefused);
    EXPECT_EQ (listeners.add (systemObject, devicesAddress, record, &heard), Status::ok);
    // A registration is the whole combination of object, address, function and client value;
    // repeating all four is refused and leaves the first in place.
    EXPECT_EQ (listeners.add (systemObject, devicesAddress, record, &heard), Status::listenerRefused);
    // The same listener with another client value is a registration of its own.
    Heard second;
    second.listeners = &listeners;
    EXPECT_EQ (listeners.add (systemObject, devicesAddress, record, &second), Status::ok);
    EXPECT_EQ (listeners.registrationCount(), 2);

    EXPECT_EQ (listeners.remove (systemObject, devicesAddress, record, &heard), Status::ok);
    EXPECT_EQ (listeners.remove (systemObject, devicesAddress, record, &heard), Status::listenerRefused);
    // Address, function and client value are those of the live second registration; the object
    // alone makes this a miss.
    EXPECT_EQ (listeners.remove (9, devicesAddress, record, &second), Status::listenerRefused);

    listeners.notify (systemObject, devicesAddress);
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return second.calls == 1; }));
    // Both listeners had the same address, so the call to second shows that the change went out
    // after heard was removed.
    EXPECT_EQ (heard.calls, 0);
}

namespace
{
struct Blocking
{
    std::atomic<bool> entered { false }, release { false }, finished { false };
};

// Keeps the notifier thread inside a listener call until the test sets release. finished is
// written last, so it tells a completed call from one still running.
void blockUntilReleased (AudioObjectId, std::uint32_t, const PropertyAddress*, void* clientValue)
{
    auto& state = *static_cast<Blocking*> (clientValue);
    state.entered = true;
    while (! state.release)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    state.finished = true;
}

struct SelfRemoving
{
    PropertyListeners* listeners = nullptr;
    std::atomic<int> calls { 0 };
    // Starts at a value other than Status::ok, so the test's wait cannot end before the removal
    // has given its result.
    std::atomic<PropertyStatus> removed { -1 };
};

// Calls remove from within the call being removed, on the notifier thread. A remove that waited
// here for the running call to finish would wait for itself for ever.
void removeItself (AudioObjectId object, std::uint32_t, const PropertyAddress* addresses, void* clientValue)
{
    auto& state = *static_cast<SelfRemoving*> (clientValue);
    ++state.calls;
    state.removed = state.listeners->remove (object, addresses[0], removeItself, clientValue);
}
} // namespace

TEST (PropertyListeners, RemoveReturnsOnlyAfterTheRunningCallOfThatListenerFinished)
{
    PropertyListeners listeners;
    Blocking state;
    ASSERT_EQ (listeners.add (systemObject, devicesAddress, blockUntilReleased, &state), Status::ok);
    listeners.notify (systemObject, devicesAddress);
    // The removal below has to meet a call already in progress; without this wait it could come
    // before the delivery and prove nothing.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return state.entered.load(); }));

    // remove blocks the test thread, so the release must come from another one. The 50 ms give
    // remove time to start waiting first.
    std::thread releaser ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        state.release = true;
    });
    EXPECT_EQ (listeners.remove (systemObject, devicesAddress, blockUntilReleased, &state), Status::ok);
    // Read before the join, so that it is remove, not the end of the releaser, that accounts for
    // the finished call.
    EXPECT_TRUE (state.finished);
    releaser.join();
}

TEST (PropertyListeners, AListenerMayRemoveItselfAndIsNotCalledAgain)
{
    PropertyListeners listeners;
    SelfRemoving state;
    state.listeners = &listeners;
    ASSERT_EQ (listeners.add (systemObject, devicesAddress, removeItself, &state), Status::ok);
    // Two changes are announced, but the first delivery removes the registration, so the second
    // must find no one to call.
    listeners.notify (systemObject, devicesAddress);
    listeners.notify (systemObject, devicesAddress);
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return state.removed.load() == Status::ok; }));
    // A third change after both were delivered: the marker below runs after them on the same thread.
    Heard marker;
    marker.listeners = &listeners;
    ASSERT_EQ (listeners.add (systemObject, { Selector::name }, record, &marker), Status::ok);
    listeners.notify (systemObject, { Selector::name });
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return marker.calls == 1; }));
    EXPECT_EQ (state.calls, 1);
    // The one left is the marker.
    EXPECT_EQ (listeners.registrationCount(), 1);
}

TEST (PropertyListeners, RunsThePeriodicTaskOnTheNotifierThread)
{
    PropertyListeners listeners;
    std::atomic<int> runs { 0 };
    std::atomic<bool> elsewhere { false };
    listeners.setPeriodicTask (
        [&] {
            if (! listeners.isNotifierThread())
                elsewhere = true;
            ++runs;
        },
        std::chrono::milliseconds (5));
    // Three runs show that the task repeats rather than running once when it is set.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return runs >= 3; }));
    EXPECT_FALSE (elsewhere);
}

TEST (PropertyListeners, ARaisedSignalReachesItsListenersOnTheNotifierThreadAndEndsWithItsHandle)
{
    PropertyListeners listeners;
    Heard overload, other;
    overload.listeners = other.listeners = &listeners;
    const PropertyAddress overloadAddress { Selector::processorOverload };
    ASSERT_EQ (listeners.add (7, overloadAddress, record, &overload), Status::ok);
    ASSERT_EQ (listeners.add (8, overloadAddress, record, &other), Status::ok);
    std::atomic<int> taskRuns { 0 };
    listeners.setPeriodicTask ([&] { ++taskRuns; }, std::chrono::milliseconds (5));

    auto signal = listeners.addSignal (7, overloadAddress);
    // Raised from a thread of its own, as an audio thread would: each raise is heard.
    std::thread ([&] { signal->raise(); }).join();
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return overload.calls == 1; }));
    EXPECT_TRUE (overload.onNotifierThread);
    EXPECT_EQ (overload.object.load(), 7u);
    EXPECT_EQ (overload.selector.load(), Selector::processorOverload);
    // Raised only after the first was heard, so the count of 2 does not depend on how two raises
    // in quick succession are told.
    signal->raise();
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return overload.calls == 2; }));
    // The periodic task runs on beside the signals' looks.
    const auto runsBefore = taskRuns.load();
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return taskRuns > runsBefore + 2; }));

    // A raise just before the handle ends is still told; none after, and the place the signal
    // had is taken by the next one, of its own object.
    signal->raise();
    // Kept only to compare addresses; it is not dereferenced after the handle is reset.
    auto* const place = signal.get();
    signal.reset();
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return overload.calls == 3; }));
    auto next = listeners.addSignal (8, overloadAddress);
    EXPECT_EQ (next.get(), place);
    next->raise();
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return other.calls == 1; }));
    // The reused place now speaks for object 8: had it kept object 7, this count would have gone
    // to 4.
    EXPECT_EQ (overload.calls, 3);
}

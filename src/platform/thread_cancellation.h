#pragma once

#include <cxxabi.h>
#include <pthread.h>

namespace RezovErizo::Platform
{
/** Holds off the calling thread's cancellation (pthread_cancel) for the scope's lifetime and
    then puts back the state the thread had: a cancellation asked for meanwhile acts at the
    thread's next cancellation point after the scope, in its owner's code.

    glibc carries out a cancellation by unwinding the thread with its forced-unwind exception
    (abi::__forced_unwind). An unwind out of a noexcept function ends the process
    (std::terminate), and a catch (...) that swallows it aborts the process ("FATAL: exception
    not rethrown"). Hosts do cancel their audio threads: libjack cancels a client's process
    thread when the client closes, and JUCE's Thread::stopThread cancels a thread that does
    not stop in time. So:
    - the plug-in's entry points on a host's audio thread hold cancellation off for the block,
      so that the host's cancellation takes effect in the host's own code after it;
    - a noexcept function that sleeps at a cancellation point (a semaphore or condition
      variable wait, a sleep) holds it off while it sleeps;
    - every catch (...) on a thread that may be cancelled lets the forced unwind pass first:

          catch (abi::__forced_unwind&) { throw; }
          catch (...) { ... }

    A thread whose cancellation is asynchronous (libjack's process thread is one) is unwound
    the moment its cancellation is enabled again, with one pending: the end of the outermost
    scope, which therefore may throw the forced unwind. Such a scope belongs in a function
    whose callers up to the thread's start are not noexcept (the host's own code and the
    plug-in entry that called it): with the block done, the unwind then ends the thread as
    the host asked. A scope nested in another never acts (it puts back "disabled"), nor does
    any scope on a thread of deferred cancellation, so a noexcept function may hold one.

    Any thread. The two calls only read and write the thread's own cancellation flags (no
    system call, no lock, nothing allocated), so the audio thread may make them every block.
    Scopes nest. */
class CancellationHeldOff
{
public:
    CancellationHeldOff() noexcept { pthread_setcancelstate (PTHREAD_CANCEL_DISABLE, &previous); }
    /** Puts the thread's state back; an asynchronous cancellation pending acts here. */
    ~CancellationHeldOff() noexcept (false) { pthread_setcancelstate (previous, nullptr); }

    CancellationHeldOff (const CancellationHeldOff&) = delete;
    CancellationHeldOff& operator= (const CancellationHeldOff&) = delete;

private:
    int previous = PTHREAD_CANCEL_ENABLE;
};
} // namespace RezovErizo::Platform

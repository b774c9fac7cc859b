#pragma once

#include <juce_events/juce_events.h>

#include <future>
#include <thread>

namespace RezovErizo::Testing
{
/** A JUCE message loop on a thread of its own for the lifetime of the object: work posted
    with callAsync runs there. Destruction stops the loop and deletes the message manager,
    dropping whatever is still queued. */
class MessageLoopThread
{
public:
    MessageLoopThread();
    ~MessageLoopThread();

    MessageLoopThread (const MessageLoopThread&) = delete;
    MessageLoopThread& operator= (const MessageLoopThread&) = delete;

    /** Returns once everything posted before the call has run. */
    void drain();

private:
    std::promise<void> started; // set once the loop thread owns the message manager
    std::thread loop;
};
} // namespace RezovErizo::Testing

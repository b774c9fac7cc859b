// Work handed to the JUCE message thread, whichever way the program runs its message loop:
// the test environment of message_thread.cpp, or a JUCE application's own main thread.

#include "support/message_thread.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace RezovErizo::Testing
{
void runOnMessageThread (const std::function<void()>& fn)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        fn();
        return;
    }

    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const bool posted = juce::MessageManager::callAsync ([&fn, done] {
        fn();
        done->set_value();
    });
    ASSERT_TRUE (posted) << "the message loop is not running";
    finished.wait();
}

void flushMessages()
{
    // A callback may post further messages; two rounds let those through as well.
    runOnMessageThread ([] {});
    runOnMessageThread ([] {});
}
} // namespace RezovErizo::Testing

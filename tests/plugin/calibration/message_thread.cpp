/*
 * Runs the JUCE message loop on a thread of its own for the whole test program and lets tests call
 * into it or wait for its results. The environment is registered during static initialisation, so
 * GoogleTest starts the loop before the first test and joins the thread after the last.
 */
#include "message_thread.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace RezovErizo::Testing
{
namespace
{
constexpr auto pollStep = std::chrono::milliseconds (2);

class MessageThreadEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // The lambda refers to this local promise, which stays alive because SetUp waits until the
        // message thread has set it.
        std::promise<void> started;
        auto ready = started.get_future();
        thread = std::thread ([&started] {
            juce::ScopedJuceInitialiser_GUI initialiser; // this thread becomes the message thread
            started.set_value();
            juce::MessageManager::getInstance()->runDispatchLoop();
        });
        ready.wait();
    }

    void TearDown() override
    {
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        thread.join();
    }

private:
    std::thread thread;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new MessageThreadEnvironment);
} // namespace

void runOnMessageThread (const std::function<void()>& fn)
{
    // Waiting here for a posted call would block the loop that has to deliver it, so fn runs
    // directly.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        fn();
        return;
    }

    std::promise<void> done;
    auto finished = done.get_future();
    if (! juce::MessageManager::callAsync ([&] { fn(); done.set_value(); }))
        FAIL() << "the message thread does not run";
    else
        finished.wait();
}

void flushMessageThread()
{
    runOnMessageThread ([] {});
}

bool waitUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (pollStep);
    }
    return true;
}
} // namespace RezovErizo::Testing

#include "support/message_thread.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace RezovErizo::Testing
{
namespace
{
class MessageThreadEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        std::promise<void> started;
        auto ready = started.get_future();

        thread = std::thread ([this, &started] {
            juce::ScopedJuceInitialiser_GUI initialiser; // this thread becomes the message thread
            started.set_value();
            juce::MessageManager::getInstance()->runDispatchLoop();
            // The stop may run before the thread that posted it has left callAsync, which
            // still reads the manager: the manager goes only after that.
            stopPosted.get_future().wait();
        });
        ready.wait();
    }

    void TearDown() override
    {
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        stopPosted.set_value();
        thread.join();
    }

private:
    std::promise<void> stopPosted;
    std::thread thread;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new MessageThreadEnvironment);
} // namespace

} // namespace RezovErizo::Testing

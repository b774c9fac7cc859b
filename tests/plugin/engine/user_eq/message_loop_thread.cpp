/*
 * Runs the JUCE dispatch loop on its own thread; construction and drain both block on a promise
 * which that thread fulfils.
 */
#include "message_loop_thread.h"

#include <future>
#include <memory>

namespace RezovErizo::Testing
{
MessageLoopThread::MessageLoopThread()
{
    auto ready = started.get_future();
    loop = std::thread ([this]
                        {
                            auto* manager = juce::MessageManager::getInstance();
                            manager->setCurrentThreadAsMessageThread();
                            started.set_value();
                            manager->runDispatchLoop();
                        });
    ready.wait();
}

MessageLoopThread::~MessageLoopThread()
{
    // The loop must have ended and the thread been joined before the manager it uses is deleted.
    juce::MessageManager::getInstance()->stopDispatchLoop();
    loop.join();
    juce::MessageManager::deleteInstance();
}

void MessageLoopThread::drain()
{
    // The message owns the promise, so the loop thread never touches a finished wait.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Queued behind earlier messages; waiting on the loop thread itself would deadlock.
    juce::MessageManager::callAsync ([done] { done->set_value(); });
    finished.wait();
}
} // namespace RezovErizo::Testing

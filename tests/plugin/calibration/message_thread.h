#pragma once

#include <functional>

namespace RezovErizo::Testing
{
/** The test program's message thread: a thread of its own that runs the JUCE
    message loop for the whole program, so that change messages and posted
    results arrive while the test thread waits for them. */

/** Runs fn on the message thread and waits until it has run. */
void runOnMessageThread (const std::function<void()>& fn);

/** Returns once every message posted before the call has been delivered. */
void flushMessageThread();

/** Polls done() until it holds or timeoutMs have passed; true when it held. */
bool waitUntil (const std::function<bool()>& done, int timeoutMs = 10000);
} // namespace RezovErizo::Testing

#pragma once

#include "support/wait_until.h"

#include <functional>

namespace RezovErizo::Testing
{
/** The JUCE message thread of a test program: a global test environment (installed
    by linking this file) initialises JUCE's GUI side on a thread of its own, which
    runs the message loop for the whole program. The test thread is therefore a
    worker thread, as the programs' request workers are; whatever belongs on the
    message thread is handed to it with runOnMessageThread. */

/** Runs fn on the message thread and waits until it has returned. */
void runOnMessageThread (const std::function<void()>& fn);

/** Waits until every message posted before this call has been delivered. */
void flushMessages();
} // namespace RezovErizo::Testing

#pragma once

#include "support/message_thread.h"

#include <juce_core/juce_core.h>

class RezovErizoProcessor;

namespace RezovErizo::Testing
{
/** The web-view test program is a JUCE application: its main thread runs JUCE's message
    loop (and the web view, whose WebKit child is this program restarted by JUCE), while
    the test cases run on a thread of their own and hand what belongs on the message
    thread to it with runOnMessageThread (support/message_thread.h, defined here for this
    program). */

/** Runs a script without effects in the processor's web view and returns its value
    (sent again when its answer is lost); void when there is no view, the script threw,
    or no answer came within timeoutMs. */
juce::var evaluateInPage (RezovErizoProcessor& processor, const juce::String& script, int timeoutMs = 30000);
/** Runs a script with effects in the processor's web view once, without waiting. */
void runInPage (RezovErizoProcessor& processor, const juce::String& script);

/** Saves a picture of the whole test display (ImageMagick's import) as
    REZOVERIZO_SCREENSHOT_DIR/name, for a person to look at; says where on standard
    output. A missing tool only leaves the picture out. */
void saveScreenshot (const juce::String& name);
} // namespace RezovErizo::Testing

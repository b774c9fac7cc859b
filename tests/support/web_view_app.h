#pragma once

#include "support/message_thread.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace RezovErizo::Testing
{
/** The web-view test programs are JUCE applications (web_view_app.cpp holds the
    application, which runs the GoogleTest cases on a thread of their own): their main
    thread runs JUCE's message loop and the web view, whose WebKit child is the program
    restarted by JUCE. What belongs on the message thread is handed to it with
    runOnMessageThread. */

/** The view the page runs in, read on the message thread; null when there is none. */
using ViewGetter = std::function<juce::WebBrowserComponent* ()>;

/** Runs a script without effects in the view and returns its value (sent again when
    its answer is lost); void when there is no view, the script threw, or no answer came
    within timeoutMs. Test thread. */
juce::var evaluateInView (const ViewGetter& view, const juce::String& script, int timeoutMs = 30000);

/** Saves a picture of the whole test display (ImageMagick's import) as folder/name, for
    a person to look at; says where on standard output. A missing tool only leaves the
    picture out. Test thread. */
void saveDisplayScreenshot (const juce::File& folder, const juce::String& name);

/** The wizard's window as the app shows it (1100 x 760 at the display's corner), owning
    content. Message thread. */
std::unique_ptr<juce::DocumentWindow> showInWizardWindow (juce::Component* content);
} // namespace RezovErizo::Testing

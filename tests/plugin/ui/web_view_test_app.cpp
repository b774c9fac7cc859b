// The plug-in's web-view test program: the page of a processor's editor, through the
// shared web-view test application (support/web_view_app.cpp).

#include "web_view_test_app.h"

#include "common/web/guarded_web_browser.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "support/web_view_app.h"

namespace RezovErizo::Testing
{
namespace
{
ViewGetter viewOf (RezovErizoProcessor& processor)
{
    return [&processor]() -> juce::WebBrowserComponent* { return processor.pageHost().persistentBrowser.get(); };
}
} // namespace

juce::var evaluateInPage (RezovErizoProcessor& processor, const juce::String& script, int timeoutMs)
{
    return evaluateInView (viewOf (processor), script, timeoutMs);
}

void runInPage (RezovErizoProcessor& processor, const juce::String& script)
{
    runOnMessageThread ([&] {
        if (auto* browser = processor.pageHost().persistentBrowser.get())
            browser->evaluateScript (script);
    });
}

void saveScreenshot (const juce::String& name)
{
    saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), name);
}
} // namespace RezovErizo::Testing

// The web-view test program: a JUCE application that runs the GoogleTest cases on a
// thread of its own and quits with their result. JUCE restarts this program as the web
// view's WebKit child ("--juce-gtkwebkitfork-child", handled before initialise), which is
// why it cannot be a GoogleTest main.

#include "web_view_test_app.h"

#include "common/web/guarded_web_browser.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <future>
#include <thread>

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
    runOnMessageThread ([] {});
    runOnMessageThread ([] {});
}

juce::var evaluateInPage (RezovErizoProcessor& processor, const juce::String& script, int timeoutMs)
{
    struct Answer
    {
        std::mutex mutex;
        juce::var value;
        juce::WaitableEvent done;
    };
    auto answer = std::make_shared<Answer>();
    bool sent = false;
    runOnMessageThread ([&] {
        if (auto* browser = processor.persistentBrowser.get())
        {
            browser->evaluateJavascript (script, [answer] (juce::WebBrowserComponent::EvaluationResult result) {
                const std::lock_guard<std::mutex> lock (answer->mutex);
                if (const auto* value = result.getResult())
                    answer->value = *value;
                answer->done.signal();
            });
            sent = true;
        }
    });
    if (! sent || ! answer->done.wait (timeoutMs))
        return {};
    juce::var value;
    // The var is the message thread's (reference-counted objects): copy it there.
    runOnMessageThread ([&] {
        const std::lock_guard<std::mutex> lock (answer->mutex);
        value = answer->value;
    });
    return value;
}

void saveScreenshot (const juce::String& name)
{
    flushMessages();
    juce::Thread::sleep (500); // the view paints after its last change
    const auto folder = juce::File (REZOVERIZO_SCREENSHOT_DIR);
    folder.createDirectory();
    const auto file = folder.getChildFile (name);
    juce::ChildProcess import;
    if (import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }) && import.waitForProcessToFinish (30000)
        && import.getExitCode() == 0)
        std::printf ("screenshot: %s\n", file.getFullPathName().toRawUTF8());
    else
        std::printf ("screenshot: none (ImageMagick's import failed)\n");
}
} // namespace RezovErizo::Testing

namespace
{
class WebViewTestApplication final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "web_view_tests"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        arguments = getCommandLineParameterArray();
        runner = std::thread ([this] {
            std::vector<std::string> storage { "web_view_tests" };
            for (const auto& a : arguments)
                storage.push_back (a.toStdString());
            std::vector<char*> argv;
            for (auto& s : storage)
                argv.push_back (s.data());
            int argc = (int) argv.size();
            testing::InitGoogleTest (&argc, argv.data());
            const int result = RUN_ALL_TESTS();
            juce::MessageManager::callAsync ([result] {
                juce::JUCEApplicationBase::getInstance()->setApplicationReturnValue (result);
                juce::JUCEApplicationBase::quit();
            });
        });
    }

    void shutdown() override
    {
        if (runner.joinable())
            runner.join();
    }

    void systemRequestedQuit() override {}
    void anotherInstanceStarted (const juce::String&) override {}

private:
    juce::StringArray arguments;
    std::thread runner;
};
} // namespace

START_JUCE_APPLICATION (WebViewTestApplication)

// The web-view test program: a JUCE application that runs the GoogleTest cases on a
// thread of its own and quits with their result. JUCE restarts this program as the web
// view's WebKit child ("--juce-gtkwebkitfork-child", handled before initialise), which is
// why it cannot be a GoogleTest main.

#include "web_view_test_app.h"

#include "common/web/guarded_web_browser.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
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
    // JUCE's Linux view answers every evaluation, also the editor's own that asked for no
    // answer, and hands the answers to the waiting callbacks in turn: a callback may get
    // another script's value. So the script runs once per page under a number of its own,
    // its value is kept there, and it is asked for until an answer carries that number.
    // The value travels back as ASCII, like the scripts (velko::GuardedWebBrowser).
    static std::atomic<int> lastNumber { 0 };
    const int number = ++lastNumber;
    const auto key = juce::String (number);
    const auto ask = "(function () { const kept = window.__velkoProbe = window.__velkoProbe || {}; if (! (" + key
                     + " in kept)) { try { kept[" + key + "] = JSON.stringify({ value: (" + script + ") }); } catch (e) { kept[" + key
                     + "] = JSON.stringify({ error: String(e) }); } } return JSON.stringify({ number: " + key + ", answer: kept[" + key
                     + "] }).replace(/[\\u0080-\\uffff]/g, c => '\\\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')); })()";

    struct Answer
    {
        std::mutex mutex;
        juce::String json;
        juce::WaitableEvent done;
    };
    auto answer = std::make_shared<Answer>();
    const auto take = [answer, number] (juce::WebBrowserComponent::EvaluationResult result) {
        const auto* value = result.getResult();
        if (value == nullptr || ! value->isString())
            return;
        const auto record = juce::JSON::parse (value->toString());
        if ((int) record["number"] != number || ! record["answer"].isString())
            return;
        const std::lock_guard<std::mutex> lock (answer->mutex);
        answer->json = record["answer"].toString();
        answer->done.signal();
    };
    const auto evaluate = [&] {
        bool sent = false;
        runOnMessageThread ([&] {
            if (auto* browser = processor.persistentBrowser.get())
            {
                browser->evaluateJavascript (velko::GuardedWebBrowser::asciiScript (ask), take);
                sent = true;
            }
        });
        return sent;
    };

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    do
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline || ! evaluate())
            return {};
    } while (! answer->done.wait (100));

    juce::var value;
    // Vars are the message thread's (reference-counted objects): make this one there.
    runOnMessageThread ([&] {
        const std::lock_guard<std::mutex> lock (answer->mutex);
        value = juce::JSON::parse (answer->json)["value"];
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
        // Read by the WebKit child when JUCE starts it (this program, restarted).
        const auto* given = std::getenv ("UBSAN_OPTIONS");
        const auto ubsanOptions = juce::String (given != nullptr ? given : "") + ":suppressions=" REZOVERIZO_WEBKIT_CHILD_UBSAN_SUPPRESSIONS;
        setenv ("UBSAN_OPTIONS", ubsanOptions.toRawUTF8(), 1);

        arguments = getCommandLineParameterArray();
        runner = std::thread ([this] {
            std::vector<std::string> storage { "web_view_tests" };
            for (const auto& a : arguments)
                storage.push_back (a.toStdString());
            std::vector<char*> argv;
            for (auto& s : storage)
                argv.push_back (s.data());
            int argc = (int) argv.size();
            // GoogleTest takes its flags out by moving the rest down, the closing null included.
            argv.push_back (nullptr);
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

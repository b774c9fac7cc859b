// The application of the web-view test programs: it runs the GoogleTest cases on a
// thread of its own and quits with their result. JUCE restarts the program as the web
// view's WebKit child ("--juce-gtkwebkitfork-child", handled before initialise), which is
// why it cannot be a GoogleTest main. And the evaluation of scripts in a view.

#include "support/web_view_app.h"

#include "common/web/guarded_web_browser.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace RezovErizo::Testing
{
namespace
{
/** The answers of the page's evaluations, by the id each script was sent with. JUCE's
    Linux view hands the child's replies to the waiting callbacks in order, and the child
    replies to every script, also to the page pushes that asked for no answer: such a
    reply takes the next waiting callback, and the answer it displaced finds none and is
    dropped. So each answer names its script, and a script not answered soon is sent
    again. */
struct PageAnswers
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<juce::int64, juce::String> byId; // the value as JSON text; empty: undefined
    std::atomic<juce::int64> nextId { 1 };
};

PageAnswers& pageAnswers()
{
    static PageAnswers answers;
    return answers;
}

constexpr int kResendAfterMs = 1000;

/** Sends one tagged evaluation; false when there is no view. */
bool sendTagged (const ViewGetter& view, const juce::String& script, juce::int64 id)
{
    // A script that throws answers too (with no value). The answer travels as ASCII, like
    // the scripts (velko::GuardedWebBrowser::evaluateScript): the channel to the view
    // breaks on anything else.
    const auto tag = "id: " + juce::String (id);
    const auto tagged = "(() => { try { return JSON.stringify({ " + tag + ", value: (" + script + ") }); } "
                        "catch (e) { return JSON.stringify({ " + tag + " }); } })()"
                        ".replace(/[\\u0080-\\uffff]/g, c => '\\\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'))";
    bool sent = false;
    runOnMessageThread ([&] {
        if (auto* browser = view())
        {
            browser->evaluateJavascript (velko::GuardedWebBrowser::asciiScript (tagged), [] (juce::WebBrowserComponent::EvaluationResult result) {
                const auto* value = result.getResult();
                if (value == nullptr || ! value->isString())
                    return; // a push's reply
                const auto answer = juce::JSON::parse (value->toString());
                if (! answer.hasProperty ("id"))
                    return;
                const auto& held = answer["value"];
                auto& all = pageAnswers();
                {
                    const std::lock_guard<std::mutex> lock (all.mutex);
                    all.byId[static_cast<juce::int64> (answer["id"])] = held.isVoid() ? juce::String() : juce::JSON::toString (held, true);
                }
                all.arrived.notify_all();
            });
            sent = true;
        }
    });
    return sent;
}
} // namespace

std::unique_ptr<juce::DocumentWindow> showInWizardWindow (juce::Component* content)
{
    auto window = std::make_unique<juce::DocumentWindow> ("Velko Audio Wizard", juce::Colours::black, 0);
    window->setUsingNativeTitleBar (true);
    window->setContentOwned (content, false);
    window->setSize (1100, 760);
    window->setTopLeftPosition (0, 0);
    window->setVisible (true);
    return window;
}

juce::var evaluateInView (const ViewGetter& view, const juce::String& script, int timeoutMs)
{
    auto& answers = pageAnswers();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    juce::String text;
    for (bool answered = false; ! answered;)
    {
        const auto id = answers.nextId++;
        if (! sendTagged (view, script, id))
            return {};
        const auto resendAt = std::min (deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds (kResendAfterMs));
        std::unique_lock<std::mutex> lock (answers.mutex);
        answered = answers.arrived.wait_until (lock, resendAt, [&] { return answers.byId.count (id) != 0; });
        if (answered)
            text = answers.byId[id];
        answers.byId.erase (id);
        if (! answered && std::chrono::steady_clock::now() >= deadline)
            return {};
    }
    if (text.isEmpty())
        return {};
    // The var is the message thread's (reference-counted objects): made there.
    juce::var value;
    runOnMessageThread ([&] { value = juce::JSON::fromString (text); });
    return value;
}

void saveDisplayScreenshot (const juce::File& folder, const juce::String& name)
{
    flushMessages();
    juce::Thread::sleep (500); // the view paints after its last change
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
            argv.push_back (nullptr); // GoogleTest moves argv[argc] too when it takes its flags out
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

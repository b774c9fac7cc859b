#pragma once

#include "support/fake_wizard_neighbours.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/web_wizard_controller.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo::Testing
{
/** The wizard's page controller without a web view, as the shell's tests drive it: the
    controller and its recording neighbours (the session's objects too, when asked), the
    page's native functions called as the page calls them, and every script the
    controller sends to the page kept for reading back as page events, all inside a
    temporary home of its own. Built and destroyed on
    the message thread; a test fixture may derive from it (after ::testing::Test) and
    finish its set-up in SetUp.

    Threads: the constructor, the destructor and `call` hand their work to the message
    thread themselves; `events`, `scripts`, `logLines` may be read from any thread (the
    script list's mutex guards it). */
class HeadlessWizardController
{
public:
    /** What the controller is built from. */
    struct Config
    {
        bool withLogger = true;  // without, the controller starts as a bare start does
        bool withSweeps = false; // sweep resources, so that a measurement manager exists
        bool recordingParts = false; // the session's objects from `parts` instead of the stand-ins
        Wizard::WizardAudioDeviceManager* deviceLayer = nullptr; // a real device layer in place of `devices`
        /** A real upload manager in place of `uploads`, made once the sign-in service exists. */
        std::function<std::unique_ptr<Wizard::UploadManager> (Wizard::AuthenticationService&, Wizard::WizardDebugLogger&)> makeUploads {};
    };

    explicit HeadlessWizardController (bool withLogger = true) : HeadlessWizardController (Config { withLogger }) {}

    explicit HeadlessWizardController (const Config& setup)
    {
        runOnMessageThread ([&] {
            Wizard::WebWizardController::setWebViewAvailableForTesting (false);
            service = std::make_unique<Wizard::AuthenticationService>();
            if (setup.makeUploads)
                realUploads = setup.makeUploads (*service, logger);
            controller = std::make_unique<Wizard::WebWizardController> (
                setup.deviceLayer != nullptr ? *setup.deviceLayer : devices, *service, state, realUploads != nullptr ? realUploads.get() : &uploads, setup.withSweeps ? &sweeps : nullptr, setup.withLogger ? &logger : nullptr,
                setup.recordingParts ? static_cast<Wizard::WizardSessionFactory&> (parts) : Wizard::sessionObjectFactory());
            controller->setScriptTargetForTesting ([this] (const juce::String& script) {
                const std::lock_guard<std::mutex> lock (mutex);
                sent.add (script);
            });
            options = std::make_unique<juce::WebBrowserComponent::Options> (controller->buildOptions());
        });
    }

    ~HeadlessWizardController()
    {
        runOnMessageThread ([this] {
            options.reset();
            controller.reset();
            realUploads.reset();
            service.reset();
            Wizard::WebWizardController::setWebViewAvailableForTesting (true);
        });
    }

    HeadlessWizardController (const HeadlessWizardController&) = delete;
    HeadlessWizardController& operator= (const HeadlessWizardController&) = delete;

    /** Calls a native function as the page does; the values it completed with before
        returning. */
    std::vector<juce::var> call (const char* name, juce::Array<juce::var> args = {})
    {
        std::vector<juce::var> results;
        runOnMessageThread ([&] {
            options->getNativeFunctions().at (juce::Identifier (name)) (args, [&] (juce::var result) { results.push_back (result); });
        });
        return results;
    }

    /** Signs the sign-in service in as a user whose access token is good for an hour. */
    void signIn (const juce::String& accessToken = "access")
    {
        Wizard::StoredAuthData record;
        record.accessToken = accessToken;
        record.refreshToken = "refresh";
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "user@example.com";
        runOnMessageThread ([&] { service->adoptSignIn (record); });
    }

    /** Calls a native function whose answer may come later; its answer, or void when
        none came within the wait. */
    juce::var answerOf (const char* name, juce::Array<juce::var> args = {}, int waitMs = 60000)
    {
        auto answer = std::make_shared<std::optional<juce::var>>();
        runOnMessageThread ([&] { native (name) (args, [answer] (juce::var reply) { *answer = reply; }); });
        waitUntil ([&] {
            bool done = false;
            runOnMessageThread ([&] { done = answer->has_value(); });
            return done;
        }, waitMs);
        return answer->value_or (juce::var());
    }

    /** The native function itself, for calls whose completion comes later. */
    const juce::WebBrowserComponent::NativeFunction& native (const char* name) const
    {
        return options->getNativeFunctions().at (juce::Identifier (name));
    }

    /** The payloads of one page event, in the order sent (void for none). */
    std::vector<juce::var> events (const juce::String& name) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return pageEvents (sent, name);
    }

    /** The payloads of one page event among scripts sent to the page, in order. */
    static std::vector<juce::var> pageEvents (const juce::StringArray& scripts, const juce::String& name)
    {
        const auto guard = "if(window.nativeBridge&&window.nativeBridge." + name + ")";
        const auto call = ")window.nativeBridge." + name + "(";
        std::vector<juce::var> found;
        for (const auto& script : scripts)
            if (script.startsWith (guard))
                found.push_back (juce::JSON::fromString (script.fromFirstOccurrenceOf (call, false, false).dropLastCharacters (1)));
        return found;
    }

    juce::StringArray scripts() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return sent;
    }

    void clearScripts()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        sent.clear();
    }

    juce::StringArray logLines() const
    {
        juce::StringArray lines;
        for (const auto& entry : logger.snapshot().lines)
            lines.add (entry.message);
        return lines;
    }

    int linesStartingWith (const juce::String& prefix) const
    {
        int count = 0;
        for (const auto& line : logLines())
            count += line.startsWith (prefix) ? 1 : 0;
        return count;
    }

    TempHome home;
    Wizard::WizardDebugLogger logger;
    FakeSessionFactory parts; // its log records the device layer's calls too
    FakeDeviceManager devices { &parts.log };
    Wizard::SweepResourceManager sweeps { nullptr };
    FakeUploadManager uploads;
    Wizard::WizardState state;
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<Wizard::UploadManager> realUploads; // only when the config makes one
    std::unique_ptr<Wizard::WebWizardController> controller;
    std::unique_ptr<juce::WebBrowserComponent::Options> options;

private:
    mutable std::mutex mutex;
    juce::StringArray sent;
};
} // namespace RezovErizo::Testing

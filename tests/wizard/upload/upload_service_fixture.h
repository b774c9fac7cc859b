#pragma once

// The upload manager against the stand-in service with one signed-up account: the
// fixture of the request and delete tests.

#include "support/message_thread.h"
#include "support/standin_account.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "wizard/upload/upload_manager.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
/** Runs one scripted body on the upload thread as the upload of a file. */
class BodyUploader final : public Wizard::UploadManager::FileUploader
{
public:
    // Must be set before a file is queued, because the upload thread calls it and an empty
    // std::function throws.
    std::function<Wizard::UploadManager::UploadResult (Wizard::UploadManager&)> body;

    Wizard::UploadManager::UploadResult uploadFile (Wizard::UploadManager& manager, const Wizard::UploadManager::UploadTask&,
                                                    Wizard::UploadManager::DiagUploadOutcome*) override
    {
        // Raised only while body runs, so a waiting test knows the upload has really begun.
        inside = true;
        const auto result = body (manager);
        inside = false;
        return result;
    }

    std::atomic<bool> inside { false };
};

/** Keeps the message thread busy until released, as a long modal loop would. */
class MessageThreadBlock
{
public:
    MessageThreadBlock()
    {
        juce::MessageManager::callAsync ([this] {
            blocked = true;
            release.wait (-1);
            blocked = false;
        });
        // Waiting here means the message thread is already held when the constructor returns, not
        // merely due to be.
        EXPECT_TRUE (waitUntil ([this] { return blocked.load(); }));
    }
    ~MessageThreadBlock()
    {
        release.signal();
        // The posted lambda still writes blocked after it wakes, so it has to finish before the
        // members go away.
        flushMessages();
    }

private:
    juce::WaitableEvent release;
    std::atomic<bool> blocked { false };
};

class CountingListener final : public Wizard::UploadManager::Listener
{
public:
    void authenticationRequired() override { ++prompts; }
    void uploadCompleted (const juce::String&) override { ++completions; }
    void allUploadsCompleted() override { ++allCompletions; }
    std::atomic<int> prompts { 0 };
    std::atomic<int> completions { 0 };
    std::atomic<int> allCompletions { 0 };
};

class UploadServiceTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        account.serve (standin);
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        runOnMessageThread ([this] { service = std::make_unique<Wizard::AuthenticationService>(); });
        make();
    }

    void TearDown() override
    {
        // The manager holds a raw pointer to the sign-in service, so it goes first.
        destroy();
        runOnMessageThread ([this] { service.reset(); });
        ::unsetenv (Wizard::serverBaseUrlVariable);
        standin.stop();
    }

    /** A manager with short waits; resumable: with its own file upload, else with a
        BodyUploader. */
    void make (int tokenWaitMs = 35000, bool resumable = false, int transferTimeoutMs = 60000)
    {
        Wizard::UploadManager::Timing timing;
        timing.idleWaitMs = 20;
        timing.parkPollMs = 20;
        timing.busyHoldMs = 20;
        timing.retryWaitMs = 20;
        timing.stalePartialWaitMs = 20;
        timing.tokenWaitMs = tokenWaitMs;
        timing.transferTimeoutMs = transferTimeoutMs;
        timing.diagRetryHoldMs = diagRetryHoldMs;
        auto body = resumable ? nullptr : std::make_unique<BodyUploader>();
        // Taken before the move below hands over ownership; null when resumable, and dangling
        // after destroy() until the next make().
        uploader = body.get();
        manager = std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()), service.get(), &logger,
                                                   std::move (body), timing);
        runOnMessageThread ([this] { manager->addListener (&listener); });
    }

    void destroy()
    {
        // Lets TearDown run after a test has already called destroy(), or after SetUp stopped
        // early.
        if (manager == nullptr)
            return;
        runOnMessageThread ([this] { manager->removeListener (&listener); });
        manager.reset();
        flushMessages();
    }

    void signIn (const std::string& accessToken)
    {
        Wizard::StoredAuthData record;
        record.accessToken = accessToken.c_str();
        record.refreshToken = account.refreshToken().c_str();
        // Milliseconds become seconds, plus one hour: 1,700,000,000,000 ms gives 1,700,003,600.
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = account.email().c_str();
        record.userName = account.userName().c_str();
        runOnMessageThread ([&] { service->adoptSignIn (record); });
    }

    /** Adopts m1 and queues one file, whose upload runs body on the upload thread. */
    void uploadRunning (std::function<Wizard::UploadManager::UploadResult (Wizard::UploadManager&)> body)
    {
        // Needs a manager made with resumable false, otherwise uploader is null. The body is
        // stored before queueing because the upload thread may call it at once.
        uploader->body = std::move (body);
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
        const auto file = home.home().getChildFile ("take.wav");
        ASSERT_TRUE (file.replaceWithText ("take"));
        manager->queueUpload (file.getFullPathName(), "p", "Left", "take");
        // Polls a flag that drops when body returns, so body should stay inside until the test has
        // seen it. A failed ASSERT leaves only this function, not the calling test.
        ASSERT_TRUE (waitUntil ([this] { return uploader->inside.load(); }));
    }

    bool logged (const juce::String& text) const
    {
        for (const auto& line : logger.snapshot().lines)
            if (line.message == text)
                return true;
        return false;
    }

    int timesLogged (const juce::String& text) const
    {
        int times = 0;
        for (const auto& line : logger.snapshot().lines)
            times += line.message == text ? 1 : 0;
        return times;
    }

    bool anyLineHolds (const std::string& text) const
    {
        for (const auto& line : logger.snapshot().lines)
            if (line.message.contains (text.c_str()))
                return true;
        return false;
    }

    // A changed value takes effect only at the next make(), so call destroy() and make() after
    // setting it.
    int diagRetryHoldMs = 20; // read by make()
    TempHome home;
    StandinAccount account { "ada@example.test", "Ada" };
    StandinService standin;
    std::unique_ptr<Wizard::AuthenticationService> service;
    Wizard::WizardDebugLogger logger;
    CountingListener listener;
    BodyUploader* uploader = nullptr;
    // Declared last so that it is destroyed first, before the logger, listener and service it
    // points to.
    std::unique_ptr<Wizard::UploadManager> manager;
};

} // namespace RezovErizo::Testing

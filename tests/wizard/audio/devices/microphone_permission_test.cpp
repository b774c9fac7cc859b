// The microphone permission: Linux's answer, and the start-up and page requests against a
// scripted permission with delayed answers, on the test program's message thread.

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/microphone_permission_service.h"
#include "support/message_thread.h"
#include "wizard/audio/devices/microphone_permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace
{
using namespace RezovErizo;
using Platform::Audio::ScriptedMicrophonePermission;
using Testing::flushMessages;
using Testing::runOnMessageThread;
using Testing::waitUntil;
using Wizard::MacMicrophonePermissionKind;
namespace Status = Platform::Audio::MicrophoneStatus;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class MicrophonePermissionTest : public ::testing::Test
{
protected:
    ~MicrophonePermissionTest() override
    {
        Platform::Audio::installMicrophonePermissionService (nullptr);
        Platform::Audio::installInputDeviceProbe ({});
    }

    std::shared_ptr<ScriptedMicrophonePermission> install (std::int32_t status)
    {
        auto scripted = std::make_shared<ScriptedMicrophonePermission> (status);
        Platform::Audio::installMicrophonePermissionService (scripted);
        return scripted;
    }

    std::vector<juce::String> messages() const
    {
        std::vector<juce::String> lines;
        for (const auto& line : logger.snapshot().lines)
            lines.push_back (line.message);
        return lines;
    }

    bool logged (const juce::String& line) const
    {
        const auto lines = messages();
        return std::find (lines.begin(), lines.end(), line) != lines.end();
    }

    std::int64_t timeOf (const juce::String& line) const
    {
        for (const auto& entry : logger.snapshot().lines)
            if (entry.message == line)
                return entry.timeMs;
        return -1;
    }

    /** Asks as the microphone page does; the kinds its completion received, with where it ran. */
    struct PageAnswer
    {
        std::atomic<int> calls { 0 };
        std::atomic<int> kind { 0 };
        std::atomic<bool> onMessageThread { false };
    };
    void askFromPage (PageAnswer& answer)
    {
        runOnMessageThread ([&] {
            Wizard::requestMacMicrophonePermissionWithCompletion (&logger, [&answer] (MacMicrophonePermissionKind kind) {
                answer.onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
                answer.kind = static_cast<int> (kind);
                ++answer.calls;
            });
        });
    }

    Wizard::WizardDebugLogger logger;
};

// Linux asks nobody: the microphone is authorized when the input device opens and denied
// when it does not (the input probe stands in for the machine's devices here).
TEST_F (MicrophonePermissionTest, LinuxFollowsWhetherTheInputDeviceOpensWithoutAPrompt)
{
    struct Case
    {
        bool opens;
        const char* word;
    };
    for (const auto& c : { Case { true, "Authorized" }, Case { false, "Denied" } })
    {
        SCOPED_TRACE (c.word);
        Platform::Audio::installMicrophonePermissionService (nullptr);
        Platform::Audio::installInputDeviceProbe ([opens = c.opens] { return opens; });
        Wizard::WizardDebugLogger own;
        runOnMessageThread ([&own] { Wizard::scheduleDeferredMicrophoneRequest (&own); });
        flushMessages();
        std::vector<juce::String> lines;
        for (const auto& line : own.snapshot().lines)
            lines.push_back (line.message);
        EXPECT_THAT (lines, ElementsAre ("Mac mic TCC [before deferred mic request]: " + juce::String (c.word),
                                         "Mac mic TCC: no system prompt (already " + juce::String (c.word) + ")"));
        for (const auto& line : own.snapshot().lines)
        {
            EXPECT_EQ (line.level, Wizard::WizardDebugLogger::info);
            EXPECT_EQ (line.channel, Wizard::WizardDebugLogger::device);
        }
    }
    Platform::Audio::installInputDeviceProbe ({});
}

TEST_F (MicrophonePermissionTest, StartUpWithTheStatusDecidedAsksNobody)
{
    struct Case
    {
        std::int32_t status;
        const char* name;
    };
    for (const auto& c : { Case { Status::denied, "Denied" }, Case { Status::restricted, "Restricted" },
                           Case { Status::authorized, "Authorized" }, Case { 9, "Unknown" } })
    {
        SCOPED_TRACE (c.name);
        Wizard::WizardDebugLogger caseLogger;
        const auto scripted = install (c.status);
        runOnMessageThread ([&] { Wizard::scheduleDeferredMicrophoneRequest (&caseLogger); });
        flushMessages();
        ASSERT_EQ (caseLogger.snapshot().lines.size(), 2u);
        EXPECT_EQ (caseLogger.snapshot().lines.back().message,
                   "Mac mic TCC: no system prompt (already " + juce::String (c.name) + ")");
        EXPECT_EQ (scripted->requestCount(), 0);
    }
}

TEST_F (MicrophonePermissionTest, StartUpWithTheStatusUndeterminedAsksAfterTheApplicationCameForward)
{
    const auto scripted = install (Status::notDetermined);
    scripted->script (Status::authorized, 50);
    runOnMessageThread ([this] { Wizard::scheduleDeferredMicrophoneRequest (&logger); });
    ASSERT_TRUE (waitUntil ([this] { return logged ("Mac mic TCC: status after completion -> Authorized"); }));
    EXPECT_THAT (messages(),
                 ElementsAre ("Mac mic TCC [before deferred mic request]: NotDetermined",
                              "Mac mic TCC: scheduling requestAccess (activate + short delay; early/inactive apps can "
                              "get denied with no sheet)",
                              "Mac mic TCC: calling requestAccessForMediaType (expect system prompt)",
                              "Mac mic TCC: requestAccess completion -> granted",
                              "Mac mic TCC: status after completion -> Authorized"));
    EXPECT_EQ (scripted->requestCount(), 1);
    const auto scheduled = timeOf (messages()[1]);
    const auto asked = timeOf ("Mac mic TCC: calling requestAccessForMediaType (expect system prompt)");
    EXPECT_GE (asked - scheduled, 190); // the 200 ms delay, on a wall clock of milliseconds
}

TEST_F (MicrophonePermissionTest, StartUpRequestIsSkippedWhenTheStatusWasDecidedMeanwhile)
{
    const auto scripted = install (Status::notDetermined);
    runOnMessageThread ([this] { Wizard::scheduleDeferredMicrophoneRequest (&logger); });
    scripted->setStatus (Status::denied); // well inside the 200 ms
    ASSERT_TRUE (waitUntil ([this] { return logged ("Mac mic TCC: deferred request skipped (status now Denied)"); }));
    EXPECT_EQ (scripted->requestCount(), 0);
}

TEST_F (MicrophonePermissionTest, PageRequestWithTheStatusDecidedAnswersAtOnce)
{
    struct Case
    {
        std::int32_t status;
        MacMicrophonePermissionKind kind;
        const char* name;
    };
    const Case cases[] = {
        { Status::denied, MacMicrophonePermissionKind::Denied, "Denied" },
        { Status::restricted, MacMicrophonePermissionKind::Restricted, "Restricted" },
        { Status::authorized, MacMicrophonePermissionKind::Authorized, "Authorized" },
        { 9, MacMicrophonePermissionKind::NotDetermined, "Unknown" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto scripted = install (c.status);
        PageAnswer answer;
        askFromPage (answer);
        ASSERT_TRUE (waitUntil ([&] { return answer.calls.load() > 0; }));
        flushMessages();
        EXPECT_EQ (answer.calls.load(), 1);
        EXPECT_EQ (answer.kind.load(), static_cast<int> (c.kind));
        EXPECT_TRUE (answer.onMessageThread.load());
        EXPECT_EQ (scripted->requestCount(), 0);
        EXPECT_EQ (messages().back(), "Mac mic TCC [requestMacMicrophonePermissionWithCompletion]: " + juce::String (c.name));
    }
}

TEST_F (MicrophonePermissionTest, PageRequestWaitsForTheUsersAnswer)
{
    const auto scripted = install (Status::notDetermined);
    scripted->script (Status::denied, 0, true);
    PageAnswer answer;
    askFromPage (answer);
    ASSERT_TRUE (waitUntil ([&] { return scripted->requestCount() == 1; }));
    flushMessages();
    EXPECT_EQ (answer.calls.load(), 0); // the sheet is still open
    EXPECT_TRUE (logged ("Mac mic TCC: requestAccessForMediaType (from input page)"));

    scripted->answerHeldRequests();
    ASSERT_TRUE (waitUntil ([&] { return answer.calls.load() > 0; }));
    flushMessages();
    EXPECT_EQ (answer.calls.load(), 1);
    EXPECT_EQ (answer.kind.load(), static_cast<int> (MacMicrophonePermissionKind::Denied));
    EXPECT_TRUE (answer.onMessageThread.load());
}

TEST_F (MicrophonePermissionTest, StatusLinesNeedALoggerAndATag)
{
    Platform::Audio::installInputDeviceProbe ([] { return true; });
    Wizard::logMicrophonePermissionStatus (&logger, nullptr);
    Wizard::logMicrophonePermissionStatus (nullptr, "startInputMonitoring");
    EXPECT_TRUE (messages().empty());
    Wizard::logMicrophonePermissionStatus (&logger, "startInputMonitoring");
    EXPECT_THAT (messages(), ElementsAre ("Mac mic TCC [startInputMonitoring]: Authorized"));
}
} // namespace

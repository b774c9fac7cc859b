/*
 * Drives a FileDialog through a scripted answer instead of a real chooser. A script installed by
 * setFileDialogScriptForTesting receives the request, and the file it returns travels back through
 * the callback given to launch. Dialogs are made, launched and destroyed on the message thread,
 * while the test body waits outside it and then checks what arrived.
 */
#include "platform/file_dialog.h"

#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace RezovErizo::Platform
{
namespace
{
using Testing::flushMessages;
using Testing::runOnMessageThread;

class FileDialogTest : public ::testing::Test
{
protected:
    // The scripts capture locals of the test body by reference, so an empty one replaces them
    // before the next test can launch a dialog.
    void TearDown() override { setFileDialogScriptForTesting ({}); }
};

TEST_F (FileDialogTest, TheScriptSeesTheRequestAndItsAnswerArrivesAfterLaunchReturns)
{
    std::optional<FileDialogRequest> seen;
    setFileDialogScriptForTesting ([&] (const FileDialogRequest& request) {
        seen = request;
        return juce::File ("/chosen/place.velkobundle");
    });

    FileDialogRequest request;
    request.mode = FileDialogRequest::Mode::save;
    request.title = "Save measurement bundle";
    request.initialFile = juce::File ("/start/measurement.velkobundle");
    request.patterns = "*.velkobundle";
    request.selectFiles = false;
    request.selectDirectories = true;
    request.warnAboutOverwriting = true;

    std::unique_ptr<FileDialog> dialog;
    std::atomic<int> answers { 0 };
    juce::File chosen;
    // Starts as true so that the later check fails unless the launch lambda really ran and stored
    // its own reading.
    bool answeredDuringLaunch = true;
    runOnMessageThread ([&] {
        dialog = std::make_unique<FileDialog> (request);
        dialog->launch ([&] (const juce::File& file) {
            chosen = file;
            ++answers;
        });
        answeredDuringLaunch = answers.load() != 0;
        dialog->launch ([&] (const juce::File&) { ++answers; }); // ignored
    });
    ASSERT_TRUE (Testing::waitUntil ([&] { return answers.load() > 0; }, 60000));
    // Gives a second answer, from the ignored launch, the chance to arrive before the answers are
    // counted.
    flushMessages();

    EXPECT_FALSE (answeredDuringLaunch);
    EXPECT_EQ (answers.load(), 1);
    EXPECT_EQ (chosen, juce::File ("/chosen/place.velkobundle"));
    ASSERT_TRUE (seen.has_value());
    EXPECT_EQ (seen->mode, FileDialogRequest::Mode::save);
    EXPECT_EQ (seen->title, request.title);
    EXPECT_EQ (seen->initialFile, request.initialFile);
    EXPECT_EQ (seen->patterns, request.patterns);
    EXPECT_FALSE (seen->selectFiles);
    EXPECT_TRUE (seen->selectDirectories);
    EXPECT_TRUE (seen->warnAboutOverwriting);
    runOnMessageThread ([&] { dialog.reset(); });
}

TEST_F (FileDialogTest, CancellingAnswersAnEmptyFile)
{
    setFileDialogScriptForTesting ([] (const FileDialogRequest&) { return juce::File(); });
    std::unique_ptr<FileDialog> dialog;
    std::optional<juce::File> chosen;
    runOnMessageThread ([&] {
        dialog = std::make_unique<FileDialog> (FileDialogRequest {});
        dialog->launch ([&] (const juce::File& file) { chosen = file; });
    });
    flushMessages();
    ASSERT_TRUE (chosen.has_value());
    // A cancelled dialog still calls back; a default-constructed file is what tells it from a
    // choice.
    EXPECT_EQ (*chosen, juce::File());
    runOnMessageThread ([&] { dialog.reset(); });
}

TEST_F (FileDialogTest, ADialogDestroyedBeforeItsAnswerDropsTheAnswer)
{
    std::atomic<int> scriptCalls { 0 };
    setFileDialogScriptForTesting ([&] (const FileDialogRequest&) {
        ++scriptCalls;
        return juce::File ("/x");
    });
    bool answered = false;
    runOnMessageThread ([&] {
        // The dialog is a local of this lambda, so it is gone before the message thread can take
        // up anything that launch left for later.
        FileDialog dialog { FileDialogRequest {} };
        dialog.launch ([&] (const juce::File&) { answered = true; });
    });
    flushMessages();
    EXPECT_FALSE (answered);
    // The script is not consulted either, which shows that launch itself does not run it.
    EXPECT_EQ (scriptCalls.load(), 0);
}
} // namespace
} // namespace RezovErizo::Platform

/*
 * Shows a file dialog, or lets a test script answer in its place, and passes the chosen file to
 * the caller's callback. The script is one process-wide function behind a mutex, looked up at each
 * launch. A scripted answer travels through the message queue and checks a shared flag, while a
 * real one comes from the chooser the dialog owns.
 */
#include "platform/file_dialog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

namespace RezovErizo::Platform
{
namespace
{
std::mutex scriptLock;
std::function<juce::File (const FileDialogRequest&)> script;

// Returns a copy, so the script runs without the lock held and may itself be replaced meanwhile.
std::function<juce::File (const FileDialogRequest&)> currentScript()
{
    const std::lock_guard<std::mutex> hold (scriptLock);
    return script;
}

int chooserFlags (const FileDialogRequest& request)
{
    int flags = request.mode == FileDialogRequest::Mode::save ? juce::FileBrowserComponent::saveMode
                                                              : juce::FileBrowserComponent::openMode;
    if (request.selectFiles)
        flags |= juce::FileBrowserComponent::canSelectFiles;
    if (request.selectDirectories)
        flags |= juce::FileBrowserComponent::canSelectDirectories;
    if (request.warnAboutOverwriting)
        flags |= juce::FileBrowserComponent::warnAboutOverwriting;
    return flags;
}
} // namespace

FileDialog::FileDialog (FileDialogRequest request) : request_ (std::move (request)), alive_ (std::make_shared<bool> (true))
{
}

// Defined here because deleting the chooser needs the complete juce::FileChooser, which the header
// only forward-declares.
FileDialog::~FileDialog()
{
    *alive_ = false;
    // Destroying the chooser closes its dialog; its callback is then never called.
    chooser_.reset();
}

void FileDialog::launch (Answer answer)
{
    if (launched_)
        return;
    launched_ = true;

    if (auto scripted = currentScript())
    {
        // Posted, so the caller sees the answer after launch returns, as with a real dialog.
        juce::MessageManager::callAsync ([alive = alive_, scripted = std::move (scripted), request = request_,
                                          answer = std::move (answer)] {
            if (! *alive)
                return;
            const auto chosen = scripted (request);
            // Checked again because the script itself may have destroyed the dialog.
            if (*alive)
                answer (chosen);
        });
        return;
    }

    chooser_ = std::make_unique<juce::FileChooser> (request_.title, request_.initialFile, request_.patterns, true);
    chooser_->launchAsync (chooserFlags (request_), [answer = std::move (answer)] (const juce::FileChooser& chooser) {
        answer (chooser.getResult());
    });
}

void setFileDialogScriptForTesting (std::function<juce::File (const FileDialogRequest&)> replacement)
{
    const std::lock_guard<std::mutex> hold (scriptLock);
    script = std::move (replacement);
}
} // namespace RezovErizo::Platform

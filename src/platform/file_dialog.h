#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace juce
{
class FileChooser;
}

namespace RezovErizo::Platform
{
/** What a file dialog asks the user for. */
struct FileDialogRequest
{
    enum class Mode
    {
        open,
        save,
    };

    Mode mode = Mode::open;
    juce::String title;
    juce::File initialFile; // a folder to start in, or a folder and a suggested name
    juce::String patterns;  // e.g. "*.tessaly-recipe"; empty for any
    bool selectFiles = true;
    bool selectDirectories = false;
    bool warnAboutOverwriting = false;
};

/** One file dialog, shown without blocking. On macOS this is the system's panel; here
    juce::FileChooser with its native dialog, which runs zenity or kdialog when one is
    installed and JUCE's own dialog otherwise.

    Message thread only: construct, launch and destroy it there; the answer also arrives
    there. Destroying the dialog closes it, and an answer not yet delivered is dropped. */
class FileDialog
{
public:
    /** Receives the chosen file, or juce::File() when the user cancelled. */
    using Answer = std::function<void (const juce::File&)>;

    explicit FileDialog (FileDialogRequest request);
    ~FileDialog();

    FileDialog (const FileDialog&) = delete;
    FileDialog& operator= (const FileDialog&) = delete;

    /** Shows the dialog; answer runs once, later, on the message thread. One launch per
        dialog: a second one is ignored. */
    void launch (Answer answer);

    const FileDialogRequest& request() const noexcept { return request_; }

private:
    FileDialogRequest request_;
    std::unique_ptr<juce::FileChooser> chooser_;
    std::shared_ptr<bool> alive_; // the scripted answer checks it before it runs
    bool launched_ = false;
};

/** Replaces every dialog's user (tests): the script is called on the message thread
    when a dialog launches and its result is delivered as the answer, asynchronously as
    a real dialog's would be. An empty function restores the real dialogs. */
void setFileDialogScriptForTesting (std::function<juce::File (const FileDialogRequest&)> script);
} // namespace RezovErizo::Platform

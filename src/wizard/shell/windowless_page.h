#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class SweepResourceManager;
class UploadManager;
class WebWizardController;
class WizardAudioDeviceManager;
class WizardDebugLogger;
struct WizardState;

/** The page controller without a window, for the programs that drive the capture path as the
    page does: the controller is made with no web view, its events go to a function as the
    scripts the page would run, and its native functions are found by name. Only this class's
    source sees the controller.

    Threads: make it, call its functions and destroy it on the message thread. The device layer,
    the sign-in, the wizard state, the upload manager, the sweep resources and the logger
    outlive it. */
class WindowlessPage
{
public:
    /** Receives each event's script; called on the message thread. */
    using ScriptTarget = std::function<void (const juce::String&)>;

    WindowlessPage (WizardAudioDeviceManager& devices, AuthenticationService& auth, WizardState& state,
                    UploadManager* uploads, SweepResourceManager* sweeps, WizardDebugLogger* logger,
                    ScriptTarget scriptTarget);
    ~WindowlessPage();

    /** The page's native function of that name; it must be one the page registers. */
    const juce::WebBrowserComponent::NativeFunction& native (const char* name) const;

private:
    std::unique_ptr<WebWizardController> controller;
    std::unique_ptr<juce::WebBrowserComponent::Options> options; // goes before the controller

    JUCE_DECLARE_NON_COPYABLE (WindowlessPage)
};
} // namespace RezovErizo::Wizard

#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** The outcome the microphone page renders. */
enum class MacMicrophonePermissionKind : std::int32_t
{
    NotDetermined = 1, // also any status this program does not know
    Denied = 2,
    Restricted = 3,
    Authorized = 4,
};

/** "NotDetermined", "Restricted", "Denied", "Authorized", else "Unknown". */
const char* microphoneStatusName (std::int32_t status) noexcept;
MacMicrophonePermissionKind microphonePermissionKindOf (std::int32_t status) noexcept;

// The permission is read from and asked of the process's microphone permission service.
// Every line goes to the logger at level 2 on channel 2 and is skipped without a logger;
// the logger must outlive the requests (the application's lives for the whole run).

/** Logs "Mac mic TCC [tag]: " and the status. Any thread; nothing without logger or tag. */
void logMicrophonePermissionStatus (WizardDebugLogger* logger, const char* tag);

/** The start-up request, once the window exists. When the status is not determined it
    brings the application to the front first and asks 200 ms later, because a program that
    asks too early or from behind can be refused without the user seeing a question.
    Message thread; the later steps run on the message thread too, the answer's lines on
    the service's thread. */
void scheduleDeferredMicrophoneRequest (WizardDebugLogger* logger);

/** The microphone page's request: asks when the status is not determined (bringing the
    application to the front), else answers at once; completion runs exactly once, on the
    message thread, with the status read after the answer. Message thread. */
void requestMacMicrophonePermissionWithCompletion (WizardDebugLogger* logger,
                                                   std::function<void (MacMicrophonePermissionKind)> completion);

/** Makes this the foreground process and brings its first visible window to the front;
    that window, or null when none is visible. Message thread. */
juce::Component* bringApplicationToFront();
} // namespace RezovErizo::Wizard

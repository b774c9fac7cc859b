/*
 * Reads the microphone authorization status and asks the user for access only while that status is
 * undetermined. There are two request paths: a start-up one that waits briefly and only logs the
 * outcome, and one that hands the resulting kind to a completion. Both first post to the message
 * queue and bring a window forward before asking. The logger is carried as a raw pointer through
 * posted steps and answers, so a non-null one must outlive them all.
 */
#include "wizard/audio/devices/microphone_permission.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/microphone_permission_service.h"

namespace RezovErizo::Wizard
{
namespace Status = Platform::Audio::MicrophoneStatus;

namespace
{
constexpr int requestDelayMs = 200;

void log (WizardDebugLogger* logger, const juce::String& text)
{
    if (logger != nullptr)
        logger->log (WizardDebugLogger::info, WizardDebugLogger::device, text);
}

std::int32_t currentStatus()
{
    return Platform::Audio::microphonePermissionService()->authorizationStatus();
}

juce::String statusText (std::int32_t status)
{
    return microphoneStatusName (status);
}

/** The last step of the start-up request, 200 ms after the application came forward. */
void askIfStillUndetermined (WizardDebugLogger* logger)
{
    // Read again because the status may have changed since scheduling, for example through a
    // request made from the input page.
    const auto status = currentStatus();
    if (status != Status::notDetermined)
    {
        log (logger, "Mac mic TCC: deferred request skipped (status now " + statusText (status) + ")");
        return;
    }
    log (logger, "Mac mic TCC: calling requestAccessForMediaType (expect system prompt)");
    Platform::Audio::microphonePermissionService()->requestAccess ([logger] (bool granted) {
        log (logger, juce::String ("Mac mic TCC: requestAccess completion -> ") + (granted ? "granted" : "denied"));
        log (logger, "Mac mic TCC: status after completion -> " + statusText (currentStatus()));
    });
}

void completeOnMessageThread (WizardDebugLogger* logger, MacMicrophonePermissionKind kind,
                              std::function<void (MacMicrophonePermissionKind)> completion)
{
    // Posting makes the completion run on the message thread whichever thread the request was
    // answered on.
    juce::MessageManager::callAsync ([logger, kind, completion = std::move (completion)] {
        logMicrophonePermissionStatus (logger, "requestMacMicrophonePermissionWithCompletion");
        // An empty std::function would throw when called, so a caller may pass none.
        if (completion)
            completion (kind);
    });
}
} // namespace

const char* microphoneStatusName (std::int32_t status) noexcept
{
    switch (status)
    {
        case Status::notDetermined: return "NotDetermined";
        case Status::restricted: return "Restricted";
        case Status::denied: return "Denied";
        case Status::authorized: return "Authorized";
        default: return "Unknown";
    }
}

MacMicrophonePermissionKind microphonePermissionKindOf (std::int32_t status) noexcept
{
    switch (status)
    {
        case Status::denied: return MacMicrophonePermissionKind::Denied;
        case Status::restricted: return MacMicrophonePermissionKind::Restricted;
        case Status::authorized: return MacMicrophonePermissionKind::Authorized;
        // A value outside the four known ones is reported as NotDetermined here, although
        // microphoneStatusName logs it as "Unknown".
        default: return MacMicrophonePermissionKind::NotDetermined;
    }
}

void logMicrophonePermissionStatus (WizardDebugLogger* logger, const char* tag)
{
    // Leaves before the status is read, so without a logger the permission service is not queried.
    if (logger == nullptr || tag == nullptr)
        return;
    log (logger, "Mac mic TCC [" + juce::String (tag) + "]: " + statusText (currentStatus()));
}

juce::Component* bringApplicationToFront()
{
    juce::Process::makeForegroundProcess();
    auto& desktop = juce::Desktop::getInstance();
    // Stops at the first visible component in the desktop's index order; with none visible the
    // process is still brought forward and null is returned.
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = desktop.getComponent (i); window != nullptr && window->isVisible())
        {
            window->toFront (true);
            return window;
        }
    return nullptr;
}

void scheduleDeferredMicrophoneRequest (WizardDebugLogger* logger)
{
    logMicrophonePermissionStatus (logger, "before deferred mic request");
    const auto status = currentStatus();
    if (status != Status::notDetermined)
    {
        log (logger, "Mac mic TCC: no system prompt (already " + statusText (status) + ")");
        return;
    }
    log (logger, "Mac mic TCC: scheduling requestAccess (activate + short delay; early/inactive apps can get denied "
                 "with no sheet)");
    juce::MessageManager::callAsync ([logger] {
        bringApplicationToFront();
        // A timer rather than a sleep keeps the message loop running, so the activation can be
        // processed during the wait.
        juce::Timer::callAfterDelay (requestDelayMs, [logger] { askIfStillUndetermined (logger); });
    });
}

// With a status of denied, the completion gets Denied and no request is made; with notDetermined,
// it gets the kind read after the user's answer.
void requestMacMicrophonePermissionWithCompletion (WizardDebugLogger* logger,
                                                   std::function<void (MacMicrophonePermissionKind)> completion)
{
    const auto status = currentStatus();
    if (status != Status::notDetermined)
    {
        // A decided status takes the posted route too, so a caller on the message thread gets its
        // completion only after this call has returned.
        completeOnMessageThread (logger, microphonePermissionKindOf (status), std::move (completion));
        return;
    }
    log (logger, "Mac mic TCC: requestAccessForMediaType (from input page)");
    // The lambda is mutable because a captured completion is const otherwise, and std::move would
    // then copy it.
    juce::MessageManager::callAsync ([logger, completion = std::move (completion)]() mutable {
        bringApplicationToFront();
        // The answer's flag is not trusted: the status read after it decides.
        Platform::Audio::microphonePermissionService()->requestAccess (
            [logger, completion = std::move (completion)] (bool) mutable {
                completeOnMessageThread (logger, microphonePermissionKindOf (currentStatus()), std::move (completion));
            });
    });
}
} // namespace RezovErizo::Wizard

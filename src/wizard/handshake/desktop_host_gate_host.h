#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class VasqHandshakeSession;

/** What the desktop host's gate and the measurement flow's hold request (DesktopHostGate) reach of
    the rest of the wizard: the log and the page, the release handshake with the desktop host, the
    clock check window a new open stops, and the lost-device reopen that a newer gate serial
    supersedes. The page controller implements it. Every member is called on the message thread
    only. */
class DesktopHostGateHost
{
public:
    virtual ~DesktopHostGateHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** The release handshake with the desktop host (process-wide). */
    virtual VasqHandshakeSession& handshakeSession() = 0;
    /** Stops a running clock check window before a device open. */
    virtual void stopClockGateWindow (const char* reason) = 0;
    /** Ends a lost-device reopen that waited under an older gate serial (logged with reason, the page told). */
    virtual void endLostDeviceReopenUnopened (const juce::String& reason) = 0;
};
} // namespace RezovErizo::Wizard

#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the device loss and heal reports (DeviceLossReports) reach of the rest of the wizard:
    the log, the page, the rig, the session-rate state the page shows, the loss step that
    follows a loss, the reopen rules' answer for a silent restart, and when the current stream
    started. The page controller implements it. Every member is called on the message thread
    only. */
class DeviceLossReportsHost
{
public:
    virtual ~DeviceLossReportsHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool isTwoDevicePair() const = 0;
    /** Tells the page the session-rate state (force: even when it did not change). */
    virtual void pushSessionRateState (bool force) = 0;
    /** The loss step for the loss of that generation (posted by the loss itself). */
    virtual void recoverFromDeviceLoss (int lossGeneration) = 0;
    /** The reopen rules let the device restart without the user, judged on the selection as it
        is before the dead stream's close. */
    virtual bool silentRestartAllowedBeforeClose() = 0;

    /** When the current stream started, on the clock that counts sleep and on the one that does
        not (ms); 0 before the first. */
    struct StreamStart
    {
        double continuousMs = 0.0;
        double awakeMs = 0.0;
    };
    virtual StreamStart streamStart() const = 0;
    /** The machine went to sleep after the current stream started. */
    virtual bool sleptDuringStream() const = 0;
};
} // namespace RezovErizo::Wizard

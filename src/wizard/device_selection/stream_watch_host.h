#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the stream watch (StreamWatch) reaches of the rest of the wizard: the page and the log,
    the capture in flight and live locate, the session's rate and its state on the page, the
    reopen rules' refusal lines, the clock gate's verdict, the loopback's markers, the device
    rates navigation compares against, the device-state telemetry with the diagnostics a
    restart report carries, and the poll timer. The page controller implements it. Every member
    is called on the message thread only. */
class StreamWatchHost
{
public:
    virtual ~StreamWatchHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The screen the page reported last; 0 before the first. */
    virtual int currentPage() const = 0;
    /** The session's sample rate in Hz; 0 when there is none. */
    virtual int sessionRateHz() const = 0;

    /** What is being captured: a listening position being recorded, a nearfield row in flight. */
    struct Capture
    {
        bool positionRecording = false;
        bool geoRow = false;
    };
    virtual Capture captureInFlight() const = 0;
    virtual bool liveLocateRunning() const = 0;
    /** Ends the listening position or nearfield row in flight, if any (logged with reason). */
    virtual void abortCaptureInFlight (const char* reason) = 0;
    /** What depended on the old stream goes: the test sweep, the Left timing reference, live locate. */
    virtual void stopLocalizationForDeviceReopen() = 0;
    /** With a loopback controller: its armed stop recovery makes its last attempt and its
        start/stop markers are cleared. Nothing without one. */
    virtual void settleLoopbackForNewStream() = 0;

    /** The reopen rules' refusals are worth a line again. */
    virtual void forgetReopenRefusals() = 0;
    /** The clock gate reads the stored verdict of the current epoch again. */
    virtual void refreshClockGateVerdict() = 0;

    /** The device is released for a rate or driver panel. */
    virtual bool releasedForRatePanel() const = 0;
    /** Takes the device rates navigation compares against. */
    virtual void takeDeviceRateSnapshot() = 0;
    /** Tells the page the session-rate state (force: even when it did not change). */
    virtual void pushSessionRateState (bool force) = 0;

    virtual void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                           const juce::var& extra, bool withSides) = 0;
    /** The sleep and wake events and the poll's gaps, as a device report carries them. */
    virtual juce::var powerEventsDiag() const = 0;
    virtual juce::var timerGapDiag() const = 0;

    /** The poll timer stops when nothing needs it any more. */
    virtual void stopTimerIfIdle() = 0;
};
} // namespace RezovErizo::Wizard

#pragma once

#include "wizard/device_selection/stream_watch_host.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class GeometryRows;
class DeviceRecovery;
class GeoTestSweepSource;
struct ClockGateRunState;
struct WizardState;

/** The watches on the running stream: the stream start the wizard saw last and what a new one
    (by the driver, the system or the wizard's own reopen) changes, the OS property listeners that
    follow the selected devices and the stream's start stamps a sleep is compared with, and the
    geometry test sweep's playback: its source, the progress announced to the page, its watchdog
    and its end.

    A restart is the wizard's own reopen when the epoch moves by exactly one from the one recorded
    at the start of that reopen; the record is consumed by the next restart either way. A pair that
    passed its clock check before a restart it did not make owes a new one, reported once per epoch.

    Threads: every member belongs to the message thread; no lock. The OS property listeners run on
    the property service's notifier thread and only record into the process's event ring. The test
    sweep's source is read by the audio thread while it is in the device's mixer: it is loaded
    before it is added and emptied only after its removal returned. The host, the device layer, the
    wizard state, the geometry rows, the clock gate's state and the device recovery outlive this
    object. */
class StreamWatch
{
public:
    using Host = StreamWatchHost;

    StreamWatch (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState, GeometryRows& geometry,
                 ClockGateRunState& clockGate, DeviceRecovery& recovery);
    ~StreamWatch();

    /** The start count of the stream the master callback leads (following its partner links). */
    static int startCount (WizardAudioDeviceManager& devices);

    // The stream's starts.
    /** The start count of the last stream seen; also known as lastStreamEpoch. */
    int streamEpoch() const noexcept { return state.streamEpoch; }
    /** The current stream is the one seen (no restart is handled) and the OS listeners follow it. */
    void adoptCurrentStream();
    /** A stream start the wizard has not seen yet is handled as a restart and the OS listeners are
        re-armed; nothing when the start count did not move. */
    void followStreamStart();
    /** The device layer opens a device (at the start of every reopen): what depended on the old
        stream goes, and the epoch before the open is kept to tell the wizard's own reopen from a
        driver's restart. Also known as handleDeviceReopened. */
    void handleDeviceReopened();
    void handleStreamRestart (int previousEpoch, int epoch);
    /** The pair restart that the wizard did not make: a clock check is owed; the report goes once
        per epoch. */
    void noteRestartWithoutClockCheck (int previousEpoch, int epoch, bool captureInFlight, bool geoRow,
                                       bool liveLocateRunning);
    /** Stamps the stream's start and arms the OS listeners on the selected devices. */
    void armOsEventWatch();
    /** The machine went to sleep after the current stream started (armOsEventWatch's stamp). */
    bool sleptDuringStream() const;
    /** The stamps of the last armOsEventWatch (ms): counting sleep, and not counting it. */
    double streamStartContinuousMs() const noexcept { return state.streamStartContinuousMs; }
    double streamStartAwakeMs() const noexcept { return state.streamStartAwakeMs; }

    // The geometry test sweep's playback (its id, parked channel and active flag are the
    // geometry rows').
    /** The sweep's source, made on first use; load it only while it is out of the mixer. */
    GeoTestSweepSource& testSweepSource();
    /** A sweep started at this rate: no play announced yet, the no-progress limit counts from now. */
    void testSweepStarted (double rateHz);
    /** Announces each play passed, and ends the sweep when it finished, its device stopped or it
        made no progress within a sweep's length and a second. */
    void testSweepWatchdog();
    /** Ends a running sweep (logged with reason; the page hears it when notifyPage). */
    void finishTestSweep (const juce::String& reason, bool stopped, bool notifyPage);

private:
    friend struct Testing::ControllerProbe;

    struct State
    {
        int streamEpoch = 0;             // start count of the last stream seen
        int streamEpochAtOpen = -1;      // the epoch before the last device open; consumed by the next restart
        int lastRestartNoPassEpoch = -1; // epoch of the last "restart_no_pass" report
        double streamStartContinuousMs = 0.0; // at the last armOsEventWatch, counting sleep
        double streamStartAwakeMs = 0.0;      // the same, not counting sleep
        std::unique_ptr<GeoTestSweepSource> geoTestSweepSource; // made by the sweep's start
        int geoTestSweepProgressIndex = -1; // last play index announced to the page; also known as geoTestSweepLastPlay
        double geoTestSweepProgressMs = 0.0; // monotonic ms of the start, then of the last progress; also known as geoTestSweepStartMs
        double geoTestSweepRateHz = 0.0;
    };

    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    GeometryRows& geometry;
    ClockGateRunState& clockGate;
    DeviceRecovery& recovery;
    State state;

    JUCE_DECLARE_NON_COPYABLE (StreamWatch)
};
} // namespace RezovErizo::Wizard

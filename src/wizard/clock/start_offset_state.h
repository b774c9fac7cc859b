#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <limits>
#include <vector>

namespace RezovErizo::Wizard
{
/** The nearfield row a start-offset measurement sets up: the one channel it plays, the row's
    cursor and serial and its per-channel results (the timing reference it saves is the row
    snapshot's, GeoRowSnapshot). Message thread. */
struct StartOffsetRow
{
    std::vector<int> plays;             // output channels, in play order; also known as geoPlays
    std::vector<bool> playIsSub;        // also known as geoPlayIsSub
    int parkedChannel = -1;             // the loudspeaker the microphone is parked at
    int playIndex = 0;                  // the channel cursor
    int serial = 0;                     // raised by every row start; results of an older row are dropped
    std::vector<float> playTrimDb;      // per speaker-table slot
    std::vector<float> suggestedTrimDb; // per slot, NaN until suggested
    juce::StringArray savedFiles, captureNames;
    juce::Array<juce::var> arrivals, playEnvelopes;
    bool pingArmed = false; // a loopback ping was armed for the row
};

/** The start-offset capture, the one state its start, the nearfield row sequence, capture
    processing and the row's roll-back read and write, and a result held back until the
    sweep-processing notices queued before it have reached the page. Message thread. */
struct StartOffsetState
{
    bool running = false; // also known as startOffsetCaptureActive
    /** The kind it reports if it ends now; 11 ("failed") when no other outcome was set. Also
        known as startOffsetResultCode and startOffsetFailureCode. */
    int outcomeKind = 11;
    juce::String detail;        // for the result's log line; also known as startOffsetDetail and startOffsetFailureText
    float levelOffsetDb = 0.0f; // the Left play's level below the row's, after clipping; also known as startOffsetLevelDb

    /** A result waiting for countdown more notices; emptied: not present, code 11. Also known as
        pendingStartOffsetResult. */
    struct Pending
    {
        bool present = false;
        int countdown = 0;
        int code = 11;
        juce::String text, detail;
    } pending;
};

/** What the timing reference's page functions ask of the controller's parts that other areas
    keep: the session timing reference's readers and the capture flow's guard, notices and
    nearfield capture. Each hook answers as a session without that part until the part installs
    its own. Message thread. */
struct TimingReferenceHooks
{
    /** The stored reference's Left channel while it is still a main speaker, else -1. */
    std::function<int()> leftTimingReferenceChannel = [] { return -1; };
    /** The output channel whose name says Left, else -1. */
    std::function<int()> findLeftOutputChannel = [] { return -1; };
    /** The session's stored reference (value, mode); false when it has none. */
    std::function<bool (double&, juce::String&)> readTimingReference = [] (double&, juce::String&) { return false; };
    /** The page's view of the Left reference {state, channel, label, standoffMm, canRemeasure}; null: "none". */
    std::function<void (juce::var&)> buildLeftTimingRefState;

    /** True (refusal logged) when no device serves the session rate for the named capture. */
    std::function<bool (const juce::String&)> refuseCaptureIfDeviceUnusable = [] (const juce::String&) { return false; };
    /** The sweep-ended notice, queued while capture jobs run. */
    std::function<void (const juce::String&)> pushSweepProcessing = [] (const juce::String&) {};
    std::function<int()> queuedSweepNoticeCount = [] { return 0; };
    std::function<int()> captureJobsInFlight = [] { return 0; };
    /** Empties the geometry take lanes and records their counts for a row's roll-back. */
    std::function<void()> resetGeoTakeLanesForRow = [] {};
    /** Plays and records the current nearfield row's next channel. */
    std::function<void()> startGeoChannelCapture = [] {};
};
} // namespace RezovErizo::Wizard

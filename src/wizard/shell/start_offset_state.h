#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <limits>
#include <vector>

namespace RezovErizo::Wizard
{
/** The timing-reference state a nearfield row saved when it started, so that rolling the row
    back restores it unchanged (the timing-reference part of the row snapshot, GeoRowSnapshot).
    Message thread. */
struct TimingReferenceSnapshot
{
    bool valid = false;
    int leftFiducialChannel = -1;
    double leftFiducial = std::numeric_limits<double>::quiet_NaN();
    double leftFiducialArrival = std::numeric_limits<double>::quiet_NaN();
    double leftFiducialSnrDb = std::numeric_limits<double>::quiet_NaN();
    bool leftFiducialEstablished = false;
    int streamEpoch = -1; // the epoch the fiducial was established in
    juce::String epochKey;
    juce::String timingReferenceMode;
    bool crossSessionOffsetApplied = false;
    double crossSessionOffset = 0.0; // samples
    juce::String crossSessionOffsetSource;
    int streamStartCount = -1; // of the stream the master callback led when the row started
    int capturesSinceOffset = 0;
};

/** The nearfield row a start-offset measurement sets up: the one channel it plays, the row's
    cursor and serial, its per-channel results and the saved timing reference. Message thread. */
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
    TimingReferenceSnapshot snapshot;
};

/** The start-offset capture as capture processing completes it, and a result held back until
    the sweep-processing notices queued before it have reached the page. Message thread. */
struct StartOffsetState
{
    bool running = false;       // also known as startOffsetCaptureActive
    int outcomeKind = 11;       // the kind it reports if it ends now ("failed"); also known as startOffsetResultCode
    juce::String detail;        // for the result's log line; also known as startOffsetDetail
    double levelOffsetDb = 0.0; // also known as startOffsetLevelDb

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

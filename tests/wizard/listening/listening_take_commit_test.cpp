// The listening channels' commit alone with a recording host and no measurement engine: when a
// channel is swept again (appended to the position's list, started at once only when the list
// was done) and when it goes to its save, the single-take verdicts below and at the sweep cap,
// and the two-device commit that waits for the Left timing reference.

#include "wizard/listening/listening_take_commit.h"

#include "support/message_thread.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/channel_capture_state.h"
#include "wizard/capture_processing/single_take_capture.h"
#include "wizard/capture_processing/single_take_judge.h"
#include "wizard/capture_processing/diagnostic_capture_host.h"
#include "wizard/capture_processing/diagnostic_captures.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/clock/session_timing.h"
#include "wizard/upload/diag_archiver.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request that does something, in order, one line each (log lines by their
    level only: "log" for info, "log?" for the rest); the page payloads are kept apart. The
    timing reference, the Left speaker and the pair are the test's. */
struct RecordingCommitHost final : Wizard::ListeningTakeCommitHost
{
    void log (int level, const juce::String&) override { calls.push_back (level == Wizard::WizardDebugLogger::info ? "log" : "log?"); }
    // Keeps the payload apart from the line, in the order sent. take() empties the lines but not
    // the payloads, so a test that loops has to clear both before it counts.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back ("page " + event.toStdString());
        payloads.push_back (payload);
    }
    Wizard::WizardDebugLogger* logger() const override { return nullptr; }
    Wizard::MeasurementManager* engine() override { return nullptr; }
    double deviceRateHz() const override { return 0.0; }
    bool twoDevicePair() const override { return pair; }
    bool isSubwoofer (int) const override { return false; }
    juce::File positionsFolder() override { return {}; }
    // The job is recorded but never run, nor is its completion called, so what is expected of a
    // commit here has to happen without a job.
    void runDspJob (Wizard::DspJobRunner::Job, std::function<void()>, bool) override { calls.push_back ("job"); }
    bool readTimingReference (double& reference, juce::String& mode) override
    {
        reference = 0.0;
        mode = referenceMode;
        return referenceMode.isNotEmpty();
    }
    bool leftSpeakerKnown() override { return leftKnown; }
    void advanceOntoCanonicalTimeline (juce::AudioBuffer<float>&, const char* kind) override
    {
        calls.push_back (std::string ("advance ") + kind);
    }
    void pushSessionRateState() override { calls.push_back ("rateState"); }
    // Creates the state on first use, so asking for it is what brings a channel into the map; the
    // tests call it to set up a channel and leave it out to show one whose state is gone. The
    // object is held by pointer, so the returned reference stays good when more channels are
    // added.
    Wizard::ChannelCaptureState& channelCaptureState (int channel) override
    {
        auto& state = capture->channelCaptureStates[channel];
        if (state == nullptr)
            state = std::make_unique<Wizard::ChannelCaptureState>();
        return *state;
    }
    void startListeningChannelCapture() override { calls.push_back ("startCapture"); }
    void checkPositionComplete() override { calls.push_back ("checkComplete"); }
    // Records the request alone and leaves the position's state as it is, so a test can still look
    // at the channel after a refusal.
    void stopPosition() override { calls.push_back ("stopPosition"); }

    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    std::vector<juce::var> payloads;
    Wizard::ListeningCaptureState* capture = nullptr;
    bool pair = false;
    bool leftKnown = true;
    juce::String referenceMode; // empty: no timing reference
};

/** A diagnostics host with no session: the commit makes no records without an engine. */
struct NoDiagnosticsHost final : Wizard::DiagnosticCaptureHost
{
    bool offlineCaptureArmed() const override { return false; }
    std::optional<DiagLane> diagLane() const override { return std::nullopt; }
    std::optional<SweepFacts> sweepFacts() const override { return std::nullopt; }
    juce::File sessionSubfolder (const juce::String&) override { return {}; }
    int nextCaptureSequence() override { return 0; }
};

// A mono buffer of silence. The buffer's constructor leaves the samples unset, so they are cleared
// explicitly; the verdict is handed in by the test and doesn't depend on them.
std::shared_ptr<const juce::AudioBuffer<float>> take (int samples)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (1, samples);
    buffer->clear();
    return buffer;
}

// The diagnostics and the commit are made, used and destroyed on the message thread, which is why
// they sit behind pointers instead of being plain members like the host and the state they work
// on.
class ListeningTakeCommitRules : public ::testing::Test
{
protected:
    ListeningTakeCommitRules()
    {
        host.capture = &capture;
        runOnMessageThread ([this] {
            // Made first, because the commit is built on it.
            diagnostics = std::make_unique<Wizard::DiagnosticCaptures> (diagHost, nullptr);
            commit = std::make_unique<Wizard::ListeningTakeCommit> (host, capture, timing, *diagnostics);
        });
    }

    ~ListeningTakeCommitRules() override
    {
        runOnMessageThread ([this] {
            // The reverse of the construction, so the diagnostics outlive the commit that was
            // built on them.
            commit.reset();
            diagnostics.reset();
        });
    }

    /** A position over outputs 2, 4 and 6 with the cursor on its first channel. */
    void position (bool everyChannelStarted)
    {
        capture.listeningChannels = { 2, 4, 6 };
        capture.positionChannels = capture.listeningChannels;
        capture.listeningChannelIndex = 0;
        capture.positionChannelsStarted = everyChannelStarted;
        // Drops the states of the previous case, so a test has to ask the host for a channel's
        // state after this call.
        capture.channelCaptureStates.clear();
    }

    // The work captures the test's locals by reference and the tests read the results right after
    // it, so this counts on runOnMessageThread coming back after the work has run.
    void onCommit (const std::function<void (Wizard::ListeningTakeCommit&)>& work)
    {
        runOnMessageThread ([&] { work (*commit); });
    }

    RecordingCommitHost host;
    NoDiagnosticsHost diagHost;
    Wizard::ListeningCaptureState capture;
    Wizard::SessionTiming timing;
    std::unique_ptr<Wizard::DiagnosticCaptures> diagnostics;
    std::unique_ptr<Wizard::ListeningTakeCommit> commit;
};

// Both passes append channel 4 behind 6. While channels still wait, the running loop will reach
// the new entry by itself; once all have started nothing would, so the commit has to ask for the
// start.
TEST_F (ListeningTakeCommitRules, ARetriedChannelIsAppendedAndStartsAtOnceOnlyOnceEveryChannelStarted)
{
    for (const bool started : { false, true })
    {
        SCOPED_TRACE (started ? "every channel started" : "channels still waiting");
        position (started);
        host.take();
        host.payloads.clear();

        onCommit ([] (auto& c) { c.retryMultiTakeChannel (4, 3, "k2_asked"); });

        std::vector<std::string> expected { "page onTakeNoiseRetry" };
        if (started)
            expected.push_back ("startCapture");
        EXPECT_EQ (host.take(), expected);
        EXPECT_EQ (capture.listeningChannels, (juce::Array<int> { 2, 4, 6, 4 }));
        EXPECT_EQ (capture.positionChannels, (juce::Array<int> { 2, 4, 6 })) << "the files keep the position's slots";
        ASSERT_EQ (host.payloads.size(), 1u);
        EXPECT_EQ ((int) host.payloads[0]["channel"], 4);
        EXPECT_EQ ((int) host.payloads[0]["takes"], 3);
        EXPECT_EQ (host.payloads[0]["reason"].toString(), "k2_asked");
    }
}

TEST_F (ListeningTakeCommitRules, ASingleTakeVerdictSavesSweepsAgainOrCombinesAtTheCap)
{
    struct Case
    {
        const char* name;
        bool failed;
        int sweeps;        // the channel's sweeps so far, this one included
        int earlierTakes;  // failed takes the channel already holds
        bool started;
        std::vector<std::string> calls;
        bool appended;
    };
    // A passed sweep is saved whatever failed before it. A failed one below the cap is appended,
    // with "startCapture" added if the list was done. At the cap the earlier takes, one fewer than
    // the cap, and this one make up the full number, so it goes to the save instead of a further
    // sweep.
    const Case cases[] = {
        { "a passed sweep is saved", false, 1, 0, false, { "log", "checkComplete" }, false },
        { "a passed sweep after failed ones drops them", false, 2, 1, true, { "log", "checkComplete" }, false },
        { "a failed first sweep goes to the end of the list", true, 1, 0, false, { "log", "page onTakeNoiseRetry" }, true },
        { "a failed sweep once the list is done starts again at once", true, 2, 1, true,
          { "log", "page onTakeNoiseRetry", "startCapture" }, true },
        // At the cap the failed takes are combined; with no sweep table at this rate the first goes alone.
        { "the third failed sweep is not swept again", true, Wizard::singleTakeSweepCap, Wizard::singleTakeSweepCap - 1, true,
          { "log", "log?", "checkComplete" }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        position (c.started);
        host.take();
        host.payloads.clear();
        runOnMessageThread ([&] {
            auto& state = host.channelCaptureState (4);
            state.sweepNoiseSweeps = c.sweeps;
            for (int i = 0; i < c.earlierTakes; ++i)
            {
                // The five lists run in parallel, one entry per failed take, so they have to grow
                // together. The starts are 100, 101 and so on, which lets a check tell which take
                // was saved.
                state.noiseTakes.push_back (take (64));
                state.noiseTakeStarts.push_back (100 + i);
                state.noiseTakeLags.push_back (0);
                state.noiseTakeScores.push_back (1.0);
                state.noiseTakeWhys.push_back ("cmax");
            }
        });
        auto verdict = std::make_shared<Wizard::SweepNoiseResult>();
        verdict->failed = c.failed;

        onCommit ([&] (auto& commit) { commit.commitSingleTakeSweep (4, take (64), 900, c.sweeps, verdict); });

        EXPECT_EQ (host.take(), c.calls);
        EXPECT_EQ (capture.listeningChannels.size(), c.appended ? 4 : 3);
        const auto& state = *capture.channelCaptureStates.at (4);
        if (c.appended)
        {
            EXPECT_EQ (capture.listeningChannels.getLast(), 4);
            EXPECT_EQ ((int) host.payloads.at (0)["takes"], c.sweeps);
            EXPECT_EQ (host.payloads.at (0)["reason"].toString(), "sweep_noise");
            EXPECT_EQ ((int) state.noiseTakes.size(), c.earlierTakes + 1) << "the failed take is kept for the cap";
        }
        else
        {
            EXPECT_TRUE (state.noiseTakes.empty()) << "the save clears the failed takes";
            // A passed sweep is saved itself, hence its own start of 900. At the cap the first of
            // the failed takes is used, which began at 100.
            EXPECT_EQ (state.captureStreamStart, c.failed ? 100 : 900) << "the saved take's stream start";
        }
    }
}

TEST_F (ListeningTakeCommitRules, AVerdictForAGonePositionOrChannelDoesNothing)
{
    position (true);
    capture.listeningChannelIndex = -1; // stopped meanwhile
    // The state exists here, so the ended position is the one reason left for the verdict to be
    // dropped.
    runOnMessageThread ([&] { host.channelCaptureState (4); });
    auto verdict = std::make_shared<Wizard::SweepNoiseResult>();
    // A failed verdict would append the channel and message the page if it were acted on, so an
    // empty line list and three channels show that it wasn't.
    verdict->failed = true;
    onCommit ([&] (auto& c) { c.commitSingleTakeSweep (4, take (64), 0, 1, verdict); });

    // Puts the cursor back on the list and clears the states, which leaves the missing state as
    // the reason.
    position (true);
    onCommit ([&] (auto& c) { c.commitSingleTakeSweep (4, take (64), 0, 1, verdict); }); // its state was discarded

    EXPECT_TRUE (host.take().empty());
    EXPECT_EQ (capture.listeningChannels.size(), 3);
}

TEST_F (ListeningTakeCommitRules, ATwoDeviceCommitWaitsForTheLeftReferenceOnlyWhileItsShiftIsOwed)
{
    const std::string leftFirst = "Measure your Left speaker first";
    const std::string rename = "Couldn't identify your Left speaker";
    struct Case
    {
        const char* name;
        bool pair;
        bool loopback;
        const char* mode;
        bool offsetApplied;
        bool leftKnown;
        std::string refusal; // the page text's start; empty: committed
    };
    // The commit is refused when four things hold together: a pair, no loopback timing, the
    // reference "nearfield_left", and a shift not yet applied. Each of the first five cases breaks
    // one of them. Whether Left is known just chooses between the two texts.
    const Case cases[] = {
        { "one device", false, false, "nearfield_left", false, true, {} },
        { "a pair timed by the loopback", true, true, "nearfield_left", false, true, {} },
        { "a pair without a timing reference", true, false, "", false, true, {} },
        { "a pair with another reference", true, false, "loopback", false, true, {} },
        { "a pair whose shift is applied", true, false, "nearfield_left", true, true, {} },
        { "a pair owed the shift, Left known", true, false, "nearfield_left", false, true, leftFirst },
        { "a pair owed the shift, Left unknown", true, false, "nearfield_left", false, false, rename },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        position (false);
        host.take();
        host.payloads.clear();
        host.pair = c.pair;
        host.leftKnown = c.leftKnown;
        host.referenceMode = c.mode;
        // The timing lives in the fixture and is carried from case to case, so the three fields
        // are set anew for each.
        auto& t = timing.state();
        t.useLoopback = c.loopback;
        t.crossSessionOffsetApplied = c.offsetApplied;
        t.capturesSinceOffset = 0;
        // 48 samples stand for the channel's combined takes; as many in combinedRecording
        // afterwards mean that the commit took them over.
        runOnMessageThread ([&] { host.channelCaptureState (2).combine.samples.assign (48, 0.5f); });

        onCommit ([] (auto& commit) { commit.commitMultiTakeChannel (2); });

        const auto& state = *capture.channelCaptureStates.at (2);
        if (c.refusal.empty())
        {
            std::vector<std::string> expected { "advance listening" };
            // With the shift applied the commit also counts the capture, from 0 to 1, and pushes
            // the rate state; without it neither happens.
            if (c.offsetApplied)
                expected.push_back ("rateState");
            expected.push_back ("checkComplete");
            EXPECT_EQ (host.take(), expected);
            EXPECT_EQ (state.combinedRecording.getNumSamples(), 48);
            EXPECT_EQ (t.capturesSinceOffset, c.offsetApplied ? 1 : 0);
        }
        else
        {
            EXPECT_EQ (host.take(), (std::vector<std::string> { "log?", "page onTimingRefLeftFirstRequired", "stopPosition" }));
            ASSERT_EQ (host.payloads.size(), 1u);
            EXPECT_TRUE (host.payloads[0].toString().startsWith (juce::String (c.refusal)));
            EXPECT_EQ (state.combinedRecording.getNumSamples(), 0) << "nothing of the channel is committed";
            EXPECT_EQ (t.capturesSinceOffset, 0);
        }
    }
}
} // namespace
} // namespace RezovErizo::Testing

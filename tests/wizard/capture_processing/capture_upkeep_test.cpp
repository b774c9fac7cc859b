// The capture memory's upkeep alone, with a real DSP job runner on the test program's
// message thread: each piece acts at once while no job runs, and with a job in flight it
// leaves the memory alone until the runner's idle point.

#include "support/message_thread.h"
#include "support/pool_job_gate.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/listening/listening_capture_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::CaptureUpkeep;
using Wizard::DspJobRunner;

class CaptureUpkeepRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOnMessageThread ([this] {
            runner = std::make_unique<DspJobRunner> (&logger);
            upkeep = std::make_unique<CaptureUpkeep> (*runner, capture, geoCapture);
            DspJobRunner::Hooks hooks;
            hooks.maintain = [this] (DspJobRunner::Deferred what) { upkeep->maintain (what); };
            runner->setHooks (std::move (hooks));
        });
        fill();
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            upkeep.reset();
            runner.reset();
        });
        saved.deleteFile();
        unsaved.deleteFile();
    }

    /** A position with a saved and an unsaved take, a row with an escalation, and scratch
        histories of five entries, marked at two (listening) and at one and three (the row). */
    void fill()
    {
        ASSERT_TRUE (saved.replaceWithText ("take"));
        ASSERT_TRUE (unsaved.replaceWithText ("take"));
        auto take = std::make_unique<Wizard::ChannelCaptureState>();
        take->recordingSaved = true;
        take->savedRecordingPath = saved.getFullPathName();
        capture.channelCaptureStates[0] = std::move (take);
        auto notYet = std::make_unique<Wizard::ChannelCaptureState>();
        notYet->savedRecordingPath = unsaved.getFullPathName(); // its save has not finished
        capture.channelCaptureStates[1] = std::move (notYet);
        capture.positionChannels = { 0, 1 };
        capture.positionChannelsStarted = true;
        capture.listeningLanes.lanes[0].push_back ({ 1.0 });
        geoCapture.geoEscalationReasons.push_back ("drift");
        geoCapture.geoLanes[1].lanes[2].push_back ({ 2.0 });

        const auto history = [] {
            Wizard::ClusterBarHistory h;
            h.fractions = { 0.1, 0.2, 0.3, 0.4, 0.5 };
            h.runs = { 1, 2, 3, 4, 5 };
            h.savedLength = 5;
            return h;
        };
        capture.listeningScratch = history();
        capture.listeningLaneMark = 2;
        geoCapture.geoScratch = { history(), history() };
        geoCapture.geoLaneMarks = { 1, 3 };
    }

    struct Piece
    {
        const char* name;
        std::function<void (CaptureUpkeep&)> ask;
        std::function<void (CaptureUpkeepRules&)> expectDone;
        std::function<void (CaptureUpkeepRules&)> expectUntouched;
    };

    static std::vector<Piece> pieces()
    {
        return {
            { "discard the pending takes", [] (CaptureUpkeep& u) { u.discardPendingTakes(); },
              [] (CaptureUpkeepRules& t) {
                  EXPECT_FALSE (t.saved.exists());
                  EXPECT_TRUE (t.unsaved.exists()); // only a finished save is the take's file
                  EXPECT_TRUE (t.capture.channelCaptureStates.empty());
                  EXPECT_TRUE (t.capture.positionChannels.isEmpty());
                  EXPECT_FALSE (t.capture.positionChannelsStarted);
                  EXPECT_TRUE (t.capture.listeningLanes.lanes[0].empty());
              },
              [] (CaptureUpkeepRules& t) {
                  EXPECT_TRUE (t.saved.exists());
                  EXPECT_EQ (t.capture.channelCaptureStates.size(), 2u);
                  EXPECT_TRUE (t.capture.positionChannelsStarted);
              } },
            { "reset the row's take analysis", [] (CaptureUpkeep& u) { u.resetTakeAnalysisState(); },
              [] (CaptureUpkeepRules& t) { EXPECT_TRUE (t.geoCapture.geoEscalationReasons.empty()); },
              [] (CaptureUpkeepRules& t) { EXPECT_EQ (t.geoCapture.geoEscalationReasons.size(), 1u); } },
            { "free the scratch", [] (CaptureUpkeep& u) { u.freeCaptureScratchWhenIdle(); },
              [] (CaptureUpkeepRules& t) {
                  EXPECT_EQ (t.capture.listeningScratch.fractions.capacity(), 0u); // given back, not only emptied
                  EXPECT_EQ (t.capture.listeningScratch.savedLength, 0u);
                  EXPECT_EQ (t.capture.listeningLaneMark, 0u);
                  for (const auto& scratch : t.geoCapture.geoScratch)
                      EXPECT_EQ (scratch.runs.capacity(), 0u);
                  EXPECT_TRUE (t.capture.listeningLanes.lanes[0].empty());
                  EXPECT_TRUE (t.geoCapture.geoLanes[1].lanes[2].empty());
              },
              [] (CaptureUpkeepRules& t) {
                  EXPECT_EQ (t.capture.listeningScratch.fractions.size(), 5u);
                  EXPECT_EQ (t.geoCapture.geoLanes[1].lanes[2].size(), 1u);
              } },
            { "trim the listening scratch", [] (CaptureUpkeep& u) { u.trimListeningLanes(); },
              [] (CaptureUpkeepRules& t) {
                  EXPECT_EQ (t.capture.listeningScratch.fractions.size(), 2u);
                  EXPECT_EQ (t.capture.listeningScratch.runs.size(), 2u);
                  EXPECT_EQ (t.capture.listeningScratch.savedLength, 2u);
                  EXPECT_EQ (t.geoCapture.geoScratch[0].fractions.size(), 5u); // the row's are not the position's
              },
              [] (CaptureUpkeepRules& t) { EXPECT_EQ (t.capture.listeningScratch.fractions.size(), 5u); } },
            { "trim the row's scratch", [] (CaptureUpkeep& u) { u.trimGeoLanes(); },
              [] (CaptureUpkeepRules& t) {
                  EXPECT_EQ (t.geoCapture.geoScratch[0].fractions.size(), 1u);
                  EXPECT_EQ (t.geoCapture.geoScratch[0].savedLength, 1u);
                  EXPECT_EQ (t.geoCapture.geoScratch[1].runs.size(), 3u);
                  EXPECT_EQ (t.geoCapture.geoScratch[1].savedLength, 3u);
                  EXPECT_EQ (t.capture.listeningScratch.fractions.size(), 5u);
              },
              [] (CaptureUpkeepRules& t) { EXPECT_EQ (t.geoCapture.geoScratch[1].fractions.size(), 5u); } },
        };
    }

    void refill()
    {
        capture = {};
        geoCapture.geoEscalationReasons.clear();
        geoCapture.geoLanes = {};
        fill();
    }

    Wizard::WizardDebugLogger logger;
    std::unique_ptr<DspJobRunner> runner;
    std::unique_ptr<CaptureUpkeep> upkeep;
    Wizard::ListeningCaptureState capture;
    Wizard::GeoRowCaptureState geoCapture;
    juce::File saved = uniqueTempChild ("upkeep-saved", ".wav");
    juce::File unsaved = uniqueTempChild ("upkeep-unsaved", ".wav");
};

TEST_F (CaptureUpkeepRules, EachPieceActsAtOnceWhileNoJobRuns)
{
    for (const auto& piece : pieces())
    {
        SCOPED_TRACE (piece.name);
        refill();
        runOnMessageThread ([&] { piece.ask (*upkeep); });
        piece.expectDone (*this);
    }
}

TEST_F (CaptureUpkeepRules, WithAJobInFlightEachPieceWaitsForTheIdlePoint)
{
    for (const auto& piece : pieces())
    {
        SCOPED_TRACE (piece.name);
        refill();
        PoolJobGate gate;
        runOnMessageThread ([&] { runner->run ([&] (const Wizard::DspCancelToken&) { gate.passThrough(); }, [] {}, false); });
        ASSERT_TRUE (waitUntil ([&] { return gate.entered.load(); }));
        runOnMessageThread ([&] { piece.ask (*upkeep); });
        piece.expectUntouched (*this);

        gate.open = true;
        ASSERT_TRUE (waitUntil ([&] {
            int inFlight = -1;
            runOnMessageThread ([&] { inFlight = runner->jobsInFlight(); });
            return inFlight == 0;
        }, 30000));
        flushMessages();
        runOnMessageThread ([] {});
        piece.expectDone (*this);
    }
}
} // namespace
} // namespace RezovErizo::Testing

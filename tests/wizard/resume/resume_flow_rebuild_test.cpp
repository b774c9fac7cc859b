// The resume flow's own rules: which rebuild answers of the imported positions are taken,
// and what an adoption and the flow's end leave behind.

#include "wizard/resume/resume_flow.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::ResumeFlow;

TEST (ResumeFlowRebuild, OnlyTheNewestRebuildsAnswerIsTaken)
{
    ResumeFlow flow;
    const int first = flow.beginPositionRebuild();
    const int second = flow.beginPositionRebuild();
    EXPECT_NE (first, second);
    EXPECT_TRUE (flow.positionRebuildInFlight());

    EXPECT_FALSE (flow.acceptPositionRebuild (first)); // overtaken: changes nothing
    EXPECT_TRUE (flow.positionRebuildInFlight());
    EXPECT_TRUE (flow.acceptPositionRebuild (second));
    EXPECT_FALSE (flow.positionRebuildInFlight());
}

TEST (ResumeFlowRebuild, ADroppedRebuildLandsStaleAndAnUnstartedOneIsNotInFlight)
{
    ResumeFlow flow;
    const int running = flow.beginPositionRebuild();
    flow.dropPositionRebuild();
    EXPECT_FALSE (flow.positionRebuildInFlight());
    EXPECT_FALSE (flow.acceptPositionRebuild (running));

    const int unstarted = flow.beginPositionRebuild();
    flow.positionRebuildNotStarted();
    EXPECT_FALSE (flow.positionRebuildInFlight());
    EXPECT_TRUE (flow.acceptPositionRebuild (unstarted)); // its generation is still the newest
}

TEST (ResumeFlowRebuild, TheEndForgetsTheAdoptedMeasurementButNotTheRebuildsGeneration)
{
    ResumeFlow flow;
    auto& record = flow.beginAdoption();
    record.mode = "resume";
    record.newMeasurementId = "m-1";
    flow.setExistingFileCount (4);
    flow.setHasGeoMeasuredChannels (true);
    EXPECT_TRUE (flow.isActive());
    const int running = flow.beginPositionRebuild();

    flow.end();
    EXPECT_FALSE (flow.isActive());
    EXPECT_TRUE (flow.context().newMeasurementId.isEmpty());
    EXPECT_EQ (flow.context().existingFileCount, 0);
    EXPECT_FALSE (flow.hasGeoMeasuredChannels());
    // The end alone does not make a rebuild stale; the session reset drops it on its own.
    EXPECT_TRUE (flow.acceptPositionRebuild (running));
}
} // namespace
} // namespace RezovErizo::Testing

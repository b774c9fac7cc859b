// The diagnostic captures on their own, with a recording host and archiver in the
// controller's and the worker's place.

#include "wizard/capture_processing/diagnostic_captures.h"

#include "wizard/capture_processing/recorded_position.h"
#include "wizard/upload/diag_archiver.h"

#include <gtest/gtest.h>

#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::DiagRecord;

/** Answers what a record asks of the rest of the wizard, and counts the folder and
    sequence it took. */
struct RecordingDiagHost final : Wizard::DiagnosticCaptureHost
{
    bool offlineCaptureArmed() const override { return offline; }
    std::optional<DiagLane> diagLane() const override { return lane; }
    std::optional<SweepFacts> sweepFacts() const override { return sweep; }
    juce::File sessionSubfolder (const juce::String& name) override
    {
        folders.add (name);
        return juce::File ("/session").getChildFile (name);
    }
    int nextCaptureSequence() override { return sequence++; }

    bool offline = false;
    std::optional<DiagLane> lane = DiagLane { true, true, "m7", 3 };
    std::optional<SweepFacts> sweep = SweepFacts { 48000, 96000, 4800, 1234 };
    juce::StringArray folders;
    int sequence = 10;
};

/** Keeps what it is handed instead of writing files. */
struct RecordingArchiver final : Wizard::DiagArchiver
{
    void setRecordCallback (std::function<void (const DiagRecord&)>) override {}
    void stop() override { stopped = true; }
    void archiveTakeCapture (const DiagRecord& record) override { finals.push_back (record); }
    void archive (DiagRecord& record, const juce::AudioBuffer<float>&) override { queued.push_back (record.sequence); }
    void setOutputFolder (const juce::File& folder) override { outputFolder = folder; }
    bool isStopped() const override { return stopped; }

    bool stopped = false;
    std::vector<DiagRecord> finals;
    std::vector<int> queued;
    juce::File outputFolder;
};

struct Captures
{
    RecordingDiagHost host;
    RecordingArchiver* archiver = new RecordingArchiver();
    Wizard::DiagnosticCaptures captures { host, std::unique_ptr<Wizard::DiagArchiver> (archiver) };
};
} // namespace

TEST (DiagnosticCaptures, NoRecordWhileDiagnosticsAreOffAndNothingTakenForOne)
{
    using Host = Wizard::DiagnosticCaptureHost;
    const struct
    {
        const char* name;
        std::function<void (Captures&)> setUp;
    } cases[] = {
        { "offline capture", [] (Captures& c) { c.host.offline = true; } },
        { "no upload service", [] (Captures& c) { c.host.lane.reset(); } },
        { "no measurement yet", [] (Captures& c) { c.host.sweep.reset(); } },
        { "the lane refuses the active measurement", [] (Captures& c) { c.host.lane = Host::DiagLane { true, false, "m7", 3 }; } },
        { "the lane stopped", [] (Captures& c) { c.captures.laneStopped(); } },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        Captures c;
        k.setUp (c);
        EXPECT_FALSE (c.captures.makeRecord ("listening").has_value());
        EXPECT_TRUE (c.host.folders.isEmpty());
        EXPECT_EQ (c.host.sequence, 10) << "the capture sequence is not spent";
    }
}

TEST (DiagnosticCaptures, ARecordTakesTheSessionsFactsAndWaitsForItsCapturesFate)
{
    Captures c;
    auto first = c.captures.makeRecord ("listening");
    ASSERT_TRUE (first.has_value());
    EXPECT_EQ (first->sequence, 10);
    EXPECT_EQ (first->measurementId, "m7");
    EXPECT_EQ (first->diagEpoch, 3u);
    EXPECT_EQ (first->fs, 48000);
    EXPECT_EQ (first->takeTotal, 96000);
    EXPECT_EQ (first->startSilence, 4800);
    EXPECT_EQ (first->streamStart, 1234);
    EXPECT_GT (first->startMs, 0);
    EXPECT_EQ (c.archiver->outputFolder, juce::File ("/session/Diag"));

    // Without an active measurement the record carries no id, and the folder is set once.
    c.host.lane = Wizard::DiagnosticCaptureHost::DiagLane { false, false, "", 4 };
    auto geo = c.captures.makeRecord ("geo");
    ASSERT_TRUE (geo.has_value());
    EXPECT_TRUE (geo->measurementId.isEmpty());
    EXPECT_EQ (geo->startMs, first->startMs);
    EXPECT_EQ (c.host.folders, juce::StringArray ("Diag"));

    const juce::AudioBuffer<float> audio (1, 16);
    first->physicalChannel = 2;
    first->roundSeq = 5;
    first->slot = 1;
    c.captures.archiveCapture (*first, audio);
    geo->geoRowGeneration = 8;
    c.captures.archiveCapture (*geo, audio);
    auto older = *c.captures.makeRecord ("listening");
    older.physicalChannel = 3;
    older.roundSeq = 4;
    c.captures.archiveCapture (older, audio);
    EXPECT_EQ (c.archiver->queued, (std::vector<int> { 10, 11, 12 }));

    ASSERT_NE (c.captures.pendingListeningRecord (2, 5), nullptr);
    EXPECT_EQ (c.captures.pendingListeningRecord (2, 4), nullptr);
    ASSERT_NE (c.captures.pendingGeoRecord (8), nullptr);
    EXPECT_EQ (c.captures.pendingGeoRecord (8)->sequence, 11);

    // The position's round takes its id and server name; the older round is aborted; the
    // geometry record waits for its row.
    Wizard::RecordedPosition position;
    position.stableId = 42;
    position.uploadOrdinal = 3;
    position.fileChannelIndexes = { 0, 1 };
    c.captures.stampPositionRecords (position, 5);
    ASSERT_EQ (c.archiver->finals.size(), 2u);
    EXPECT_EQ (c.archiver->finals[0].positionStableId, 42);
    EXPECT_EQ (c.archiver->finals[0].serverName, "003001.wav");
    EXPECT_EQ (c.archiver->finals[0].disposition, -1);
    EXPECT_EQ (c.archiver->finals[1].disposition, (int) Wizard::DiagDisposition::listeningPositionAbort);
    EXPECT_EQ (c.captures.pendingListeningRecord (2, 5), nullptr);

    c.captures.archiveGeoRecords (0);
    ASSERT_EQ (c.archiver->finals.size(), 3u);
    EXPECT_EQ (c.archiver->finals[2].sequence, 11);
    EXPECT_EQ (c.archiver->finals[2].disposition, 0);
    EXPECT_EQ (c.captures.pendingGeoRecord (8), nullptr);
}
} // namespace RezovErizo::Testing

// The Orskel program itself, started as the knob helper starts it (no arguments, the
// token on its standard input, its output on the null device) by the stand-in Tilmet on
// the real local channel of a temporary runtime folder.
#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"
#include "support/fake_tilmet.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace RezovErizo;
using RezovErizo::Testing::FakeTilmet;
using RezovErizo::Testing::LinkChild;
using RezovErizo::Testing::steadyNowMs;
using RezovErizo::Testing::waitUntil;
using Bytes = std::vector<uint8_t>;

namespace
{
// Upper bound for waits that an event is expected to end. Timing is asserted separately from
// recorded times, so a loaded machine makes a test slower without failing it here.
constexpr int hangGuardMs = 60000;

class OrskelProcess : public ::testing::Test
{
protected:
    Testing::TempHome home;
    std::unique_ptr<FakeTilmet> tilmet = std::make_unique<FakeTilmet>();
    FakeTilmet::Token token {};
    std::unique_ptr<LinkChild> child;

    void SetUp() override
    {
        ASSERT_TRUE (tilmet->isListening()) << tilmet->error();
        token = FakeTilmet::randomToken();
    }

    /** Starts Orskel as the helper does; the stand-in expects its hello. */
    void spawn (bool underMiddleProcess = false, bool writeToken = true)
    {
        child = std::make_unique<LinkChild> (ORSKEL_PATH, underMiddleProcess);
        ASSERT_TRUE (child->isRunning());
        if (tilmet != nullptr)
            tilmet->expectChild (token, child->pid());
        // A failed ASSERT here leaves spawn, not the calling test. Callers that pass false for
        // writeToken write the token themselves.
        if (writeToken)
            ASSERT_TRUE (child->writeInput (token.data(), token.size()));
    }

    // The link list comes after the stamp exchange, so the first one shows that the handshake is
    // over. Tests that close the channel or kill the parent need this, because the exit code
    // differs before and after that point.
    void waitForRelaying()
    {
        ASSERT_TRUE (waitUntil ([this] { return ! tilmet->framesOfType (LocalFrame::L_LINKS).empty(); }, hangGuardMs));
    }

    /** Every frame the child sent, checked by an independent decoder. */
    void checkFramesWithPythonDecoder()
    {
        juce::TemporaryFile file (".hex");
        juce::String lines;
        // One frame per line as hex without spaces (group size 0), header included.
        for (auto& frame : tilmet->frames())
            lines << juce::String::toHexString (frame.data(), static_cast<int> (frame.size()), 0) << "\n";
        ASSERT_TRUE (file.getFile().replaceWithText (lines));
        juce::ChildProcess decoder;
        ASSERT_TRUE (decoder.start (juce::StringArray { "/usr/bin/python3", CHECK_LOCAL_FRAMES_SCRIPT, file.getFile().getFullPathName() }));
        // Reading all output blocks until the decoder ends, so the exit code on the next line is
        // final. The output is shown if the decoder rejects a frame.
        const auto output = decoder.readAllProcessOutput();
        EXPECT_EQ (decoder.getExitCode(), 0u) << output;
    }
};

// A frame starts with an 8-byte header whose byte 2 is the type. The frame must be at least 8
// bytes long, or the range is invalid.
Bytes payloadOf (const Bytes& frame)
{
    return Bytes (frame.begin() + 8, frame.end());
}

// The order number sits in the last two bytes, low byte first: 0x0203 is sent as 03 02.
Bytes dial (uint16_t order)
{
    const Bytes p = { 0x0A, 0x0B, 0x0C, 2, 0, 0, static_cast<uint8_t> (order & 0xFF), static_cast<uint8_t> (order >> 8) };
    return LocalFrame::makeFrame (LocalFrame::L_WIFI_DIAL, 0, p.data(), p.size());
}
} // namespace

TEST_F (OrskelProcess, FifteenBytesThenEndOfInputExitWith2WithoutConnecting)
{
    spawn (false, false);
    // One byte short of the 16-byte token, so closing the input ends the read before the token is
    // complete.
    ASSERT_TRUE (child->writeInput (token.data(), 15));
    child->closeInput();
    EXPECT_EQ (child->waitForExit (hangGuardMs), 2);
    EXPECT_EQ (tilmet->acceptedConnections(), 0);
}

TEST_F (OrskelProcess, ATokenInPiecesIsReadWholeThenHelloStampAndRelayingFollow)
{
    spawn (false, false);
    const size_t pieces[] = { 5, 5, 6 };
    size_t at = 0;
    for (auto size : pieces)
    {
        ASSERT_TRUE (child->writeInput (token.data() + at, size));
        at += size;
        std::this_thread::sleep_for (std::chrono::milliseconds (30)); // separate reads, not a condition
    }
    waitForRelaying();
    EXPECT_EQ (tilmet->childHellosAccepted(), 1);

    const auto frames = tilmet->frames();
    ASSERT_GE (frames.size(), 3u);
    // 28 bytes are the 8-byte header, 16 bytes of token and 4 bytes of process id.
    ASSERT_EQ (frames[0].size(), 28u);
    EXPECT_EQ (frames[0][2], LocalFrame::L_CHILD_HELLO);
    EXPECT_EQ (Bytes (frames[0].begin() + 8, frames[0].begin() + 24), Bytes (token.begin(), token.end()));
    EXPECT_EQ (LocalFrame::readU32 (frames[0].data() + 24), static_cast<uint32_t> (child->pid()));

    // 40 bytes are the 8-byte header and the 32-byte stamp, which must equal the stamp this test
    // was built with.
    ASSERT_EQ (frames[1].size(), 40u);
    EXPECT_EQ (frames[1][2], LocalFrame::L_BUILD_STAMP);
    Bytes stamp (32, 0);
    KnobBuildStamp::copyBuildStamp (KnobBuildStamp::thisBuild(), stamp.data());
    EXPECT_EQ (payloadOf (frames[1]), stamp);

    EXPECT_EQ (payloadOf (tilmet->framesOfType (LocalFrame::L_LINKS).front()), (Bytes { 0, 0 }));
    checkFramesWithPythonDecoder();
}

TEST_F (OrskelProcess, BeforeTheMaskStartsWifiADialIsAnsweredWithOutcome6AndOrder0WithNothing)
{
    spawn();
    waitForRelaying();
    // Order 0 goes first, so the answer to the second dial marks the point by which an answer to
    // order 0 would have been seen. A single result then means order 0 was passed over.
    ASSERT_TRUE (tilmet->sendFrame (dial (0)));
    ASSERT_TRUE (tilmet->sendFrame (dial (0x0203)));
    ASSERT_TRUE (waitUntil ([this] { return ! tilmet->framesOfType (LocalFrame::L_WIFI_DIAL_RESULT).empty(); }, hangGuardMs));
    const auto results = tilmet->framesOfType (LocalFrame::L_WIFI_DIAL_RESULT);
    ASSERT_EQ (results.size(), 1u);
    // Knob id, outcome 6, order 0x0203 low byte first, and link id 0 because no link was made.
    EXPECT_EQ (payloadOf (results[0]), (Bytes { 0x0A, 0x0B, 0x0C, 6, 0x03, 0x02, 0, 0 }));
    checkFramesWithPythonDecoder();
}

TEST_F (OrskelProcess, TheLiveLinkListGoesOutAboutOnceASecond)
{
    spawn();
    // Three lists give two gaps to measure.
    ASSERT_TRUE (waitUntil ([this] { return tilmet->framesOfType (LocalFrame::L_LINKS).size() >= 3; }, hangGuardMs));
    const auto frames = tilmet->frames();
    // Arrival times share their index with the frames. They are copied second, so a frame that
    // comes in between cannot leave an index without its time.
    const auto arrivals = tilmet->frameArrivalsMs();
    std::vector<int64_t> lists;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i][2] == LocalFrame::L_LINKS)
            lists.push_back (arrivals[i]);
    // Not sooner than a second apart; later only on a loaded machine.
    EXPECT_GE (lists[1] - lists[0], 950);
    // The 50 ms below a second allow for an earlier list that was delayed on its way, which
    // shortens the measured gap.
    EXPECT_GE (lists[2] - lists[1], 950);
}

TEST_F (OrskelProcess, AnotherBuildOrAStampWithoutZeroExitsWith4AfterOnlyHelloAndStamp)
{
    for (auto answer : { FakeTilmet::StampAnswer::another, FakeTilmet::StampAnswer::unterminated })
    {
        tilmet.reset(); // the service's name is free again only once the last one is gone
        tilmet = std::make_unique<FakeTilmet>();
        ASSERT_TRUE (tilmet->isListening());
        // Set before spawn, because the child sends its stamp right after the hello.
        tilmet->setStampAnswer (answer);
        spawn();
        EXPECT_EQ (child->waitForExit (hangGuardMs), 4);
        EXPECT_EQ (tilmet->childHellosAccepted(), 1);
        const auto frames = tilmet->frames();
        // Exactly two frames: no link list followed, so the child did not begin relaying.
        ASSERT_EQ (frames.size(), 2u);
        EXPECT_EQ (frames[0][2], LocalFrame::L_CHILD_HELLO);
        EXPECT_EQ (frames[1][2], LocalFrame::L_BUILD_STAMP);
        child.reset();
    }
}

TEST_F (OrskelProcess, NoStampExitsWith4About5000MsAfterTheStampWentOut)
{
    tilmet->setStampAnswer (FakeTilmet::StampAnswer::silence);
    spawn();
    EXPECT_EQ (child->waitForExit (hangGuardMs), 4);
    const auto arrivals = tilmet->frameArrivalsMs();
    ASSERT_EQ (arrivals.size(), 2u);
    // Measured from the stamp's arrival, which can be slightly later than the child's own start of
    // the wait; hence 10 ms less than 5000.
    EXPECT_GE (child->exitedAtMs() - arrivals[1], 4990);
}

TEST_F (OrskelProcess, TheChannelClosingWhileWaitingForTheStampExitsWith4)
{
    tilmet->setStampAnswer (FakeTilmet::StampAnswer::silence);
    spawn();
    // Hello and stamp are both in, so the close falls into the wait for the answer and not into an
    // earlier step.
    ASSERT_TRUE (waitUntil ([this] { return tilmet->frameCount() >= 2; }, hangGuardMs));
    const int64_t closedAt = steadyNowMs();
    tilmet->closeConnections();
    EXPECT_EQ (child->waitForExit (hangGuardMs), 4);
    EXPECT_LT (child->exitedAtMs() - closedAt, 4990); // the close ended the wait, not the stamp's time-out
}

TEST_F (OrskelProcess, AWrongProcessIdInTheHelloIsRefusedAndTheChildExitsWith4)
{
    spawn (false, false);
    // Replaces the record that spawn made with the right id. It has to happen before the token is
    // written, since the child says hello once it has the token.
    tilmet->expectChild (token, child->pid() + 1); // the helper's record names another process
    ASSERT_TRUE (child->writeInput (token.data(), token.size()));
    EXPECT_EQ (child->waitForExit (hangGuardMs), 4);
    EXPECT_EQ (tilmet->childHellosRefused(), 1);
}

TEST_F (OrskelProcess, TheChannelClosingWhileRelayingExitsWith0)
{
    spawn();
    waitForRelaying();
    // The same close gives exit code 4 while the stamp is awaited; once relaying has begun it is a
    // normal end with 0.
    tilmet->closeConnections();
    EXPECT_EQ (child->waitForExit (hangGuardMs), 0);
}

TEST_F (OrskelProcess, TheParentDyingWhileRelayingExitsWith0)
{
    // With a process in between, Orskel's parent can be killed while the test itself lives on to
    // see the exit.
    spawn (true);
    waitForRelaying();
    child->killParent();
    EXPECT_EQ (child->waitForExit (hangGuardMs), 0);
    EXPECT_TRUE (waitUntil ([this] { return tilmet->openConnections() == 0; }, hangGuardMs));
}

TEST_F (OrskelProcess, SlowWithNobodyListeningItTriesFor45750MsThenExitsWith3)
{
    // Frees the service's name so that nothing listens; spawn then skips its expectation.
    tilmet.reset();
    const int64_t startedAt = steadyNowMs();
    spawn();
    // A ceiling of its own, because the 60 s guard would leave little room above the 45.75 s of
    // trying.
    EXPECT_EQ (child->waitForExit (120000), 3);
    EXPECT_GE (child->exitedAtMs() - startedAt, 45750);
}

// The single-take path as the controller runs it, on a headless controller with the
// session's recording fakes: a clean room take judged and saved (the position then ends),
// failed sweeps swept again in queue order, the combine at the third failed sweep (aligned
// and combined, or the least noisy take alone when the judge's locks disagree, or the first
// take when no combine is possible), commits that arrive after the position was left, and
// the position upload queue and the OS input-level tally of the controller.

#include "../../wizard/shell/faked_session_controller.h"
#include "../dsp/dsp_fixture_files.h"

#include "support/temp_home.h"
#include "support/wait_until.h"
#include "wizard/capture_processing/single_take_judge.h"
#include "wizard/listening/listening_take_commit.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_files.h"
#include "wizard/upload/session_upload.h"
#include "wizard/resume/speaker_removal.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

using Take = std::shared_ptr<const juce::AudioBuffer<float>>;

// The noise depends on the seed, so takes made with different seeds are unrelated signals of the
// same kind.
Take noiseTake (std::uint64_t seed, int samples)
{
    const auto noise = DspFixtures::splitmixUniform (seed, (std::size_t) samples);
    auto take = std::make_shared<juce::AudioBuffer<float>> (1, samples);
    for (int i = 0; i < samples; ++i)
        take->setSample (0, i, (float) noise[(std::size_t) i]);
    return take;
}

/** A failed verdict whose score is cmax / limit of below_x1 (limit 225). */
std::shared_ptr<const Wizard::SweepNoiseResult> failedAt (int lag, int belowX1)
{
    auto r = std::make_shared<Wizard::SweepNoiseResult>();
    r->supported = r->computed = r->locked = true;
    r->why = "";
    r->lag = lag;
    // The other eight values stay 0, so this one alone decides the verdict: 300 gives 300 / 225 =
    // 1.333. It must be above 225, or the limits would let the sweep pass and the result would not
    // be a failed one.
    r->cmax[1] = belowX1;
    Wizard::applySweepNoiseLimits (*r);
    return r;
}

// Fixture for driving the path from chosen points. Tests set up the capture state by hand, hand in
// a finished sweep with its verdict through commit(), and then read the log, the events and the
// state. Saves run on after a commit returns, so their results are polled for with waitUntil.
class SingleTakePathTest : public FakedSessionController
{
protected:
    void SetUp() override
    {
        onController ([this] (WebWizardController& c) {
            // The rate selects the profile row and the alignment width, so it is fixed before any
            // sweep is committed; one test below replaces it with a rate that has no row.
            devices.sampleRate = 48000.0;
            auto& capture = Probe::captureState (c);
            capture.multiTakeSessionMode = false;
            capture.positionRoundSeq = 0;
        });
    }

    /** A position over the channels with the cursor at index `cursor`. */
    void position (juce::Array<int> channels, int cursor, bool allStarted)
    {
        onController ([=] (WebWizardController& c) {
            auto& capture = Probe::captureState (c);
            capture.listeningChannels = channels;
            capture.positionChannels = channels;
            // The cursor is an index into the listening channels, not a channel number. An index
            // equal to the list's size means that each queued channel has had its turn, and -1
            // means that no position is open.
            capture.listeningChannelIndex = cursor;
            capture.positionChannelsStarted = allStarted;
            capture.pathCalls.clear();
        });
    }

    /** The channel's noise lists as a third failed sweep finds them: two takes already. */
    void twoFailedSweeps (int channel, std::vector<int> lags, std::vector<double> scores, int samples)
    {
        onController ([=] (WebWizardController& c) {
            auto& state = Probe::captureState (c).channelCaptureStates[channel];
            // A fresh state replaces whatever the channel held, so the lists start empty.
            state = std::make_unique<Wizard::ChannelCaptureState>();
            for (std::size_t i = 0; i < 2; ++i)
            {
                // The five lists run in parallel: entry i of each describes the same failed take,
                // so they have to grow and be cleared together.
                state->noiseTakes.push_back (noiseTake (10 + i, samples));
                // The starts are 100 and 200, and the tests pass 300 for the third take, so the
                // stream start of the exported take tells which one was chosen.
                state->noiseTakeStarts.push_back (100 * (std::int64_t) (i + 1));
                state->noiseTakeLags.push_back (lags[i]);
                state->noiseTakeScores.push_back (scores[i]);
                state->noiseTakeWhys.push_back ("below_x1");
            }
            // The count covers the sweep about to be committed as well, so it is 3 with two failed
            // takes on the lists.
            state->sweepNoiseSweeps = 3;
        });
    }

    void commit (int channel, Take take, std::int64_t start, int sweep, std::shared_ptr<const Wizard::SweepNoiseResult> r)
    {
        // Capturing by reference works because the call has been carried out by the time
        // onController returns; the getters below rely on the same.
        onController ([&] (WebWizardController& c) { Probe::commitSingleTakeSweep (c, channel, take, start, sweep, r); });
    }

    juce::StringArray pathCalls()
    {
        juce::StringArray calls;
        onController ([&] (WebWizardController& c) { calls = Probe::capture (c).pathCalls; });
        return calls;
    }

    /** The channel's save ran to its end (written or refused); once the position it
        finished was completed, the channel is one of a recorded position's. */
    bool saveRan (int channel)
    {
        bool ran = false;
        onController ([&] (WebWizardController& c) {
            // The state can already be gone when the position has been completed, hence the null
            // check and the second look in the recorded positions.
            if (auto* state = stateOf (c, channel))
                ran = state->saveFinished;
            for (const auto& recorded : Probe::capture (c).recordedPositions)
                ran = ran || recorded.channels.contains (channel);
        });
        return ran;
    }

    /** The channel's capture stream start: its state's, or once its position was completed
        and the states dropped, the recorded position's; -2 when neither has it. */
    std::int64_t streamStartOf (WebWizardController& c, int channel)
    {
        if (auto* state = stateOf (c, channel))
            return state->captureStreamStart;
        // Channels and stream starts are matched by index, and the size check keeps a shorter list
        // of starts from being read past its end.
        for (const auto& recorded : Probe::capture (c).recordedPositions)
            if (const int i = recorded.channels.indexOf (channel); i >= 0 && i < recorded.streamStarts.size())
                return recorded.streamStarts[i];
        return -2;
    }

    /** The position was completed: its cursor is gone and no job is left. */
    bool positionFinished()
    {
        bool finished = false;
        onController ([&] (WebWizardController& c) {
            // Cursor and jobs are read in one controller call, so both answers belong to the same
            // moment.
            finished = Probe::capture (c).listeningChannelIndex == -1 && ! Probe::dspJobs (c).busy();
        });
        return finished;
    }

    /** The channel's state, made when missing, as the capture start makes it. */
    static Wizard::ChannelCaptureState& stateFor (WebWizardController& c, int channel)
    {
        // Indexing the map adds an empty entry for a new channel, which is then filled in;
        // stateOf() below looks up without adding one.
        auto& state = Probe::captureState (c).channelCaptureStates[channel];
        if (state == nullptr)
            state = std::make_unique<Wizard::ChannelCaptureState>();
        return *state;
    }

    Wizard::ChannelCaptureState* stateOf (WebWizardController& c, int channel)
    {
        auto& states = Probe::captureState (c).channelCaptureStates;
        // A lookup with find leaves the map unchanged, so a test can check that a commit did not
        // create a state for an unknown channel.
        const auto found = states.find (channel);
        return found == states.end() ? nullptr : found->second.get();
    }

    bool idle()
    {
        bool result = false;
        // This looks at the jobs alone, unlike positionFinished(), which also wants the cursor
        // gone.
        onController ([&] (WebWizardController& c) { result = ! Probe::dspJobs (c).busy(); });
        return result;
    }

    bool logged (const juce::String& line) const { return logLines().contains (line); }

    // For lines that go on with measured numbers, which a test cannot know in advance.
    bool loggedStartingWith (const juce::String& prefix) const
    {
        for (const auto& line : logLines())
            if (line.startsWith (prefix))
                return true;
        return false;
    }
};

TEST_F (SingleTakePathTest, ACleanRoomTakePassesIsSavedAndEndsThePosition)
{
    const auto room = DspFixtures::readDoubles ("single_take_room_take_48000.bin");
    // The length has to match the 48 kHz profile exactly, or the judge would pass the take as
    // unsupported and the PASS line below would differ. 716800 samples are about 14.9 s.
    ASSERT_EQ (room.size(), 716800u) << "fixture missing or unreadable";
    position ({ 0 }, 0, false);
    onController ([&] (WebWizardController&) {
        // The recording must be in the processor before completion is announced, because that is
        // where the controller takes it from.
        auto& recording = parts.processor->editRecording();
        recording.setSize (1, (int) room.size());
        for (int i = 0; i < (int) room.size(); ++i)
            recording.setSample (0, i, (float) room[(std::size_t) i]);
    });
    // The sweep's end is reported through the listener interface, so this test goes through the
    // judge itself rather than handing in a ready verdict by commit().
    onController ([] (WebWizardController& c) { static_cast<Wizard::MeasurementStatusListener&> (c).measurementCompleted (0); });
    ASSERT_TRUE (waitUntil ([&] { return positionFinished(); }, 600000)) // minutes: a sanitizer build on a busy machine
        << pathCalls().joinIntoString (", ");

    EXPECT_TRUE (logged ("WebWizard: sweep-noise ch 0 sweep 1/3 PASS (supported=1 computed=1 locked=1 why=pass)"));
    // By now the position is completed, so the channel is usually found among the recorded
    // positions rather than by its state.
    EXPECT_TRUE (waitUntil ([&] { return saveRan (0); })) << logLines().joinIntoString ("\n");
    EXPECT_TRUE (events ("onTakeNoiseRetry").empty());
    onController ([] (WebWizardController& c) {
        const auto& recorded = Probe::capture (c).recordedPositions;
        // These assertions guard the indexing after them; a failing one leaves the lambda, not the
        // whole test.
        ASSERT_EQ (recorded.size(), 1);
        ASSERT_EQ (recorded[0].files.size(), 1);
        EXPECT_TRUE (juce::File (recorded[0].files[0]).existsAsFile()) << recorded[0].files[0];
    });
}

TEST_F (SingleTakePathTest, AFailedSweepIsSweptAgainAfterTheChannelsStillWaiting)
{
    struct Case
    {
        const char* name;
        int cursor;
        bool allStarted;
        bool startedNow;
    };
    // With the cursor at 1, the retry is queued behind the waiting channels. With the cursor at 3,
    // past the end of a list of three, the added entry is the one the cursor points to, so it
    // starts at once as 4/4.
    const Case cases[] = { { "others still queued", 1, false, false }, { "every channel started", 3, true, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        position ({ 0, 1, 2 }, c.cursor, c.allStarted);
        onController ([] (WebWizardController& ctl) {
            // States from the previous case are dropped, so channel 0 comes in with no failed
            // takes and its first sweep counted.
            Probe::captureState (ctl).channelCaptureStates.clear();
            stateFor (ctl, 0).sweepNoiseSweeps = 1;
        });
        commit (0, noiseTake (1, 480), 640, 1, failedAt (480, 300));

        const auto retries = events ("onTakeNoiseRetry");
        ASSERT_EQ (retries.size(), 1u);
        // The event is compared as text, so the order of its keys counts too.
        EXPECT_EQ (juce::JSON::toString (retries[0], true), R"({"channel": 0, "takes": 1, "reason": "sweep_noise"})");
        EXPECT_TRUE (logged ("WebWizard: sweep-noise ch 0 sweep 1/3 FAIL why=below_x1 lag=480 cmax=[0,300,0,0,0,0,0,0,0] "
                             "ffrac=[0.0000,0.0000,0.0000]"));
        // Comparing with the flag checks both ways: the measurement starts in the second case and
        // must not start in the first.
        EXPECT_EQ (loggedStartingWith ("WebWizard: measuring channel 0 (4/4)"), c.startedNow);
        if (c.startedNow)
        {
            // The retry started at once (the faked engine then gives the position up: there is no device).
            onController ([] (WebWizardController& ctl) { Probe::measurementManager (ctl)->stopMeasurement(); });
            // The jobs have to settle before the case ends. The state checks below are skipped,
            // since the position has been given up.
            ASSERT_TRUE (waitUntil ([&] { return idle(); }));
            continue;
        }
        onController ([&] (WebWizardController& ctl) {
            const auto& capture = Probe::capture (ctl);
            // Channel 0 now stands in the list twice, and its second turn comes after channels 1
            // and 2.
            EXPECT_EQ (capture.listeningChannels, juce::Array<int> ({ 0, 1, 2, 0 }));
            auto* state = stateOf (ctl, 0);
            // The failed take is kept with its start, lock, score and reason, because a third
            // failure needs them to choose or combine.
            ASSERT_EQ (state->noiseTakes.size(), 1u);
            EXPECT_EQ (state->noiseTakeStarts[0], 640);
            EXPECT_EQ (state->noiseTakeLags[0], 480);
            EXPECT_DOUBLE_EQ (state->noiseTakeScores[0], 300.0 / 225.0);
            EXPECT_STREQ (state->noiseTakeWhys[0], "below_x1");
        });
        // A failed sweep with a retry ahead must not be saved yet.
        EXPECT_FALSE (saveRan (0));
    }
}

TEST_F (SingleTakePathTest, APassOnTheSecondSweepDropsTheFailedFirst)
{
    // The only channel has had its turn, so a pass leaves nothing to sweep and the position can
    // end.
    position ({ 0 }, 1, true);
    onController ([] (WebWizardController& ctl) {
        auto& state = stateFor (ctl, 0);
        state.noiseTakes.push_back (noiseTake (1, 480));
        state.noiseTakeStarts.push_back (10);
        state.noiseTakeLags.push_back (480);
        state.noiseTakeScores.push_back (1.4);
        state.noiseTakeWhys.push_back ("below_x1");
        state.sweepNoiseSweeps = 2;
    });
    auto passed = std::make_shared<Wizard::SweepNoiseResult>();
    passed->supported = passed->computed = true;
    // A sweep without a lock cannot be judged for noise and counts as a pass, so this verdict ends
    // the retries just as a clean one would.
    passed->why = "nolock";
    commit (0, noiseTake (2, 480), 900, 2, passed);
    EXPECT_TRUE (logged ("WebWizard: sweep-noise ch 0 sweep 2/3 PASS (supported=1 computed=1 locked=0 why=nolock)"));
    onController ([this] (WebWizardController& ctl) {
        auto* state = stateOf (ctl, 0);
        EXPECT_TRUE (state->noiseTakes.empty());
        EXPECT_TRUE (state->noiseTakeScores.empty());
        // The start is that of the passing sweep, 900, and not the 10 of the failed one.
        EXPECT_EQ (state->captureStreamStart, 900);
    });
    EXPECT_TRUE (waitUntil ([&] { return saveRan (0); })) << logLines().joinIntoString ("\n");
    EXPECT_TRUE (waitUntil ([&] { return positionFinished(); }));
}

TEST_F (SingleTakePathTest, TheThirdFailureExportsTheLeastNoisyTakeWhenTheLocksDisagree)
{
    position ({ 0 }, 1, true);
    // Together with the lock at 3700 below, the span is 3700 - 1200 = 2500, over the 2400 allowed
    // at 48 kHz. The scores are 1.5, 1.2 and 270 / 225 = 1.2; the tie goes to the earlier take, so
    // capture 2 is exported.
    twoFailedSweeps (0, { 1200, 1200 }, { 1.5, 1.2 }, 4800);
    commit (0, noiseTake (3, 4800), 300, 3, failedAt (3700, 270)); // score 1.2

    EXPECT_TRUE (events ("onTakeNoiseRetry").empty()) << "the third failure is never swept again";
    EXPECT_TRUE (logged ("WebWizard: sweep-noise cap ch 0 LAG-SANITY: detector locks span 2500 samples (> maxLag 2400): "
                         "NOT combining, exporting capture 2/3 alone (scores=[1.500,1.200,1.200])"));
    EXPECT_TRUE (waitUntil ([&] { return saveRan (0); })) << logLines().joinIntoString ("\n");
    onController ([this] (WebWizardController& ctl) {
        // The save may already have completed the position, so the start is read through the
        // helper that looks in both places.
        EXPECT_EQ (streamStartOf (ctl, 0), 200) << "the second take's stream start";
        if (auto* state = stateOf (ctl, 0))
            EXPECT_TRUE (state->noiseTakes.empty());
    });
}

TEST_F (SingleTakePathTest, TheThirdFailureCombinesTakesThatLockedTogether)
{
    position ({ 0 }, 1, true);
    // With 1260 for the third take the locks span 1260 - 1180 = 80 samples, well within 2400, so
    // the takes are combined.
    twoFailedSweeps (0, { 1200, 1180 }, { 1.5, 1.2 }, 4800);
    commit (0, noiseTake (3, 4800), 300, 3, failedAt (1260, 270));
    ASSERT_TRUE (waitUntil ([&] { return saveRan (0); }));

    EXPECT_FALSE (loggedStartingWith ("WebWizard: sweep-noise cap ch 0 LAG-SANITY"));
    // The prefix stops after the anchor's own lag of 0. The takes are unrelated noise, so the lags
    // found for the other two are not known beforehand.
    EXPECT_TRUE (loggedStartingWith ("WebWizard: sweep-noise cap combine ch 0 (3 sweeps, percellFreqMedian) "
                                     "why=[below_x1|below_x1|below_x1] lagToAnchor=[0.000,"));
    EXPECT_TRUE (loggedStartingWith ("WebWizard: sweep-noise cap combine ch 0 (3 sweeps, percellFreqMedian)"));
    bool sized = false;
    // The combined result has the common length of the takes, here 4800, although the lags printed
    // before it vary.
    for (const auto& line : logLines())
        sized = sized || (line.contains ("percellFreqMedian") && line.endsWith (" samples=4800"));
    EXPECT_TRUE (sized);
    onController ([this] (WebWizardController& ctl) {
        // The other takes are aligned on the first, so the result keeps the first one's place in
        // the stream.
        EXPECT_EQ (streamStartOf (ctl, 0), 100) << "the first take's stream start";
        if (auto* state = stateOf (ctl, 0))
            EXPECT_TRUE (state->noiseTakes.empty());
    });
}

TEST_F (SingleTakePathTest, WithoutAProfileRowTheFirstTakeIsExported)
{
    // No profile has a rate of 50000 Hz, which the log below shows as row=0.
    onController ([this] (WebWizardController&) { devices.sampleRate = 50000.0; });
    position ({ 0 }, 1, true);
    // The three locks are equal, so the spread rule does not step in and the missing row decides.
    // The first take is exported although its score of 1.5 is the worst of the three.
    twoFailedSweeps (0, { 1200, 1200 }, { 1.5, 1.2 }, 480);
    // The shorter third take brings the common length down to 400, the n in the log line.
    commit (0, noiseTake (3, 400), 300, 3, failedAt (1200, 270));
    // The dash is not ASCII, so the literal's bytes have to be read as UTF-8 for the lines to
    // match.
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("WebWizard: sweep-noise cap combine ch 0 impossible (K=3 n=400 row=0) "
                                                 "\xe2\x80\x94 exporting the first capture")));
    EXPECT_TRUE (waitUntil ([&] { return saveRan (0); })) << logLines().joinIntoString ("\n");
    onController ([this] (WebWizardController& ctl) { EXPECT_EQ (streamStartOf (ctl, 0), 100); });
}

TEST_F (SingleTakePathTest, ACommitAfterThePositionWasLeftDoesNothing)
{
    position ({ 0 }, -1, false);
    // The state exists and its count fits the commit, so the closed position alone is what makes
    // the first commit do nothing.
    onController ([] (WebWizardController& ctl) { stateFor (ctl, 0).sweepNoiseSweeps = 1; });
    commit (0, noiseTake (1, 480), 10, 1, failedAt (480, 300));
    commit (4, noiseTake (1, 480), 10, 1, failedAt (480, 300)); // a channel without a state
    EXPECT_TRUE (events ("onTakeNoiseRetry").empty());
    onController ([this] (WebWizardController& ctl) {
        EXPECT_TRUE (stateOf (ctl, 0)->noiseTakes.empty());
        // A commit for an unknown channel must not leave an empty state behind.
        EXPECT_EQ (stateOf (ctl, 4), nullptr);
    });
    EXPECT_FALSE (loggedStartingWith ("WebWizard: sweep-noise"));
}

// Fixture for queueing one recorded position of three files. Tests call queue() and then look at
// the names written back into the position, the offline rows and the log.
class PositionUploadQueueTest : public FakedSessionController
{
protected:
    void SetUp() override
    {
        folder = uniqueTempChild ("queue");
        ASSERT_TRUE (folder.createDirectory());
        // The third file of the position is left out on purpose, which gives the queue a missing
        // file to report. The content does not matter here, just that the files exist.
        for (const char* name : { "rec0000_ch000.wav", "rec0000_ch001.wav" })
            ASSERT_TRUE (folder.getChildFile (name).replaceWithText ("RIFF"));
        // Id, display index and ordinal are all different, so a name or log line built from the
        // wrong one is noticed.
        position.stableId = 7;
        position.displayIndex = 3;
        position.uploadOrdinal = 4;
        // These are channel numbers, while the file indexes below are places in the position.
        // Upload names use the index, and the rows carry the channel number as well.
        position.channels = { 2, 5, 6 };
        position.files = { folder.getChildFile ("rec0000_ch000.wav").getFullPathName(),
                           folder.getChildFile ("rec0000_ch001.wav").getFullPathName(),
                           folder.getChildFile ("rec0000_ch002.wav").getFullPathName() };
        position.fileChannelIndexes = { 0, 1, 2 };
        // The empty middle entry stands for a file without a preview.
        position.envelopes = { juce::Array<juce::var> { 1, 2 }, juce::var(), juce::Array<juce::var> { 3 } };
    }

    void TearDown() override { folder.deleteRecursively(); }

    void queue (bool offline)
    {
        onController ([&] (WebWizardController& c) {
            Probe::sessionFiles (c).offlineCaptureArmed = offline;
            // The position is passed by reference and written to: it receives its upload names
            // and, when it has none, an ordinal.
            Probe::queuePositionForStreamingUpload (c, position);
        });
    }

    juce::StringArray rows()
    {
        juce::StringArray found;
        onController ([&] (WebWizardController& c) {
            // Each row is flattened to one string, so a whole list can be compared at once.
            for (const auto& row : Probe::sessionFiles (c).offlineCaptureRows.rows())
                found.add (row.serverBasename + " " + row.positionId + " " + row.channelName);
        });
        return found;
    }

    bool logged (const juce::String& line) const { return logLines().contains (line); }

    juce::File folder;
    Wizard::RecordedPosition position;
};

TEST_F (PositionUploadQueueTest, EachFileGoesUnderItsPositionKeyAndGridName)
{
    queue (true);
    // A name is the ordinal and the file index, three digits each: ordinal 4 and index 1 give
    // 004001.wav. The missing third file still gets its name.
    EXPECT_EQ (position.uploadNames, juce::StringArray ({ "004000.wav", "004001.wav", "004002.wav" }));
    // Rows are made for existing files alone, so there are two. The position id comes from the
    // stable id 7, not from the ordinal.
    EXPECT_EQ (rows(), juce::StringArray ({ "004000.wav pos7_ch0 2", "004001.wav pos7_ch1 5" }));
    EXPECT_TRUE (logged ("WebWizard: position sid=7 file rec0000_ch002.wav (004002.wav) is missing - not uploaded"));
    // The count is of names given out, so it includes the missing file.
    EXPECT_TRUE (logged ("WebWizard: Queued 3 files for streaming upload (position sid=7, display=3, grid PPP=4)"));
    EXPECT_TRUE (logged ("WebWizard:   rec0000_ch001.wav -> 004001.wav"));
    onController ([] (WebWizardController& c) {
        auto& previews = Probe::sessionFiles (c).envelopePreviews;
        EXPECT_TRUE (previews.contains ("004000.wav"));
        EXPECT_FALSE (previews.contains ("004001.wav")) << "no thumbnail array";
        // The preview is stored under the upload name even though the file itself is missing.
        EXPECT_TRUE (previews.contains ("004002.wav"));
    });

    // Queued again: the same names, one per file.
    queue (true);
    // The names are built anew on each call; appending would give six.
    EXPECT_EQ (position.uploadNames.size(), 3);
}

TEST_F (PositionUploadQueueTest, OrdinalsAreAllocatedOnceAndTheGridIsEnforced)
{
    // Neither offline nor a server measurement: left for the create result.
    queue (false);
    // With nothing queued the names stay empty, so a later call can still do the work.
    EXPECT_TRUE (position.uploadNames.isEmpty());

    // A negative ordinal means that none has been allocated yet.
    position.uploadOrdinal = -1;
    // The high-water mark is the next ordinal to hand out: this position gets 98 and the following
    // one 99.
    onController ([] (WebWizardController& c) { Probe::streamingUpload (c).uploadGridHighWater = 98; });
    queue (true);
    EXPECT_EQ (position.uploadOrdinal, 98);
    EXPECT_EQ (position.uploadNames[0], "098000.wav");
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("WebWizard: position sid=7 had no upload ordinal \xe2\x80\x94 allocated 98")));

    auto second = position;
    second.stableId = 8;
    second.uploadOrdinal = -1;
    // The copy brings along the names from the first call, which would hide whether new ones were
    // added.
    second.uploadNames.clear();
    onController ([&] (WebWizardController& c) { Probe::queuePositionForStreamingUpload (c, second); });
    // The ordinal is allocated before the grid check, so it is kept although the position is
    // refused: 98 still fits and 99 does not.
    EXPECT_EQ (second.uploadOrdinal, 99);
    EXPECT_TRUE (second.uploadNames.isEmpty());
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("WebWizard: position sid=8 ordinal 99 exceeds the server grid \xe2\x80\x94 not queued")));

    Wizard::RecordedPosition empty;
    empty.stableId = 9;
    onController ([&] (WebWizardController& c) { Probe::queuePositionForStreamingUpload (c, empty); });
    // A position without files uses up no ordinal; it stays at -1, which the log line shows as the
    // grid number.
    EXPECT_EQ (empty.uploadOrdinal, -1);
    EXPECT_TRUE (logged ("WebWizard: Queued 0 files for streaming upload (position sid=9, display=0, grid PPP=-1)"));

    position.imported = true;
    // Clearing the old names first makes an empty list proof that the call added none.
    position.uploadNames.clear();
    queue (true);
    EXPECT_TRUE (position.uploadNames.isEmpty()) << "an imported position is the service's already";
}

TEST_F (PositionUploadQueueTest, TheOsInputLevelOfASessionThatDoesNotReadItIsCountedUnread)
{
    onController ([this] (WebWizardController& c) {
        state.deviceSelection.inputDeviceName = "Mic";
        state.deviceSelection.inputUid = "mic-uid";
        Probe::captureOsInputLevel (c);
        // The second call with the same device adds to the counts without marking the level as
        // changed.
        Probe::captureOsInputLevel (c);
        const auto& tally = state.osInputLevel;
        EXPECT_EQ (tally.readCount, 2);
        EXPECT_EQ (tally.unreadableCount, 2);
        EXPECT_EQ (tally.reason, "not_read");
        EXPECT_FALSE (tally.capturedThisSession);
        EXPECT_FALSE (tally.changed);
        EXPECT_EQ (tally.deviceName, "Mic");
        // Name and id are switched together, so this shows that another device sets the changed
        // mark but not which of the two decides it.
        state.deviceSelection.inputDeviceName = "Other";
        state.deviceSelection.inputUid = "other-uid";
        Probe::captureOsInputLevel (c);
        EXPECT_TRUE (state.osInputLevel.changed);
    });
}
// Adds nothing to the base fixture and just gives these tests a suite name of their own.
class MetadataAutosaveSyncTest : public FakedSessionController
{
};

TEST_F (MetadataAutosaveSyncTest, TheAutosaverFollowsTheMeasurementAndSavesOnlyWhenNothingRaces)
{
    // The second row is the one that saves. The rows after it keep its measurement and change one
    // condition each, so each condition is shown to block the save by itself.
    const struct
    {
        const char* name;
        const char* measurementId;
        bool submitted;
        const char* resumeMode;
        int pendingRemoval; // a switched-off loudspeaker whose removal is not committed; -1 none
        bool saves;
    } cases[] = {
        { "no measurement yet", "", false, "", -1, false },
        { "a live measurement", "m1", false, "", -1, true },
        { "submitted for calibration", "m1", true, "", -1, false },
        { "a resume under way", "m1", false, "resume", -1, false },
        { "a removal pending", "m1", false, "", 2, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::UploadManager::SessionState session;
        session.active = juce::String (c.measurementId).isNotEmpty();
        session.measurementId = c.measurementId;
        session.submitted = c.submitted;
        // The session has to be in place before the sync, which takes the measurement id from it.
        uploads.setSession (session);
        onController ([&] (WebWizardController& ctl) {
            Probe::resumeState (ctl).mode = c.resumeMode;
            auto& removals = Probe::speakerRemoval (ctl).disabledSpeakerChannels;
            removals.clear();
            if (c.pendingRemoval >= 0)
                removals.add (c.pendingRemoval);
            // The fake autosaver gathers calls across cases, so its records are emptied before
            // each sync.
            parts.autosaver->measurementIds.clear();
            parts.autosaver->dirtyMarks = 0;
            Probe::syncMetadataAutosaver (ctl);
            // The id is handed over exactly once per sync, even when empty or when saving is
            // blocked; an empty id still makes one entry in the list.
            EXPECT_EQ (parts.autosaver->measurementIds, juce::StringArray (c.measurementId));
            EXPECT_EQ (parts.autosaver->getMeasurementId(), c.measurementId);
            // Marking the metadata dirty is what leads to a save, so a blocked case follows the
            // measurement without a mark.
            EXPECT_EQ (parts.autosaver->dirtyMarks, c.saves ? 1 : 0);
            // Mode, removals and autosaver are put back to rest, so no case leaves a pending save
            // or a blocking condition to what follows.
            Probe::resumeState (ctl).mode = {};
            removals.clear();
            parts.autosaver->idle();
        });
    }
}
} // namespace
} // namespace RezovErizo::Testing

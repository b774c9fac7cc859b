// The interrupted upload alone, with a recording host and no upload service: every raise of
// the resume generation reaches the mic-cal parse's attempt, a discard ends an armed resume
// and settles the welcome page's check, and without an upload service nothing is resumed.

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/capture_flow/resume_mic_cal_parse.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/upload/measurement_uploads.h"

#include <gtest/gtest.h>

#include <memory>

namespace RezovErizo::Testing
{
namespace
{
// Runs the interrupted upload's natives on the message thread and compares the state they leave
// behind with the state set up before the call. The fixture owns the host, the uploads and the job
// and passes them to the upload object, so a test can arm the offer through uploads.offer() or the
// parse through host.parse and read the outcome in the same place. The host only records: what
// would reach the page or the log lands in arrays that the tests can check for being empty.
struct RecordingUploadHost final : Wizard::InterruptedUploadHost
{
    void pushToPage (const juce::String& event, const juce::var&) override { events.add (event); }
    void pushToPage (const juce::String& event) override { events.add (event); }
    void log (int, const juce::String& message) override { logLines.add (message); }
    void pushJobUpdate (const juce::String& error, bool) override { jobErrors.add (error); }
    void resetResumeOrForkFlow() override { ++resumeFlowResets; }
    Wizard::ResumeMicCalParse& micCalParse() override { return parse; }

    juce::StringArray events, logLines, jobErrors;
    int resumeFlowResets = 0;
    Wizard::ResumeMicCalParse parse;
};

class InterruptedUploadRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            // Dereferences auth, so the service has to be created on the line before.
            upload = std::make_unique<Wizard::InterruptedUpload> (host, *auth, nullptr, nullptr, uploads, job);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            // Reverse of SetUp: upload was built on *auth and goes first.
            upload.reset();
            auth.reset();
        });
    }

    using Native = void (Wizard::InterruptedUpload::*) (const juce::Array<juce::var>&, Wizard::InterruptedUpload::Completion);

    /** Calls the native as the page does; how often it completed before returning. */
    int call (Native native)
    {
        int completions = 0;
        // The lambdas capture the local counter by reference, so this helper suits only natives
        // that complete before it returns; a completion run later would write to a dead variable.
        runOnMessageThread ([&] { ((*upload).*native) ({}, [&] (juce::var) { ++completions; }); });
        return completions;
    }

    // Declared first, so the temporary home exists before the other members are constructed and is
    // destroyed after them.
    TempHome home;
    RecordingUploadHost host;
    Wizard::MeasurementUploads uploads;
    Wizard::JobSubmission job;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::InterruptedUpload> upload;
};

TEST_F (InterruptedUploadRules, EveryRaiseOfTheResumeGenerationLeavesAnAskedParseStale)
{
    auto& parse = host.parse;
    runOnMessageThread ([&] { upload->raiseResumeGeneration(); });
    // Makes the two attempts equal, so the final inequality can hold only if the discard moves
    // submitAttempt on: with both at 1 here, it goes to 2 while parseAttempt stays 1.
    parse.parseAttempt = parse.submitAttempt; // a resumed submit asks the page now
    EXPECT_EQ (parse.submitAttempt, uploads.offer().offerResumeGeneration);

    call (&Wizard::InterruptedUpload::nativeDiscardInterruptedUpload);
    EXPECT_EQ (parse.submitAttempt, uploads.offer().offerResumeGeneration);
    EXPECT_NE (parse.submitAttempt, parse.parseAttempt) << "the page's late answer belongs to a superseded attempt";
}

TEST_F (InterruptedUploadRules, ADiscardEndsAnArmedResumeAndSettlesTheCheck)
{
    auto& offer = uploads.offer();
    offer.offerRetryArmed = true;
    offer.offerResumeArmed = true;
    // Parsed objects are not void, so the isVoid checks below pass only if the discard clears
    // both.
    offer.storedOffer = juce::JSON::parse (R"({"measurement_id": ""})");
    offer.offeredMeta = juce::JSON::parse ("{}");
    // Copied before the call, because offer refers to the live state that the discard changes.
    const int before = offer.offerResumeGeneration;

    EXPECT_EQ (call (&Wizard::InterruptedUpload::nativeDiscardInterruptedUpload), 1);
    EXPECT_FALSE (offer.offerRetryArmed) << "a later resume of another offer would be refused";
    EXPECT_FALSE (offer.offerResumeArmed);
    EXPECT_TRUE (offer.offerCheckSettled) << "the welcome page does not offer it again";
    EXPECT_TRUE (offer.storedOffer.isVoid());
    EXPECT_TRUE (offer.offeredMeta.isVoid());
    EXPECT_EQ (offer.offerResumeGeneration, before + 1);
    EXPECT_TRUE (host.events.isEmpty());
}

TEST_F (InterruptedUploadRules, WithoutAnUploadServiceNothingIsResumedOrRetried)
{
    auto& offer = uploads.offer();
    offer.offeredManifest.measurementId = "m-1";
    offer.offeredMeta = juce::JSON::parse (R"({"speakers": []})");
    // Nothing is reset between the passes, so the retry runs on whatever the resume left behind.
    for (const auto native : { &Wizard::InterruptedUpload::nativeResumeInterruptedUpload, &Wizard::InterruptedUpload::nativeRetryInterruptedUpload })
    {
        // The page still gets exactly one answer, though nothing was started.
        EXPECT_EQ (call (native), 1);
        EXPECT_FALSE (offer.offerRetryArmed);
        EXPECT_FALSE (offer.offerResumeArmed);
        EXPECT_TRUE (host.events.isEmpty());
        EXPECT_TRUE (host.jobErrors.isEmpty());
    }
    EXPECT_EQ (offer.offeredManifest.measurementId, "m-1") << "the offer stays for a later visit";
}
} // namespace
} // namespace RezovErizo::Testing

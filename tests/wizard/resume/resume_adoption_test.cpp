// The start, the adoption's refusals and the endings of a resume or fork on their own, with a
// host that records every request: what a start refuses before it asks the service, which
// stored measurements an adoption refuses and what each refusal says and ends, how the reopen
// and clone answers are read, and that the page's endings reset the flow once.

#include "wizard/resume/resume_adoption.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/resume/resume_start.h"
#include "wizard/resume/stored_sweep_profile.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::ResumeAdoption;

// The text goes through JSON::toString because page lines carry their payload as JSON, so the
// expectation gets the same quotes and escapes as a recorded push.
const std::string sweepRefusal = std::string ("page onResumeError ") + juce::JSON::toString (Wizard::sweepSettingsRefusalText).toStdString();
// A multi-take meta whose geometry no profile matches.
const char* const unknownSweepMeta = R"({"sweep_params":{"multi_take":{"enabled":true}},"sampling_rate":48000})";

// Log lines, page events, adoptions and resets all land in one list, so a test compares their
// order across kinds as well as their content. A refusal that told the page before it reset the
// flow would fail here.
struct RecordingAdoptionHost final : Wizard::ResumeAdoptionHost
{
    void log (int level, const juce::String& message) override
    {
        // The tag makes the level part of the comparison: "log " is info, "log! " is error and
        // "log? " is anything else. Changing the level of a message therefore breaks a test even
        // if its words stay.
        const char* tag = level == Wizard::WizardDebugLogger::info ? "log " : (level == Wizard::WizardDebugLogger::error ? "log! " : "log? ");
        calls.push_back (tag + message.toStdString());
    }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    bool isSignedIn() const override { return signedIn; }
    juce::String signInToken() override { return "t"; }
    // An https base lets the fork test see that the clone socket's address is switched to wss.
    juce::String serviceBaseAddress() const override { return "https://svc"; }
    // Only the id, mode, original id and kind of sweep are written down. An empty original leaves
    // two spaces in a row, as in "adopt c-2 resume from  single".
    void adoptMeasurementSession (const juce::var& record, const juce::String& mode, const juce::String& original,
                                  const Wizard::StoredSweepProfile& sweep) override
    {
        calls.push_back ("adopt " + record["measurement_id"].toString().toStdString() + " " + mode.toStdString() + " from "
                         + original.toStdString() + (sweep.multiTake ? " multi-take" : " single"));
    }
    void resetResumeOrForkFlow() override { calls.push_back ("reset"); }

    // Empties the list as it returns it, so each check sees just the calls since the previous one,
    // and a leftover call shows up in the next comparison.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    bool signedIn = true;
    std::vector<std::string> calls;
};

juce::var json (const char* text) { return juce::JSON::parse (juce::String (text)); }

// The error text stays empty; a test that needs a transport failure sets it on the returned
// response.
Wizard::NetworkHelper::Response answer (int status, const char* body)
{
    Wizard::NetworkHelper::Response response;
    response.statusCode = status;
    response.body = body;
    return response;
}

class ResumeAdoptionTest : public ::testing::Test
{
protected:
    RecordingAdoptionHost host;
    // Declared after the host because members are built in declaration order and the adoption is
    // given the host at construction.
    ResumeAdoption adoption { host, "1.0.test" };
};

TEST_F (ResumeAdoptionTest, AStartIsRefusedBeforeTheServiceIsAsked)
{
    struct Case
    {
        const char* name;
        juce::String mode, id;
        // Null leaves the record void; otherwise the text becomes the record's "meta" object.
        const char* record;
        bool signedIn;
        std::vector<std::string> expected;
    };
    // The expected lines also pin how input is normalised: "  " counts as no selection, "Resume"
    // and "FORK" are accepted in any case, and " M-1 " is logged as m-1, trimmed and in lower
    // case. An id with path parts gets the same answer as an empty one.
    const std::vector<Case> cases {
        { "no selection", "resume", "  ", nullptr, true, { R"(page onResumeError "No measurement selected")" } },
        { "an unsafe id", "fork", "m/../1", nullptr, true, { R"(page onResumeError "No measurement selected")" } },
        { "signed out", "Resume", "M-1", nullptr, false, { R"(page onResumeError "Not authenticated")" } },
        { "a sweep that cannot be recorded again", "FORK", " M-1 ", unknownSweepMeta, true,
          { "log? WebWizard: refusing fork of m-1 client-side - multi-take geometry matches no known sweep profile (rate 48000, "
            "start ?, stop ?, sweep ?)",
            sweepRefusal } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.signedIn = c.signedIn;
        juce::var record;
        if (c.record != nullptr)
        {
            // The start reads the sweep settings from under "meta", so the parsed text is wrapped
            // in an object instead of being passed as the record itself.
            record = juce::var (new juce::DynamicObject());
            record.getDynamicObject()->setProperty ("meta", json (c.record));
        }
        adoption.start (c.mode, c.id, record, {});
        EXPECT_EQ (host.take(), c.expected);
    }

    // Any other mode is only logged.
    adoption.start ("clone", "m-1", {}, {});
    // The size check comes first because the next line reads the first entry. It also proves that
    // an unknown mode neither tells the page anything nor resets the flow.
    const auto calls = host.take();
    ASSERT_EQ (calls.size(), 1u);
    // rfind with position 0 is a starts-with test, so what follows the prefix is left open. The
    // text holds bytes outside ASCII and has to be read as UTF-8.
    EXPECT_EQ (calls[0].rfind (juce::String::fromUTF8 ("log! WebWizard: startResumeOrFork \xe2\x80\x94 invalid mode: ").toStdString(), 0), 0u);
}

TEST_F (ResumeAdoptionTest, AnAdoptionIsRefusedForASweepThatCannotBeRecordedAgainOrAnUnsafeId)
{
    struct Case
    {
        const char* name;
        const char* record;
        juce::String mode;
        std::vector<std::string> expected;
    };
    const std::string cancelled = "log WebWizard: Cancelling resume/fork flow";
    // The question marks stand where the meta gave no value; it carries just the rate, 48000. The
    // adoption logs this refusal as an error, while the start logs its own at a lower level.
    const std::string refusedSweep =
        "log! WebWizard: refusing resume/fork - multi-take meta geometry matches no known sweep profile (rate 48000, start ?, stop ?, sweep ?)";
    // Each refusal cancels and resets before the page hears of it, so the page's error is the last
    // line and arrives with the flow already idle. The sweep is reported first, since that line
    // explains the cancellation that follows.
    const std::vector<Case> cases {
        // A refused fork's clone stays on the server, named for the next fork.
        { "fork, sweep", R"({"measurement_id":"c-2","meta":{"sweep_params":{"multi_take":{"enabled":true}},"sampling_rate":48000}})", "fork",
          { refusedSweep, cancelled, "reset",
            "log? WebWizard: refused fork left clone row c-2 on the server; the next fork of this source names it for reaping",
            sweepRefusal } },
        // An id that is not safe is never named again, not even in the log.
        { "fork, unsafe id", R"({"measurement_id":"c/2"})", "fork",
          { cancelled, "reset", R"(page onResumeError "Invalid response from server")" } },
        // Signed out: a refused resume's draft cannot be discarded.
        { "resume, unsafe id", R"({"measurement_id":""})", "resume",
          { cancelled, "reset", R"(page onResumeError "Invalid response from server")" } },
        { "resume, single sweep", R"({"measurement_id":"m-1","meta":{}})", "resume", { "adopt m-1 resume from m-0 single" } },
    };
    // This holds for every case, and the last one is still adopted: sign-in is a condition of the
    // start, not of the adoption.
    host.signedIn = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        adoption.adopt (json (c.record), c.mode, "m-0");
        EXPECT_EQ (host.take(), c.expected);
    }
}

TEST_F (ResumeAdoptionTest, TheReopenAndCloneAnswersAreReadAsTheServiceMeantThem)
{
    // A resume reopens the same measurement, so m-1 appears both as the adopted id and as the
    // original.
    adoption.handleResumeAnswer (answer (200, R"({"measurement_id":"m-1"})"), "m-1");
    EXPECT_EQ (host.take(), (std::vector<std::string> { "adopt m-1 resume from m-1 single" }));
    // A bare JSON string parses without error but is not an object, so it is refused like an
    // unreadable body.
    adoption.handleResumeAnswer (answer (200, R"("m-1")"), "m-1");
    EXPECT_EQ (host.take(), (std::vector<std::string> { R"(page onResumeError "Invalid response from server")" }));

    struct Case
    {
        const char* name;
        int status;
        const char* body;
        std::string expected;
    };
    const std::vector<Case> cases {
        { "not an object", 200, "\"op\"", R"(page onResumeError "Invalid response from server")" },
        { "an unsafe operation", 201, R"({"operation_id":"op/../x"})", R"(page onResumeError "Invalid fork session response")" },
        { "no operation", 200, R"({})", R"(page onResumeError "Invalid fork session response")" },
        { "the clone's socket", 200, R"({"operation_id":"op-1"})",
          R"(page onForkCloneSession {"wsUrl": "wss://svc/api/measurements/ws/clone/op-1", "operationId": "op-1", "token": "t", )"
          R"("originalMeasurementId": "m-1"})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        adoption.handleForkAnswer (answer (c.status, c.body), "t", "https://svc", "m-1");
        EXPECT_EQ (host.take(), (std::vector<std::string> { c.expected }));
    }
    // No answer at all (offline, or the connection closed without one): what to do, not a transport's words.
    auto unanswered = answer (0, "");
    // This text must not reach the page; both expectations below hold a fixed sentence that
    // differs only in "resume" or "fork".
    unanswered.error = "The server closed the connection without answering";
    adoption.handleResumeAnswer (unanswered, "m-1");
    EXPECT_EQ (host.take(), (std::vector<std::string> { R"(page onResumeError "Could not reach the service to resume this measurement. )"
                                                        R"(Check your internet connection, then try again.")" }));
    adoption.handleForkAnswer (unanswered, "t", "https://svc", "m-1");
    EXPECT_EQ (host.take(), (std::vector<std::string> { R"(page onResumeError "Could not reach the service to fork this measurement. )"
                                                        R"(Check your internet connection, then try again.")" }));
    // For a status the service did send, just the event and the single push are checked. The
    // wording is left open here.
    adoption.handleForkAnswer (answer (409, R"({"detail":"busy"})"), "t", "https://svc", "m-1");
    const auto refused = host.take();
    ASSERT_EQ (refused.size(), 1u);
    EXPECT_EQ (refused[0].rfind ("page onResumeError ", 0), 0u);
}

TEST_F (ResumeAdoptionTest, TheCloneResultIsAdoptedAsAForkUnlessItNamesItsModeAndTheEndingsResetOnce)
{
    int completions = 0;
    // Counts completions, because the page waits for one from each native call, whether or not the
    // call had an effect.
    const auto complete = [&completions] (const juce::var&) { ++completions; };
    // Without a measurement_id nothing is adopted and nothing is recorded, yet the completion
    // still runs.
    adoption.nativeApplyForkCloneResult ({ json (R"({"original_measurement_id":"m-0"})") }, complete);
    adoption.nativeApplyForkCloneResult ({ json (R"({"measurement_id":"c-1","original_measurement_id":"m-0"})") }, complete);
    // The mode in the result wins over the default "fork". The missing original id becomes an
    // empty string.
    adoption.nativeApplyForkCloneResult ({ json (R"({"measurement_id":"c-2","mode":"resume"})") }, complete);
    EXPECT_EQ (host.take(), (std::vector<std::string> { "adopt c-1 fork from m-0 single", "adopt c-2 resume from  single" }));

    // Both endings reset the flow exactly once and differ in what they log, so the list must hold
    // two log lines, each followed by one reset.
    adoption.nativeCancelResumeOrFork ({}, complete);
    adoption.nativeReleaseResumeForkNavOnly ({}, complete);
    EXPECT_EQ (host.take(), (std::vector<std::string> {
                                "log WebWizard: Cancelling resume/fork flow", "reset",
                                juce::String::fromUTF8 ("log WebWizard: Releasing resume/fork session locally (navigation \xe2\x80\x94 "
                                                        "server drafts preserved)")
                                    .toStdString(),
                                "reset" }));
    // Three clone results and two endings make five, which includes the result that was ignored.
    EXPECT_EQ (completions, 5);
}
} // namespace
} // namespace RezovErizo::Testing

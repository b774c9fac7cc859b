// The measurement bundles on their own, with a recording host in the controller's place.

#include "wizard/bundles/measurement_bundles.h"

#include <gtest/gtest.h>

#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records what the bundles ask of the rest of the wizard. */
struct RecordingBundleHost final : Wizard::BundleIngestHost
{
    // Calls that would act on the wizard are kept by name in the order they arrive, so a test can
    // require that none came.
    void pushToPage (const juce::String& event, const juce::var&) override { calls.push_back ("push " + event); }
    // Log lines go to their own list, so a refusal may log without upsetting the check that calls
    // is empty.
    void log (int, const juce::String& message) override { lines.add (message); }
    juce::String measurementName() const override { return "Room"; }
    void setMeasurementName (const juce::String&) override { calls.push_back ("setMeasurementName"); }
    juce::String calibrationName() const override { return {}; }
    void setCalibrationName (const juce::String&) override { calls.push_back ("setCalibrationName"); }
    juce::var buildUploadMetadata() override { return {}; }
    Wizard::OfflineCaptureRows& offlineCaptureRows() override { return rows; }
    void clearOfflineCaptureRows() override { calls.push_back ("clearOfflineCaptureRows"); }
    juce::String sessionsRoot() const override { return {}; }
    juce::String lastDeliveredCalibrationPath() const override { return {}; }
    bool offlineCaptureArmed() const override { return offline; }
    // Signed in, so neither refusal below can come from a missing account.
    bool signedIn() const override { return true; }
    void clearStoredSpeakerBookkeeping() override { calls.push_back ("clearStoredSpeakerBookkeeping"); }
    void submitAfterUploads (const juce::String&) override { calls.push_back ("submitAfterUploads"); }
    void pushUploadProgress() override { calls.push_back ("pushUploadProgress"); }

    bool offline = false;
    Wizard::OfflineCaptureRows rows;
    std::vector<juce::String> calls;
    juce::StringArray lines;
};
} // namespace

// Runs two ingests that must be refused up front and checks both the reply and that host and
// bundles are untouched.
TEST (MeasurementBundles, AnIngestRefusedBeforeItsWorkLeavesTheSessionAlone)
{
    const struct
    {
        bool offline;
        const char* error;
    } cases[] = {
        { true, "Uploading a bundle needs an internet connection and your account. Carry the bundle to a computer that is "
                "online, sign in there, and upload it from that machine." },
        { false, "Upload service not available" }, // no upload manager
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.error);
        RecordingBundleHost host;
        host.offline = c.offline;
        // The upload manager is null in both cases, so the first one also shows that the offline
        // refusal takes precedence over the missing service.
        Wizard::MeasurementBundles bundles (host, nullptr);
        juce::var answer;
        // The reply is read as soon as the call returns, so a refusal has to be answered
        // synchronously, not from a worker.
        bundles.ingestMeasurementBundle ({ "/tmp/a.velkobundle", "Room", "Cal" }, [&] (juce::var reply) { answer = reply; });
        // A reply that never came would read as false here too; the error text on the next line
        // proves that one arrived.
        EXPECT_FALSE (static_cast<bool> (answer["ok"]));
        EXPECT_EQ (answer["error"].toString(), c.error);
        EXPECT_FALSE (answer.hasProperty ("authRequired"));
        // The stored speakers stay, nothing is submitted and the page is not held.
        EXPECT_TRUE (host.calls.empty());
        // A refusal must not leave the busy state behind.
        EXPECT_FALSE (bundles.ingestBusy());
        EXPECT_FALSE (bundles.workerRunning());
        EXPECT_FALSE (bundles.holdsIngestedBundle());
    }
}
} // namespace RezovErizo::Testing

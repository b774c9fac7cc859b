// A measurement carried from an offline computer to an online one: a sweep captured through
// the simulated room by the offline controller's own measurement engine, saved as a bundle
// with the session's files, and ingested by a new signed-in controller, whose uploads hold
// that recording's bytes.

#include "support/controller_probe.h"
#include "support/gunzip_bytes.h"
#include "support/headless_wizard_controller.h"
#include "support/standard_rooms.h"
#include "support/standin_account.h"
#include "support/standin_service.h"
#include "support/wait_until.h"
#include "wizard/shell/simulated_controller_test.h"

#include "common/network/offline_capture_mode.h"
#include "platform/file_dialog.h"
#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/session_files/session_files.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace RezovErizo::Testing
{
namespace
{
// The m42 here has to match the measurement id in the scripted creation answer, or the uploads
// would go to a path the store does not serve.
constexpr const char* filesPath = "/api/measurements/m42/files";

class BundleRoomRoundTripTest : public SimulatedDevicesTest
{
protected:
    void SetUp() override
    {
        // The service has to be running before the account registers its answers on it; if it
        // can't start, the assertion ends the setup there.
        ASSERT_TRUE (standin.start());
        account.serve (standin);
    }
    void TearDown() override
    {
        // The dialog script and the offline flag are global to the process. The script also refers
        // to a local variable of the test body, so it must not stay installed once the test has
        // ended.
        Platform::setFileDialogScriptForTesting ({});
        Wizard::offlineCaptureMode = false;
        SimulatedDevicesTest::TearDown();
    }

    /** The page's call on that controller; its answer once it came. */
    static juce::var answerOn (HeadlessWizardController& wizard, const char* name, juce::Array<juce::var> args = {})
    {
        return wizard.answerOf (name, std::move (args));
    }

    // Members are destroyed in reverse order of declaration, so being declared before the service
    // is what keeps the store alive longer. Keep this order.
    StandinResumableStore store { filesPath }; // outlives the serving, which reads it
    StandinService standin;
    StandinAccount account { "carried@example.com", "Carried" };
    TempHome home;
};

TEST_F (BundleRoomRoundTripTest, ASweepCapturedOfflineIsUploadedFromItsBundleByAnotherController)
{
    const auto carried = home.home().getChildFile ("usb/Studio.velkobundle");
    ASSERT_TRUE (carried.getParentDirectory().createDirectory());
    const auto recording = home.home().getChildFile ("000000.wav");
    // The bytes of each queued file by server basename, read on the offline side before the bundle
    // is saved. It supplies both the upload keys to wait for and the contents to compare at the
    // end.
    std::map<std::string, juce::MemoryBlock> written;
    float recordedPeak = 0.0f;
    {
        // The offline computer: its interface plays the sweep into the room and hears it back.
        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::vector { studioInterface() },
                                                                   Platform::Audio::RoomDescription { { loudspeakerPath() }, {} },
                                                                   Platform::Audio::SimulatedTime::paced);
        // Installed before the device layer is made, so that the layer finds the simulated
        // interface.
        Platform::Audio::installSimulatedWorld (world);
        auto devices = simulatedDeviceLayer (logger);
        HeadlessWizardController::Config config;
        // The controller gets a plain pointer, so the device layer has to outlive it; the end of
        // this block destroys them in that order.
        config.deviceLayer = devices.get();
        config.withSweeps = true;
        auto offline = std::make_unique<HeadlessWizardController> (config);
        auto& wizard = *offline;
        wizard.call ("selectDevice", { interfaceUid });
        ASSERT_FALSE (wizard.events ("onDeviceSelected").empty());
        ASSERT_TRUE ((bool) wizard.events ("onDeviceSelected").back()["success"]);
        wizard.call ("offlineSessionArm");
        // Checks the global flag itself: the rest of this block relies on the controller treating
        // captures as offline ones.
        ASSERT_TRUE (Wizard::offlineCaptureMode.load());

        // A failed ASSERT inside the lambda leaves only the lambda, not the test. The result is
        // therefore carried out in a variable and asserted again outside.
        bool started = false;
        runOnMessageThread ([&] {
            auto* engine = ControllerProbe::measurementManager (*wizard.controller);
            ASSERT_NE (engine, nullptr);
            engine->setMultiTakeSessionMode (false);
            engine->setInputChannel (0);
            started = engine->startChannelMeasurement (0, 1);
        });
        ASSERT_TRUE (started);
        // The sweep plays in the room's own time; the engine is asked as the controller's timer asks it.
        ASSERT_TRUE (waitUntil ([&] {
            bool done = false;
            runOnMessageThread ([&] {
                auto* engine = ControllerProbe::measurementManager (*wizard.controller);
                engine->pollCompletion();
                // Both conditions are needed: an engine that is not measuring may also be one that
                // recorded nothing, and only the sample count tells the two apart.
                done = ! engine->getProcessor().isMeasuring() && engine->getProcessor().getRecording().getNumSamples() > 0;
            });
            return done;
        }, 180000));

        runOnMessageThread ([&] {
            auto& c = *wizard.controller;
            auto* engine = ControllerProbe::measurementManager (c);
            const auto& take = engine->getProcessor().getRecording();
            // The largest absolute sample of the first channel over the whole take, kept in an
            // outer variable because the engine is gone when it is checked.
            recordedPeak = take.getMagnitude (0, 0, take.getNumSamples());
            Wizard::RecordingDescription description;
            description.outputChannel = 0;
            description.timestampMs = juce::Time::currentTimeMillis();
            description.sampleRate = engine->getProcessor().getSampleRate();
            ASSERT_TRUE (engine->exportRecording (recording, take, description));

            auto& files = ControllerProbe::sessionFiles (c);
            files.speakerTable = { { true, "Left", false, false } };
            // Keyed by the recording's name, so the sidecar written below has a preview for it.
            files.envelopePreviews.set ("000000.wav", juce::Array<juce::var> { 0.5 });
            ControllerProbe::queueSessionFileUpload (c, recording, "p0", "Left", "000000.wav");
            ControllerProbe::writeEnvelopesSidecar (c, false);
            // Reads the files the session itself has listed for the bundle, so the sidecar is
            // picked up without the test having to know its name.
            for (const auto& row : files.offlineCaptureRows.rows())
                juce::File (row.localPath).loadFileAsData (written[row.serverBasename.toStdString()]);
        });
        ASSERT_EQ (written.count ("000000.wav"), 1u);
        // The recording and the envelopes sidecar. The saved bundle must report the same number of
        // files.
        ASSERT_EQ (written.size(), 2u);
        Platform::setFileDialogScriptForTesting ([&] (const Platform::FileDialogRequest&) { return carried; });
        const auto saved = answerOn (wizard, "saveMeasurementBundle", { "Studio", "" });
        ASSERT_TRUE (static_cast<bool> (saved["ok"])) << juce::JSON::toString (saved).toStdString();
        EXPECT_EQ (static_cast<int> (saved["files"]), 2);
        // The controller goes first because it still points at the device layer, which is then
        // released on the message thread.
        offline.reset();
        runOnMessageThread ([&] { devices.reset(); });
    }
    // The room answered: the recording is the sweep heard back, not silence.
    EXPECT_GT (recordedPeak, 0.05f);

    // The online computer.
    std::vector<std::string> keys;
    // The store is told to expect the sidecar as well as the recording, so a bundle that lost
    // either one would keep the wait below from finishing.
    for (const auto& [name, bytes] : written)
        keys.push_back (name);
    store.serve (standin, keys);
    standin.script ("POST", "/api/measurements/", { StandinAnswer::json (200, R"({"measurement_id": "m42"})") });
    HeadlessWizardController::Config config;
    config.makeUploads = [this] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
        return std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()), &auth, &log);
    };
    HeadlessWizardController online (config);
    Wizard::StoredAuthData record;
    record.accessToken = account.accessToken().c_str();
    record.refreshToken = account.refreshToken().c_str();
    // The clock gives milliseconds and the record takes seconds: 1,700,000,000,000 ms becomes
    // 1,700,000,000, and 3600 more puts the expiry one hour ahead, so the token counts as current
    // for the whole test.
    record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
    record.userEmail = account.email().c_str();
    runOnMessageThread ([&] { online.service->adoptSignIn (record); });

    Platform::setFileDialogScriptForTesting ([&] (const Platform::FileDialogRequest&) { return carried; });
    const auto chosen = answerOn (online, "chooseMeasurementBundle");
    ASSERT_TRUE (static_cast<bool> (chosen["ok"])) << juce::JSON::toString (chosen).toStdString();
    // The name given when saving on the offline side, read back from the bundle by a controller
    // that never saw that session.
    EXPECT_EQ (chosen["measurementName"].toString(), "Studio");
    const auto ingested = answerOn (online, "ingestMeasurementBundle", { carried.getFullPathName(), "", "" });
    ASSERT_TRUE (static_cast<bool> (ingested["ok"])) << juce::JSON::toString (ingested).toStdString();
    // An ok answer to the ingest does not show that the transfers are over, so the store is asked
    // until each key is complete.
    ASSERT_TRUE (waitUntil ([&] { return std::all_of (keys.begin(), keys.end(), [&] (const std::string& key) { return store.isComplete (key); }); },
                            60000));
    for (const auto& [name, bytes] : written)
    {
        SCOPED_TRACE (name);
        // The store holds the gzip-compressed upload. Unpacked, it must equal the bytes read
        // before the bundle was saved, which covers saving, expanding and uploading in one
        // comparison.
        EXPECT_EQ (gunzipped (store.stored (name)), bytes);
    }
    // Both files belong to one measurement, so the creation request may be made only once.
    EXPECT_EQ (standin.requestCount ("POST", "/api/measurements/"), 1u);
}
} // namespace
} // namespace RezovErizo::Testing

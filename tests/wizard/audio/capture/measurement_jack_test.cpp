// A listening capture on JUCE's JACK type, against a JACK server of the test's own: the
// wizard client's first output is connected to its first input (as jack_connect would do
// for a user), so the microphone channel hears the sweep at one fixed delay.

#include "measurement_harness.h"

#include "support/jack_system_device.h"
#include "support/jack_test_server.h"
#include "support/jack_tools.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/audio/capture/sweep_resource_manager.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Wizard;
using Testing::runJackTool;

/** The wizard client's port whose name ends with suffix ("JUCEJack:out_1"), empty when none is listed. */
juce::String wizardPort (const juce::String& suffix)
{
    // The tool's output is optional: without a listing the answer is an empty name, which the
    // caller's wait takes as not there yet and asks again.
    const auto listed = runJackTool ({ "jack_lsp" });
    if (! listed)
        return {};
    // Ports under "system:" belong to the server's own device and are passed over, so the match is
    // the client's port.
    for (const auto& port : juce::StringArray::fromLines (*listed))
        if (! port.startsWith ("system:") && port.endsWith (suffix))
            return port.trim();
    return {};
}

TEST (MeasurementOnJack, ALoopedBackCaptureHoldsTheSweepAtOneDelay)
{
    // The server's name goes into JACK_DEFAULT_SERVER before the device manager exists, because
    // the JACK library reads that variable when a client connects.
    Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    WizardDebugLogger logger;
    SweepResourceManager sweeps { nullptr };
    Testing::RecordingStatusListener status;
    std::unique_ptr<WizardAudioDeviceManager> manager;
    std::unique_ptr<MeasurementManager> measurements;
    Testing::runOnMessageThread ([&] {
        manager = std::make_unique<WizardAudioDeviceManager> (&logger);
        manager->initialise (0, 0);
    });
    // The device can be opened by name only once the JACK type lists it, so the test waits for it
    // before asking for "system".
    ASSERT_TRUE (Testing::waitForJackSystemDevice (*manager->getJuceDeviceManager().getCurrentDeviceTypeObject()));
    juce::String opened = "not opened";
    Testing::runOnMessageThread ([&] {
        opened = manager->reinitialiseWithDevice ("system", "system", WizardAudioDeviceManager::SingleDevice, -1, -1, 0.0, {},
                                                  false);
    });
    // An empty string means the device opened; otherwise the text is the error and shows in the
    // failure.
    ASSERT_EQ (opened, "");

    juce::String out, in;
    // The ports are looked up again until both are listed, as the connection needs their full
    // names.
    ASSERT_TRUE (Testing::waitUntil ([&] {
        out = wizardPort (":out_1");
        in = wizardPort (":in_1");
        return out.isNotEmpty() && in.isNotEmpty();
    }, 30000));
    ASSERT_TRUE (runJackTool ({ "jack_connect", out, in }).has_value()) << out << " -> " << in;

    bool started = false;
    Testing::runOnMessageThread ([&] {
        measurements = std::make_unique<MeasurementManager> (*manager, &logger, &sweeps, MeasurementProcessorSettings {});
        measurements->setStatusListener (&status);
        started = measurements->startChannelMeasurement (0, 1);
    });
    ASSERT_TRUE (started);
    // The status listener has no lock, so its calls are polled and read on the message thread.
    ASSERT_TRUE (Testing::waitUntil ([&] {
        bool done = false;
        Testing::runOnMessageThread ([&] {
            measurements->pollCompletion();
            done = std::find (status.calls.begin(), status.calls.end(), "completed 0") != status.calls.end();
        });
        return done;
    }, 180000));

    juce::AudioBuffer<float> recording;
    bool sane = false;
    Testing::runOnMessageThread ([&] {
        recording = measurements->getProcessor().getRecording();
        sane = measurements->lastChecks().sanity.passed();
    });
    EXPECT_TRUE (sane);
    EXPECT_EQ (Testing::countLines (logger, "=== SANITY CHECK PASSED ==="), 1);
    const auto& row = *singleSweepProfileForRate (48000);
    ASSERT_EQ (recording.getNumSamples(), 716800);
    const auto take = generateTakeFromProfile (row).samples;

    // The lag from the sweep's sharp high end, then the whole take held against the
    // recording at that one lag.
    const int end = (int) (row.startSilence + row.sweepSamples);
    // Matches the last 4096 frames of the sweep at lags from 0 to 8192 (centre 4096, radius 4096).
    // High frequencies give a narrow peak, so rounding it gives the right frame.
    const auto lag = (int) std::lround (Testing::matchLag (recording, take, end - 4096, 4096, 4096, 4096));
    // The sum of products over the root of both energies is 1 for equal shapes whatever the gain.
    // A second delay, a gap or a dropped block in the recording would pull it down.
    double cross = 0.0, heard = 0.0, played = 0.0;
    for (int i = 0; i + lag < recording.getNumSamples(); ++i)
    {
        const double r = recording.getSample (0, i + lag), t = take[(size_t) i];
        cross += r * t;
        heard += r * r;
        played += t * t;
    }
    EXPECT_GT (cross / std::sqrt (heard * played), 0.99) << "lag " << lag;

    // The measurement manager was built on a reference to the device manager, so it goes first,
    // and both go on the message thread.
    Testing::runOnMessageThread ([&] {
        measurements.reset();
        manager.reset();
    });
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace

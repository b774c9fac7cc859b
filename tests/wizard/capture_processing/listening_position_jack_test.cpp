// A listening position recorded through "recordPosition" on JUCE's JACK type, against a JACK
// server of the test's own: the wizard client's first output is connected to its first input
// (as a user does with jack_connect), so the microphone hears the sweep over one fixed loop,
// over a noise floor that another client of the test plays into the same input.
// The arrival the wizard reports must be that loop's delay, measured here on the saved
// recording by matching the played take against it, up to the onset rule's lead.

#include "../audio/capture/measurement_harness.h"

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/jack_system_device.h"
#include "support/jack_test_server.h"
#include "support/jack_tools.h"
#include "support/wait_until.h"

#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/audio/capture/sweep_profile_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace RezovErizo::Testing
{
namespace
{
/** The port of a client other than "system" and `other` whose name ends with suffix (":out_1"),
    empty when none is listed. */
juce::String clientPort (const juce::String& suffix, const juce::String& other = {})
{
    const auto listed = runJackTool ({ "jack_lsp" });
    if (! listed)
        return {};
    for (auto port : juce::StringArray::fromLines (*listed))
    {
        port = port.trim();
        const auto client = port.upToFirstOccurrenceOf (":", false, false);
        if (client != "system" && client != other && port.endsWith (suffix))
            return port;
    }
    return {};
}

/** Uniform noise in [-level, level] on every output: the floor a real microphone input has,
    so that the captures' silences are not digital zeros (which the wizard never certifies). */
class NoiseSource final : public juce::AudioIODeviceCallback
{
public:
    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int outputCount, int frames,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        for (int channel = 0; channel < outputCount; ++channel)
            if (outputs[channel] != nullptr)
                for (int i = 0; i < frames; ++i)
                    outputs[channel][i] = level * (2.0f * random.nextFloat() - 1.0f);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

private:
    static constexpr float level = 1.0e-5f; // -100 dBFS
    juce::Random random { 7 };
};

TEST (ListeningPositionOnJack, TheArrivalIsTheLoopDelayOfTheConnection)
{
    JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    Wizard::WizardDebugLogger layerLogger;
    std::unique_ptr<Wizard::WizardAudioDeviceManager> manager;
    runOnMessageThread ([&] {
        manager = std::make_unique<Wizard::WizardAudioDeviceManager> (&layerLogger);
        manager->initialise (0, 0);
    });
    auto& jack = *manager->getJuceDeviceManager().getCurrentDeviceTypeObject();
    ASSERT_TRUE (waitForJackSystemDevice (jack));

    // A client of the test's own plays the noise floor into the microphone input.
    NoiseSource noise;
    std::unique_ptr<juce::AudioIODevice> noiseClient;
    juce::String opened = "not opened";
    runOnMessageThread ([&] {
        noiseClient.reset (jack.createDevice ("system", "system"));
        if (noiseClient == nullptr)
            return;
        juce::BigInteger one;
        one.setBit (0);
        opened = noiseClient->open ({}, one, 48000.0, 256);
        if (opened.isEmpty())
            noiseClient->start (&noise);
    });
    ASSERT_NE (noiseClient, nullptr);
    ASSERT_EQ (opened, "");
    juce::String noiseOut;
    ASSERT_TRUE (waitUntil ([&] { return (noiseOut = clientPort (":out_1")).isNotEmpty(); }, 30000));
    const auto noiseClientName = noiseOut.upToFirstOccurrenceOf (":", false, false);

    opened = "not opened";
    runOnMessageThread ([&] {
        opened = manager->reinitialiseWithDevice ("system", "system", Wizard::WizardAudioDeviceManager::SingleDevice, -1, -1, 0.0,
                                                  {}, false);
    });
    ASSERT_EQ (opened, "");
    juce::String out, in;
    ASSERT_TRUE (waitUntil ([&] {
        out = clientPort (":out_1", noiseClientName);
        in = clientPort (":in_1", noiseClientName);
        return out.isNotEmpty() && in.isNotEmpty();
    }, 30000));
    ASSERT_TRUE (runJackTool ({ "jack_connect", out, in }).has_value()) << out << " -> " << in;
    ASSERT_TRUE (runJackTool ({ "jack_connect", noiseOut, in }).has_value()) << noiseOut << " -> " << in;

    HeadlessWizardController::Config config;
    config.deviceLayer = manager.get();
    config.withSweeps = true;
    auto page = std::make_unique<HeadlessWizardController> (config);
    runOnMessageThread ([&] {
        // Only the wired output is a loudspeaker.
        const auto outputs = (std::size_t) manager->getJuceDeviceManager().getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits();
        page->state.speakerTable.enabled.assign (std::max<std::size_t> (outputs, 1), false);
        page->state.speakerTable.enabled[0] = true;
        page->state.speakerTable.isSub.assign (page->state.speakerTable.enabled.size(), false);
        page->state.speakerTable.isHeight.assign (page->state.speakerTable.enabled.size(), false);
        page->state.micInputChannel = 0;
    });
    page->call ("recordPosition", { "main" });
    ASSERT_TRUE (waitUntil ([&] { return ! page->events ("onPositionRecorded").empty(); }, 300000))
        << page->logLines().joinIntoString ("\n");
    runOnMessageThread ([] {}); // the rest of the completion's turn, which sends the arrivals next

    const auto arrivals = page->events ("onPositionArrivals");
    ASSERT_EQ (arrivals.size(), 1u) << page->logLines().joinIntoString ("\n");
    ASSERT_EQ (arrivals[0]["arrivals"].size(), 1);
    const auto& arrival = arrivals[0]["arrivals"][0];
    EXPECT_TRUE ((bool) arrivals[0]["single_clock"]);
    EXPECT_EQ (arrival["refusal_class"].toString(), "OK");
    EXPECT_FALSE ((bool) arrival["clipped"]);

    // The loop's delay: where the played take's sharp high end lies in the saved recording.
    juce::StringArray files;
    runOnMessageThread ([&] { files = ControllerProbe::capture (*page->controller).recordedPositions[0].files; });
    ASSERT_EQ (files.size(), 1);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (files[0])));
    ASSERT_NE (reader, nullptr) << files[0];
    juce::AudioBuffer<float> recording (1, (int) reader->lengthInSamples);
    ASSERT_TRUE (reader->read (&recording, 0, recording.getNumSamples(), 0, true, false));
    const auto* profile = Wizard::multiTakeProfileForRate (nullptr, (int) std::lround (reader->sampleRate));
    ASSERT_NE (profile, nullptr);
    ASSERT_EQ (recording.getNumSamples(), profile->totalSamples);
    const auto take = Wizard::generateTakeFromProfile (*profile).samples;
    const int end = profile->startSilence + profile->sweepSamples;
    const double loop = matchLag (recording, take, end - 4096, 4096, 4096, 4096);
    EXPECT_NEAR (loop, std::round (loop), 0.05); // a digital loop delays by whole samples
    // The onset is the first envelope sample at a fifth of the peak: on a loop this ideal that
    // is the analytic response's side lobe 3 samples before the direct sound.
    const double early = loop - (double) arrival["arrival_samples"];
    EXPECT_GE (early, -0.5) << "arrival " << (double) arrival["arrival_samples"] << ", loop " << loop;
    EXPECT_LE (early, 3.5) << "arrival " << (double) arrival["arrival_samples"] << ", loop " << loop;

    page.reset();
    runOnMessageThread ([&] {
        noiseClient->stop();
        noiseClient.reset();
        manager.reset();
    });
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace
} // namespace RezovErizo::Testing

// The loader host with a small unity-gain processor (settable latency and tail) and with the
// real correction processor: creation once, strict saved-state decoding, preparation, the
// latency sum, coalesced change notices, the fullscreen meter announcement, a tone through
// the graph and the real processor, and on six channels with a calibration of four the two it
// does not cover in step with a dry route, whatever order the host prepares and the calibration
// arrives in.

#include "desktop/audio/device_sink.h"
#include "desktop/audio/graph.h"
#include "desktop/loader/loader_host.h"

#include "platform/audio/device_type_factory.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/npz_config_loader.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace
{
using RezovErizo::Testing::flushMessages;
using RezovErizo::Testing::runOnMessageThread;
using velko::vasq::decodeLoaderState;
using velko::vasq::Graph;
using velko::vasq::ISink;
using velko::vasq::ISource;
using velko::vasq::LoaderHost;
using velko::vasq::RoutingMatrix;

/** Unity gain, equal input and output sets, a latency and tail a test sets. */
struct UnityProcessor : juce::AudioProcessor
{
    // Stereo is just the starting layout; a host may ask for another one, which
    // isBusesLayoutSupported then judges.
    UnityProcessor()
        : juce::AudioProcessor (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                    .withOutput ("Out", juce::AudioChannelSet::stereo()))
    {
    }
    const juce::String getName() const override { return "unity"; }
    void prepareToPlay (double, int) override { ++prepares; }
    void releaseResources() override { ++releases; }
    // Mono and stereo pass when both sides are equal. 5.1 has six channels and is refused, which
    // the latency test uses to provoke a failed preparation.
    bool isBusesLayoutSupported (const BusesLayout& l) const override
    {
        return l.getMainInputChannelSet() == l.getMainOutputChannelSet() && l.getMainOutputChannelSet().size() <= 2;
    }
    // The buffer is left as it came, which is unity gain. Silence at the output can therefore come
    // from the host alone, and the counter tells whether this was run at all.
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { ++blocks; }
    double getTailLengthSeconds() const override { return tail; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    // The data is not read; the count and size show whether the host passed a state on.
    void setStateInformation (const void*, int size) override { ++restores; lastStateSize = size; }

    // In seconds, so its share of the latency depends on the sample rate the host prepares with.
    double tail = 0.0;
    int prepares = 0, releases = 0, blocks = 0, restores = 0, lastStateSize = 0;
};

// This is a ValueTree in its binary form, written as standard Base64. The test processor ignores
// the content, so the property just makes the tree a plausible one.
juce::String validStateText()
{
    juce::ValueTree tree ("RezovErizoState");
    tree.setProperty ("volume", 0.5, nullptr);
    juce::MemoryOutputStream out;
    tree.writeToStream (out);
    return juce::Base64::toBase64 (out.getData(), out.getDataSize());
}

TEST (LoaderStateTest, OnlyStrictBase64OfASavedTreeIsPassedOn)
{
    const auto valid = validStateText();
    struct Case
    {
        const char* what;
        juce::String text;
        bool decodes;
    };
    // The rows fail at different stages: some are not Base64 at all, while "hello world" and the
    // single byte are good Base64 whose bytes are not a saved tree.
    for (const auto& c : { Case { "a saved tree", valid, true }, Case { "empty", "", false },
                           Case { "not base64", "this is not base64 !!", false },
                           Case { "truncated", valid.substring (0, valid.length() / 2), false },
                           Case { "base64 of text", juce::Base64::toBase64 ("hello world"), false },
                           Case { "one byte", juce::Base64::toBase64 ("A"), false } })
        EXPECT_EQ (! decodeLoaderState (c.text).isEmpty(), c.decodes) << c.what;
    // The second argument bounds the length of the text. The same text that decoded above is one
    // character too long for this bound and is refused.
    EXPECT_TRUE (decodeLoaderState (valid, valid.length() - 1).isEmpty()) << "longer than the bound";
}

TEST (LoaderHostTest, HostsOnceAndRestoresOnlyDecodableState)
{
    LoaderHost host;
    auto first = std::make_unique<UnityProcessor>();
    // The host takes ownership, so a plain pointer is kept to look at the processor afterwards.
    auto* unity = first.get();
    // A state that does not decode does not stop the hosting: the processor is in place, but it
    // was given no state and ready stays false.
    host.host (std::move (first), "@@not base64@@");
    EXPECT_FALSE (host.ready);
    EXPECT_EQ (unity->restores, 0);
    // This call carries a good state, so the unchanged restore count shows that neither the new
    // processor nor its state was taken.
    host.host (std::make_unique<UnityProcessor>(), validStateText());
    EXPECT_EQ (host.getHostedProcessor(), unity) << "a second call is ignored";
    EXPECT_EQ (unity->restores, 0);
    // getProcessor gives the real correction processor, which this small one is not;
    // getHostedProcessor gives whichever one is hosted.
    EXPECT_EQ (host.getProcessor(), nullptr);

    LoaderHost restored;
    auto second = std::make_unique<UnityProcessor>();
    auto* other = second.get();
    restored.host (std::move (second), validStateText());
    EXPECT_TRUE (restored.ready);
    EXPECT_EQ (other->restores, 1);
    EXPECT_GT (other->lastStateSize, 0);
}

TEST (LoaderHostTest, LatencyIsReportedPlusBlockPlusTail)
{
    LoaderHost host;
    auto owned = std::make_unique<UnityProcessor>();
    auto* unity = owned.get();
    unity->tail = 0.01;
    host.host (std::move (owned), {});
    // The latency is set after hosting, so the sum has to use the processor's value as it stands
    // and not one noted when it was handed over.
    unity->setLatencySamples (512);
    EXPECT_EQ (host.latencySamples(), 0) << "0 before preparation";
    ASSERT_TRUE (host.prepare (48000.0, 256, juce::AudioChannelSet::stereo()));
    // 512 samples reported, one block of 256, and a tail of 0.01 s x 48000 = 480 samples make
    // 1248.
    EXPECT_EQ (host.latencySamples(), 512 + 256 + 480);
    EXPECT_EQ (host.layout, juce::AudioChannelSet::stereo());

    // A refused layout leaves it released: blocks come out silent, the processor is not run.
    EXPECT_FALSE (host.prepare (48000.0, 256, juce::AudioChannelSet::create5point1()));
    // The preparation that succeeded before is released when the new layout is refused; the old
    // layout does not stay in force.
    EXPECT_EQ (unity->releases, 1);
    EXPECT_EQ (host.latencySamples(), 0);
    juce::AudioBuffer<float> buffer (2, 64);
    // A new AudioBuffer holds undefined samples. The gain of 0 makes them silent before the one
    // sample is set.
    buffer.applyGain (0.0f);
    // A single sample that is not zero is enough to tell a host that writes silence from one that
    // leaves the buffer alone.
    buffer.setSample (0, 3, 1.0f);
    host.process (buffer);
    EXPECT_EQ (buffer.getSample (0, 3), 0.0f);
    EXPECT_EQ (unity->blocks, 0);

    // A refusal is not final: a supported layout prepares the same processor again. The buffer
    // still has two channels although the layout is mono, and the block runs all the same.
    ASSERT_TRUE (host.prepare (44100.0, 128, juce::AudioChannelSet::mono()));
    host.process (buffer);
    EXPECT_EQ (unity->blocks, 1);
}

/** A sine of a fixed frequency on every channel, continuing across reads. */
struct ToneSource : ISource
{
    bool prepare (const ISink::Format&) override { return true; }
    void start() override {}
    void stop() override {}
    // The phase is worked out from the absolute position and not added up, so blocks of any size
    // join without a step and no rounding error builds up. At 48 kHz one cycle of 1 kHz is 48
    // samples.
    int read (float* const* channels, int numFrames) override
    {
        for (int s = 0; s < numFrames; ++s)
        {
            const float v = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) (position + s) / 48000.0);
            for (int c = 0; c < 2; ++c)
                channels[c][s] = v;
        }
        position += numFrames;
        // The full number of frames is always delivered, so the graph never sees a short read from
        // this source.
        return numFrames;
    }
    int numChannels() const override { return 2; }
    juce::String label() const override { return "tone"; }
    // Being on the sink's clock, together with a ratio of 1.0, says that the tone needs no rate
    // matching, which would spoil the sample-exact comparison below.
    bool isOnSinkClock() const override { return true; }
    juce::String lastError() const override { return {}; }
    int underruns() const override { return 0; }
    int overruns() const override { return 0; }
    bool hasFailed() const override { return false; }
    double clockRatio() const override { return 1.0; }
    std::vector<std::uint8_t> speakerCodes() const override { return {}; }
    std::int64_t position = 0;
};

TEST (LoaderHostTest, AToneGoesThroughTheGraphAndTheCorrectionProcessor)
{
    // Declared first, so the temporary home is there before the host is created and goes after it.
    RezovErizo::Testing::TempHome home;
    auto host = std::make_unique<LoaderHost>();
    // The processor is created and prepared on the message thread. An ASSERT that fails inside the
    // lambda ends the lambda and not the test.
    runOnMessageThread ([&] {
        host->create ({}, false);
        ASSERT_NE (host->getProcessor(), nullptr);
        ASSERT_TRUE (host->ready);
        ASSERT_TRUE (host->prepare (48000.0, 512, juce::AudioChannelSet::stereo()));
    });
    flushMessages();
    auto& core = host->getProcessor()->core();
    // The load begun at creation has to be over before the test loads its own file, or it could
    // finish later and replace that calibration.
    RezovErizo::Testing::waitUntil ([&] { return ! core.calibration.configManager.autoLoadInProgress.load(); });
    flushMessages();
    // Route k -> k: gain 0.5 + k / 32, delay k + 1 samples.
    const auto calibration = juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("processor/calibration_5e1f0a01.npz");
    ASSERT_TRUE (core.loadFlow.runCalibrationLoad (calibration).wasOk()) << calibration.getFullPathName();
    flushMessages();

    ToneSource tone;
    RoutingMatrix in ({ { "sys:0", "L", "sys" }, { "sys:1", "R", "sys" } }, 2);
    RoutingMatrix out ({ { "out:0", "L", "sys" }, { "out:1", "R", "sys" } }, 2);
    in.applyPreset (false, false);
    out.applyPreset (false, false);
    Graph graph;
    graph.inputMatrix = &in;
    graph.outputMatrix = &out;
    // The graph gets plain pointers to the matrices, the loader and the tone, so all of them have
    // to live as long as it renders.
    graph.loader = host.get();
    ISink::Format format;
    format.sampleRate = 48000.0;
    format.channels = 2;
    format.periodFrames = 256;
    ASSERT_TRUE (graph.prepare (format, { 0, 1 }, { { &tone, "sys" } }));
    // The latency is read after the calibration was loaded and the host prepared, since both go
    // into the sum.
    graph.loaderLatency = host->latencySamples();

    // 256 x 188 = 48128 samples, just over one second at 48 kHz and a whole number of blocks.
    const int total = 256 * 188;
    std::vector<float> left ((size_t) total), right ((size_t) total);
    for (int offset = 0; offset < total; offset += 256)
    {
        // Each block is written straight into its place in the long vectors, so the output can be
        // compared as one stretch.
        float* outputs[] = { left.data() + offset, right.data() + offset };
        graph.renderBlock (outputs, 256);
    }
    // The processor's output is the tone, delayed by what it reports.
    const int delay = host->reportedLatency.load() + 1;
    double energy = 0.0, error = 0.0;
    // The first half is left out, so that fades and the filling of delays do not count as error.
    for (int s = total / 2; s < total; ++s)
    {
        // The tone's amplitude of 0.5 times route 0's gain of 0.5 gives 0.25.
        const float expected = 0.5f * 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) (s - delay) / 48000.0);
        energy += (double) left[(size_t) s] * left[(size_t) s];
        error += std::pow ((double) left[(size_t) s] - expected, 2.0);
        // The right channel runs through route 1, with another gain and delay, and is just checked
        // for finite values.
        ASSERT_TRUE (std::isfinite (right[(size_t) s]));
    }
    // A sine of amplitude 0.25 has a mean square of 0.03125, which over 24064 samples gives about
    // 752. The bound of 100 rules out silence, for which the error test alone would say little.
    EXPECT_GT (energy, 100.0) << "the tone must reach the output";
    // The bound is tight enough to catch a delay that is off by one sample: 1 of 48 samples is
    // 0.131 rad, which gives an error of about 1.7 % of the energy against the 0.1 % allowed.
    EXPECT_LT (error, energy * 1e-3) << "delay " << delay;

    // The host is destroyed on the message thread, where it was created. The graph still holds its
    // pointer but does not render again.
    runOnMessageThread ([&] { host.reset(); });
}

/** Keeps what the graph wrote into the device's output buffers, block after block. */
struct DeviceOutputRecorder : ISink::Callback
{
    void renderBlock (float* const* outputs, int numFrames) override
    {
        graph->renderBlock (outputs, numFrames);
        // The vector is full size from the start and recording stops at its end, so the callback
        // neither allocates nor writes past it, however long the device runs.
        for (int s = 0; s < numFrames && written < (int) left.size(); ++s)
            left[(size_t) written++] = outputs[0][s];
    }
    Graph* graph = nullptr;
    // Written with parentheses for 48000 zeros; braces would make a vector with the single value
    // 48000.
    std::vector<float> left = std::vector<float> (48000);
    int written = 0;
};

TEST (LoaderHostTest, OnASimulatedDeviceTheToneReachesTheOutputDelayed)
{
    namespace Audio = RezovErizo::Platform::Audio;
    RezovErizo::Testing::TempHome home;
    // One output device without inputs, marked as the default, so a sink that names no device has
    // exactly one to find.
    Audio::SimulatedDeviceDescription speakers;
    speakers.name = "Speakers";
    speakers.uid = "spk";
    speakers.inputChannels = 0;
    speakers.outputChannels = 2;
    speakers.defaultOutput = true;
    auto world = std::make_shared<Audio::SimulatedWorld> (std::vector { speakers }, Audio::RoomDescription {});
    // The simulated devices are put in place before the sink is made and opened.
    Audio::installSimulatedWorld (world);

    // The device names are left empty, so the default is meant; the label checked further down
    // shows that "Speakers" was opened.
    auto sink = std::make_unique<velko::vasq::JuceDeviceSink> (Audio::preferredDeviceTypeName(), "", "", true);
    auto host = std::make_unique<LoaderHost>();
    ToneSource tone;
    RoutingMatrix in ({ { "sys:0", "L", "sys" }, { "sys:1", "R", "sys" } }, 2);
    RoutingMatrix out ({ { "out:0", "L", "sys" }, { "out:1", "R", "sys" } }, 2);
    in.applyPreset (false, false);
    out.applyPreset (false, false);
    Graph graph;
    graph.inputMatrix = &in;
    graph.outputMatrix = &out;
    graph.loader = host.get();
    DeviceOutputRecorder recorder;
    recorder.graph = &graph;

    ISink::Format request;
    request.sampleRate = 48000.0;
    request.periodFrames = 256;
    // The order matters: the sink's real format is known after open, the graph is prepared with
    // that format, and the host is prepared with the block size the graph then has.
    runOnMessageThread ([&] {
        ASSERT_TRUE (sink->open (request)) << sink->lastError();
        ASSERT_TRUE (graph.prepare (sink->format(), { 0, 1 }, { { &tone, "sys" } }));
        host->create ({}, false);
        ASSERT_TRUE (host->prepare (sink->format().sampleRate, graph.blockSize, juce::AudioChannelSet::stereo()));
    });
    flushMessages();
    auto& core = host->getProcessor()->core();
    RezovErizo::Testing::waitUntil ([&] { return ! core.calibration.configManager.autoLoadInProgress.load(); });
    const auto calibration = juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("processor/calibration_5e1f0a01.npz");
    ASSERT_TRUE (core.loadFlow.runCalibrationLoad (calibration).wasOk());
    flushMessages();
    // The figure is taken after the calibration load, which can change the reported latency, and
    // before the sink starts calling the graph.
    graph.loaderLatency = host->latencySamples();
    runOnMessageThread ([&] { ASSERT_TRUE (sink->start (&recorder)) << sink->lastError(); });
    EXPECT_EQ (sink->label(), Audio::preferredDeviceTypeName() + ": Speakers");
    // 1.1 s is 52800 samples at 48 kHz, more than the 48000 the recorder keeps, so it is full even
    // if the device's last block is not complete.
    world->advanceBy (1.1);
    // The sink is stopped before the recorder is read, so no callback writes while the test
    // compares.
    runOnMessageThread ([&] { sink->stop(); });
    ASSERT_EQ (recorder.written, 48000);
    EXPECT_FALSE (sink->hasFailed());

    // Route 0: gain 0.5, one sample of delay, on top of the processor's reported latency.
    const int delay = host->reportedLatency.load() + 1;
    double energy = 0.0, error = 0.0;
    // As in the test without a device, the first half second is left for the start-up to settle.
    for (int s = 24000; s < 48000; ++s)
    {
        // 0.25 is the tone's 0.5 times the route's gain of 0.5, already multiplied out.
        const float expected = 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) (s - delay) / 48000.0);
        energy += (double) recorder.left[(size_t) s] * recorder.left[(size_t) s];
        error += std::pow ((double) recorder.left[(size_t) s] - expected, 2.0);
    }
    EXPECT_GT (energy, 100.0);
    EXPECT_LT (error, energy * 1e-3) << "delay " << delay;

    // The sink goes first, as it was driving the graph that points to the host, and both are gone
    // before the simulated world is taken away.
    runOnMessageThread ([&] {
        sink.reset();
        host.reset();
    });
    Audio::installSimulatedWorld (nullptr);
}

TEST (LoaderHostTest, BypassChangesCoalesceIntoOneNotice)
{
    RezovErizo::Testing::TempHome home;
    auto host = std::make_unique<LoaderHost>();
    int notices = 0;
    runOnMessageThread ([&] {
        host->create ({}, false);
        host->processorChanged = [&] { ++notices; };
    });
    flushMessages();
    // Creating the processor may send notices of its own. They are delivered by the flush and then
    // taken out of the count.
    notices = 0;
    runOnMessageThread ([&] {
        auto* bypass = host->getProcessor()->getBypassParameter();
        ASSERT_NE (bypass, nullptr);
        // All three changes happen within one message, so no queued notice can be delivered
        // between them. The last value is 1, which bypassed() must show afterwards, and not the 0
        // in the middle.
        for (const float v : { 1.0f, 0.0f, 1.0f })
            bypass->setValueNotifyingHost (v);
    });
    flushMessages();
    EXPECT_EQ (notices, 1);
    EXPECT_TRUE (host->bypassed());
    runOnMessageThread ([&] { host.reset(); });
}

TEST (LoaderHostTest, OnlyTheFullscreenMeterAnnouncementReachesItsHook)
{
    RezovErizo::Testing::TempHome home;
    auto host = std::make_unique<LoaderHost>();
    int calls = 0;
    runOnMessageThread ([&] {
        host->create ({}, false);
        // The counter belongs to the test and outlives the host, so even a late call would be
        // counted and not touch a dead variable.
        host->onMeterFullscreen = [&calls] { ++calls; };
        auto& notices = host->getProcessor()->core().notices;
        // An ordinary parameter goes first through the same notices, and the count of 1 shows that
        // it did not trigger the hook.
        notices.notifyParameterChanged ("volume");
        notices.notifyParameterChanged ("meterFullscreen");
    });
    flushMessages();
    EXPECT_EQ (calls, 1);
    // An announcement still queued when the host goes finds nothing.
    runOnMessageThread ([&] {
        // The announcement and the end of the host share one message, so the host is gone before
        // anything queued can run. The flush after it then delivers whatever is left, and the
        // count must stay at 1.
        host->getProcessor()->core().notices.notifyParameterChanged ("meterFullscreen");
        host.reset();
    });
    flushMessages();
    EXPECT_EQ (calls, 1);
}

TEST (LoaderHostTest, GarbageStateLeavesTheRealProcessorUsable)
{
    RezovErizo::Testing::TempHome home;
    auto host = std::make_unique<LoaderHost>();
    runOnMessageThread ([&] {
        // Base64 text has a length divisible by 4. Seven characters less leave a remainder of 1,
        // which no Base64 text can have, so the state is refused.
        host->create (validStateText().dropLastCharacters (7), false);
        EXPECT_FALSE (host->ready);
        // ready is false, yet the preparation succeeds: a bad state costs the saved settings and
        // not the sound.
        EXPECT_TRUE (host->prepare (48000.0, 256, juce::AudioChannelSet::stereo()));
    });
    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    buffer.setSample (0, 0, 0.25f);
    host->process (buffer);
    // The value itself depends on the processor's defaults, so the test asks just for a finite
    // one.
    EXPECT_TRUE (std::isfinite (buffer.getSample (0, 0)));
    runOnMessageThread ([&] { host.reset(); });
}
} // namespace

namespace
{
/** A processor with an editor that notes, as it goes, whether its processor still named it. */
struct EditorProcessor : UnityProcessor
{
    struct Editor : juce::AudioProcessorEditor
    {
        // JUCE expects an editor to have a size by the time it is handed over, so it is set here.
        Editor (EditorProcessor& p) : juce::AudioProcessorEditor (p), owner (p) { setSize (200, 100); }
        // This body runs before the base class's destructor, so it sees whether the host had
        // already told the processor that its editor was going.
        ~Editor() override { owner.stillNamedAtDeletion = owner.getActiveEditor() == this; ++owner.editorsDeleted; }
        EditorProcessor& owner;
    };
    juce::AudioProcessorEditor* createEditor() override
    {
        ++editorsMade;
        // The editor is handed over as a plain pointer, and whoever asked for it has to delete it.
        return new Editor (*this);
    }
    bool hasEditor() const override { return true; }
    int editorsMade = 0, editorsDeleted = 0;
    // It starts as true, so a false can come just from an editor that was really deleted after
    // being detached.
    bool stillNamedAtDeletion = true;
};
} // namespace

TEST (LoaderHostTest, TheEditorIsMadeOnceAndDetachedBeforeItIsDeleted)
{
    RezovErizo::Testing::TempHome home;
    // The whole test runs on the message thread, because editors are JUCE components. The host is
    // local to the lambda, so it ends there too.
    runOnMessageThread ([&] {
        LoaderHost host;
        auto owned = std::make_unique<EditorProcessor>();
        auto* processor = owned.get();
        host.host (std::move (owned), {});
        auto* editor = host.ensureEditor();
        ASSERT_NE (editor, nullptr);
        // A second request returns the editor that exists, and the count of 1 shows that none was
        // made and thrown away.
        EXPECT_EQ (host.ensureEditor(), editor);
        EXPECT_EQ (processor->editorsMade, 1);
        EXPECT_EQ (processor->getActiveEditor(), editor);

        // Afterwards neither the host nor the processor names an editor, so a later request has to
        // make a new one.
        host.shutdownEditor();
        EXPECT_EQ (processor->editorsDeleted, 1);
        EXPECT_FALSE (processor->stillNamedAtDeletion);
        EXPECT_EQ (processor->getActiveEditor(), nullptr);
        EXPECT_EQ (host.editor, nullptr);

        // A new one after the old one went; the host's own end detaches it too.
        ASSERT_NE (host.ensureEditor(), nullptr);
        // This editor is left open on purpose. The host deletes it when the lambda ends, and
        // JUCE's base destructor asserts if an editor goes while its processor still names it.
        EXPECT_EQ (processor->editorsMade, 2);
    });
}

namespace
{
/** A configuration of one route, input 1 to output 2, running the one stage. */
std::shared_ptr<RezovErizo::NPZConfigLoader> oneStage (const juce::String& type, RezovErizo::ProcessorSpec::Params params)
{
    auto config = std::make_shared<RezovErizo::NPZConfigLoader>();
    RezovErizo::ProcessorSpec spec;
    spec.type = type;
    spec.params = std::move (params);
    // The indices count from 0 and the messages from 1: inputs[0].routes[1] is reported as "input
    // 1 -> output 2".
    config->inputs[0].routes[1] = { spec };
    return config;
}
} // namespace

TEST (CorrectionStatusTest, EveryStageAValueThatIsNoFiniteNumberMadeNeutralIsNamed)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* type;
        RezovErizo::ProcessorSpec::Params params;
        const char* says; // empty: nothing to name
    };
    // Each row puts a NaN or an infinity into one kind of stage and names the words expected for
    // it. The rows with good values for gain and ir make sure that a normal stage is not reported.
    const Case cases[] = {
        { "gain", nan, "unity gain plays in its place" },
        { "gain", -inf, "unity gain plays in its place" },
        { "gain", 0.5f, "" },
        { "delay", inf, "it delays nothing" },
        { "biquad", std::vector<float> { 1.0f, 0.0f, nan, 0.0f, 0.0f }, "passes the sound unchanged" },
        { "transfer_function", std::vector<float> { 0.0f, inf, 1.0f }, "the straight curve" },
        { "ir", std::vector<float> { 1.0f, nan }, "those samples count as silence" },
        { "ir", std::vector<float> { 1.0f, 0.5f }, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.type) + " " + c.says);
        const auto lines = velko::vasq::CorrectionStatus::neutralStages (*oneStage (c.type, c.params));
        // An empty text in the row means that no line at all may come back.
        if (*c.says == 0)
        {
            EXPECT_TRUE (lines.isEmpty()) << lines.joinIntoString ("\n");
            continue;
        }
        ASSERT_EQ (lines.size(), 1);
        EXPECT_TRUE (lines[0].startsWith ("route input 1 -> output 2, stage 1 (" + juce::String (c.type) + ")")) << lines[0];
        EXPECT_TRUE (lines[0].contains (c.says)) << lines[0];
    }

    // Many of them: the first few by name, then how many more.
    auto config = std::make_shared<RezovErizo::NPZConfigLoader>();
    RezovErizo::ProcessorSpec gain;
    gain.type = "gain";
    gain.params = nan;
    // Twelve bad stages on twelve routes of their own, with a limit of 8, give 8 named lines and
    // one closing line for the other 12 - 8 = 4.
    for (int input = 0; input < 12; ++input)
        config->inputs[input].routes[input] = { gain };
    const auto lines = velko::vasq::CorrectionStatus::neutralStages (*config, 8);
    ASSERT_EQ (lines.size(), 9);
    EXPECT_EQ (lines[8], "and 4 more stages like these");
}

/** Where a click on every channel lands through the hosted correction on a 6-channel output
    whose calibration covers the first 4: the sample of each channel's largest output after
    the click, counted from it. */
std::vector<int> clickArrivals (LoaderHost& host, int blockSize)
{
    // 4096 samples are 16 blocks of 256, well past the budget of 480 and the 600 samples of the
    // left front's own delay.
    constexpr int channels = 6, length = 4096;
    // An arrival of -1 means that nothing above the threshold came out on that channel.
    std::vector<int> arrivals (channels, -1);
    std::vector<float> peaks (channels, 0.0f);
    juce::AudioBuffer<float> buffer (channels, blockSize);
    for (int offset = 0; offset < length; offset += blockSize)
    {
        buffer.clear();
        for (int c = 0; c < channels; ++c)
        {
            // The click goes into the first block alone; the later ones are silent and carry out
            // what is still delayed.
            if (offset == 0)
                buffer.setSample (c, 0, 0.5f);
            buffer.getWritePointer (c); // not flagged clear
        }
        host.process (buffer);
        // The peaks are kept from block to block, so the largest sample of the whole run wins. A
        // later one has to be larger by 1e-4, so equal values or tiny rounding differences do not
        // move the arrival.
        for (int c = 0; c < channels; ++c)
            for (int s = 0; s < blockSize; ++s)
                if (std::abs (buffer.getSample (c, s)) > peaks[(size_t) c] + 1e-4f)
                {
                    peaks[(size_t) c] = std::abs (buffer.getSample (c, s));
                    arrivals[(size_t) c] = offset + s;
                }
    }
    return arrivals;
}

/** Writes the sample calibration of 4 channels into the correction's calibrations folder
    (the left front at -6 dB and 600 samples of its own, the right front a dry route). */
juce::File writeFourChannelCalibration()
{
    const auto folder = RezovErizo::ConfigurationManager::getDefaultCalibrationsFolder();
    folder.createDirectory();
    // The script prints the path of the file it wrote, and that output is the result. If the
    // process cannot be started, an empty File comes back, and the callers' existsAsFile check
    // stops the test.
    juce::ChildProcess writer;
    if (! writer.start (juce::StringArray { "/usr/bin/python3", REZOVERIZO_SAMPLE_CALIBRATION_SCRIPT, folder.getFullPathName(), "--channels",
                                            "4", "--gain-db", "-6", "--delay", "600", "--dry-channel", "2" },
                        juce::ChildProcess::wantStdOut))
        return {};
    // Reading all the output waits for the script to end, so the file is complete by then. trim
    // removes the line end after the path.
    return juce::File (writer.readAllProcessOutput().trim());
}

struct UncoveredRow
{
    const char* name;
    bool foundAtCreation;              // in the folder before the host is made (the desktop's start), else loaded once prepared
    juce::AudioChannelSet firstLayout; // prepared on this first, then again on it (six channels) or on six discrete ones
    // Figures of no calibration worked out on a worker and queued while the message thread
    // loads one (a restored session's start): they reach the message thread after the load's.
    bool staleReportQueued = false;
};

TEST (LoaderHostTest, OnSixChannelsTheUncoveredOnesPlayAtTheBudgetInStepWithAnUndelayedRoute)
{
    // The rows vary when the calibration arrives and which layout is prepared first. All of them
    // must end with the same budget and the same arrivals.
    const UncoveredRow rows[] = {
        { "loaded once prepared", false, juce::AudioChannelSet::discreteChannels (6) },
        { "found at creation", true, juce::AudioChannelSet::discreteChannels (6) },
        { "found at creation, stereo first", true, juce::AudioChannelSet::stereo() },
        { "loaded once prepared, stereo first", false, juce::AudioChannelSet::stereo() },
        { "5.1 found at creation", true, juce::AudioChannelSet::create5point1() },
        { "5.1 loaded once prepared", false, juce::AudioChannelSet::create5point1() },
        { "loaded behind a queued report of no calibration", false, juce::AudioChannelSet::discreteChannels (6), true },
    };
    constexpr int block = 256;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // Each row gets a new home, so a calibration written for one row cannot be found by the
        // load at creation in the next.
        RezovErizo::Testing::TempHome home;
        juce::File calibration;
        // The file has to be in the folder before create, which starts the search for one.
        if (row.foundAtCreation)
            ASSERT_TRUE ((calibration = writeFourChannelCalibration()).existsAsFile());
        auto host = std::make_unique<LoaderHost>();
        runOnMessageThread ([&] {
            host->create ({}, false);
            ASSERT_TRUE (host->prepare (48000.0, block, row.firstLayout));
        });
        flushMessages();
        auto& core = host->getProcessor()->core();
        RezovErizo::Testing::waitUntil ([&] { return ! core.calibration.configManager.autoLoadInProgress.load(); });
        flushMessages();
        if (row.staleReportQueued)
        {
            ASSERT_TRUE ((calibration = writeFourChannelCalibration()).existsAsFile());
            runOnMessageThread ([&] {
                // The worker is joined while the message thread is still inside this lambda. Its
                // report, worked out without a calibration, is therefore queued but cannot be
                // delivered until the load below is done.
                std::thread worker ([&] { core.applyChain.updateReportedLatencyFromConfig(); });
                worker.join();
                ASSERT_TRUE (core.loadFlow.runCalibrationLoad (calibration).wasOk());
            });
        }
        else
        {
            if (! row.foundAtCreation)
            {
                ASSERT_TRUE ((calibration = writeFourChannelCalibration()).existsAsFile());
                ASSERT_TRUE (core.loadFlow.runCalibrationLoad (calibration).wasOk());
                flushMessages();
            }
            // A six-channel first layout is prepared again as it is, so 5.1 stays 5.1; stereo is
            // followed by six discrete channels.
            const auto six = row.firstLayout.size() == 6 ? row.firstLayout : juce::AudioChannelSet::discreteChannels (6);
            runOnMessageThread ([&] { ASSERT_TRUE (host->prepare (48000.0, block, six)); });
        }
        flushMessages();
        // Both ways of loading end here: the measurements begin once a calibration is in force and
        // the messages it caused were delivered.
        RezovErizo::Testing::waitUntil ([&] { return core.calibration.configManager.isConfigurationLoaded.load(); });
        flushMessages();
        const int budget = host->reportedLatency.load();
        // 0.010 s x 48000 = 480. In the last row a stale report that won over the load would show
        // here first.
        EXPECT_EQ (budget, 480) << "the calibration's 10 ms at 48 kHz";
        for (const bool bypassed : { false, true })
        {
            runOnMessageThread ([&] { host->setBypass (bypassed); });
            flushMessages();
            // The result of this run is dropped. Its 4096 samples also push what is left in the
            // delays out before the click that counts.
            clickArrivals (*host, block); // past the fade
            const auto arrivals = clickArrivals (*host, block);
            std::string seen;
            // The arrivals are put into the trace, so a failure shows all six channels and not
            // just the pair compared.
            for (int a : arrivals)
                seen += std::to_string (a) + " ";
            SCOPED_TRACE ((bypassed ? "bypass: " : "correction: ") + seen + "budget " + std::to_string (budget));
            // Channels 4 and 5, counted from 0, lie outside the calibration of four. Channel 1 is
            // the right front, which the script made a dry route (its channel 2, counted from 1),
            // and it is the reference for both.
            EXPECT_EQ (arrivals[4], arrivals[1]);
            EXPECT_EQ (arrivals[5], arrivals[1]);
            // Under bypass the channels must agree with each other, but the sample at which they
            // arrive is not fixed here.
            if (! bypassed)
                EXPECT_EQ (arrivals[1], budget);
        }
        runOnMessageThread ([&] { host.reset(); });
    }
}

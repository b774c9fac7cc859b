// The processor on a real GPU layer, each case in a process of its own so that the layer
// loads under the case's environment: on PoCL (CPU-type OpenCL devices admitted) the GPU
// engine's output equals the CPU engine's, delayed by the latency it reports; on a machine
// without OpenCL every GPU request ends on the CPU with its status, and the output is right.

#include "engine_mode_test_support.h"

#include "platform/gpu_devices.h"
#include "support/helper_process.h"
#include "support/noise.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr int kBlock = 128;
constexpr int kBlocks = 400;
/** The output fade-in after an engine start has died away by then (30 ms time constant). */
constexpr int kSettledSample = 24000;
constexpr int kPeerTimeoutMs = 180000;

/** Sets environment variables for the peers started while it lives. */
class ScopedEnvironment
{
public:
    ScopedEnvironment (std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values)
        {
            const char* old = std::getenv (name);
            saved.push_back ({ name, old != nullptr ? std::optional<std::string> (old) : std::nullopt });
            if (value != nullptr)
                setenv (name, value, 1);
            else
                unsetenv (name);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
            if (value)
                setenv (name.c_str(), value->c_str(), 1);
            else
                unsetenv (name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

/** One settled state line of the peer, split into its fields. */
struct PeerState
{
    juce::StringPairArray fields;

    explicit PeerState (const juce::String& line)
    {
        for (const auto& word : juce::StringArray::fromTokens (line.fromFirstOccurrenceOf ("state ", false, false), " ", ""))
            fields.set (word.upToFirstOccurrenceOf ("=", false, false), word.fromFirstOccurrenceOf ("=", false, false));
    }
    juce::String operator[] (const char* key) const { return fields[key]; }
    int number (const char* key) const { return fields[key].getIntValue(); }
};

/** Both output channels of a render. */
struct Rendered
{
    std::vector<float> channel[2];
};

class EnginePeer
{
public:
    explicit EnginePeer (const char* executable = ENGINE_PROCESSOR_PEER) : process (executable)
    {
        ready = process.readLine (kPeerTimeoutMs) == "ready";
    }

    ~EnginePeer() { process.finish (kPeerTimeoutMs); }

    juce::String ask (const juce::String& command) { return process.request (command, kPeerTimeoutMs); }

    bool open() { return ask ("open " + engineCalibration().getFullPathName()) == "opened"; }

    PeerState settle() { return PeerState (ask ("settle")); }

    Rendered render (const juce::String& name)
    {
        // In the case's own temporary home: cases run side by side.
        const auto file = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                              .getNonexistentChildFile ("engine_peer_" + name, ".f32", false);
        const auto answer = ask ("render " + juce::String (kBlocks) + " " + file.getFullPathName());
        EXPECT_TRUE (answer.startsWith ("rendered ")) << answer;
        EXPECT_TRUE (answer.endsWith ("misses=0")) << answer;
        Rendered rendered;
        juce::MemoryBlock data;
        file.loadFileAsData (data);
        const auto samples = static_cast<std::size_t> (kBlocks * kBlock);
        if (data.getSize() != 2 * samples * sizeof (float))
        {
            ADD_FAILURE() << "render file of " << data.getSize() << " bytes";
            return rendered;
        }
        const auto* values = static_cast<const float*> (data.getData());
        rendered.channel[0].assign (values, values + samples);
        rendered.channel[1].assign (values + samples, values + 2 * samples);
        file.deleteFile();
        return rendered;
    }

    bool ready = false;

private:
    HelperProcess process;
};

/** The largest difference of delayed[t] and reference[t - latency] over the settled part. */
double worstDelayedDifference (const Rendered& delayed, const Rendered& reference, int latency)
{
    double worst = 0.0;
    for (int c = 0; c < 2; ++c)
        if (delayed.channel[c].size() != reference.channel[c].size() || delayed.channel[c].empty())
            return 1.0e9;
    for (int c = 0; c < 2; ++c)
        for (std::size_t t = kSettledSample + static_cast<std::size_t> (latency); t < delayed.channel[c].size(); ++t)
            worst = std::max (worst, (double) std::abs (delayed.channel[c][t] - reference.channel[c][t - static_cast<std::size_t> (latency)]));
    return worst;
}

double peakOf (const Rendered& rendered)
{
    double peak = 0.0;
    for (const auto& channel : rendered.channel)
        for (const float value : channel)
            peak = std::max (peak, (double) std::abs (value));
    return peak;
}

/** The calibration's own answer: route 0 halves and delays by 12 samples, route 1 convolves
    with its 64 taps ((n % 5 - 2) / 8), both on the noise the peer feeds. */
Rendered expectedOutput()
{
    const auto samples = static_cast<std::size_t> (kBlocks * kBlock);
    std::vector<float> in[2];
    std::uint32_t seeds[2] = { 0x1234567u, 0x89abcdeu };
    for (int c = 0; c < 2; ++c)
        in[c] = RezovErizo::Testing::noise (samples, seeds[c], 0.5f); // the peer's noise
    Rendered expected;
    expected.channel[0].assign (samples, 0.0f);
    expected.channel[1].assign (samples, 0.0f);
    for (std::size_t t = 12; t < samples; ++t)
        expected.channel[0][t] = 0.5f * in[0][t - 12];
    for (std::size_t t = 0; t < samples; ++t)
    {
        double sum = 0.0;
        for (std::size_t k = 0; k < 64 && k <= t; ++k)
            sum += (double) (((int) (k % 5) - 2) / 8.0) * in[1][t - k];
        expected.channel[1][t] = static_cast<float> (sum);
    }
    return expected;
}

/** The CPU engine's output of the calibration and the latency it reports, from a peer
    of the default engine settings. */
struct Reference
{
    Rendered output;
    int latency = 0;
};

const Reference& cpuReference()
{
    static const Reference reference = [] {
        Reference r;
        EnginePeer peer;
        EXPECT_TRUE (peer.ready && peer.open());
        const auto state = peer.settle();
        EXPECT_EQ (state.number ("kind"), 0);
        r.latency = state.number ("latency");
        r.output = peer.render ("cpu");
        return r;
    }();
    return reference;
}

/** The kernel cache of the peers: the one the test run names, else one in the build tree. */
const char* const poclCache = []
{
    const char* named = std::getenv ("POCL_CACHE_DIR");
    return named != nullptr && *named != 0 ? named : REZOVERIZO_TEST_BINARY_DIR "/pocl-cache";
}();

class ProcessorOnPocl : public ::testing::Test
{
protected:
    TempHome home;
    ScopedEnvironment environment { { Platform::GpuRuntime::kLibraryNameVariable, nullptr },
                                    { Platform::kAllowCpuDevicesVariable, "1" },
                                    { "POCL_CACHE_DIR", poclCache } };
};

TEST_F (ProcessorOnPocl, CpuEngineOutputIsTheCalibrationsConvolution)
{
    const auto& reference = cpuReference().output;
    ASSERT_GT (peakOf (reference), 0.1);
    EXPECT_LT (worstDelayedDifference (reference, expectedOutput(), 0), 1.0e-5);
}

TEST_F (ProcessorOnPocl, GpuEngineChosenOnThePageEqualsTheCpuEngineDelayedByItsLatency)
{
    const auto& reference = cpuReference().output;
    EnginePeer peer;
    ASSERT_TRUE (peer.ready && peer.open());
    const auto verdict = juce::StringArray::fromTokens (peer.ask ("probe"), " ", "");
    ASSERT_EQ (verdict[1], "ok") << verdict.joinIntoString (" ");
    const auto cpuState = peer.settle();

    // The page's order: the engine first (it clears the "cpu" device), then the device.
    EXPECT_EQ (peer.ask ("page setEngine gpu"), "done");
    EXPECT_EQ (peer.ask ("page setGpuDevice " + verdict[2]), "done");
    const auto state = peer.settle();

    EXPECT_EQ (state.number ("kind"), 1);
    EXPECT_EQ (state["device"], verdict[2]);
    EXPECT_EQ (state.number ("q"), 2); // the first option reaching 3 ms at 48000 Hz, 128-sample blocks
    EXPECT_EQ (state["fields"], "1/2/" + verdict[2]);
    const int latency = state.number ("latency") - cpuState.number ("latency");
    EXPECT_EQ (latency, 2 * kBlock);
    EXPECT_EQ (state.number ("allowance"), 2 * kBlock);

    const auto gpu = peer.render ("gpu");
    EXPECT_LT (worstDelayedDifference (gpu, reference, latency), 1.0e-4);
    EXPECT_GT (peakOf (gpu), 0.1);
}

TEST_F (ProcessorOnPocl, RememberedHybridCellRunsOnTheDeviceOnceTheVerdictIsIn)
{
    const auto& reference = cpuReference();
    // The device's identifier is the same in every process.
    juce::String device;
    {
        EnginePeer probe;
        ASSERT_TRUE (probe.ready);
        const auto verdict = juce::StringArray::fromTokens (probe.ask ("probe"), " ", "");
        ASSERT_EQ (verdict[1], "ok");
        device = verdict[2];
    }
    writeEnginePrefs ("{\"version\":1,\"remember\":true,\"cells\":{\"48000/128\":"
                      "{\"engine\":\"hybrid\",\"device\":\"" + device + "\",\"q\":0,\"targetMs\":0,\"hybridMode\":2}}}");

    EnginePeer peer;
    ASSERT_TRUE (peer.ready && peer.open());
    // The preparation ran on the CPU while it asked for the verdict; the verdict's answer
    // resolved the cell again and rebuilt the engine on the device.
    const auto state = peer.settle();
    EXPECT_EQ (state.number ("forced"), 0);
    EXPECT_EQ (state.number ("kind"), 1);
    EXPECT_EQ (state["device"], device);
    // Hybrid requests run as GPU requests with at least the 3 ms option (2 blocks here).
    EXPECT_EQ (state["fields"], "1/2/" + device);
    EXPECT_EQ (state.number ("allowance"), 2 * kBlock);
    EXPECT_EQ (state.number ("latency") - reference.latency, 2 * kBlock);

    const auto gpu = peer.render ("hybrid");
    EXPECT_LT (worstDelayedDifference (gpu, reference.output, 2 * kBlock), 1.0e-4);
}

/** The blocks of a processor on the device allocate, free and lock nothing on the audio
    thread, at the host's pace and when rendering offline (where they wait for every grain). */
TEST_F (ProcessorOnPocl, GpuEngineBlocksAllocateAndLockNothing)
{
    EnginePeer peer (ENGINE_PROCESSOR_COUNTING_PEER);
    ASSERT_TRUE (peer.ready && peer.open());
    const auto verdict = juce::StringArray::fromTokens (peer.ask ("probe"), " ", "");
    ASSERT_EQ (verdict[1], "ok");
    peer.ask ("page setEngine gpu");
    peer.ask ("page setGpuDevice " + verdict[2]);
    ASSERT_EQ (peer.settle().number ("kind"), 1);

    for (const char* offline : { "0", "1" })
    {
        SCOPED_TRACE (offline);
        const auto answer = PeerState (peer.ask (juce::String ("render-counted 200 ") + offline).replace ("counted", "state"));
        EXPECT_EQ (answer.number ("allocations"), 0);
        EXPECT_EQ (answer.number ("frees"), 0);
        EXPECT_EQ (answer.number ("locks"), 0);
    }
}

//==============================================================================
/** A machine without a GPU: no OpenCL at all, or OpenCL whose only device is the CPU
    (PoCL) while CPU-type devices are not admitted. */
struct NoGpuCase
{
    const char* name;
    const char* library;   // nullptr: the machine's own
    const char* admitCpu;  // nullptr: unset
};

void PrintTo (const NoGpuCase& c, std::ostream* os) { *os << c.name; }

class ProcessorWithoutGpu : public ::testing::TestWithParam<NoGpuCase>
{
protected:
    void SetUp() override
    {
        EnginePeer probe;
        ASSERT_TRUE (probe.ready);
        const auto verdict = juce::StringArray::fromTokens (probe.ask ("probe"), " ", "");
        if (verdict[1] == "ok")
            GTEST_SKIP() << "this machine has a GPU";
        EXPECT_TRUE (verdict[1] == "no_runtime" || verdict[1] == "no_device") << verdict[1];
        EXPECT_EQ (verdict[2], "none");
    }

    TempHome home;
    ScopedEnvironment environment { { Platform::GpuRuntime::kLibraryNameVariable, GetParam().library },
                                    { Platform::kAllowCpuDevicesVariable, GetParam().admitCpu },
                                    { "POCL_CACHE_DIR", poclCache } };
};

TEST_P (ProcessorWithoutGpu, GpuChosenOnThePageDeclinesToTheCpuAndTheOutputIsRight)
{
    const auto& reference = cpuReference().output;
    EnginePeer peer;
    ASSERT_TRUE (peer.ready && peer.open());
    EXPECT_TRUE (peer.ask ("probe").endsWith (" none"));
    const auto cpuState = peer.settle();

    EXPECT_EQ (peer.ask ("page setEngine gpu"), "done");
    EXPECT_EQ (peer.ask ("page setGpuDevice 00000000000000a1"), "done");
    const auto state = peer.settle();

    // The request names the device; the build could not open it.
    EXPECT_EQ (state["fields"], "1/2/00000000000000a1");
    EXPECT_EQ (state.number ("kind"), 0);
    EXPECT_EQ (state["device"], "cpu");
    EXPECT_EQ (state["status"], "engine_declined");
    EXPECT_EQ (state.number ("latency"), cpuState.number ("latency"));

    const auto output = peer.render ("declined");
    EXPECT_LT (worstDelayedDifference (output, reference, 0), 1.0e-6);
}

TEST_P (ProcessorWithoutGpu, RememberedGpuCellFallsBackToTheCpuAndIsRememberedSo)
{
    const auto& reference = cpuReference().output;
    writeEnginePrefs ("{\"version\":1,\"remember\":true,\"cells\":{\"48000/128\":" + gpuCellJson (kCardId, kCardName, kCardLocation) + "}}");

    EnginePeer peer;
    ASSERT_TRUE (peer.ready && peer.open());
    const auto state = peer.settle();
    EXPECT_EQ (state.number ("forced"), 0);
    EXPECT_EQ (state.number ("kind"), 0);
    EXPECT_EQ (state["fields"], "0/0/cpu");
    const auto output = peer.render ("fallback");
    EXPECT_LT (worstDelayedDifference (output, reference, 0), 1.0e-6);
    EXPECT_EQ (peer.ask ("close"), "closed");

    // The disappeared GPU was replaced by the CPU in the file at teardown.
    const auto cell = enginePrefsCell ("48000/128");
    EXPECT_EQ (cell["engine"].toString(), "cpu");
    EXPECT_EQ (cell["device"].toString(), "cpu");
    EXPECT_EQ ((int) cell["q"], 0);
}

INSTANTIATE_TEST_SUITE_P (Machines, ProcessorWithoutGpu,
                          ::testing::Values (NoGpuCase { "WithoutOpenCl", "/nonexistent/libOpenCL-missing.so.1", "1" },
                                             NoGpuCase { "WithOnlyACpuDevice", nullptr, nullptr }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace

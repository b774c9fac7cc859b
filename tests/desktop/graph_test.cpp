// The processing graph with scripted sources, a recording engine and real routing matrices:
// chunking, the enable/bypass cross-fade with warm-up, the dry map, meters, and what a render
// must never do (read before preparation, write null channels, leave the control word changed,
// allocate or lock).

#include "desktop/audio/graph.h"

#include "platform/float_control.h"
#include "support/realtime_guard.h"

#include <gtest/gtest.h>

#include <numeric>

namespace
{
using velko::vasq::Graph;
using velko::vasq::ILoaderProcess;
using velko::vasq::ISink;
using velko::vasq::ISource;
using velko::vasq::RoutingMatrix;

/** Writes a constant per channel (channel j gets base + j) and counts its reads. */
struct ConstantSource : ISource
{
    // Without codes the dry path pairs this source's channels with the outputs by position, which
    // is what most of the tests below rely on.
    ConstantSource (int channels, float baseValue, std::vector<std::uint8_t> codes = {})
        : count (channels), base (baseValue), codesList (std::move (codes)) {}
    bool prepare (const ISink::Format&) override { return true; }
    void start() override {}
    void stop() override {}
    // Null channels are skipped, but the call still counts in reads and still reports a full
    // block, so a test sees each pull by the graph and no short read. With base 1.0 the two
    // channels of a stereo source hold 1.0 and 2.0.
    int read (float* const* channels, int numFrames) override
    {
        ++reads;
        for (int j = 0; j < count; ++j)
            if (channels[j] != nullptr)
                std::fill (channels[j], channels[j] + numFrames, base + (float) j);
        return numFrames;
    }
    int numChannels() const override { return count; }
    juce::String label() const override { return "constant"; }
    bool isOnSinkClock() const override { return true; }
    juce::String lastError() const override { return {}; }
    int underruns() const override { return 0; }
    int overruns() const override { return 0; }
    bool hasFailed() const override { return false; }
    double clockRatio() const override { return 1.0; }
    std::vector<std::uint8_t> speakerCodes() const override { return codesList; }

    int count;
    float base;
    std::vector<std::uint8_t> codesList;
    int reads = 0;
};

/** Adds a fixed offset to every sample and records the chunk lengths and the control word. */
struct RecordingLoader : ILoaderProcess
{
    void process (juce::AudioBuffer<float>& buffer) override
    {
        // The list has a fixed 64 places and is not grown, because process also runs inside the
        // test that forbids allocation. Chunks past the 64th are counted but their lengths are not
        // kept.
        if (numChunks < (int) chunkSizes.size())
            chunkSizes[(size_t) numChunks] = buffer.getNumSamples();
        ++numChunks;
        // Read from inside the engine's call, the one moment a test can see the floating-point
        // mode the graph sets for its processing. Each chunk overwrites the value.
        controlWordSeen = RezovErizo::Platform::currentFloatControl();
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            juce::FloatVectorOperations::add (buffer.getWritePointer (c), add, buffer.getNumSamples());
    }
    float add = 10.0f;
    std::vector<int> chunkSizes = std::vector<int> (64, 0);
    int numChunks = 0;
    unsigned int controlWordSeen = 0;
};

// Builds rows whose third field is the prefix without its colon: "sys:" with a count of 2 gives
// "sys:0" and "sys:1", both with "sys". That is the same text the tests pair with a source in
// prepare, so a prefix and that text must change together.
std::vector<RoutingMatrix::Row> rowsNamed (const char* prefix, int count)
{
    std::vector<RoutingMatrix::Row> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back ({ juce::String (prefix) + juce::String (i), "row", juce::String (prefix).upToFirstOccurrenceOf (":", false, false) });
    return rows;
}

/** A stereo graph: a "sys" source through identity matrices into a recording engine. */
struct StereoGraph
{
    // The graph gets raw pointers to this object's own members, and pointers refers to the storage
    // of out. So the object must stay where it was built, and the vectors in out must not be
    // resized.
    explicit StereoGraph (int period, double rate = 48000.0, bool enabled = true)
    {
        inputMatrix.applyPreset (false, false);
        for (int c = 0; c < 2; ++c)
            outputMatrix.setCell (c, c, true);
        graph.inputMatrix = &inputMatrix;
        graph.outputMatrix = &outputMatrix;
        graph.loader = &loader;
        // Set before prepare, which takes the fade's starting position from it: at its end when
        // enabled, at 0 when not. Set afterwards it would count as a switch and start a fade.
        graph.enabled = enabled;
        ISink::Format format;
        format.sampleRate = rate;
        format.channels = 2;
        format.periodFrames = period;
        // EXPECT and not ASSERT, since a fatal gtest assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE (graph.prepare (format, { 0, 1 }, { { &source, "sys" } }));
        // The filler is a value that no mix of these sources and the engine gives, so an untouched
        // sample can be told from a rendered one. 4096 samples exceed the longest block rendered
        // here, so a write just past a block lands in memory the test can look at.
        for (auto& channel : out)
            channel.assign (4096, -99.0f);
        pointers = { out[0].data(), out[1].data() };
    }
    void render (int frames) { graph.renderBlock (pointers.data(), frames); }

    // The source, the engine and the matrices are declared before the graph and are therefore
    // destroyed after it, so its pointers to them stay valid for its whole life.
    ConstantSource source { 2, 1.0f };
    RecordingLoader loader;
    RoutingMatrix inputMatrix { rowsNamed ("sys:", 2), 2 };
    RoutingMatrix outputMatrix { rowsNamed ("out:", 2), 2 };
    Graph graph;
    std::vector<float> out[2];
    std::vector<float*> pointers;
};

// Period 256 gives chunks of 512, so 1000 frames are 512 + 488. Period 32 would give 64, but the
// chunks are 128: seven of them make 896 and the last holds the other 104. With period 0 a block
// of 100 still goes through in one piece.
TEST (GraphTest, ADeviceBlockRendersInChunksOfTwiceThePeriod)
{
    struct Case
    {
        int period, frames;
        std::vector<int> chunks;
    };
    for (const auto& c : { Case { 256, 1000, { 512, 488 } }, Case { 32, 1000, { 128, 128, 128, 128, 128, 128, 128, 104 } },
                           Case { 0, 100, { 100 } } })
    {
        // A new graph for each case, so the engine's chunk count starts from 0.
        StereoGraph g (c.period);
        g.render (c.frames);
        ASSERT_EQ (g.loader.numChunks, (int) c.chunks.size()) << "period " << c.period;
        for (size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ (g.loader.chunkSizes[i], c.chunks[i]) << "period " << c.period << " chunk " << i;
        // Processed: the source's 1.0 and 2.0 plus the engine's 10.
        EXPECT_EQ (g.out[0][(size_t) c.frames - 1], 11.0f);
        // The first sample is already fully processed (2 + 10): a graph prepared while enabled
        // does not fade in.
        EXPECT_EQ (g.out[1][0], 12.0f);
        EXPECT_EQ (g.out[0][(size_t) c.frames], -99.0f) << "wrote past the block";
    }
}

// A block of zero or negative length still raises the callback count, but pulls no source and
// writes no output.
TEST (GraphTest, EmptyCallsOnlyCount)
{
    StereoGraph g (64);
    g.render (0);
    g.render (-5);
    EXPECT_EQ (g.graph.callbackCount.load(), 2u);
    EXPECT_EQ (g.source.reads, 0);
    EXPECT_EQ (g.out[0][0], -99.0f);
}

TEST (GraphTest, TheFadeLastsFiveMillisecondsHalvesToEven)
{
    struct Case
    {
        double rate;
        int length;
    };
    for (const auto& c : { Case { 48000.0, 240 }, Case { 44100.0, 220 }, Case { 0.0, 240 }, Case { 96000.0, 480 },
                           Case { 100.0, 1 }, Case { 44300.0, 222 } }) // 221.5 goes up to the even 222
    {
        EXPECT_EQ (Graph::rampLengthFor (c.rate), c.length) << c.rate;
        StereoGraph g (64, c.rate);
        EXPECT_EQ (g.graph.rampLength, c.length);
        // An enabled graph starts at the end of its fade, fully processed.
        EXPECT_EQ (g.graph.rampPos, c.length);
    }
}

// The whole fade fits in one block: 240 of its 256 samples. Halfway, at sample 119, m is 120 and
// the output is 10 × 0.5 + 1 = 6; from sample 239 on it is exactly the dry 1.0.
TEST (GraphTest, BypassFadesLinearlyToDryThenStopsTheEngine)
{
    StereoGraph g (256);
    g.graph.enabled = false;
    g.render (256);
    // Dry 1.0, processed 11.0; the first sample already has m = 239.
    for (int s = 0; s < 256; ++s)
    {
        const int m = std::max (0, 239 - s);
        // Compared for exact equality, so the order of operations counts: difference times
        // fraction, plus dry. An equivalent formula may round differently and fail here.
        const float expected = m == 0 ? 1.0f : (11.0f - 1.0f) * ((float) m / 240.0f) + 1.0f;
        ASSERT_EQ (g.out[0][(size_t) s], expected) << "sample " << s;
    }
    EXPECT_EQ (g.graph.rampPos, 0);
    // The fade itself still needs the engine, so the count is taken after it. From then on the
    // position is 0 and the engine must not be called.
    const int chunksSoFar = g.loader.numChunks;
    g.render (256);
    EXPECT_EQ (g.loader.numChunks, chunksSoFar) << "the engine ran while fully bypassed";
    EXPECT_EQ (g.out[1][100], 2.0f);
}

// With chunks of 128, a latency of 300 needs three whole chunks (384 samples) of warm-up. The fade
// then takes 128 samples in the fourth chunk and the remaining 112 in the fifth, whose last sample
// is therefore fully processed.
TEST (GraphTest, EnablingFromDryWarmsTheEngineUpForItsLatency)
{
    StereoGraph g (64, 48000.0, false);
    EXPECT_EQ (g.graph.rampPos, 0);
    // In place before the switch, because the length of the warm-up comes from it.
    g.graph.loaderLatency = 300;
    g.graph.enabled = true;
    for (int chunk = 0; chunk < 3; ++chunk)
    {
        g.render (128);
        EXPECT_EQ (g.loader.numChunks, chunk + 1) << "the engine runs into scratch during warm-up";
        EXPECT_EQ (g.out[0][127], 1.0f) << "chunk " << chunk << " must stay dry";
    }
    EXPECT_EQ (g.graph.warmupLeft, 0);
    g.render (128);
    // The first faded sample is already one step in, m = 1 of 240, or about 1.042; m = 0 would
    // only repeat the dry sound.
    EXPECT_EQ (g.out[0][0], (11.0f - 1.0f) * (1.0f / 240.0f) + 1.0f) << "the fade starts in chunk 4";
    EXPECT_EQ (g.graph.rampPos, 128);
    g.render (128);
    EXPECT_EQ (g.out[0][127], 11.0f);
    // After the warm-up's last chunk the counter is 0; once the fade is complete it is -1, which
    // keeps "just warmed up" apart from "no warm-up under way".
    EXPECT_EQ (g.graph.warmupLeft, -1);
}

/** Each channel's sample is its frame's number (channel j adds 100000 × j): a sound whose every
    sample tells the moment it was played. */
struct CountingSource : ConstantSource
{
    // The base is not used, as read is overridden; only the channel count matters.
    CountingSource() : ConstantSource (2, 0.0f) {}
    // The frame number goes on from call to call and is shared by both channels. The test renders
    // far fewer than 100000 frames, so the channels' values cannot be confused, and whole numbers
    // of this size are exact in a float. Every channel pointer must be valid, and reads is not
    // counted.
    int read (float* const* channels, int numFrames) override
    {
        for (int s = 0; s < numFrames; ++s, ++frame)
            for (int j = 0; j < count; ++j)
                channels[j][s] = (float) frame + 100000.0f * (float) j;
        return numFrames;
    }
    int frame = 0;
};

/** Holds every channel for its delay (a ring of its own), as a correction's filters and a
    channel's own delay do beyond the latency it reports. */
struct DelayingLoader : ILoaderProcess
{
    // The delay must be above zero, since the ring's position is taken modulo it.
    explicit DelayingLoader (int delaySamples) : delay (delaySamples)
    {
        for (auto& ring : rings)
            ring.assign ((size_t) delay, 0.0f);
    }
    void process (juce::AudioBuffer<float>& buffer) override
    {
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < buffer.getNumSamples(); ++s)
            {
                float* sample = buffer.getWritePointer (c) + s;
                // One swap stores the new sample and takes out the one stored a full delay
                // earlier. The first samples out are the ring's zeros. While the engine is not
                // called the ring keeps its old sound, which is what the warm-up has to push out.
                std::swap (*sample, rings[(size_t) c][(size_t) position[(size_t) c]]);
                position[(size_t) c] = (position[(size_t) c] + 1) % delay;
            }
    }
    int delay;
    std::vector<float> rings[2];
    int position[2] = { 0, 0 };
};

/** The correction switched off and on again, as the user does, with an engine that holds what
    it reports (the loader host reports the processor's latency, a block and its tail): the
    outputs stay dry while the engine warms up, then each is the linear cross-fade of the sound
    of now (dry) and the engine's sound of now (the input of its delay ago), never a sound of
    the moment it was switched off, nor silence. The table's delays are within one chunk, over
    many chunks and longer than the time it was off. */
TEST (GraphTest, SwitchedOnAgainTheCorrectionFadesInFromTheSoundOfNow)
{
    struct Row
    {
        const char* name;
        int delay, offChunks, period;
    };
    // At 48000 Hz the fade is 240 samples: shorter than the 512-sample chunks of the last row, but
    // spread over two of the 128-sample chunks of the first two.
    const Row rows[] = {
        { "an engine that holds 100 samples", 100, 8, 64 },
        { "an engine that holds 1000 samples", 1000, 20, 64 },
        { "an engine that holds 3000 samples, more than it was off for", 3000, 10, 256 },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        CountingSource source;
        DelayingLoader loader (row.delay);
        RoutingMatrix in (rowsNamed ("sys:", 2), 2), out (rowsNamed ("out:", 2), 2);
        in.applyPreset (false, false);
        out.applyPreset (false, false);
        Graph graph;
        graph.inputMatrix = &in;
        graph.outputMatrix = &out;
        graph.loader = &loader;
        ISink::Format format;
        format.sampleRate = 48000.0;
        format.channels = 2;
        format.periodFrames = row.period;
        ASSERT_TRUE (graph.prepare (format, { 0, 1 }, { { &source, "sys" } }));
        graph.loaderLatency = row.delay;
        // The same size as the graph's own chunk for these periods, so each render is one chunk
        // and the warm-up can be counted in renders.
        const int chunk = 2 * row.period;
        std::vector<float> left ((size_t) chunk), right ((size_t) chunk);
        float* outputs[] = { left.data(), right.data() };
        const auto render = [&] { graph.renderBlock (outputs, chunk); };

        // Enough blocks to fill the ring with real sound before the switch: a delay of 1000 gets 4
        // + 7 = 11 chunks, 1408 samples. Old sound left in it would then show up as wrong frame
        // numbers.
        for (int i = 0; i < 4 + row.delay / chunk; ++i)
            render();
        graph.enabled = false;
        for (int i = 0; i < row.offChunks; ++i)
            render();
        // The time off must outlast the fade-out. Only at position 0 has the engine stopped, so
        // that switching on needs a warm-up and not just a turn of the fade.
        ASSERT_EQ (graph.rampPos, 0);
        graph.enabled = true;
        const float length = (float) graph.rampLength;
        // Rounded up to whole chunks: 100 samples take 1 chunk of 128, 1000 take 8, and 3000 take
        // 6 of 512.
        const int warmupChunks = (row.delay + chunk - 1) / chunk;
        std::string firstWrong;
        // Covers the warm-up, the fade and some fully corrected sound after it: with chunks of 128
        // there are 3 after the warm-up, 384 samples for a fade of 240. It ends at the first wrong
        // sample, so a failure gives one message and not thousands.
        for (int i = 0, m = 0; i < warmupChunks + 2 + graph.rampLength / chunk && firstWrong.empty(); ++i)
        {
            // Taken before the render, as reading moves the source on: this is the number of the
            // block's first frame.
            const int first = source.frame;
            render();
            for (int s = 0; s < chunk && firstWrong.empty(); ++s)
            {
                // Advanced before it is used, so the first sample after the warm-up is at 1 of
                // 240, and advanced once per frame, so both channels share a position.
                if (i >= warmupChunks)
                    m = std::min (m + 1, graph.rampLength);
                for (int c = 0; c < 2 && firstWrong.empty(); ++c)
                {
                    const float dry = (float) (first + s) + 100000.0f * (float) c;
                    // A sample's value is its time, so a sound held for the delay is lower by
                    // exactly that number. With a delay of 100, the middle of the fade lies 50
                    // below dry.
                    const float corrected = dry - (float) row.delay;
                    const float expected = m == 0                ? dry
                                         : m == graph.rampLength ? corrected
                                                                 : (corrected - dry) * ((float) m / length) + dry;
                    const float heard = (c == 0 ? left : right)[(size_t) s];
                    if (heard != expected)
                        firstWrong = "channel " + std::to_string (c) + ", " + std::to_string (i * chunk + s)
                                   + " samples after the switch: " + std::to_string (heard) + " heard, "
                                   + std::to_string (expected) + " expected (the dry frame "
                                   + std::to_string (first + s) + " and its corrected sound, " + std::to_string (m)
                                   + " of the fade's " + std::to_string (graph.rampLength) + " samples in)";
                }
            }
        }
        EXPECT_EQ (firstWrong, "");
    }
}

// The dry sound comes from the "sys" source alone. A graph with only a hardware source therefore
// goes silent in bypass, although that source plays 0.5. The outputs are filled with 7.0 first to
// show that the zeros are written, not just left there.
TEST (GraphTest, WithoutSystemAudioBypassIsSilent)
{
    ConstantSource hardware (2, 0.5f);
    RoutingMatrix in (rowsNamed ("hw:", 2), 2), out (rowsNamed ("out:", 2), 2);
    in.applyPreset (true, false);
    out.applyPreset (false, false);
    Graph graph;
    graph.inputMatrix = &in;
    graph.outputMatrix = &out;
    graph.enabled = false;
    ISink::Format format;
    format.sampleRate = 48000.0;
    format.channels = 2;
    format.periodFrames = 64;
    ASSERT_TRUE (graph.prepare (format, { 0, 1 }, { { &hardware, "hw" } }));
    std::vector<float> a (128, 7.0f), b (128, 7.0f);
    float* outputs[] = { a.data(), b.data() };
    graph.renderBlock (outputs, 128);
    EXPECT_EQ (a[5], 0.0f);
    EXPECT_EQ (b[127], 0.0f);
    // 128 frames at period 64 are one chunk, hence a single read.
    EXPECT_EQ (hardware.reads, 1) << "sources are pulled even when bypassed (meters)";
}

// Each entry of the map is the source channel that feeds that device channel, or -1 for silence.
// Speakers are matched by code first, then side with back (9 and 10 onto 4 and 5). Once any
// speaker matches, the unmatched ones stay silent, as for stereo on 5.1; positions are used only
// when nothing can be matched.
TEST (GraphTest, DryMapMatchesSpeakersThenSurroundPartnersElsePositions)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> deviceCodes;
        std::uint64_t deviceMask;
        int deviceChannels;
        std::vector<std::uint8_t> sourceCodes;
        int sourceChannels;
        std::vector<int> expected;
    };
    // In the mask case bits 0, 1, 4 and 5 stand for the device's speakers, so its first channel
    // finds code 0 at source channel 2. In the last case two codes for three channels are ignored
    // as a whole: used, they would swap the first pair.
    const std::vector<Case> cases {
        { "5.1 side onto back", { 0, 1, 2, 3, 4, 5 }, 0, 6, { 0, 1, 2, 3, 9, 10 }, 6, { 0, 1, 2, 3, 4, 5 } },
        { "reordered source", { 0, 1, 2, 3 }, 0, 4, { 3, 2, 1, 0 }, 4, { 3, 2, 1, 0 } },
        { "mask when no codes", {}, 0b110011, 4, { 4, 5, 0, 1 }, 4, { 2, 3, 0, 1 } },
        { "stereo source on 5.1", { 0, 1, 2, 3, 4, 5 }, 0, 6, { 0, 1 }, 2, { 0, 1, -1, -1, -1, -1 } },
        { "no codes: positional", {}, 0, 3, {}, 2, { 0, 1, -1 } },
        { "no match: positional", { 12, 13 }, 0, 2, { 0, 1 }, 2, { 0, 1 } },
        { "count mismatch: positional", { 0, 1 }, 0, 3, { 1, 0 }, 2, { 0, 1, -1 } },
    };
    for (const auto& c : cases)
    {
        ISink::Format format;
        format.channels = c.deviceChannels;
        format.speakerCodes = c.deviceCodes;
        format.speakerMask = c.deviceMask;
        EXPECT_EQ (Graph::dryMapFor (format, c.sourceCodes, c.sourceChannels), c.expected) << c.what;
    }
}

TEST (GraphTest, InputColumnsSumTheirRowsAndEmptyColumnsAreSilent)
{
    StereoGraph g (64);
    // This preset leaves the system rows unconnected, so only the two cells set below carry sound.
    // Both rows feed column 0, which gives 1 + 2 = 3.
    g.inputMatrix.applyPreset (false, true);
    g.inputMatrix.setCell (0, 0, true);
    g.inputMatrix.setCell (1, 0, true);
    // The engine's offset would turn the empty column's silence into 10.
    g.loader.add = 0.0f;
    g.render (64);
    EXPECT_EQ (g.out[0][10], 3.0f);
    EXPECT_EQ (g.out[1][10], 0.0f);
}

// The probe does not change the sound, so the placement into the engine's order must be undone on
// the way out. If it were not, the first output would be the buffer's channel 0, which holds
// column 1's 2.0.
TEST (GraphTest, TheDeviceLayoutPlacesColumnsInTheEnginesChannels)
{
    // Device order L R C Lfe: the engine's buffer holds them as L R C Lfe too, but a device
    // that lists C before the front pair puts column 0 (C) into buffer channel 2.
    ConstantSource source (3, 1.0f); // 1, 2, 3
    RoutingMatrix in (rowsNamed ("sys:", 3), 3), out (rowsNamed ("out:", 3), 3);
    in.applyPreset (false, false);
    for (int c = 0; c < 3; ++c)
        out.setCell (c, c, true);
    struct SwapProbe : ILoaderProcess
    {
        void process (juce::AudioBuffer<float>& buffer) override { seen = buffer.getSample (2, 0); }
        float seen = 0.0f;
    } probe;
    Graph graph;
    graph.inputMatrix = &in;
    graph.outputMatrix = &out;
    graph.loader = &probe;
    ISink::Format format;
    format.sampleRate = 48000.0;
    format.channels = 3;
    format.periodFrames = 64;
    ASSERT_TRUE (graph.prepare (format, velko::vasq::ChannelLayout::fromSpeakerCodes ({ 2, 0, 1 }), { { &source, "sys" } }));
    EXPECT_EQ (graph.columnToBufferChannel, (std::vector<int> { 2, 0, 1 }));
    std::vector<float> a (64), b (64), c (64);
    float* outputs[] = { a.data(), b.data(), c.data() };
    graph.renderBlock (outputs, 64);
    EXPECT_EQ (probe.seen, 1.0f) << "column 0 (the device's centre) sits in buffer channel 2";
    EXPECT_EQ (a[0], 1.0f);
    EXPECT_EQ (b[0], 2.0f);
    EXPECT_EQ (c[0], 3.0f);
}

// A meter shows the largest absolute value since its last reading: -4 reads as 4, and the quieter
// second block does not lower it. Reading sets it back to 0, so channel 1 then gives only the
// later 1.5. The level is the source's, before the engine adds its 10. An index out of range reads
// 0.
TEST (GraphTest, MetersHoldThePeakUntilReadThenReset)
{
    StereoGraph g (64);
    ASSERT_EQ (g.graph.numMeters(), 2);
    g.source.base = -4.0f; // channels -4 and -3
    g.render (64);
    g.source.base = 0.5f;
    g.render (64);
    EXPECT_EQ (g.graph.readMeter (0), 4.0f);
    EXPECT_EQ (g.graph.readMeter (1), 3.0f);
    EXPECT_EQ (g.graph.readMeter (0), 0.0f);
    g.render (64);
    EXPECT_EQ (g.graph.readMeter (1), 1.5f);
    EXPECT_EQ (g.graph.readMeter (7), 0.0f);
}

// A device may leave a channel null. Both starting states are rendered and then switched, so the
// null meets the processed, dry and fading paths, while the other channel is still rendered.
TEST (GraphTest, NullOutputChannelsAreNeverWritten)
{
    for (const bool enabled : { true, false })
    {
        StereoGraph g (64, 48000.0, enabled);
        g.pointers[1] = nullptr;
        g.render (200);
        g.graph.enabled = ! enabled; // and through a fade
        g.render (200);
        EXPECT_EQ (g.out[1][0], -99.0f);
        EXPECT_EQ (g.out[1][199], -99.0f);
        EXPECT_NE (g.out[0][0], -99.0f);
    }
}

// Both graphs must cope with being called while not prepared: the callback is still counted and a
// null output is accepted.
TEST (GraphTest, RenderBeforePreparationReadsNothing)
{
    ConstantSource source (2, 1.0f);
    {
        Graph graph;
        std::vector<float> a (64, 5.0f);
        float* outputs[] = { a.data(), nullptr };
        graph.renderBlock (outputs, 64);
        EXPECT_EQ (graph.callbackCount.load(), 1u);
    }
    // A failed preparation (too many channels) leaves the graph silent and its sources unread.
    Graph graph;
    ISink::Format format;
    format.channels = 200;
    format.periodFrames = 64;
    EXPECT_FALSE (graph.prepare (format, std::vector<int> {}, { { &source, "sys" } }));
    EXPECT_FALSE (graph.isPrepared());
    // Filled with 5.0, so the zeros expected below prove that the graph wrote silence even though
    // its preparation failed.
    std::vector<std::vector<float>> channels (200, std::vector<float> (64, 5.0f));
    std::vector<float*> outputs;
    for (auto& c : channels)
        outputs.push_back (c.data());
    graph.renderBlock (outputs.data(), 64);
    EXPECT_EQ (source.reads, 0);
    EXPECT_EQ (channels[0][0], 0.0f);
    EXPECT_EQ (channels[127][63], 0.0f);
}

TEST (GraphTest, RenderingFlushesDenormalsAndRestoresTheControlWord)
{
    StereoGraph g (64);
    const auto before = RezovErizo::Platform::currentFloatControl();
    // The two bits are cleared first. If the test's thread already had them set, the engine would
    // see them even if the graph did nothing.
    RezovErizo::Platform::restoreFloatControl (before & ~0x8040u);
    // Read back rather than computed, so the comparison after the render is with what the
    // processor really holds.
    const auto plain = RezovErizo::Platform::currentFloatControl();
    g.render (300);
    EXPECT_EQ (RezovErizo::Platform::currentFloatControl(), plain);
#if defined(__x86_64__) || defined(__SSE__)
    // On x86 these bits are flush-to-zero (0x8000) and denormals-are-zero (0x0040). Other
    // processors lay out their control word differently, hence the guard.
    EXPECT_EQ (g.loader.controlWordSeen & 0x8040u, 0x8040u);
#endif
    // The mode belongs to the thread, so it is put back for the tests that run after this one.
    RezovErizo::Platform::restoreFloatControl (before);
}

TEST (GraphTest, RenderingNeitherAllocatesNorLocks)
{
    StereoGraph g (256);
    g.render (1024); // first touch of every buffer
    // Only rendering goes inside the counted function; an expectation there could allocate by
    // itself and be counted.
    const auto counts = RezovErizo::Testing::countRealtimeViolations ([&]
    {
        for (int block = 0; block < 20; ++block)
        {
            // The switch is off in every third block. As blocks of 37 frames are shorter than the
            // 240-sample fade, some switches come while a fade is still running, so those paths
            // are counted too.
            g.graph.enabled = (block % 3) != 0;
            g.render (block % 2 == 0 ? 1000 : 37);
        }
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_EQ (counts.locks, 0);
}
} // namespace

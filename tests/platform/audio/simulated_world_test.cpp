/*
 * Tests that drive a simulated audio world through its stream callbacks and its property service,
 * and compare what comes back with references worked out independently. In most of them a
 * Recorder's callback is handed to start, advanceBy moves virtual time and runs the blocks on the
 * calling thread, and the recorded samples and contexts are then examined. The paced tests let the
 * world run on its own threads, so their callbacks take a mutex or count in atomics, and the test
 * waits for enough blocks before it looks. The OutputHistory tests skip the world and feed blocks
 * straight into the store of played frames. Listeners follow one pattern throughout: register,
 * trigger, wait for the count, and unregister before the counted object goes out of scope.
 */
#include "platform/audio/simulated/simulated_property_service.h"
#include "platform/audio/simulated/simulated_room.h"
#include "support/standard_rooms.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

namespace
{
/** The host's monotonic clock, which a paced world's host times keep. */
std::uint64_t steadyNowNs()
{
    // The count is made unsigned to match SimulatedBlockContext's hostTimeNs, so that arrival
    // times and deadlines can be compared directly.
    return std::uint64_t (
        std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count());
}

/** Records one input channel and plays a signal on one output channel, by stream frame. */
struct Recorder
{
    // Asked by stream position, not by a running count, so after an xrun the signal continues at
    // the frame the device has reached. The default plays silence, which suits a Recorder used
    // just to listen.
    std::function<float (std::int64_t frame)> signal = [] (std::int64_t) { return 0.0f; };
    int inputChannel = 0;
    // One sample is appended per frame, so an index equals the stream frame as long as the stream
    // started at 0 and had no xrun. The tests that compare heard[n] with a formula in n rely on
    // this.
    std::vector<float> played, heard;
    std::vector<SimulatedBlockContext> contexts;

    // The returned callback holds a pointer to this Recorder, which therefore has to stay in place
    // until its stream no longer runs. Nothing is locked: it fits worlds moved by advanceBy, where
    // the blocks are over when the call returns, while the paced tests bring callbacks with a
    // mutex.
    SimulatedBlockCallback callback()
    {
        return [this] (const float* const* in, int inCount, float* const* out, int outCount, int frames,
                       const SimulatedBlockContext& context)
        {
            contexts.push_back (context);
            for (int i = 0; i < frames; ++i)
            {
                // Computed even for a device without outputs. Output goes to channel 0 alone, and
                // input is recorded if the device has the chosen channel: inputChannel 0 needs an
                // inCount of at least 1.
                const float value = signal (context.streamPosition + i);
                if (outCount > 0)
                {
                    out[0][i] = value;
                    played.push_back (value);
                }
                if (inCount > inputChannel)
                    heard.push_back (in[inputChannel][i]);
            }
        };
    }
};

// Reads raw 32-bit floats in the machine's byte order, the layout NumPy's tofile and fromfile use.
// Bytes beyond the last whole float are dropped, and a file that can't be read gives an empty
// vector, which the caller's size check then catches.
std::vector<float> readFloats (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    std::vector<float> values (block.getSize() / sizeof (float));
    std::memcpy (values.data(), block.getData(), values.size() * sizeof (float));
    return values;
}

void writeFloats (const juce::File& file, const std::vector<float>& values)
{
    file.replaceWithData (values.data(), values.size() * sizeof (float));
}

// A noise-like value that depends on nothing but the frame number, so a test can work out any
// sample again without having stored it. It is the fractional part of a large multiple of a sine,
// moved down to lie around zero: frame 0 gives 0 - 0 - 0.5 = -0.5, and the values stay between
// -0.5 and 0.5.
float pseudoRandom (std::int64_t frame)
{
    return float (std::sin (double (frame) * 12.9898) * 43758.5453 - std::floor (std::sin (double (frame) * 12.9898) * 43758.5453)) - 0.5f;
}
} // namespace

// Plays noise through the loopback and has NumPy compute the same convolution, so the simulated
// room is judged by an implementation that shares no code with it.
TEST (SimulatedRoom, InputIsTheOutputConvolvedWithTheImpulseResponseAfterTheRoundTrip)
{
    TempHome home;
    auto world = interfaceWithLoudspeaker();
    Recorder recorder;
    recorder.signal = pseudoRandom;
    ASSERT_EQ (world->start (interfaceUid, 48000, 256, recorder.callback()), "");
    world->advanceBy (0.5);
    // Half a second at 48 kHz is about 24000 frames, delivered in whole blocks of 256. The lower
    // bound keeps the comparison below from passing on a nearly empty recording.
    ASSERT_GE (recorder.heard.size(), 20000u);

    const auto path = loudspeakerPath();
    const auto trip = world->roundTrip (path);
    EXPECT_EQ (trip.blockLag, 256);
    // The total is 432 frames, so what is played at frame 0 can be heard at frame 432 at the
    // earliest. The block lag is part of the total and must not be added again when the reference
    // is shifted.
    EXPECT_EQ (trip.totalFrames, 120 + 32 + 24 + 256);

    // NumPy's convolution of what was played, scaled and moved by the round trip.
    const auto played = home.home().getChildFile ("played.f32");
    const auto response = home.home().getChildFile ("ir.f32");
    const auto expected = home.home().getChildFile ("expected.f32");
    writeFloats (played, recorder.played);
    writeFloats (response, path.impulseResponse);
    // Works in double precision and rounds to float at the end. The zeros in front delay the
    // result by the round trip, and the cut at n makes it as long as the recording: the full
    // convolution reaches past that point, since the response's tail and the shift both lengthen
    // it.
    const juce::String script =
        "import sys, numpy as np\n"
        "x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)\n"
        "h = np.fromfile(sys.argv[2], dtype=np.float32).astype(np.float64)\n"
        "gain, shift, n = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])\n"
        "y = np.concatenate([np.zeros(shift), gain * np.convolve(x, h)])[:n]\n"
        "y.astype(np.float32).tofile(sys.argv[3])\n";
    juce::ChildProcess python;
    // With -c, Python puts "-c" itself in sys.argv[0], so the three files are argv[1] to argv[3],
    // and gain, shift and length follow as argv[4] to argv[6]. The order here has to match the
    // script.
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", "-c", script, played.getFullPathName(),
                                                   response.getFullPathName(), expected.getFullPathName(),
                                                   juce::String (path.gain), juce::String (trip.totalFrames),
                                                   juce::String (int (recorder.heard.size())) }));
    // Reading to the end of the output comes first, because the exit code means something once the
    // process has finished. The text also serves as the failure message, for instance when NumPy
    // isn't installed.
    const auto output = python.readAllProcessOutput();
    ASSERT_EQ (python.getExitCode(), 0u) << output;

    const auto reference = readFloats (expected);
    ASSERT_EQ (reference.size(), recorder.heard.size());
    // The largest single error is what counts, not an average, so one wrong sample at a block
    // boundary is enough to fail.
    double worst = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i)
        worst = std::max (worst, double (std::abs (reference[i] - recorder.heard[i])));
    EXPECT_LT (worst, 1e-5);
}

TEST (SimulatedRoom, AKeptHistoryHearsItsLastFramesAsBlocksComeAndGo)
{
    // A long run keeps the last 40 frames: each frame is heard where it was played until it is
    // dropped, however the dropped frames leave memory, directly and through a tap of lag 3.
    OutputHistory history;
    // One channel. The 40 blocks of 16 frames that follow play 640 frames in all, many times the
    // 40 kept, so old frames are dropped again and again.
    history.reset (1);
    std::vector<float> block (16);
    const std::vector<float> ir { 0.0f, 0.0f, 0.0f, 1.0f };
    for (std::int64_t first = 0; first < 16 * 40; first += 16)
    {
        // Each frame carries its own number plus one, so no played frame holds 0 and a 0 read back
        // can be told from frame 0 itself.
        for (int i = 0; i < 16; ++i)
            block[std::size_t (i)] = float (first + i + 1);
        const float* channels[] = { block.data() };
        history.append (first, channels, 1, 16);
        // The first frame still kept. After the block at 48 the end is 64 and frames 24..63
        // remain; after the block at 16 the difference is -8, and the lower limit of 0 keeps the
        // whole history.
        const auto kept = std::max<std::int64_t> (first + 16 - 40, 0);
        history.dropBefore (kept);
        // Looks from well before the kept frames to four frames past the newest one, so both edges
        // are crossed after each block, including frame numbers below zero early on.
        for (auto frame = first - 60; frame < first + 20; ++frame)
        {
            // Anything outside the kept range must read as exactly 0, on the dropped side as well
            // as on the side not yet played.
            const auto played = [&] (std::int64_t f) { return f >= kept && f < first + 16 ? float (f + 1) : 0.0f; };
            ASSERT_EQ (history.at (0, double (frame)), played (frame)) << "frame " << frame << " after the block at " << first;
            // The response's one non-zero tap is at index 3, so frame n hears frame n - 3. With
            // frames 24..63 kept, frame 26 looks at 23 and hears 0, while frame 27 looks at 24 and
            // hears 25.
            ASSERT_EQ (history.convolvedAt (0, frame, ir), played (frame - 3)) << "frame " << frame << " after the block at " << first;
        }
    }
}

TEST (SimulatedRoom, AConvolutionOnWholeFramesIsTheSumOfTheTapsHeardThere)
{
    // Frames 100..163 kept on channel 0 (the first 100 dropped), nothing on channel 1's end.
    OutputHistory history;
    // Two channels with different content, so a mix-up of channels shows: noise on channel 0 and a
    // constant 0.25 on channel 1.
    history.reset (2);
    std::vector<float> a (64), b (64, 0.25f);
    for (int i = 0; i < 64; ++i)
        a[std::size_t (i)] = pseudoRandom (i);
    const float* block[] = { a.data(), b.data() };
    // The first block covers frames 36..99 and the second 100..163, without a gap. Dropping before
    // 100 then removes the first block exactly, and since both carry the same samples, the second
    // is what the checks read.
    history.append (36, block, 2, 64);
    history.append (100, block, 2, 64);
    history.dropBefore (100);
    // Seven taps of mixed sign with a zero among them, so a frame reaches back six frames. Frame
    // 103 uses 103..97, of which 99..97 are dropped; frame 166 uses 166..160, of which 166..164
    // were never played.
    const std::vector<float> ir { 0.5f, -1.0f, 0.125f, 2.0f, 0.0f, -0.75f, 1.5f };

    struct Case
    {
        int channel;
        std::int64_t frame;
    };
    // Before what was kept, across its start, inside, across its end, past it, an unknown channel.
    for (const auto c : { Case { 0, 90 }, Case { 0, 100 }, Case { 0, 103 }, Case { 0, 130 }, Case { 1, 140 },
                          Case { 0, 163 }, Case { 0, 166 }, Case { 0, 175 }, Case { 2, 130 }, Case { -1, 130 } })
    {
        double sum = 0.0;
        // The definition of the convolution written out tap by tap: tap k weighs the frame k
        // earlier. Single reads through at were checked in the test above and serve as the
        // reference here.
        for (std::size_t k = 0; k < ir.size(); ++k)
            sum += double (ir[k]) * double (history.at (c.channel, double (c.frame - std::int64_t (k))));
        // Compared exactly, not within a tolerance. Adding up in single precision, or in another
        // order of taps, could change the last bits and fail here.
        EXPECT_EQ (history.convolvedAt (c.channel, c.frame, ir), sum) << "channel " << c.channel << ", frame " << c.frame;
    }

    // A block heard between whole frames (two streams of one rate started apart): each output is the sum
    // of the taps interpolated there, across the kept frames' start and end too.
    struct Block
    {
        int channel;
        std::int64_t first;
        // The fraction of a frame added to each whole frame of the block. The block from 90 at
        // 0.25 hears 90.25 to 109.25 and so crosses the kept start at 100; the one from 155 at
        // 0.875 ends at 170.875, past the last kept frame, 163. A fraction of 0.0 must work as
        // well.
        double t;
        int count;
    };
    for (const auto b : { Block { 0, 90, 0.25, 20 }, Block { 0, 120, 0.5, 16 }, Block { 0, 155, 0.875, 16 },
                          Block { 1, 130, 0.3, 8 }, Block { 0, 140, 0.0, 8 }, Block { 2, 130, 0.5, 4 } })
    {
        std::vector<double> out;
        // Hands back one sum per frame of the block, so the size is checked before the elements
        // are read.
        history.convolveInterpolated (b.channel, b.first, b.t, b.count, ir, out);
        ASSERT_EQ (out.size(), std::size_t (b.count));
        for (int i = 0; i < b.count; ++i)
        {
            double sum = 0.0;
            for (std::size_t k = 0; k < ir.size(); ++k)
                sum += double (ir[k]) * double (history.at (b.channel, double (b.first + i - std::int64_t (k)) + b.t));
            // Held to a tolerance, unlike the whole-frame sums above, so this form may round
            // differently from one interpolation per tap.
            EXPECT_NEAR (out[std::size_t (i)], sum, 1e-5) << "channel " << b.channel << ", frame " << b.first + i << " + " << b.t;
        }
    }
}

// On clocks of two rates each input frame hears the output between two frames at a fraction of its
// own. A block's sums are exactly those of one interpolation per tap, whatever the response: a
// band-limited arrival of many neighbouring taps, taps far apart (frames no other tap reaches), a
// response of zeros, heard before, across and past what was kept, on a clock faster or slower.
TEST (SimulatedRoom, OnClocksOfTwoRatesABlocksSumsAreThoseOfAnInterpolationPerTap)
{
    OutputHistory history;
    history.reset (1);
    std::vector<float> played (2048);
    for (std::size_t i = 0; i < played.size(); ++i)
        played[i] = pseudoRandom (std::int64_t (i) + 7);
    const float* block[] = { played.data() };
    history.append (0, block, 1, 2048);
    // Leaves frames 300..2047. The cases starting at 300 and 1900 are placed to run over these two
    // edges.
    history.dropBefore (300);

    std::vector<float> arrival (140, 0.0f);
    for (int n = 0; n < 96; ++n)
    {
        // A sinc whose peak lies between samples: x crosses zero at n = 47.333, which with the 30
        // leading zeros is tap 77.333. The arrival therefore spreads over many neighbouring taps
        // instead of collapsing into a single one.
        const double x = double (n) - 47.0 - 0.333;
        arrival[std::size_t (n + 30)] = float (std::abs (x) < 1e-9 ? 1.0 : std::sin (M_PI * x) / (M_PI * x));
    }
    // For input frames 1400..1463 the taps at 0 and 5 reach back to about 1395, while the tap at
    // 699 reads around 701..764. A wide stretch between them is needed by no tap.
    std::vector<float> apart (700, 0.0f);
    apart[0] = 0.75f;
    apart[5] = -0.5f;
    apart[699] = 0.25f;
    const std::vector<float> zeros (16, 0.0f);

    struct Case
    {
        const char* what;
        const std::vector<float>* ir;
        std::int64_t first;
        int count;
        // Together with the offset this maps an input frame to an output position. With ratio
        // 1.0004 and offset 0.1, input frame 300 hears 300 * 1.0004 + 0.1 = 300.22.
        double ratio;   // output frames per input frame
        double offset;  // the output frame input frame 0 hears
    };
    for (const auto& c : { Case { "an arrival between samples, faster", &arrival, 900, 512, 1.00037, -12.25 },
                           Case { "an arrival between samples, slower", &arrival, 900, 512, 0.99963, 3.7 },
                           Case { "across the kept start", &arrival, 300, 256, 1.0004, 0.1 },
                           Case { "across the end", &arrival, 1900, 300, 0.9995, 0.6 },
                           Case { "taps far apart", &apart, 1400, 64, 1.0002, -0.45 },
                           Case { "a block longer than the taps' gaps", &apart, 1400, 600, 0.9998, 0.2 },
                           Case { "zeros", &zeros, 1000, 32, 1.0003, 0.5 } })
    {
        SCOPED_TRACE (c.what);
        // Taps are counted in input frames, so the tap's lag is taken off before the mapping: tap
        // k reads heardAt(frame - k), not heardAt(frame) - k. The two differ by k times the
        // ratio's distance from 1, which grows along a long response.
        const auto heardAt = [&c] (std::int64_t frame) { return double (frame) * c.ratio + c.offset; };
        std::vector<double> out;
        history.convolveResampled (0, c.first, c.count, *c.ir, heardAt, out);
        ASSERT_EQ (out.size(), std::size_t (c.count));
        // Sums up what the reference heard, so that a case comparing silence with silence can't
        // pass unnoticed.
        double energy = 0.0;
        for (int i = 0; i < c.count; ++i)
        {
            double sum = 0.0;
            // A zero tap adds nothing, so leaving it out changes no sum and saves an
            // interpolation.
            for (std::size_t k = 0; k < c.ir->size(); ++k)
                if ((*c.ir)[k] != 0.0f)
                    sum += double ((*c.ir)[k]) * double (history.at (0, heardAt (c.first + i - std::int64_t (k))));
            // Exact equality again: whatever interpolations are shared between taps, the terms
            // must come out bit for bit as if each tap had been interpolated alone.
            EXPECT_EQ (out[std::size_t (i)], sum) << "frame " << c.first + i;
            energy += sum * sum;
        }
        // The response of zeros is told apart by its address; it is the one case whose energy has
        // to stay 0.
        if (c.ir != &zeros)
            EXPECT_GT (energy, 0.0);
    }
}

TEST (SimulatedRoom, AFastClockLeadsByItsDriftAndASineAcrossItKeepsItsShape)
{
    auto world = usbMicrophoneAndInterface();
    Recorder speakers, microphone;
    constexpr double frequency = 1000.0, rate = 48000.0;
    // The tone is computed from the interface's own frame number, so it is exactly 1 kHz on that
    // device's clock and slightly off on the microphone's.
    speakers.signal = [] (std::int64_t frame) { return float (std::sin (2.0 * M_PI * frequency * double (frame) / rate)); };
    ASSERT_EQ (world->start (interfaceUid, rate, 256, speakers.callback()), "");
    ASSERT_EQ (world->start (microphoneUid, rate, 256, microphone.callback()), "");
    world->advanceBy (100.0);

    // 50 ppm of 100 s at 48 kHz is 240 frames; positions move in whole blocks.
    const auto lead = world->streamPosition (microphoneUid) - world->streamPosition (interfaceUid);
    // Each position can trail its exact value by part of a block, so their difference may be off
    // by up to one block of 256.
    EXPECT_LE (std::abs (lead - 240), 256) << lead;

    // The microphone's frame n hears the interface's frame n / (1 + 50e-6) less the interface's block.
    double error = 0.0, energy = 0.0;
    const auto heard = microphone.heard.size() - 512;
    // The first 1024 frames are skipped because the microphone starts before any output can reach
    // it: below about frame 256 the mapped position is negative. The last 512 are left out too, so
    // neither end of the run enters the comparison.
    for (std::size_t n = 1024; n < heard; ++n)
    {
        // The clocks' ratio turns the microphone's frame into an interface frame, and one block
        // comes off for the lag. Frame 1024 hears 1024 / 1.00005 - 256, about 767.95, between two
        // played samples.
        const double m = double (n) / (1.0 + 50e-6) - 256.0;
        const double want = std::sin (2.0 * M_PI * frequency * m / rate);
        error += (microphone.heard[n] - want) * (microphone.heard[n] - want);
        energy += want * want;
    }
    // Squares are summed, hence 10 times the logarithm. Below -60 dB the error has less than a
    // millionth of the tone's power, or a thousandth of its amplitude.
    EXPECT_LT (10.0 * std::log10 (error / energy), -60.0);
}

// A device that comes back on another clock: its running stream keeps the clock it started on, and the
// next one runs on the new clock, whichever way it moved.
TEST (SimulatedWorld, AChangedClockTakesEffectAtTheNextStreamStart)
{
    constexpr double rate = 48000.0, seconds = 100.0;
    struct Case
    {
        double ppm;
    };
    for (const auto [ppm] : { Case { 1000.0 }, Case { -400.0 } })
    {
        SCOPED_TRACE (ppm);
        auto world = interfaceWithLoudspeaker();
        Recorder recorder;
        // The frames a clock with this drift counts in the run. At 1000 ppm that is 4804800, and
        // at -400 ppm 4798080, against 4800000 without drift. Both changes are far larger than the
        // one-block tolerance, so the wrong clock can't pass.
        const auto framesIn = [&] (double drift) { return seconds * rate * (1.0 + drift * 1e-6); };
        // Read before the change, because setDriftPpm alters the device's description at once even
        // though the running stream keeps its clock.
        const auto drift = world->device (world->idOf (interfaceUid))->driftPpm;
        ASSERT_EQ (world->start (interfaceUid, rate, 256, recorder.callback()), "");
        // Has to come after start: set before it, the new drift would already apply to the first
        // stream, and the check that a running stream keeps its clock would test nothing.
        world->setDriftPpm (interfaceUid, ppm);
        EXPECT_EQ (world->device (world->idOf (interfaceUid))->driftPpm, ppm);
        world->advanceBy (seconds);
        // Positions move in whole blocks.
        EXPECT_LE (std::abs (double (world->streamPosition (interfaceUid)) - framesIn (drift)), 256.0);

        // The restart is what picks up the new clock. It also begins the stream position at 0
        // again, which is why the second check counts the frames of one run and not of both.
        world->stop (interfaceUid);
        ASSERT_EQ (world->start (interfaceUid, rate, 256, recorder.callback()), "");
        world->advanceBy (seconds);
        EXPECT_LE (std::abs (double (world->streamPosition (interfaceUid)) - framesIn (ppm)), 256.0);
    }
}

// Across drifting clocks the frame a microphone hears falls between two of the loudspeaker's, at a
// fraction that turns over every 20000 frames at 50 ppm. A tone is heard at one level and in phase
// whatever the fraction, up to the top of the band a sweep's deconvolution uses (an interpolation
// that cut the top octave at some fractions and not at others made each take's top octave, and
// each loudspeaker's level, depend on when it was played).
TEST (SimulatedRoom, AcrossDriftingClocksAToneIsHeardAtOneLevelWhateverTheFraction)
{
    constexpr double rate = 48000.0;
    for (const double frequency : { 1000.0, 12000.0, 16800.0, 20000.0 })
    {
        SCOPED_TRACE (frequency);
        auto world = usbMicrophoneAndInterface();
        Recorder speakers, microphone;
        // The amplitude of 0.5 is the level the last check measures against. The four frequencies
        // are played in worlds of their own, so each starts from the same clock positions.
        speakers.signal = [frequency] (std::int64_t frame) { return float (0.5 * std::sin (2.0 * M_PI * frequency * double (frame) / rate)); };
        ASSERT_EQ (world->start (interfaceUid, rate, 256, speakers.callback()), "");
        ASSERT_EQ (world->start (microphoneUid, rate, 256, microphone.callback()), "");
        world->advanceBy (2.0);

        // Windows of 2400 frames, each an eighth of the fraction's turn: the tone's amplitude and
        // its phase against the frame the microphone's frame n hears.
        double lowest = 1e9, highest = 0.0, worstPhase = 0.0;
        // At 50 ppm a full turn of the fraction takes 1 / 50e-6 = 20000 frames, so the two seconds
        // hold more than four turns and the windows meet the fraction at many values. Start and
        // end are left out as in the drift test above.
        for (std::size_t from = 1024; from + 2400 + 512 < microphone.heard.size(); from += 2400)
        {
            double inPhase = 0.0, quadrature = 0.0;
            for (std::size_t n = from; n < from + 2400; ++n)
            {
                // The phase the tone has at the interface frame this microphone frame hears, with
                // the clocks' ratio and the one-block lag worked in. A wrong lag or ratio shows up
                // as a phase error, which grows with frequency.
                const double phase = 2.0 * M_PI * frequency * (double (n) / (1.0 + 50e-6) - 256.0) / rate;
                // Correlating with a sine and a cosine splits the tone into two parts. The factor
                // 2 / 2400 undoes the mean of one half that a squared sine has, so a tone of
                // amplitude 0.5 in phase gives 0.5 and 0. A window holds a whole number of cycles
                // at each frequency tested, 50 of them at 1 kHz, which keeps the two parts from
                // leaking into each other.
                inPhase += microphone.heard[n] * std::sin (phase) * 2.0 / 2400.0;
                quadrature += microphone.heard[n] * std::cos (phase) * 2.0 / 2400.0;
            }
            const double amplitude = std::hypot (inPhase, quadrature);
            lowest = std::min (lowest, amplitude);
            highest = std::max (highest, amplitude);
            // The angle between the two parts is the phase error in radians, 0 when the tone
            // arrives just where expected. The worst window is kept, so an error at one fraction
            // can't average out.
            worstPhase = std::max (worstPhase, std::abs (std::atan2 (quadrature, inPhase)));
        }
        // 0.1 dB allows the loudest window about 1.2 percent more amplitude than the quietest.
        // This bounds the change with the fraction; the absolute level is checked separately, up
        // to 12 kHz, while the two higher tones need just be steady and in phase.
        EXPECT_LT (20.0 * std::log10 (highest / lowest), 0.1);
        EXPECT_LT (worstPhase, 0.01);
        if (frequency <= 12000.0)
            EXPECT_NEAR (20.0 * std::log10 (highest / 0.5), 0.0, 0.05);
    }
}

TEST (SimulatedRoom, NoiseIsReproducibleAndBoundedByItsLevel)
{
    SimulatedDeviceDescription microphone;
    microphone.uid = "sim:mic";
    microphone.name = "Mic";
    // No paths, so the noise is the only thing the input can hear.
    const RoomDescription room { {}, { InputNoise { "sim:mic", 0, 0.01f, 7 } } };
    std::vector<float> runs[2];
    // Each run builds a world of its own from the same description, so equal recordings mean the
    // noise follows from the description and not from state left by an earlier run.
    for (auto& run : runs)
    {
        SimulatedWorld world ({ microphone }, room);
        Recorder recorder;
        ASSERT_EQ (world.start ("sim:mic", 48000, 128, recorder.callback()), "");
        world.advanceBy (0.1);
        run = recorder.heard;
    }
    EXPECT_EQ (runs[0], runs[1]);
    // Must come before the extremes are read, since max_element on an empty vector returns its
    // end, which can't be dereferenced.
    ASSERT_FALSE (runs[0].empty());
    EXPECT_LE (*std::max_element (runs[0].begin(), runs[0].end()), 0.01f);
    EXPECT_GE (*std::min_element (runs[0].begin(), runs[0].end()), -0.01f);
    // Silence would satisfy both bounds above and would also be reproducible, so some sound is
    // asked for.
    EXPECT_NE (*std::max_element (runs[0].begin(), runs[0].end()), 0.0f);
}

TEST (SimulatedRoom, AMovedMicrophoneHearsThePathsOfItsNewPlacementAndTheRoomsSharedOnes)
{
    // Output 0 reaches input 0 over a cable every placement shares, and through the air: quietly and
    // late from the seat, loudly and early from in front of the loudspeaker.
    const auto path = [] (int delayFrames, float gain)
    {
        // Input and output are the same device, and the channels stay at their defaults, so two of
        // these paths differ in delay and gain alone.
        RoomPath p;
        p.outputUid = p.inputUid = interfaceUid;
        p.delayFrames = delayFrames;
        p.gain = gain;
        return p;
    };
    RoomDescription room;
    room.paths = { path (300, 0.1f) };
    room.placements = { { "seat", { path (100, 0.5f) } }, { "nearfield-0", { path (10, 4.0f) } } };
    // An index into the placements, so the microphone begins at the second one, "nearfield-0", not
    // at the first.
    room.firstPlacement = 1;
    SimulatedWorld world ({ studioInterface() }, room);
    EXPECT_EQ (world.placementNames(), (std::vector<std::string> { "seat", "nearfield-0" }));
    EXPECT_EQ (world.placement(), "nearfield-0");

    // Turns a path's delay into the distance between playing a frame and hearing it. It is
    // evaluated after the stream has started, because the 256-frame block lag is part of the
    // total; the gain of 1 doesn't matter for that.
    const auto trip = [&] (int delayFrames) { return std::size_t (world.roundTrip (path (delayFrames, 1.0f)).totalFrames); };
    Recorder recorder;
    // Two single-frame clicks, one for each placement: the first advance covers 14400 frames and
    // thus frame 1000, the second goes on to about 28800 and covers frame 20000.
    recorder.signal = [] (std::int64_t frame) { return frame == 1000 || frame == 20000 ? 1.0f : 0.0f; };
    ASSERT_EQ (world.start (interfaceUid, 48000, 256, recorder.callback()), "");
    // A frame beyond the recording gives -1, a value none of the paths produces, so a recording
    // that is too short fails the comparison instead of being read out of range.
    const auto heard = [&] (std::size_t frame) { return frame < recorder.heard.size() ? recorder.heard[frame] : -1.0f; };
    // Lists the frames that aren't exactly zero. Comparing the whole list shows that the expected
    // arrivals are there and also that no path of the other placement sounds.
    const auto loud = [&] (std::size_t from, std::size_t to)
    {
        std::vector<std::size_t> frames;
        for (auto i = from; i < to && i < recorder.heard.size(); ++i)
            if (recorder.heard[i] != 0.0f)
                frames.push_back (i);
        return frames;
    };

    world.advanceBy (0.3);
    EXPECT_EQ (loud (0, 14000), (std::vector { 1000 + trip (10), 1000 + trip (300) }));
    EXPECT_FLOAT_EQ (heard (1000 + trip (10)), 4.0f);
    EXPECT_FLOAT_EQ (heard (1000 + trip (300)), 0.1f);

    // A move takes effect in the running stream. An unknown or empty name is refused and leaves
    // the microphone where it was.
    EXPECT_TRUE (world.movePlacement ("seat"));
    EXPECT_EQ (world.placement(), "seat");
    EXPECT_FALSE (world.movePlacement ("under the sofa"));
    EXPECT_FALSE (world.movePlacement (""));
    EXPECT_EQ (world.placement(), "seat");
    world.advanceBy (0.3);
    // Two arrivals again: the seat's own at delay 100 and the shared one at 300. The click at
    // delay 10 with gain 4 has gone with the old placement.
    EXPECT_EQ (loud (14000, 30000), (std::vector { 20000 + trip (100), 20000 + trip (300) }));
    EXPECT_FLOAT_EQ (heard (20000 + trip (100)), 0.5f);
    EXPECT_FLOAT_EQ (heard (20000 + trip (300)), 0.1f);
    world.stop (interfaceUid);

    // A room without placements has nowhere to move its microphone to.
    SimulatedWorld plain ({ studioInterface() }, RoomDescription { { path (100, 0.5f) }, {} });
    EXPECT_TRUE (plain.placementNames().empty());
    EXPECT_EQ (plain.placement(), "");
    EXPECT_FALSE (plain.movePlacement ("seat"));
}

TEST (SimulatedDevices, AnXrunStepMovesThePositionAndIsCounted)
{
    auto world = interfaceWithLoudspeaker();
    Recorder recorder;
    ASSERT_EQ (world->start (interfaceUid, 48000, 256, recorder.callback()), "");
    // Exactly four blocks of time, so contexts 0 to 3 come before the xrun and context 4 is the
    // first one after it.
    world->advanceBy (256 * 4 / 48000.0);
    ASSERT_EQ (recorder.contexts.size(), 4u);
    world->xrun (interfaceUid, 256);
    world->advanceBy (256 * 2 / 48000.0);
    ASSERT_GE (recorder.contexts.size(), 5u);
    EXPECT_EQ (recorder.contexts[3].streamPosition, 768);
    // Without the xrun the fifth block would begin at 4 * 256 = 1024; the 256 lost frames move it
    // to 1280. The position jumps and no block is delivered for the gap, so a client can tell what
    // it missed.
    EXPECT_EQ (recorder.contexts[4].streamPosition, 1024 + 256);
    EXPECT_EQ (recorder.contexts[4].xrunCount, 1);
    EXPECT_EQ (world->xrunCount (interfaceUid), 1);
    // Deadlines follow the device's frames: a block's host time is its end on the device clock.
    EXPECT_EQ (recorder.contexts[0].hostTimeNs, std::uint64_t (std::llround (256 / 48000.0 * 1e9)));
}

TEST (SimulatedDevices, StartRefusesWhatTheDeviceCannotDo)
{
    auto world = interfaceWithLoudspeaker();
    Recorder recorder;
    struct Case
    {
        const char* uid;
        double rate;
        int block;
        const char* error;
    };
    // start reports errors as text and returns an empty string on success. Each row breaks one
    // thing: an unsupported rate, a block one frame too long, an empty block, and an unknown
    // device.
    for (const auto& c : { Case { interfaceUid, 22050, 256, "Couldn't change sample rate" },
                           Case { interfaceUid, 48000, 8193, "Couldn't change buffer size" },
                           Case { interfaceUid, 48000, 0, "Couldn't change buffer size" },
                           Case { "sim:none", 48000, 256, "No such device" } })
        EXPECT_EQ (world->start (c.uid, c.rate, c.block, recorder.callback()), c.error) << c.rate << " " << c.block;
    // The largest block accepted, one frame below the refused 8193. It also shows that the
    // refusals left the device free to start.
    EXPECT_EQ (world->start (interfaceUid, 96000, 8192, recorder.callback()), "");
}

namespace
{
struct Notified
{
    SimulatedWorld* world = nullptr;
    // Atomic because the notifier thread counts while the test's thread polls.
    std::atomic<int> devices { 0 }, alive { 0 };
    std::atomic<bool> elsewhere { false };
};

void heard (AudioObjectId, std::uint32_t, const PropertyAddress* addresses, void* clientValue)
{
    auto& notified = *static_cast<Notified*> (clientValue);
    // The flag is set before a counter goes up. A test that has seen the count can therefore read
    // the flag at once, without waiting again.
    if (! notified.world->propertyListeners().isNotifierThread())
        notified.elsewhere = true;
    if (addresses[0].selector == Selector::devices)
        ++notified.devices;
    if (addresses[0].selector == Selector::deviceIsAlive)
        ++notified.alive;
}

// Returns the size and hands the status out by reference. The size starts at 0, so a call that
// fails without writing one reads as 0.
std::uint32_t sizeOf (AudioPropertyService& service, AudioObjectId object, const PropertyAddress& address,
                      PropertyStatus& status)
{
    std::uint32_t size = 0;
    status = service.getPropertyDataSize (object, address, 0, nullptr, size);
    return size;
}
} // namespace

TEST (SimulatedDevices, UnplugStopsTheStreamAndNotifiesOnTheNotifierThread)
{
    auto world = usbMicrophoneAndInterface();
    SimulatedPropertyService service (world);
    const auto mic = world->idOf (microphoneUid);
    Notified notified;
    notified.world = world.get();
    // Two registrations with the same function and client pointer but different objects: the
    // device list belongs to the system object, while being alive belongs to the microphone. The
    // handler tells them apart by selector.
    ASSERT_EQ (service.addPropertyListener (systemObject, { Selector::devices }, heard, &notified), Status::ok);
    ASSERT_EQ (service.addPropertyListener (mic, { Selector::deviceIsAlive }, heard, &notified), Status::ok);
    Recorder recorder;
    ASSERT_EQ (world->start (microphoneUid, 48000, 256, recorder.callback()), "");

    world->unplug (microphoneUid);
    // Notifications arrive on another thread after unplug, so the counts have to be waited for.
    // Asking for exactly one of each also finds a missing one.
    ASSERT_TRUE (waitUntil ([&] { return notified.devices == 1 && notified.alive == 1; }));
    EXPECT_FALSE (notified.elsewhere);
    EXPECT_FALSE (world->isRunning (microphoneUid));
    PropertyStatus status = Status::ok;
    // One id is left in the device list, the interface's. The microphone's old id is still a valid
    // number but no longer names an object, so asking it for its name gives badObject.
    EXPECT_EQ (sizeOf (service, systemObject, { Selector::devices }, status), sizeof (AudioObjectId));
    sizeOf (service, mic, { Selector::name }, status);
    EXPECT_EQ (status, Status::badObject);

    // Replugged, the microphone comes back under its id and can start again.
    world->replug (microphoneUid);
    ASSERT_TRUE (waitUntil ([&] { return notified.devices == 2; }));
    EXPECT_EQ (sizeOf (service, systemObject, { Selector::devices }, status), 2 * sizeof (AudioObjectId));
    EXPECT_EQ (world->start (microphoneUid, 48000, 256, recorder.callback()), "");
    // notified is declared after the world and the service and so is destroyed before them. Both
    // registrations are removed first, so that no notification can reach it afterwards.
    ASSERT_EQ (service.removePropertyListener (systemObject, { Selector::devices }, heard, &notified), Status::ok);
    ASSERT_EQ (service.removePropertyListener (mic, { Selector::deviceIsAlive }, heard, &notified), Status::ok);
}

TEST (SimulatedDevices, PropertyFaultsFailTheSizeTheReadOrTheListenerAsDescribed)
{
    SimulatedDeviceDescription device;
    device.uid = "sim:faulty";
    device.name = "Faulty";
    // Each fault sits on a different selector and disturbs a different call, so the table below
    // can show that the other calls for that selector still work.
    device.faults[Selector::transportType].sizeFails = true;
    device.faults[Selector::nominalSampleRate].readFails = true;
    device.faults[Selector::hogMode].wrongSizeBy = 4;
    device.faults[Selector::deviceIsAlive].listenerAddFails = true;
    auto world = std::make_shared<SimulatedWorld> (std::vector { device }, RoomDescription {});
    SimulatedPropertyService service (world);
    const auto id = world->idOf ("sim:faulty");

    struct Case
    {
        Selector selector;
        PropertyStatus sizeStatus;
        std::uint32_t size;
        PropertyStatus readStatus;
        std::uint32_t readCount;
    };
    // A failed size gives 0 bytes while the read still delivers its 4. A failed read leaves its
    // count at 0 while the size is right. wrongSizeBy adds its 4 to the real 4 bytes, so size and
    // read both report 8. The listener fault leaves size and read untouched.
    for (const auto& c : { Case { Selector::transportType, Status::unavailable, 0, Status::ok, 4 },
                           Case { Selector::nominalSampleRate, Status::ok, 8, Status::unavailable, 0 },
                           Case { Selector::hogMode, Status::ok, 8, Status::ok, 8 },
                           Case { Selector::deviceIsAlive, Status::ok, 4, Status::ok, 4 } })
    {
        SCOPED_TRACE (int (c.selector));
        PropertyStatus status = Status::ok;
        EXPECT_EQ (sizeOf (service, id, { c.selector }, status), c.size);
        EXPECT_EQ (status, c.sizeStatus);
        std::uint8_t buffer[16] {};
        // The count goes in as the buffer's capacity and comes out as the bytes delivered, so it
        // is set anew for each row. 16 bytes are more than any row delivers.
        std::uint32_t count = sizeof (buffer);
        EXPECT_EQ (service.getPropertyData (id, { c.selector }, 0, nullptr, count, buffer), c.readStatus);
        EXPECT_EQ (count, c.readCount);
    }
    Notified notified;
    notified.world = world.get();
    // The refusal belongs to the selector, not to the device: a listener for the name is accepted
    // on the same object.
    EXPECT_EQ (service.addPropertyListener (id, { Selector::deviceIsAlive }, heard, &notified), Status::listenerRefused);
    EXPECT_EQ (service.addPropertyListener (id, { Selector::name }, heard, &notified), Status::ok);
    EXPECT_EQ (service.removePropertyListener (id, { Selector::name }, heard, &notified), Status::ok);
}

TEST (SimulatedDevices, StopWaitsForABlockCallbackRunningOnAnotherThread)
{
    auto world = interfaceWithLoudspeaker();
    std::atomic<bool> entered { false }, release { false }, finished { false };
    ASSERT_EQ (world->start (interfaceUid, 48000, 256,
                             [&] (const float* const*, int, float* const*, int, int, const SimulatedBlockContext&)
                             {
                                 // Reports that the callback is running, then holds it until
                                 // released. finished is set last, so it is true just when the
                                 // callback has got through to its end.
                                 entered = true;
                                 while (! release)
                                     std::this_thread::sleep_for (std::chrono::milliseconds (1));
                                 finished = true;
                             }),
               "");
    // In virtual time the callback runs on the thread that advances, so a second thread is needed
    // to have a block in progress while this one calls stop.
    std::thread advancing ([&] { world->advanceBy (256 / 48000.0); });
    ASSERT_TRUE (waitUntil ([&] { return entered.load(); }));
    // The release has to come from a third thread, since this one is about to wait inside stop.
    // The 50 ms give stop time to find the callback still held; if it returned without waiting,
    // finished would still be false below.
    std::thread releaser ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        release = true;
    });
    world->stop (interfaceUid);
    EXPECT_TRUE (finished);
    EXPECT_FALSE (world->isRunning (interfaceUid));
    releaser.join();
    advancing.join();
}

TEST (SimulatedDevices, PacedTimeDeliversEachDevicesBlocksOnItsOwnThreadAtItsClock)
{
    struct Block
    {
        std::thread::id thread;
        std::int64_t position = 0;
        std::uint64_t hostTimeNs = 0;
        double worldSeconds = 0.0;  // world time when the block arrived
        std::uint64_t arrivedNs = 0;  // the host's monotonic clock then
    };
    struct Device
    {
        const char* uid;
        double driftPpm;
        // A mutex can't be copied or moved, so the devices are built in place in the array and
        // passed by reference from then on.
        std::mutex mutex;
        std::vector<Block> blocks;
    };
    Device devices[] = { { microphoneUid, 50.0, {}, {} }, { interfaceUid, 0.0, {}, {} } };
    constexpr std::size_t wanted = 12;

    auto world = usbMicrophoneAndInterface (SimulatedTime::paced);
    for (auto& device : devices)
        ASSERT_EQ (world->start (device.uid, 48000, 256,
                                 [&world, &device] (const float* const*, int, float* const*, int, int,
                                                    const SimulatedBlockContext& context)
                                 {
                                     const auto seconds = world->nowSeconds();
                                     const std::lock_guard lock (device.mutex);
                                     device.blocks.push_back ({ std::this_thread::get_id(), context.streamPosition,
                                                                context.hostTimeNs, seconds, steadyNowNs() });
                                 }),
                   "");
    // Manual advancing has no say over paced time.
    world->advanceBy (10.0);
    EXPECT_LT (world->nowSeconds(), 10.0);

    // Takes the device's mutex because its stream thread may be appending at that moment. Twelve
    // blocks of 256 frames last 64 ms at 48 kHz.
    const auto delivered = [&] (Device& device)
    {
        const std::lock_guard lock (device.mutex);
        return device.blocks.size() >= wanted;
    };
    ASSERT_TRUE (waitUntil ([&] { return delivered (devices[0]) && delivered (devices[1]); }, 30000));
    for (auto& device : devices)
        world->stop (device.uid);

    std::thread::id threads[2];
    for (std::size_t d = 0; d < 2; ++d)
    {
        auto& device = devices[d];
        SCOPED_TRACE (device.uid);
        const std::lock_guard lock (device.mutex);
        threads[d] = device.blocks.front().thread;
        EXPECT_NE (threads[d], std::this_thread::get_id());
        // A block's length in host time on the device's own clock: about 5333067 ns at 50 ppm and
        // 5333333 ns without drift. The 266 ns between them are well above the tolerance of 2 ns
        // below, which leaves room for rounding to whole nanoseconds, so the two clocks can't be
        // confused.
        const double blockNs = 256.0 / (48000.0 * (1.0 + device.driftPpm * 1e-6)) * 1e9;
        for (std::size_t i = 0; i < device.blocks.size(); ++i)
        {
            const auto& block = device.blocks[i];
            EXPECT_EQ (block.thread, threads[d]);
            // Positions start at 0 and grow by whole blocks, so a block lost or delivered twice
            // shows at its index.
            EXPECT_EQ (block.position, std::int64_t (i * 256));
            if (i > 0)
                EXPECT_NEAR (double (block.hostTimeNs - device.blocks[i - 1].hostTimeNs), blockNs, 2.0) << i;
            // Never before its deadline, however late a loaded machine makes it; its host time is on
            // the host's clock, as the time it arrived is.
            EXPECT_GE (double (block.arrivedNs), double (block.hostTimeNs) - 2.0) << i;
            EXPECT_LT (double (block.arrivedNs), double (block.hostTimeNs) + 10e9) << i;
        }
    }
    // One thread per device: each list was shown above to come from a single thread, so comparing
    // the two is enough.
    EXPECT_NE (threads[0], threads[1]);
}

TEST (SimulatedDevices, APacedWorldAtASpeedRunsThatManyTimesTheSteadyClockAndKeepsItsDeadlines)
{
    constexpr double speed = 8.0;
    const auto seconds = [] (auto from, auto to) { return std::chrono::duration<double> (to - from).count(); };
    // The world's clock starts somewhere inside its constructor. Times taken just before and just
    // after enclose that moment, and the same is done around nowSeconds below.
    const auto beforeMade = std::chrono::steady_clock::now();
    SimulatedWorld world ({ studioInterface() }, {}, SimulatedTime::paced, speed);
    const auto afterMade = std::chrono::steady_clock::now();
    EXPECT_EQ (world.timeSpeed(), speed);

    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks; // the block's host time, the host clock on arrival
    ASSERT_EQ (world.start (interfaceUid, 48000, 256,
                            [&] (const float* const*, int, float* const*, int, int, const SimulatedBlockContext& context) {
                                const auto arrived = steadyNowNs();
                                const std::lock_guard lock (mutex);
                                blocks.push_back ({ context.hostTimeNs, arrived });
                            }),
               "");
    // The predicate locks because the stream's thread appends to the vector meanwhile. At eight
    // times the speed 40 blocks take about 27 ms.
    ASSERT_TRUE (waitUntil ([&] { const std::lock_guard lock (mutex); return blocks.size() >= 40; }, 30000));
    const auto beforeRead = std::chrono::steady_clock::now();
    const double worldNow = world.nowSeconds();
    const auto afterRead = std::chrono::steady_clock::now();
    world.stop (interfaceUid);

    // World time is the steady clock's since the world was made, times the speed.
    EXPECT_GE (worldNow, speed * seconds (afterMade, beforeRead));
    EXPECT_LE (worldNow, speed * seconds (beforeMade, afterRead));
    const std::lock_guard lock (mutex);
    // Host times keep the host's clock: a block's is its deadline there, a block of 256 frames later
    // at 1 / speed of its world time, and it never arrives before it.
    const double blockNs = 256.0 / 48000.0 / speed * 1e9;
    for (std::size_t i = 0; i < blocks.size(); ++i)
    {
        EXPECT_GE (double (blocks[i].second), double (blocks[i].first) - 2.0) << i;
        if (i > 0)
            EXPECT_NEAR (double (blocks[i].first - blocks[i - 1].first), blockNs, 2.0) << i;
    }
}

TEST (SimulatedDevices, APacedWorldEndsWhileItsStreamsRun)
{
    // Declared outside the inner scope, so the counter outlives the world whose callback
    // increments it.
    std::atomic<int> blocks { 0 };
    {
        auto world = interfaceWithLoudspeaker (SimulatedTime::paced);
        ASSERT_EQ (world->start (interfaceUid, 48000, 64,
                                 [&] (const float* const*, int, float* const*, int, int, const SimulatedBlockContext&)
                                 { ++blocks; }),
                   "");
        ASSERT_TRUE (waitUntil ([&] { return blocks > 0; }));
    }
    // The world has been destroyed here without a stop. A block of 64 frames lasts 1.33 ms, so a
    // stream thread still alive would raise the count about 15 times in the 20 ms that follow.
    const int atEnd = blocks;
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_EQ (blocks, atEnd);
}

TEST (SimulatedDevices, EventsTellTheirListenersAndStopOnlyTheStreamsTheyStop)
{
    struct Heard
    {
        SimulatedWorld* world = nullptr;
        std::atomic<int> count { 0 };
        std::atomic<bool> elsewhere { false };
    };
    // Captures nothing, so it converts to the plain function pointer a listener is registered as;
    // its state travels through clientValue. As with the handler above, the flag is written before
    // the count.
    const auto listener = [] (AudioObjectId, std::uint32_t, const PropertyAddress*, void* clientValue)
    {
        auto& heard = *static_cast<Heard*> (clientValue);
        if (! heard.world->propertyListeners().isNotifierThread())
            heard.elsewhere = true;
        ++heard.count;
    };
    struct Case
    {
        const char* what;
        std::function<void (SimulatedWorld&)> trigger;
        // Chooses the object to listen on: the service restart is announced by the system object,
        // the other events by the device they happen to.
        bool onSystem;
        Selector selector;
        bool keepsRunning;
    };
    const Case cases[] = {
        { "overload", [] (SimulatedWorld& w) { w.overload (interfaceUid); }, false, Selector::processorOverload, true },
        { "service restart", [] (SimulatedWorld& w) { w.restartService(); }, true, Selector::serviceRestarted, false },
        { "rate changed elsewhere", [] (SimulatedWorld& w) { w.setNominalRateElsewhere (interfaceUid, 44100); }, false,
          Selector::nominalSampleRate, false },
        { "hog owner", [] (SimulatedWorld& w) { w.setHogOwner (interfaceUid, 4242); }, false, Selector::hogMode, true },
    };
    // A new world for each event, so a stream stopped or a rate changed by one can't influence the
    // next.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto world = interfaceWithLoudspeaker();
        SimulatedPropertyService service (world);
        const auto object = c.onSystem ? systemObject : world->idOf (interfaceUid);
        Heard heard;
        heard.world = world.get();
        ASSERT_EQ (service.addPropertyListener (object, { c.selector }, listener, &heard), Status::ok);
        Recorder recorder;
        ASSERT_EQ (world->start (interfaceUid, 48000, 256, recorder.callback()), "");
        c.trigger (*world);
        // Waits for the notification before looking at the stream. An overload and a new hog owner
        // leave it running; a service restart and a rate changed elsewhere stop it.
        ASSERT_TRUE (waitUntil ([&] { return heard.count == 1; }));
        EXPECT_FALSE (heard.elsewhere);
        EXPECT_EQ (world->isRunning (interfaceUid), c.keepsRunning);
        // Listen-only markers read as 0.
        if (c.selector == Selector::processorOverload || c.selector == Selector::serviceRestarted)
        {
            // Begins at 7 so that the 0 expected below must have been written by the read.
            std::uint32_t value = 7, count = sizeof (value);
            EXPECT_EQ (service.getPropertyData (object, { c.selector }, 0, nullptr, count, &value), Status::ok);
            EXPECT_EQ (value, 0u);
        }
        ASSERT_EQ (service.removePropertyListener (object, { c.selector }, listener, &heard), Status::ok);
    }
}

TEST (SimulatedDevices, ANominalRateWriteTakesOfferedRatesAndStopsTheStream)
{
    auto world = usbMicrophoneAndInterface();
    SimulatedPropertyService service (world);
    const auto mic = world->idOf (microphoneUid);
    Recorder recorder;
    ASSERT_EQ (world->start (microphoneUid, 48000, 256, recorder.callback()), "");
    const PropertyAddress rate { Selector::nominalSampleRate };
    const double offered = 44100.0, odd = 12345.0;
    // Takes effect at once and stops the running stream, which was started at 48000.
    EXPECT_EQ (service.setPropertyData (mic, rate, sizeof offered, &offered), Status::ok);
    EXPECT_FALSE (world->isRunning (microphoneUid));
    EXPECT_EQ (service.setPropertyData (mic, rate, sizeof odd, &odd), Status::unavailable);
    // The rate is one the device doesn't offer and the size is wrong too; the answer is badSize,
    // so the size is judged before the value.
    EXPECT_EQ (service.setPropertyData (mic, rate, 4, &odd), Status::badSize);
    EXPECT_EQ (service.setPropertyData (systemObject, rate, sizeof offered, &offered), Status::unknownProperty);
    EXPECT_EQ (service.setPropertyData (mic, { Selector::name }, sizeof offered, &offered), Status::unknownProperty);
    double now = 0.0;
    std::uint32_t size = sizeof now;
    ASSERT_EQ (service.getPropertyData (mic, rate, 0, nullptr, size, &now), Status::ok);
    // Still the rate of the one accepted write: the refused ones changed nothing.
    EXPECT_EQ (now, 44100.0);
}

TEST (SimulatedDevices, OtherProgramsClientsAreListedAsProcessObjects)
{
    auto world = usbMicrophoneAndInterface();
    SimulatedPropertyService service (world);
    world->setClients ({ { 321, true, { microphoneUid, "gone" } } });
    // Room for four ids though one is expected, so the returned size, and not the buffer, tells
    // how many there are.
    std::vector<AudioObjectId> ids (4);
    std::uint32_t size = std::uint32_t (ids.size() * sizeof (AudioObjectId));
    ASSERT_EQ (service.getPropertyData (systemObject, { Selector::processObjects }, 0, nullptr, size, ids.data()), Status::ok);
    ASSERT_EQ (size, sizeof (AudioObjectId));
    std::int32_t pid = 0;
    size = sizeof pid;
    ASSERT_EQ (service.getPropertyData (ids[0], { Selector::processId }, 0, nullptr, size, &pid), Status::ok);
    EXPECT_EQ (pid, 321);
    // Each read leaves the bytes it delivered in size, so the capacity is restored before the next
    // one. The process object's id goes in through ids[0], and the device's id then takes its
    // place.
    size = std::uint32_t (ids.size() * sizeof (AudioObjectId));
    ASSERT_EQ (service.getPropertyData (ids[0], { Selector::processOutputDevices, Scope::output }, 0, nullptr, size, ids.data()),
               Status::ok);
    ASSERT_EQ (size, sizeof (AudioObjectId)); // the unknown device is left out
    EXPECT_EQ (ids[0], world->idOf (microphoneUid));
    world->setProcessTapSupport (false);
    PropertyStatus status = Status::ok;
    // Without process tap support the property itself is unknown, which a caller can tell apart
    // from a list with no processes in it.
    sizeOf (service, systemObject, { Selector::processObjects }, status);
    EXPECT_EQ (status, Status::unknownProperty);
}

TEST (SimulatedRoom, InPacedTimeAMicrophoneHearsALoudspeakerOnAnotherDevice)
{
    // The window road's two devices: the loudspeaker on a box of its own, the microphone on the
    // interface, each on its own thread and clock, at the road's speed.
    auto box = studioInterface();
    box.name = "Speaker Box";
    box.uid = "sim:speaker-box";
    // Without inputs the box can just play, so what the microphone hears has to cross from one
    // device's stream to the other's.
    box.inputChannels = 0;
    box.outputChannels = 3;
    auto interface = studioInterface();
    RoomPath path;
    path.outputUid = box.uid;
    path.inputUid = interface.uid;
    SimulatedWorld world ({ interface, box }, RoomDescription { { path }, {} }, SimulatedTime::paced, 4.0);
    std::mutex mutex;
    std::vector<float> heard;  // guarded by mutex
    // The microphone starts before the box, so its recording opens with silence and the onset has
    // to be searched for below.
    ASSERT_EQ (world.start (interface.uid, 48000, 512,
                            [&] (const float* const* in, int inCount, float* const*, int, int frames, const SimulatedBlockContext&) {
                                const std::lock_guard lock (mutex);
                                for (int i = 0; i < frames && inCount > 0; ++i)
                                    heard.push_back (in[0][i]);
                            }),
               "");
    ASSERT_EQ (world.start (box.uid, 48000, 512,
                            [] (const float* const*, int, float* const* out, int outCount, int frames, const SimulatedBlockContext&) {
                                for (int i = 0; i < frames && outCount > 0; ++i)
                                    out[0][i] = 0.5f;
                            }),
               "");
    // More than 192000 frames is over four seconds of world time, about one second of real time at
    // speed 4: many blocks in which one thread may run late against the other.
    ASSERT_TRUE (waitUntil ([&] { const std::lock_guard lock (mutex); return heard.size() > 4 * 48000; }, 60000));
    world.stop (box.uid);
    world.stop (interface.uid);
    // Once the box plays, every block hears it, however late either thread ran: the input waits for
    // the box to have played what reaches the microphone.
    const std::lock_guard lock (mutex);
    // Finds the onset: 0.45 is reached once the box's constant 0.5 has arrived.
    const auto first = std::find_if (heard.begin(), heard.end(), [] (float v) { return v > 0.45f; });
    ASSERT_NE (first, heard.end());
    const auto steady = std::min (heard.end(), first + 64);
    // Counts frames more than 0.01 away from 0.5 in either direction, after leaving out 64 frames
    // for the onset to settle. A single block that read the box's output before it was played
    // would add a run of zeros here.
    const auto quiet = std::count_if (steady, heard.end(), [] (float v) { return std::abs (v - 0.5f) > 0.01f; });
    EXPECT_EQ (quiet, 0) << "of " << std::distance (steady, heard.end()) << " frames";
}

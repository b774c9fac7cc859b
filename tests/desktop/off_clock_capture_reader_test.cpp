// The off-clock capture reader against a writer on a clock of its own, in test-driven time:
// priming, underruns, the drift measurement and its clamps, resets, and the filter table.

#include "desktop/audio/off_clock_capture_reader.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace
{
using velko::vasq::CaptureFifo;
using velko::vasq::OffClockCaptureReader;

constexpr double rate = 48000.0;

/** A writer that delivers packets of `period` frames at its own true rate and reports a measured
    rate, and a reader pulled at the nominal rate; time moves only when the test steps it. */
struct Rig
{
    Rig (bool direct, int channels = 1, int period = 24)
    {
        fifo.allocate (channels, rate, 8192);
        fifo.directMode = direct;
        fifo.writerPeriod = period;
        reader = std::make_unique<OffClockCaptureReader> (fifo);
        buffers.assign ((std::size_t) channels, std::vector<float> (8192, -1.0f));
        for (auto& b : buffers)
            pointers.push_back (b.data());
    }

    /** The writer catches up to time nowNs. */
    void writeUntil (std::int64_t untilNs)
    {
        const auto period = std::max (1, fifo.writerPeriod);
        for (;;)
        {
            const auto nextPacketNs = writerPauseNs + std::int64_t (double (writerFrames + period) / writerRate * 1e9);
            if (nextPacketNs > untilNs)
                break;
            std::vector<float> packet ((std::size_t) (period * fifo.fifoChannels));
            for (int j = 0; j < period; ++j)
                for (int c = 0; c < fifo.fifoChannels; ++c)
                    packet[(std::size_t) (j * fifo.fifoChannels + c)] =
                        float (0.5 * std::sin (2.0 * M_PI * 1000.0 * double (writerFrames + j) / writerRate));
            fifo.write (packet.data(), period);
            writerFrames += period;
            fifo.publishStats (double (writerFrames), nextPacketNs, reportedWriterRate > 0 ? reportedWriterRate : writerRate);
        }
    }

    void writeFrames (int frames)
    {
        std::vector<float> packet ((std::size_t) (frames * fifo.fifoChannels), 0.25f);
        fifo.write (packet.data(), frames);
        writerFrames += frames;
    }

    int read (int frames, std::int64_t atNs) { return reader->readAt (pointers.data(), frames, atNs); }

    /** Reads blocks at the nominal rate for the given seconds, the writer keeping pace. The
        capture side keeps one reader block more in the FIFO, as a real one sets its margin. */
    void run (double seconds, int block = 512)
    {
        fifo.extraMargin = block;
        const auto blocks = int (seconds * rate / block);
        for (int b = 0; b < blocks; ++b)
        {
            readerFrames += block;
            nowNs = std::int64_t (double (readerFrames) / rate * 1e9);
            writeUntil (nowNs);
            read (block, nowNs);
        }
    }

    CaptureFifo fifo;
    std::unique_ptr<OffClockCaptureReader> reader;
    std::vector<std::vector<float>> buffers;
    std::vector<float*> pointers;
    double writerRate = rate;
    std::int64_t writerPauseNs = 0; // the writer's packets come this much later (it paused)
    double reportedWriterRate = 0.0;
    std::int64_t writerFrames = 0;
    std::int64_t readerFrames = 0;
    std::int64_t nowNs = 0;
};

TEST (OffClockReader, TargetFillAndPriming)
{
    Rig direct (true), resampling (false);
    direct.writeFrames (50);
    EXPECT_EQ (direct.read (64, 0), 0); // 50 found, 56 needed: silence
    EXPECT_EQ (direct.reader->targetFill, 56.0);
    EXPECT_EQ (direct.buffers[0][0], 0.0f);
    EXPECT_EQ (direct.buffers[0][63], 0.0f);
    EXPECT_EQ (direct.reader->underruns.load(), 0);
    direct.writeFrames (10);
    EXPECT_EQ (direct.read (32, 0), 32); // 60 found: primed and copied
    EXPECT_EQ (direct.buffers[0][0], 0.25f);
    EXPECT_TRUE (direct.reader->locked);
    EXPECT_EQ (direct.reader->reportedFill, 28.0);

    resampling.read (64, 0);
    EXPECT_EQ (resampling.reader->targetFill, 80.0);
}

TEST (OffClockReader, LatencyAndMarginRaiseTheTarget)
{
    struct Row
    {
        bool direct;
        int period, extra;
        std::int64_t low, high;
        bool minimum;
        double target;
    };
    const Row rows[] = {
        { true, 24, 0, 1'000'000, 3'000'000, true, 56.0 },    // direct: no latency term
        { false, 24, 10, -1, 3'000'000, false, 90.0 },        // latency not reported
        { false, 24, 0, 1'000'000, 3'000'000, false, 176.0 }, // 2 ms of frames
        { false, 0, 0, -1, -1, true, 153.0 },                 // period at least 1; 2 ms minimum
    };
    for (const auto& row : rows)
    {
        Rig rig (row.direct, 1, row.period);
        rig.fifo.extraMargin = row.extra;
        rig.fifo.latencyLowNs = row.low;
        rig.fifo.latencyHighNs = row.high;
        rig.fifo.minimumLatency = row.minimum;
        rig.read (16, 0);
        EXPECT_DOUBLE_EQ (rig.reader->targetFill, row.target) << row.period << " " << row.extra;
    }
}

TEST (OffClockReader, DirectUnderrunDeliversWhatIsThereThenSilence)
{
    Rig rig (true);
    rig.writeFrames (300);
    EXPECT_EQ (rig.read (512, 0), 300);
    EXPECT_EQ (rig.reader->underruns.load(), 1);
    EXPECT_FALSE (rig.reader->locked);
    EXPECT_EQ (rig.buffers[0][299], 0.25f);
    for (int i = 300; i < 512; ++i)
        ASSERT_EQ (rig.buffers[0][(std::size_t) i], 0.0f) << i;
    EXPECT_EQ (rig.fifo.readPos.load(), 300u);
}

TEST (OffClockReader, NoRingReadsSilence)
{
    CaptureFifo fifo;
    fifo.allocate (2, rate, 0);
    OffClockCaptureReader reader (fifo);
    std::vector<float> left (64, 1.0f), right (64, 1.0f);
    float* pointers[] = { left.data(), right.data() };
    EXPECT_EQ (reader.readAt (pointers, 64, 0), 0);
    EXPECT_EQ (left[63] + right[0], 0.0f);
}

TEST (OffClockReader, MeasuredRatioIsClampedAndOnlyValidWithTwoSecondsOfHistory)
{
    Rig rig (false);
    rig.reportedWriterRate = rate * 1.003;
    rig.run (1.5);
    EXPECT_EQ (rig.reader->measuredRatio, 1.0); // under two seconds of history
    rig.run (1.0);
    EXPECT_DOUBLE_EQ (rig.reader->measuredRatio, 1.001);
    for (int i = 0; i < 200; ++i)
    {
        rig.run (0.05);
        ASSERT_LE (rig.reader->ratio, 1.001);
        ASSERT_GE (rig.reader->ratio, 0.999);
    }
}

TEST (OffClockReader, APauseRestartsTheHistoryWithoutAResync)
{
    Rig rig (false);
    rig.writerRate = rate * 1.0002;
    rig.run (3.0);
    ASSERT_NE (rig.reader->measuredRatio, 1.0);
    const auto resyncs = rig.reader->resyncs.load();
    // Both sides stop for 1.5 s, as when the machine sleeps.
    rig.readerFrames += std::int64_t (1.5 * rate);
    rig.writerPauseNs += std::int64_t (1.5e9);
    rig.run (0.011);
    EXPECT_EQ (rig.reader->measuredRatio, 1.0); // one entry of history again
    EXPECT_EQ (rig.reader->resyncs.load(), resyncs);
    rig.run (3.0);
    EXPECT_NEAR (rig.reader->measuredRatio, 1.0002, 1e-5);
    EXPECT_TRUE (rig.reader->locked);
    EXPECT_EQ (rig.reader->resyncs.load(), resyncs);
}

TEST (OffClockReader, AnOverrunCountsAResyncAndRelocksBehindTheWriter)
{
    Rig rig (false);
    rig.run (1.0);
    ASSERT_TRUE (rig.reader->locked);
    rig.fifo.overruns.fetch_add (1);
    rig.run (0.011); // one read: unlocked, one frame short of the fill a lock-in needs
    EXPECT_EQ (rig.reader->resyncs.load(), 1);
    EXPECT_FALSE (rig.reader->locked);
    rig.run (0.011);
    EXPECT_EQ (rig.reader->resyncs.load(), 1);
    EXPECT_TRUE (rig.reader->locked);
    // Locked in again about targetFill frames behind the writer.
    EXPECT_NEAR (rig.reader->reportedFill, rig.reader->targetFill, 40.0);
}

TEST (OffClockReader, AFastWriterSettlesNearItsRatioWithoutUnderruns)
{
    Rig rig (false, 2);
    rig.writerRate = rate * 1.0002;
    rig.run (5.0);
    const auto underrunsAfterLock = rig.reader->underruns.load();
    rig.run (55.0);
    EXPECT_EQ (rig.reader->underruns.load(), underrunsAfterLock);
    EXPECT_EQ (rig.reader->resyncs.load(), 0);
    EXPECT_NEAR (rig.reader->reportedRatio, 1.0002, 2e-5);
    EXPECT_NEAR (rig.reader->reportedFill, rig.reader->targetFill, 8.0);
    // The 1 kHz tone comes through at unity gain.
    double sum = 0.0;
    for (int i = 0; i < 480; ++i)
        sum += double (rig.buffers[1][(std::size_t) i]) * double (rig.buffers[1][(std::size_t) i]);
    EXPECT_NEAR (std::sqrt (sum / 480.0), 0.5 / std::sqrt (2.0), 0.01);
}

TEST (OffClockReader, FilterTableMatchesSciPy)
{
    const auto out = juce::File::createTempFile ("resampling-table.bin");
    juce::ChildProcess python;
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", REZOVERIZO_RESAMPLING_TABLE_SCRIPT,
                                                   out.getFullPathName() }));
    python.waitForProcessToFinish (120000);
    ASSERT_EQ (python.getExitCode(), 0u) << python.readAllProcessOutput();
    constexpr int taps = velko::vasq::resamplingTaps, phases = velko::vasq::resamplingPhases;
    std::vector<double> expected ((std::size_t) ((phases + 1) * taps));
    std::ifstream in (out.getFullPathName().toStdString(), std::ios::binary);
    in.read (reinterpret_cast<char*> (expected.data()), std::streamsize (expected.size() * sizeof (double)));
    ASSERT_TRUE (in.good());
    out.deleteFile();

    const auto* table = velko::vasq::resamplingTable();
    double worst = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max (worst, std::abs (double (table[i]) - expected[i]));
    EXPECT_LT (worst, 1e-6);
    for (int p = 0; p <= phases; ++p)
    {
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
            sum += table[p * taps + k];
        ASSERT_NEAR (sum, 1.0, 1e-5) << p;
    }
    EXPECT_EQ (std::max_element (table, table + taps) - table, 23); // row 0 peaks at its centre
    EXPECT_EQ (table[phases * taps], table[taps - 1]);              // row 256: row 0 one tap later
    for (int k = 1; k < taps; ++k)
        ASSERT_NEAR (table[phases * taps + k], table[k - 1], 1e-7) << k;
}
} // namespace

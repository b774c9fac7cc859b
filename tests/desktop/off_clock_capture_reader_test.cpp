// The off-clock capture reader against a writer on a clock of its own, in test-driven time:
// priming, underruns, the drift measurement and its clamps, resets, and the filter table.

#include "desktop/audio/off_clock_capture_reader.h"

#include "desktop/audio/capture_rate_meter.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace
{
using velko::vasq::CaptureFifo;
using velko::vasq::CaptureRateMeter;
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
            // A packet is made at its last frame's time and reaches the capture side a little later.
            const auto nextPacketNs = writerPauseNs + std::int64_t (double (writerFrames + period) / writerRate * 1e9)
                                    + jitter (arrivalJitterNs);
            if (nextPacketNs > untilNs)
            {
                pendingJitter = nextPacketNs - writerPauseNs - std::int64_t (double (writerFrames + period) / writerRate * 1e9);
                break;
            }
            pendingJitter = -1;
            std::vector<float> packet ((std::size_t) (period * fifo.fifoChannels));
            for (int j = 0; j < period; ++j)
                for (int c = 0; c < fifo.fifoChannels; ++c)
                    packet[(std::size_t) (j * fifo.fifoChannels + c)] =
                        float (0.5 * std::sin (2.0 * M_PI * 1000.0 * double (writerFrames + j) / writerRate));
            fifo.write (packet.data(), period);
            writerFrames += period;
            if (meter != nullptr)
            {
                meter->add (double (writerFrames), nextPacketNs);
                meter->publish (fifo, double (writerFrames), nextPacketNs);
            }
            else
                fifo.publishStats (double (writerFrames), nextPacketNs, reportedWriterRate > 0 ? reportedWriterRate : writerRate);
        }
    }

    /** A packet's delay on its way, the same for it however often the writer is asked (0 … bound). */
    std::int64_t jitter (std::int64_t bound)
    {
        if (bound <= 0)
            return 0;
        if (pendingJitter >= 0)
            return pendingJitter;
        noise = noise * 6364136223846793005ull + 1442695040888963407ull;
        return std::int64_t ((noise >> 33) % std::uint64_t (bound));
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
        fifo.extraMargin = block + jitterMargin;
        const auto blocks = int (seconds * rate / block);
        for (int b = 0; b < blocks; ++b)
        {
            readerFrames += block;
            nowNs = std::int64_t (double (readerFrames) / rate * 1e9);
            if (readJitterNs > 0)
            {
                noise = noise * 6364136223846793005ull + 1442695040888963407ull;
                nowNs += std::int64_t ((noise >> 33) % std::uint64_t (readJitterNs));
            }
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
    CaptureRateMeter* meter = nullptr; // when set, the writer publishes what it measures, not reportedWriterRate
    std::int64_t arrivalJitterNs = 0, readJitterNs = 0;
    int jitterMargin = 0; // frames the capture side adds to its margin for late packets
    std::int64_t pendingJitter = -1;
    std::uint64_t noise = 12345;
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

TEST (OffClockReader, ADirectBacklogStartsTargetFillBehindTheWriter)
{
    // 500 frames before the first read of 32 (target 56): more than the read and twice the
    // target and 48, so the read starts 56 behind the writer, not 500; a backlog that builds
    // up once locked does the same and counts a resync.
    Rig rig (true);
    rig.writeFrames (500);
    EXPECT_EQ (rig.read (32, 0), 32);
    EXPECT_EQ (rig.fifo.readPos.load(), 500u - 56u + 32u);
    EXPECT_EQ (rig.reader->reportedFill, 24.0);
    EXPECT_EQ (rig.reader->resyncs.load(), 0);
    rig.writeFrames (100);
    EXPECT_EQ (rig.read (32, 0), 32);
    EXPECT_EQ (rig.reader->reportedFill, 92.0); // 124 found: within 32 + 2 × 56 + 48
    rig.writeFrames (200);
    EXPECT_EQ (rig.read (32, 0), 32);
    EXPECT_EQ (rig.reader->reportedFill, 24.0);
    EXPECT_EQ (rig.reader->resyncs.load(), 1);
    EXPECT_EQ (rig.reader->underruns.load(), 0);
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

/** A capture 40 ppm fast whose packets of 512 frames arrive up to 2 ms late, its rate measured
    from the arrivals, read in cycles that come up to 1 ms late, with a minute of history on
    both sides, as the system-audio streams run. */
struct MeasuredWriterRig
{
    MeasuredWriterRig()
    {
        rig.reader = std::make_unique<OffClockCaptureReader> (rig.fifo, 8192, 60.0);
        rig.reader->kp = OffClockCaptureReader::measuredWriterKp;
        rig.reader->ki = OffClockCaptureReader::measuredWriterKi;
        rig.jitterMargin = 256;
        rig.meter = &meter;
        rig.writerRate = rate * (1.0 + 40e-6);
        rig.arrivalJitterNs = 2'000'000;
        rig.readJitterNs = 1'000'000;
    }

    struct Look
    {
        double distance, lowRatio, highRatio;
    };
    /** How far the reader runs behind the writer on average over four seconds of reads, and the
        least and most ratio it read with. */
    Look look()
    {
        Look l { 0.0, 2.0, 0.0 };
        constexpr int reads = 400;
        for (int i = 0; i < reads; ++i)
        {
            rig.run (0.011);
            // Behind the frames the writer has made by now (its packets come in whole ones).
            l.distance += rig.writerRate * double (rig.nowNs - rig.writerPauseNs) * 1e-9
                        - double (rig.fifo.readPos.load() + std::uint64_t (velko::vasq::resamplingTaps / 2 - 1));
            l.lowRatio = std::min (l.lowRatio, rig.reader->ratio);
            l.highRatio = std::max (l.highRatio, rig.reader->ratio);
        }
        l.distance /= reads;
        return l;
    }

    CaptureRateMeter meter { 60.0, 0.01 };
    Rig rig { false, 1, 512 };
};

TEST (OffClockReader, AWriterOnAnotherClockIsMeasuredAndTheRatioHoldsStillOnceLocked)
{
    // The writer's meter measures its rate from the arrivals alone.
    MeasuredWriterRig m;
    auto& rig = m.rig;
    auto& meter = m.meter;
    rig.run (5.0);
    EXPECT_GT (meter.rate(), 0.0);
    EXPECT_NE (rig.reader->measuredRatio, 1.0);
    const auto underrunsAfterLock = rig.reader->underruns.load();
    rig.run (85.0); // the histories fill: a minute on both sides
    double low = 2.0, high = 0.0, far = 0.0;
    for (int i = 0; i < 300; ++i)
    {
        rig.run (0.1);
        low = std::min (low, rig.reader->ratio);
        high = std::max (high, rig.reader->ratio);
        far = std::max (far, std::abs (rig.reader->reportedFill - rig.reader->targetFill));
    }
    EXPECT_LT ((high - low) * 1e6, 1.0) << "ratio from " << low << " to " << high;
    EXPECT_NEAR ((low + high) / 2.0, 1.0 + 40e-6, 2e-6); // both sides measured from jittered times
    EXPECT_NEAR (meter.rate(), rig.writerRate, rate * 1e-6);
    EXPECT_LT (far, 8.0);
    EXPECT_EQ (rig.reader->underruns.load(), underrunsAfterLock);
    EXPECT_EQ (rig.reader->resyncs.load(), 0);
}

TEST (OffClockReader, ReadsThatWaitForAPlaybackToDrainKeepTheReadersPace)
{
    // The playback's buffer steps down in silence: the capture side raises the margin by what the
    // playback gave up, the reads wait while the playback drains that much, and then the frames
    // the FIFO gained are dropped: the reader locks in again behind the writer at the old
    // distance, at once and not over the minute its read history takes to forget the wait, and
    // the ratio it measures holds still across it.
    MeasuredWriterRig m;
    auto& rig = m.rig;
    rig.run (90.0);
    const auto before = m.look();
    const auto underruns = rig.reader->underruns.load();
    const auto resyncs = rig.reader->resyncs.load();

    constexpr int gaveUp = 1032; // two pieces of 516 frames
    rig.jitterMargin += gaveUp;
    rig.reader->countPausedReads (gaveUp); // before the cycle's read, as the capture side calls it
    rig.run (0.011);
    rig.readerFrames += gaveUp; // then the reads wait while the playback drains
    rig.run (0.2);
    rig.jitterMargin -= gaveUp;
    rig.reader->locked = false; // the frames gained go
    rig.run (2.0);
    const auto after = m.look();
    // (A lock-in puts the reader where the servo was still steering to, slowly: some frames off.)
    EXPECT_NEAR (after.distance, before.distance, 32.0) << rig.reader->reportedFill - rig.reader->targetFill;
    EXPECT_LT ((after.highRatio - after.lowRatio) * 1e6, 1.0) << "ratio from " << after.lowRatio << " to " << after.highRatio;
    EXPECT_NEAR (after.lowRatio + after.highRatio, before.lowRatio + before.highRatio, 2e-5);
    EXPECT_EQ (rig.reader->underruns.load(), underruns);
    EXPECT_EQ (rig.reader->resyncs.load(), resyncs);
}

// The meter's fit, kept as running sums, against the least-squares line of the points it holds,
// summed afresh: once its ring has filled and wrapped several times (the points dropping out at
// the back), for deliveries that jitter, and after a gap that starts the fit again.
TEST (CaptureRateMeterFit, MatchesTheLeastSquaresLineOfItsWindow)
{
    struct Case
    {
        const char* name;
        double span, spacing, trueRate, jitterNs, seconds, gapAt, ppm; // ppm: how near the true rate the fit comes
    };
    const Case cases[] = {
        { "a minute's window, run for three", 60.0, 0.01, 48000.0 * (1.0 + 40e-6), 300'000.0, 180.0, -1.0, 2.0 },
        { "a short window wrapped many times", 5.0, 0.01, 44100.0 * (1.0 - 70e-6), 1'000'000.0, 120.0, -1.0, 60.0 },
        { "a gap of two seconds starts the fit again", 20.0, 0.01, 48000.0, 200'000.0, 70.0, 30.0, 2.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CaptureRateMeter meter (c.span, c.spacing, 2.0, 2.0);
        // The points the meter keeps: one every `spacing` at most, over the last `span` seconds
        // (its capacity), none in its first two seconds after a (re)start.
        const auto capacity = std::size_t (std::ceil (c.span / c.spacing)) + 1;
        std::vector<std::pair<double, double>> kept;
        std::uint64_t noise = 99;
        const auto period = 256.0;
        double frames = 0.0, pausedNs = 0.0, startedS = 0.0, lastKeptS = -1.0;
        bool paused = false;
        for (int i = 0;; ++i)
        {
            noise = noise * 6364136223846793005ull + 1442695040888963407ull;
            const auto jitter = (double ((noise >> 33) % 2001) / 1000.0 - 1.0) * c.jitterNs;
            frames += period;
            const auto s = frames / c.trueRate + pausedNs * 1e-9;
            if (s > c.seconds)
                break;
            if (c.gapAt > 0.0 && ! paused && s > c.gapAt)
            {
                paused = true;
                pausedNs = 2e9;
                kept.clear();
                startedS = -1.0;
                continue;
            }
            const auto timeNs = std::int64_t (s * 1e9 + jitter);
            meter.add (frames, timeNs);
            const auto at = double (timeNs) * 1e-9;
            if (startedS < 0.0)
                startedS = at;
            if (at - startedS < 2.0)
                continue;
            if (kept.empty() || at - lastKeptS >= c.spacing)
            {
                kept.emplace_back (at, frames);
                lastKeptS = at;
                if (kept.size() > capacity)
                    kept.erase (kept.begin());
            }
        }
        ASSERT_GT (kept.size(), 100u);
        double meanT = 0.0, meanY = 0.0;
        for (const auto& [t, y] : kept)
        {
            meanT += t - kept.front().first;
            meanY += y - kept.front().second;
        }
        meanT /= double (kept.size());
        meanY /= double (kept.size());
        double tt = 0.0, ty = 0.0;
        for (const auto& [t, y] : kept)
        {
            tt += (t - kept.front().first - meanT) * (t - kept.front().first - meanT);
            ty += (t - kept.front().first - meanT) * (y - kept.front().second - meanY);
        }
        EXPECT_NEAR (meter.rate(), ty / tt, ty / tt * 1e-9);
        EXPECT_NEAR (meter.rate(), c.trueRate, c.trueRate * c.ppm * 1e-6);
        EXPECT_NEAR (meter.span(), kept.back().first - kept.front().first, 1e-6);
        // What it publishes: the line's position at a time (the last point's, and a second on).
        CaptureFifo fifo;
        fifo.allocate (1, c.trueRate, 64);
        for (const auto later : { 0.0, 1.0 })
        {
            const auto at = kept.back().first + later;
            meter.publish (fifo, kept.back().second, std::int64_t (std::llround (at * 1e9)));
            const auto line = kept.front().second + meanY + (std::llround (at * 1e9) * 1e-9 - kept.front().first - meanT) * ty / tt;
            EXPECT_NEAR (fifo.statsFrames.load(), line, 1e-3) << later;
            EXPECT_EQ (fifo.statsRate.load(), meter.rate());
        }
    }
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

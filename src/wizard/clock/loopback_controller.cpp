/*
 * Measures round-trip latency in samples by playing a short sweep, the marker, into the output and
 * finding it in the captured input; it can also play a steady test tone. prepareForRate has to
 * succeed first, as it builds the marker and the window lengths. Arming then publishes a window
 * start and a marker position through atomics, renderOutput and captureInput act on them block by
 * block, and consumeDetection correlates the filled window and ends the ping. A result passed to
 * addLatencySample lets later pings use a narrower, finer search.
 */
#include "wizard/clock/loopback_controller.h"

#include "wizard/dsp/correlation.h"
#include "wizard/dsp/fft.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr double detectionGate = 0.3;
// How long prepareForRate waits for an audio call in flight to leave: far beyond one block.
constexpr auto handOverBound = std::chrono::milliseconds (250);

float blockPeak (const float* samples, int numSamples) noexcept
{
    float peak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
        peak = std::fmax (peak, std::fabs (samples[i])); // fmax skips a NaN sample
    return peak;
}

// A failed exchange reloads seen, so the loop also ends once another thread has stored a larger
// value. A NaN compares false and leaves the peak alone.
void raise (std::atomic<float>& peak, float value) noexcept
{
    auto seen = peak.load();
    while (value > seen && ! peak.compare_exchange_weak (seen, value))
    {
    }
}

int ceilSamples (double seconds, int rate) { return static_cast<int> (std::ceil (seconds * rate)); }

/** The channel's samples when the block reaches it, else null. */
template <typename Sample>
Sample* channelOf (Sample* const* channels, int count, int numSamples, int channel) noexcept
{
    if (numSamples < 1 || channels == nullptr || channel < 0 || channel >= count)
        return nullptr;
    return channels[channel];
}

/** A position as a window start or marker position: the floor, or -1 (disarmed) when it
    does not fit a stream position. */
std::int64_t floorPosition (double position) noexcept
{
    // The limit stays well under the int64 maximum of about 9.2e18, so the cast is defined and a
    // window length can be added without overflow. A negative position gives a negative start,
    // which also reads as disarmed.
    constexpr double limit = 4.0e18;
    return std::isfinite (position) && std::fabs (position) < limit ? static_cast<std::int64_t> (std::floor (position)) : -1;
}
} // namespace

/** Marks an audio call in flight from before its prepared check to its return, so that
    prepareForRate, which clears prepared and then waits for the count to reach 0, never
    rewrites the marker or a length under a block that reads them. Both sides use
    sequentially consistent order: either the call sees prepared cleared, or the wait sees
    the call. */
struct LoopbackController::BlockScope
{
    explicit BlockScope (std::atomic<int>& countIn) noexcept : count (countIn) { count.fetch_add (1); }
    ~BlockScope() { count.fetch_sub (1); }
    std::atomic<int>& count;
};

// Allocated once at full capacity, so that collect can copy during an audio call without
// allocating.
LoopbackController::CaptureWindow::CaptureWindow() : samples (static_cast<std::size_t> (windowCapacity), 0.0f) {}

void LoopbackController::CaptureWindow::collect (const float* input, std::int64_t position, int numSamples, int length) noexcept
{
    const auto first = start.load (std::memory_order_acquire);
    const auto done = filled.load();
    if (first < 0 || done >= length || length > windowCapacity)
        return;
    // Only the overlap of block and window is copied. With first 1000, length 300 and a 256-sample
    // block at 900, input 100 to 255 lands at window offsets 0 to 155 and filled becomes 156; the
    // block at 1156 then completes the window.
    const auto from = std::max (position, first);
    const auto to = std::min (position + numSamples, first + length);
    if (from >= to)
        return;
    std::copy (input + (from - position), input + (to - position), samples.begin() + (from - first));
    // filled is the furthest offset reached, not a count of copied samples, so it relies on blocks
    // coming in stream order.
    filled.store (std::max (done, static_cast<std::int32_t> (to - first)));
}

void LoopbackController::CaptureWindow::disarm() noexcept
{
    start.store (-1, std::memory_order_release);
    filled.store (0);
}

LoopbackController::LoopbackController() : marker (static_cast<std::size_t> (markerCapacity), 0.0f) {}

void LoopbackController::setChannels (int outputChannelIndex, int inputChannelIndex) noexcept
{
    outputChannel.store (outputChannelIndex < 0 ? noChannel : outputChannelIndex);
    inputChannel.store (inputChannelIndex < 0 ? noChannel : inputChannelIndex);
}

void LoopbackController::setLevel (int dbfs) noexcept
{
    levelDbfs = dbfs;
    gain.store (static_cast<float> (std::pow (10.0, dbfs / 20.0)));
}

std::vector<double> LoopbackController::buildMarker (int rate)
{
    const auto count = static_cast<int> (std::nearbyint (0.04 * rate));
    if (count < 1)
        return {};
    std::vector<double> samples (static_cast<std::size_t> (count));
    // The phase is 200 t + sweep t², whose frequency is 200 + 2 sweep t, hence the factor 0.5. At
    // 48000 Hz there are 1920 samples over 0.04 s and sweep is 237500, so the tone climbs from 200
    // Hz to 19200 Hz, 0.4 of the rate.
    const double sweep = (0.4 * rate - 200.0) / (static_cast<double> (count) / rate) * 0.5;
    for (int i = 0; i < count; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        samples[static_cast<std::size_t> (i)] = std::sin (twoPi * (200.0 * t + sweep * t * t));
    }
    // A raised-cosine fade over 15 % of each end, 288 samples at 48000 Hz, starts and ends the
    // marker at zero and so avoids clicks.
    const auto taper = static_cast<int> (std::nearbyint (0.15 * count));
    for (int j = 0; j < taper; ++j)
    {
        const double w = (1.0 - std::cos (M_PI * j / taper)) * 0.5;
        samples[static_cast<std::size_t> (j)] *= w;
        samples[static_cast<std::size_t> (count - 1 - j)] *= w;
    }
    return samples;
}

bool LoopbackController::anythingArmed() const noexcept
{
    // Rendering a marker or filling a window does not disarm it. A finished ping or start marker
    // therefore still blocks prepareForRate until it is cancelled or cleared.
    return startMarkerAt.load() >= 0 || stopMarkerAt.load() >= 0 || pingMarkerAt.load() >= 0
        || startWindow.start.load() >= 0 || stopWindow.start.load() >= 0 || pingWindow.start.load() >= 0;
}

bool LoopbackController::prepareForRate (double rate)
{
    // Clamping before lround keeps the result in range. A rate that is not finite or rounds below
    // 2 becomes 1, for which buildMarker returns no samples, so pings are refused.
    long adopted = std::isfinite (rate) ? std::lround (std::clamp (rate, 0.0, double (maximumRate))) : 1;
    if (adopted < 2)
        adopted = 1;
    if (testToneOn.load() || anythingArmed())
        return false;

    // Hand-over: no audio call may read the marker or the lengths while they change.
    const bool wasPrepared = prepared.exchange (false);
    // The wait sleeps, so this must not run on the audio thread. If a block is still inside at the
    // deadline, prepared gets its old value back and the previous marker and lengths stay in
    // force.
    const auto deadline = std::chrono::steady_clock::now() + handOverBound;
    while (activeBlocks.load() != 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            prepared.store (wasPrepared);
            return false;
        }
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    const int r = static_cast<int> (adopted);
    // Latencies are held in samples and mean nothing at another rate; preparing again for the same
    // rate keeps them.
    if (r != sampleRate.load())
    {
        latencies.clear();
        latencyKnown = false;
        latencyMean = 0.0;
        latencyStdDev = 0.0;
    }
    const auto built = buildMarker (r);
    markerLength = std::min (static_cast<int> (built.size()), markerCapacity);
    std::fill (marker.begin(), marker.end(), 0.0f);
    std::transform (built.begin(), built.begin() + markerLength, marker.begin(), [] (double s) { return static_cast<float> (s); });

    // A window holds 60 ms, the search range on both sides and the marker. At 48000 Hz that is
    // 2880 + 24000 + 1920 = 28800 samples for the wide window and 2880 + 960 + 1920 = 5760 for the
    // narrow one, before the capacity cap.
    windowLength = std::min (ceilSamples (0.06, r) + 2 * ceilSamples (0.25, r) + markerLength, windowCapacity);
    widePingLength = windowLength;
    narrowPingLength = std::min (ceilSamples (0.06, r) + 2 * ceilSamples (0.01, r) + markerLength, windowCapacity);

    pingLength.store (0);
    startMarkerAt.store (-1);
    stopMarkerAt.store (-1);
    pingMarkerAt.store (-1);
    for (auto* window : { &startWindow, &stopWindow, &pingWindow })
        window->disarm();
    startMarkerOut = -1;
    stopMarkerOut = -1;

    // prepared is set last, so a block that sees it set also sees the new marker, lengths and
    // rate.
    sampleRate.store (r);
    prepared.store (true);
    return true;
}

void LoopbackController::renderMarker (float* out, int numSamples, std::int64_t position, std::int64_t markerAt) const noexcept
{
    if (markerAt < 0)
        return;
    // A marker may span several blocks. For a 512-sample block at 4800 and a marker at 5000, out
    // 200 to 511 receives marker samples 0 to 311, and the next block goes on from 312. Samples
    // are added to what the buffer holds.
    const auto from = std::max (position, markerAt);
    const auto to = std::min (position + numSamples, markerAt + markerLength);
    const float g = gain.load();
    for (auto p = from; p < to; ++p)
        out[p - position] += marker[static_cast<std::size_t> (p - markerAt)] * g;
}

void LoopbackController::renderOutput (float* const* outputs, int numOutputs, int numSamples, std::int64_t position) noexcept
{
    if (! enabled.load())
        return;
    auto* out = channelOf (outputs, numOutputs, numSamples, outputChannel.load());
    if (out == nullptr)
        return;
    const BlockScope scope (activeBlocks);
    if (! prepared.load())
        return;

    const int rate = sampleRate.load();
    const bool toneOn = testToneOn.load();
    if ((toneOn || toneLevel > 0.0f) && rate > 0)
    {
        // The tone fades in and out over 5 ms, about 240 samples at 48000 Hz. toneLevel persists
        // between blocks, so a fade cut by a block end goes on in the next, and rendering
        // continues after the tone is switched off until it reaches 0.
        const double ramp = rate * 0.005;
        const auto step = static_cast<float> (ramp > 1.0 ? 1.0 / ramp : 1.0);
        const float g = gain.load();
        // The phase comes from the stream position, so it is continuous across blocks. 1000 Hz
        // completes whole cycles in one second, which lets k wrap at rate without a jump. The
        // remainder of a negative position is negative and is shifted up.
        auto k = position % rate;
        if (k < 0)
            k += rate;
        for (int i = 0; i < numSamples; ++i)
        {
            if (toneOn)
                toneLevel = std::min (toneLevel + step, 1.0f);
            else if ((toneLevel = std::max (toneLevel - step, 0.0f)) <= 0.0f)
                break;
            out[i] += toneLevel * g * static_cast<float> (std::sin (twoPi * 1000.0 * static_cast<double> (k) / rate));
            if (++k >= rate)
                k = 0;
        }
    }
    if (! toneOn && markerLength > 0)
        for (const auto* at : { &startMarkerAt, &stopMarkerAt, &pingMarkerAt })
            renderMarker (out, numSamples, position, at->load (std::memory_order_acquire));

    // Taken after mixing, so the peak includes whatever the buffer already held.
    raise (outputPeak, blockPeak (out, numSamples));
}

void LoopbackController::captureInput (const float* const* inputs, int numInputs, int numSamples, std::int64_t position) noexcept
{
    if (! enabled.load())
        return;
    const auto* in = channelOf (inputs, numInputs, numSamples, inputChannel.load());
    if (in == nullptr)
        return;
    const BlockScope scope (activeBlocks);
    if (! prepared.load())
        return;

    // The peak is taken before the tone check, so the input level is still followed during the
    // test tone, while no window is filled.
    raise (inputPeak, blockPeak (in, numSamples));
    if (testToneOn.load())
        return;
    if (windowLength > 0)
    {
        startWindow.collect (in, position, numSamples, windowLength);
        stopWindow.collect (in, position, numSamples, windowLength);
    }
    if (const auto length = pingLength.load(); length > 0)
        pingWindow.collect (in, position, numSamples, length);
}

int LoopbackController::leadSamples() const noexcept
{
    // The 50 ms lead, 2400 samples at 48000 Hz, puts the marker ahead of the given position, so
    // that arming can finish before the block that plays it.
    const int rate = sampleRate.load();
    return ceilSamples (0.05, rate < 2 ? 1 : rate);
}

double LoopbackController::expectedInputOf (std::int64_t outputPosition) const
{
    // Without a pairing, or when the mapping fails or is not finite, the output position itself
    // serves as the expected input position.
    if (outToIn != nullptr && outToIn->isPaired())
        if (double mapped = 0.0; outToIn->mapOutputToInput (outputPosition, mapped) && std::isfinite (mapped))
            return mapped;
    return static_cast<double> (outputPosition);
}

void LoopbackController::armMarker (std::atomic<std::int64_t>& markerAt, CaptureWindow& window, std::int64_t& markerOut,
                                    double& expectedIn, std::int64_t outputPosition)
{
    // At 48000 Hz, position 100000 puts the marker at 102400. expectedIn keeps the fraction of the
    // mapped position, while the window start is floored to a whole sample.
    const auto out = outputPosition + leadSamples();
    const auto expected = expectedInputOf (out);
    markerOut = out;
    expectedIn = expected;
    // The window first, the marker's position last: a rendered marker always has its window.
    window.filled.store (0);
    window.start.store (floorPosition (expected), std::memory_order_release);
    markerAt.store (out, std::memory_order_release);
}

void LoopbackController::scheduleMarker (std::int64_t outputPosition)
{
    // A new start marker drops an earlier stop marker and its window; scheduleStopMarker leaves
    // the start marker's alone.
    stopMarkerAt.store (-1, std::memory_order_release);
    stopWindow.disarm();
    stopMarkerOut = -1;
    armMarker (startMarkerAt, startWindow, startMarkerOut, startExpectedIn, outputPosition);
}

void LoopbackController::scheduleStopMarker (std::int64_t outputPosition)
{
    armMarker (stopMarkerAt, stopWindow, stopMarkerOut, stopExpectedIn, outputPosition);
}

void LoopbackController::clearStartStopMarkers()
{
    // The reverse of arming: the markers go first, so none is rendered after its window is gone.
    startMarkerAt.store (-1, std::memory_order_release);
    stopMarkerAt.store (-1, std::memory_order_release);
    startWindow.disarm();
    stopWindow.disarm();
    startMarkerOut = -1;
    stopMarkerOut = -1;
}

bool LoopbackController::isPingArmed() const noexcept
{
    return pingMarkerAt.load() >= 0 || pingWindow.start.load() >= 0;
}

std::int64_t LoopbackController::armPing (std::int64_t outputPosition)
{
    const int rate = sampleRate.load();
    if (rate <= 0 || markerLength <= 0 || ! prepared.load() || isPingArmed())
        return -1;
    const auto out = outputPosition + leadSamples();
    const auto expected = expectedInputOf (out);

    int halfWidth = 0, length = 0, step = 1;
    std::int64_t windowStart = floorPosition (expected);
    // With a known latency the window is centred on it. For an expected input at 102400 and a mean
    // of 500 at 48000 Hz, it starts at 102400 - 480 + 500 = 102420, so a marker with that latency
    // begins at offset 480, which is pingCentre.
    if (latencyKnown && std::isfinite (latencyMean) && latencyMean >= 0.0 && narrowPingLength > 0)
    {
        halfWidth = ceilSamples (0.01, rate);
        windowStart = windowStart - halfWidth + std::llround (latencyMean);
        length = narrowPingLength;
        step = 16;
    }
    else
    {
        if (widePingLength <= 0)
            return -1;
        // With no usable latency the window starts at the expected position itself, and the centre
        // at 0.25 s with the same half width searches latencies from 0 to 0.5 s.
        halfWidth = ceilSamples (0.25, rate);
        length = widePingLength;
    }

    // These plain fields are for the later detection; the audio calls read the atomics stored
    // after them. The marker position is again stored last.
    pingCentre = halfWidth;
    pingHalfWidth = halfWidth;
    pingStep = step;
    pingMarkerOut = out;
    pingExpectedIn = expected;
    pingLength.store (length);
    pingWindow.filled.store (0);
    pingWindow.start.store (windowStart, std::memory_order_release);
    pingMarkerAt.store (out, std::memory_order_release);
    return out;
}

bool LoopbackController::consumeDetection (double& latency, double& score)
{
    bool found = false;
    const auto length = pingLength.load();
    if (length > 0 && pingMarkerAt.load() >= 0 && pingWindow.filled.load() >= length)
    {
        double position = 0.0, foundScore = 0.0;
        if (detectMarker (pingWindow, length, pingHalfWidth, pingStep, pingCentre, position, foundScore))
        {
            latency = position - pingExpectedIn;
            score = foundScore;
            found = true;
        }
    }
    // The ping ends here whether or not a marker was found, even when the window is not full yet.
    // Calling too early therefore loses the measurement; pingWindowSeconds tells how long to wait.
    cancelPing();
    return found;
}

void LoopbackController::cancelPing()
{
    pingMarkerAt.store (-1, std::memory_order_release);
    pingWindow.disarm();
    pingLength.store (0);
}

bool LoopbackController::detectMarker (const CaptureWindow& window, int length, int halfWidth, int step, double centre,
                                       double& position, double& score) const
{
    const int rate = sampleRate.load();
    const auto windowStart = window.start.load (std::memory_order_acquire);
    if (rate <= 0 || markerLength <= 0 || length <= 0 || length > windowCapacity || halfWidth < 0
        || window.filled.load() < length || windowStart < 0 || ! std::isfinite (centre))
        return false;

    const auto reference = buildMarker (rate);
    const int markerSamples = static_cast<int> (reference.size());
    // The segment holds the marker plus halfWidth on both sides, just enough for each searched
    // shift. Parts that reach outside the window stay zero.
    const int segmentLength = markerSamples + 2 * halfWidth;
    const auto segmentStart = static_cast<std::int64_t> (std::nearbyint (centre)) - halfWidth;
    std::vector<double> segment (static_cast<std::size_t> (segmentLength), 0.0);
    for (auto o = std::max<std::int64_t> (segmentStart, 0); o < std::min<std::int64_t> (segmentStart + segmentLength, length); ++o)
        segment[static_cast<std::size_t> (o - segmentStart)] = window.samples[static_cast<std::size_t> (o)];

    double inWindow = 0.0, found = 0.0;
    if (step <= 1)
    {
        std::vector<double> placed (static_cast<std::size_t> (segmentLength), 0.0);
        std::copy (reference.begin(), reference.end(), placed.begin() + halfWidth);
        double lag = 0.0;
        correlateByFft (segment.data(), placed.data(), segmentLength, halfWidth, lag, found);
        // The reference sits at halfWidth, so lag 0 means the marker starts at the centre. The lag
        // is subtracted: a start 30 samples after the centre corresponds to lag -30.
        inWindow = halfWidth + static_cast<double> (segmentStart) - lag;
    }
    else
    {
        // Padding to at least the sum of both lengths keeps the circular correlation from wrapping
        // round. For the narrow search at 48000 Hz, 2880 + 1920 = 4800 gives 8192 points.
        const auto n = nextPowerOfTwo (static_cast<std::size_t> (segmentLength + markerSamples));
        ComplexBuffer x (n), r (n);
        std::copy (segment.begin(), segment.end(), x.begin());
        std::copy (reference.begin(), reference.end(), r.begin());
        fftInPlace (x, false);
        fftInPlace (r, false);
        const auto m = n * static_cast<std::size_t> (step);
        ComplexBuffer c (m);
        // The cross spectrum is placed in a buffer step times longer with zeros between its
        // halves, which interpolates the correlation: with step 16, index j stands for a shift of
        // j / 16 samples. The mirrored conjugates make the result real.
        for (std::size_t k = 0; k <= n / 2; ++k)
            c[k] = x[k] * std::conj (r[k]);
        for (std::size_t k = 1; k <= n / 2; ++k)
            c[m - k] = std::conj (c[k]);
        fftInPlace (c, true);

        // Only shifts from 0 up to just below 2 * halfWidth are searched, 15360 points for a half
        // width of 480 and step 16. Beyond them the marker would not fit in the segment.
        const auto searched = static_cast<std::size_t> (2 * halfWidth * step);
        if (searched == 0)
            return false;
        std::size_t peak = 0;
        for (std::size_t j = 1; j < searched; ++j)
            if (c[j].real() > c[peak].real())
                peak = j;
        double refined = static_cast<double> (peak);
        // A parabola through the peak and its neighbours refines the position. Values 0.8, 1.0,
        // 0.9 give t = -0.3 and a shift of about +0.17 towards the larger neighbour. At an edge of
        // the range, or without a true maximum, the peak stays as it is.
        if (peak > 0 && peak + 1 < searched)
        {
            const double a = c[peak - 1].real(), b = c[peak].real(), e = c[peak + 1].real();
            if (const double t = a - 2.0 * b + e; t < 0.0)
                refined += 0.5 * (a - e) / t;
        }
        const double offset = refined / step;
        inWindow = offset + static_cast<double> (segmentStart);

        const auto spanStart = static_cast<std::size_t> (std::max (std::nearbyint (offset), 0.0));
        const auto spanEnd = std::min (spanStart + static_cast<std::size_t> (markerSamples), static_cast<std::size_t> (segmentLength));
        double markerEnergy = 0.0, segmentEnergy = 0.0;
        for (const auto s : reference)
            markerEnergy += s * s;
        for (auto i = spanStart; i < spanEnd; ++i)
            segmentEnergy += segment[i] * segment[i];
        // Dividing by both energies makes the score independent of the playback level. The factor
        // step makes up for the inverse transform running over step times as many points. Silence
        // scores 0 instead of dividing by zero.
        found = markerEnergy > 0.0 && segmentEnergy > 0.0
                  ? c[peak].real() * step / (std::sqrt (markerEnergy) * std::sqrt (segmentEnergy))
                  : 0.0;
    }
    // Written as a negation so that a NaN score is rejected too. position and score are left
    // untouched on failure.
    if (! (found >= detectionGate))
        return false;
    position = static_cast<double> (windowStart) + inWindow;
    score = found;
    return true;
}

void LoopbackController::addLatencySample (double latency)
{
    latencies.push_back (latency);
    double sum = 0.0;
    for (const auto l : latencies)
        sum += l;
    latencyMean = sum / static_cast<double> (latencies.size());
    double squares = 0.0;
    for (const auto l : latencies)
        squares += (l - latencyMean) * (l - latencyMean);
    // The sample deviation, with n - 1: latencies 500 and 502 have mean 501, squared deviations
    // summing to 2 and a result of about 1.41. A single sample gives 0.
    latencyStdDev = latencies.size() >= 2 ? std::sqrt (squares / static_cast<double> (latencies.size() - 1)) : 0.0;
    latencyKnown = true;
}

double LoopbackController::pingWindowSeconds() const
{
    const int rate = sampleRate.load();
    if (rate <= 0 || ! prepared.load())
        return 0.0;
    // The same choice as in armPing and to be kept in step with it. The added 0.05 s is the
    // marker's lead: at 48000 Hz the wide ping takes 0.65 s and the narrow one 0.17 s, before the
    // capacity cap.
    const int length = latencyKnown && std::isfinite (latencyMean) && latencyMean >= 0.0 ? narrowPingLength : widePingLength;
    return length > 0 ? static_cast<double> (length) / rate + 0.05 : 0.0;
}

std::int32_t coherentPeriodCount (double ppm, double rate, double periodSeconds, double toleranceSamples)
{
    // The drift is in samples per period. 20 ppm at 48000 Hz over 0.1 s is 0.096 samples, so a
    // tolerance of 0.5 allows 5 periods. Zero drift or a tolerance that is not positive gives 1.
    const double drift = std::fabs (ppm) * 1e-6 * rate * periodSeconds;
    double count = drift > 0.0 && std::isfinite (drift) && toleranceSamples > 0.0 ? std::floor (toleranceSamples / drift) : 1.0;
    // Caps the count at the periods that cover 4 s: with 0.1 s periods, 1 ppm would allow 104 but
    // gets 40.
    if (periodSeconds > 0.0)
        count = std::min (std::ceil (4.0 / periodSeconds), count);
    if (! std::isfinite (count) || count < 1.0)
        return 1;
    return static_cast<std::int32_t> (std::min (count, double (std::numeric_limits<std::int32_t>::max())));
}
} // namespace RezovErizo::Wizard

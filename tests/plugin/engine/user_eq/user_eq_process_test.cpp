/*
 * Runs audio through whole EQ objects built from JSON documents and checks what comes out of
 * process. Filter tests feed an impulse, turn the output into a level at single frequencies and
 * compare it with the response computed from the snapshot's bands; gain tests feed a constant
 * signal and read samples back. The safe-headroom tests use a second, independent set of filter
 * formulas in this file, so that a mistake in the design code cannot cancel itself out. The
 * remaining tests cover what the audio thread relies on: when filter memory is kept or cleared,
 * which channels are touched, how denormals are treated, and that process does not allocate.
 */
#include "support/realtime_guard.h"
#include "user_eq_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace RezovErizo
{
namespace
{
using EQ = UserInputEQ;
using Testing::constantBuffer;
using Testing::makeEq;

constexpr double kPi = 3.14159265358979323846;
constexpr double kFs = 48000.0;

/** A flat document (no headroom, unity master) with the given "all" bands and tabs. */
juce::String flatDocument (const juce::String& allBands, const juce::String& tabs = "[]", const juce::String& allExtra = {})
{
    // allExtra is pasted in as raw text right after a value, so it has to bring its own leading
    // comma.
    return R"({"all":{"bands":)" + allBands + R"(,"safeHeadroom":false)" + allExtra + R"(},"tabs":)" + tabs + "}";
}

/** The impulse response of channel 0, processed in blocks of blockSize. */
std::vector<float> impulseResponse (EQ& eq, int length, int blockSize, int channels = 1)
{
    // Each channel gets the impulse, although only channel 0 is returned, so the other channels
    // are driven in the same way.
    juce::AudioBuffer<float> buffer (channels, length);
    buffer.clear();
    for (int c = 0; c < channels; ++c)
        buffer.setSample (c, 0, 1.0f);

    for (int start = 0; start < length; start += blockSize)
    {
        // The last block is shorter when the length is not a multiple: 16384 in blocks of 300 ends
        // with one of 184 samples.
        const int n = std::min (blockSize, length - start);
        // The view refers to the samples of the large buffer and owns none, so process works in
        // place and the output collects in buffer.
        juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), channels, start, n);
        eq.process (view, n);
    }
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + length };
}

// Evaluates the Fourier sum of h at one frequency, which need not fall on an FFT bin. The result
// is right only if h has died away by its end, so callers must pass a response long enough for
// their narrowest band.
double magnitudeDb (const std::vector<float>& h, double f, double fs)
{
    std::complex<double> sum;
    const double w = 2.0 * kPi * f / fs;
    for (size_t n = 0; n < h.size(); ++n)
        sum += (double) h[n] * std::polar (1.0, -w * (double) n);
    return 20.0 * std::log10 (std::abs (sum));
}

TEST (UserEqProcess, AudioPathMatchesTheComputedResponse)
{
    // The lists cover each kind of cascade: single sections, a first-order part run twice (slopes
    // 12 and 36), a first-order part with sections (slope 30), sections only, and a mix in which
    // one band is switched off.
    const char* bandLists[] {
        R"([{"type":"peak","f":1000,"g":6,"q":1.5}])",
        R"([{"type":"hs","f":3000,"g":-6,"q":0.7}])",
        R"([{"type":"lowshelf","f":200,"g":5,"q":1}])",
        R"([{"type":"hpf","shape":"lr","f":500,"slope":12}])",
        R"([{"type":"lpf","shape":"lr","f":2000,"slope":36}])",
        R"([{"type":"hpf","shape":"butterworth","f":150,"slope":30}])",
        R"([{"type":"lpf","shape":"bessel","f":3000,"slope":48}])",
        R"([{"type":"lpf","f":1000,"slope":24,"q":0.9}])",
        R"([{"type":"peak","f":400,"g":-5,"q":2},{"on":false,"type":"peak","f":800,"g":12},{"type":"hs","f":6000,"g":3,"q":0.7},
            {"type":"hp","shape":"lr","f":60,"slope":24}])",
    };
    for (const char* bands : bandLists)
    {
        SCOPED_TRACE (bands);
        auto eq = makeEq (flatDocument (bands), kFs, 1);
        const auto snapshot = eq->getSnapshot();
        // Odd-sized blocks: the filter memory must carry over from block to block.
        const auto h = impulseResponse (*eq, 16384, 300);
        for (double f : { 100.0, 250.0, 700.0, 1000.0, 2000.0, 3000.0, 5000.0, 10000.0, 16000.0 })
        {
            const double expected = EQ::bandsResponseDb (snapshot->allBands, kFs, (float) f);
            // Deep in a stop band, float rounding and the cut-off tail are large next to the
            // signal, and a decibel comparison would measure those instead. The 36 dB per octave
            // low-pass at 2 kHz is more than 100 dB down at 16 kHz, for example.
            if (expected < -60.0)
                continue;
            EXPECT_NEAR (magnitudeDb (h, f, kFs), expected, 0.02) << f << " Hz";
        }
    }
}

TEST (UserEqProcess, ChannelInTabsRunsTheAllStageThenEachOfItsTabs)
{
    // Channel 0 belongs to tabs "a" and "b", channel 1 only to "b". The gains differ per tab, so a
    // tab applied to the wrong channel or left out shifts the level by at least 2 dB.
    const auto document = flatDocument (R"([{"type":"peak","f":1000,"g":6,"q":1}])",
                                        R"([{"id":"a","gainDb":-3,"groups":[true,false],"bands":[{"type":"ls","f":200,"g":4,"q":0.7}]},
                                            {"id":"b","gainDb":2,"groups":[true,true],"bands":[{"type":"hpf","shape":"lr","f":80,"slope":24}]},
                                            {"id":"c","gainDb":9,"bands":[{"type":"peak","f":3000,"g":9}]}])");
    auto eq = makeEq (document, kFs, 2);
    const auto snapshot = eq->getSnapshot();
    // The tab without groups still counts as a tab. The ASSERT also guards the indexing of tabs
    // below.
    ASSERT_EQ (snapshot->tabCount, 3);

    juce::AudioBuffer<float> buffer (2, 16384);
    buffer.clear();
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 0, 1.0f);
    eq->process (buffer, buffer.getNumSamples());

    for (int channel : { 0, 1 })
    {
        SCOPED_TRACE (channel);
        const std::vector<float> h (buffer.getReadPointer (channel), buffer.getReadPointer (channel) + buffer.getNumSamples());
        for (double f : { 150.0, 500.0, 1000.0, 3000.0, 8000.0 })
        {
            // Stages run in series, so their levels in dB add up: flat parts would give channel 0
            // a total of -3 + 2 = -1 dB and channel 1 a total of +2 dB.
            double expected = EQ::bandsResponseDb (snapshot->allBands, kFs, (float) f);
            if (channel == 0)
                expected += EQ::bandsResponseDb (snapshot->tabs[0].bands, kFs, (float) f) - 3.0;
            expected += EQ::bandsResponseDb (snapshot->tabs[1].bands, kFs, (float) f) + 2.0;
            // Tab "c" has no groups, so it touches no channel.
            EXPECT_NEAR (magnitudeDb (h, f, kFs), expected, 0.02) << f << " Hz";
        }
    }
}

// A zero or negative length must return before any gain is applied; the master gain of -6 dB would
// make a single processed sample visible.
TEST (UserEqProcess, NothingHappensForAnEmptyBlock)
{
    auto eq = makeEq (flatDocument ("[]", "[]", R"(,"masterDb":-6)"));
    auto buffer = constantBuffer (2, 64, 0.5f);
    eq->process (buffer, 0);
    eq->process (buffer, -5);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (buffer.getSample (c, i), 0.5f);

    // Nor is the filter memory touched: the next block goes on from where the last one left off.
    const auto document = flatDocument (R"([{"type":"peak","f":300,"g":9,"q":4}])");
    // Two equal instances get the same warm-up, and only one gets the empty block. The peak of Q 4
    // at 300 Hz is still ringing after it, so memory that was cleared or moved on would show in
    // the next output, which has to match exactly.
    auto withEmptyBlock = makeEq (document);
    auto without = makeEq (document);
    auto warmA = constantBuffer (2, 700, 0.25f), warmB = constantBuffer (2, 700, 0.25f);
    withEmptyBlock->process (warmA, 700);
    without->process (warmB, 700);
    auto empty = constantBuffer (2, 64, 1.0f);
    withEmptyBlock->process (empty, 0);
    const auto a = impulseResponse (*withEmptyBlock, 256, 256, 2);
    const auto b = impulseResponse (*without, 256, 256, 2);
    EXPECT_EQ (a, b);
}

// The EQ is set up for 16 channels and handed 20. The last four must come back as they were,
// because there is no filter memory for them; the others are scaled by -6 dB, a factor of about
// 0.501.
TEST (UserEqProcess, ChannelsBeyondTheChannelCountPassUnchanged)
{
    auto eq = makeEq (flatDocument ("[]", "[]", R"(,"masterDb":-6)"), kFs, 16);
    auto buffer = constantBuffer (20, 32, 1.0f);
    eq->process (buffer, 32);
    const float expected = std::pow (10.0f, -6.0f / 20.0f);
    for (int c = 0; c < 20; ++c)
        EXPECT_FLOAT_EQ (buffer.getSample (c, 31), c < 16 ? expected : 1.0f) << "channel " << c;

    // A block longer than the buffer is cut to the buffer.
    auto shortBuffer = constantBuffer (2, 8, 1.0f);
    eq->process (shortBuffer, 4096);
    EXPECT_FLOAT_EQ (shortBuffer.getSample (1, 7), expected);
}

TEST (UserEqProcess, EveryNewSnapshotRestartsTheFiltersFromSilence)
{
    // A resonant peak and a split high-pass leave memory behind in both the second-order sections
    // and the first-order parts, so a clear that misses either kind changes the output.
    const auto before = flatDocument (R"([{"type":"peak","f":300,"g":9,"q":4},{"type":"hpf","shape":"lr","f":200,"slope":36}])");
    // Only a gain differs.
    const auto after = flatDocument (R"([{"type":"peak","f":300,"g":9,"q":4},{"type":"hpf","shape":"lr","f":200,"slope":36}])", "[]",
                                     R"(,"masterDb":-1)");

    // The offset continues the same sine over successive calls, and adding c to the phase makes
    // the channels differ, so that memory mixed up between channels is noticed.
    const auto sine = [] (int channels, int samples, int offset)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, (float) std::sin (2.0 * kPi * 310.0 * (i + offset) / kFs + c));
        return buffer;
    };

    auto eq = makeEq (before, kFs, 4);
    auto warmUp = sine (4, 2048, 0);
    eq->process (warmUp, 2048);
    // Only two channels now: channels 2 and 3 keep their memory until the next clear ...
    auto twoChannels = sine (2, 512, 2048);
    eq->process (twoChannels, 512);

    // Changing the master gain alone leaves the filter coefficients as they were, yet the new
    // snapshot must still restart the filters.
    eq->setStateJsonIfChanged (after, false);
    // The signal goes on at sample 2560, which is 2048 of warm-up plus 512 in the two-channel
    // block. The reference starts at the same point, so both inputs are identical.
    auto next = sine (4, 1024, 2560);
    eq->process (next, 1024);

    // ... which must cover them too: every channel matches an EQ that starts from silence.
    auto fresh = makeEq (after, kFs, 4);
    auto reference = sine (4, 1024, 2560);
    fresh->process (reference, 1024);
    // Equality is exact: starting from zeroed memory, both instances do the same arithmetic, and
    // the smallest remainder of old memory would differ.
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 1024; ++i)
            ASSERT_EQ (next.getSample (c, i), reference.getSample (c, i)) << "channel " << c << " sample " << i;
}

TEST (UserEqProcess, ResetClearsTheFilterMemory)
{
    const auto document = flatDocument (R"([{"type":"peak","f":300,"g":9,"q":4}])");
    auto eq = makeEq (document);
    auto noise = constantBuffer (2, 1000, 0.3f);
    eq->process (noise, 1000);
    // No new document is set here, so the clearing must come from reset itself and not from a
    // change of snapshot.
    eq->reset();

    const auto h = impulseResponse (*eq, 512, 512, 2);
    auto fresh = makeEq (document);
    EXPECT_EQ (h, impulseResponse (*fresh, 512, 512, 2));
}

// The bypass flag of the "all" stage removes the 12 dB band and the -6 dB master gain, but the
// tabs and the LFE gain stay. A tab's own flag removes that tab, so its -20 dB must not appear.
// What is left is -3 dB, about 0.708, and on the LFE channel -3 - 12 = -15 dB, about 0.178.
TEST (UserEqProcess, BypassedAllStageSkipsItsBandsAndGainOnly)
{
    const auto document = R"({"all":{"bands":[{"type":"peak","f":1000,"g":12}],"safeHeadroom":false,"masterDb":-6,"tabBypass":true,
                              "lfeGainDb":-12},
                              "tabs":[{"gainDb":-3,"groups":[true,true,true]},{"gainDb":-20,"tabBypass":true,"groups":[true,true,true]}]})";
    auto eq = makeEq (document, kFs, 3);
    const std::uint8_t lfe[] { 0, 1, 0 };
    eq->setChannelLayout (lfe, 3);

    auto buffer = constantBuffer (3, 256, 1.0f);
    eq->process (buffer, 256);
    const float tab = std::pow (10.0f, -3.0f / 20.0f);
    const float lfeGain = std::pow (10.0f, -12.0f / 20.0f);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 255), tab);
    EXPECT_FLOAT_EQ (buffer.getSample (1, 255), tab * lfeGain);
    EXPECT_FLOAT_EQ (buffer.getSample (2, 255), tab);
}

TEST (UserEqProcess, MutedLfeChannelsAreSilentAndOthersUnaffected)
{
    auto eq = makeEq (flatDocument ("[]", "[]", R"(,"masterDb":-6,"lfeMute":true)"), kFs, 4);
    // Any value other than 0 marks an LFE channel, which the 7 checks.
    const std::uint8_t lfe[] { 0, 0, 0, 7 };
    eq->setChannelLayout (lfe, 4);

    auto buffer = constantBuffer (4, 64, 1.0f);
    eq->process (buffer, 64);
    for (int c = 0; c < 3; ++c)
        EXPECT_FLOAT_EQ (buffer.getSample (c, 10), std::pow (10.0f, -6.0f / 20.0f));
    // The mute holds from the first sample on, with no fade, and the result is exactly 0 rather
    // than merely small.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (buffer.getSample (3, i), 0.0f);
}

/** One band of identical second-order sections, written out from the designs' closed
    forms: g = tan(pi f / fs), k = 1 / Q and the output mix (m0, m1, m2) of each type. */
struct ReferenceBand
{
    double g, k, m0, m1, m2;
    // A cascade of identical sections multiplies their responses, so this is simply a factor on
    // the level in dB.
    int sections = 1;
};

// The gain has no effect on pass filters, and the section count is used by them alone. As the gain
// is divided by 40, a * a is the linear gain: for 12 dB, a is about 1.995 and a * a about 3.98.
ReferenceBand referenceBand (const juce::String& type, double f, double gainDb, double q, int sections = 1)
{
    const double t = std::tan (kPi * f / kFs), a = std::pow (10.0, gainDb / 40.0), k = 1.0 / q;
    if (type == "hpf")
        return { t, k, 1.0, -k, -1.0, sections };
    if (type == "lpf")
        return { t, k, 0.0, 0.0, 1.0, sections };
    if (type == "ls")
        return { t / std::sqrt (a), k, 1.0, k * (a - 1.0), a * a - 1.0 };
    if (type == "hs")
        return { t * std::sqrt (a), k, a * a, k * (1.0 - a) * a, 1.0 - a * a };
    // A peak also divides by a, which narrows a boost: Q 10 at +12 dB has k of about 0.05 instead
    // of 0.1.
    const double kb = 1.0 / (q * a);
    return { t, kb, 1.0, kb * (a * a - 1.0), 0.0 };
}

double referenceResponseDb (const ReferenceBand& b, double f)
{
    // z1 is a delay of one sample at f. The fraction holds the band output, g (1 - z2), and the
    // low-pass output, g squared times (1 + z1) squared, over their common denominator. At DC z1
    // is 1, and the whole reduces to m0 + m2.
    const std::complex<double> z1 = std::polar (1.0, -2.0 * kPi * f / kFs), z2 = z1 * z1, one (1.0, 0.0);
    const auto h = b.m0 + (b.g * b.m1 * (one - z2) + b.g * b.g * b.m2 * (one + z1) * (one + z1))
                              / ((1.0 + b.g * b.k + b.g * b.g) + 2.0 * (b.g * b.g - 1.0) * z1 + (1.0 - b.g * b.k + b.g * b.g) * z2);
    // std::norm is the squared magnitude, hence the factor 10 instead of 20.
    return b.sections * 10.0 * std::log10 (std::norm (h));
}

/** The band's largest boost anywhere from 1 Hz to fs/2: a sweep of 200000 logarithmic steps,
    then 2000 steps across the best one's neighbours. */
double trueMaximumDb (const ReferenceBand& band)
{
    constexpr int steps = 200000;
    // The sweep runs over the logarithm of the frequency, from log 1 = 0 to about 10.09 at 24 kHz.
    // One step is about 0.005 percent of the frequency, or 0.05 Hz at 1 kHz, fine enough for a Q
    // of 10.
    const double top = std::log (0.5 * kFs);
    double best = -1000.0, bestLog = 0.0;
    for (int i = 0; i <= steps; ++i)
    {
        const double l = top * i / steps, level = referenceResponseDb (band, std::exp (l));
        if (level > best)
            best = level, bestLog = l;
    }
    const double width = top / steps;
    // The second pass covers one step to either side of the best point in thousandths of a step.
    // The clamp keeps it between 1 Hz and fs/2 when the best point is at an end of the sweep.
    for (int i = -1000; i <= 1000; ++i)
        best = std::max (best, referenceResponseDb (band, std::exp (std::clamp (bestLog + width * i / 1000.0, 0.0, top))));
    return best;
}

// The trim is the negative of the highest level that any one channel reaches, and never a boost.
// Gains on the same channel add, gains on different channels do not: in "worst channel", channel 0
// gets 4 + 3 = 7 dB and channel 1 gets 5 dB, so the trim is -7 dB.
TEST (UserEqProcess, SafeHeadroomCancelsTheLargestBoostOfAnyChannel)
{
    struct Case
    {
        const char* name;
        const char* document;
        std::vector<std::uint8_t> lfe;
        double expectedDb; // headroom gain in dB
        double tolerance;
    };
    // A tolerance of 0 asks for a gain of exactly 1. The 0.01 dB allowed for narrow bands is tight
    // enough to fail a search that only looks at fixed grid points and steps over the peak.
    // Bypassed and muted stages count, so the trim does not move when bypass or mute is toggled.
    const std::vector<Case> cases {
        { "tab of +6 dB", R"({"all":{},"tabs":[{"gainDb":6,"groups":[true]}]})", {}, -6.0, 1e-4 },
        { "cuts only", R"({"all":{"bands":[{"type":"peak","g":-6}]},"tabs":[{"gainDb":-3,"groups":[true]}]})", {}, 0.0, 0.0 },
        { "worst channel", R"({"all":{},"tabs":[{"gainDb":4,"groups":[true]},{"gainDb":3,"groups":[true]},{"gainDb":5,"groups":[false,true]}]})",
          {}, -7.0, 1e-4 },
        { "peak of +6 dB in the all stage", R"({"all":{"bands":[{"type":"peak","f":1000,"g":6,"q":1}]}})", {}, -6.0, 1e-3 },
        // Single narrow or resonant bands, against their designed response's true maximum:
        // a bell's lies at its design frequency, which may fall between grid points; a
        // resonant pass filter's lies beside its corner, a shelf's overshoot away from it.
        { "peak Q 10 at 20 Hz", R"({"all":{"bands":[{"type":"peak","f":20,"g":12,"q":10}]}})", {},
          -trueMaximumDb (referenceBand ("peak", 20.0, 12.0, 10.0)), 0.01 },
        { "peak Q 10 at 1 kHz", R"({"all":{"bands":[{"type":"peak","f":1000,"g":12,"q":10}]}})", {},
          -trueMaximumDb (referenceBand ("peak", 1000.0, 12.0, 10.0)), 0.01 },
        { "peak Q 10 at 20 kHz", R"({"all":{"bands":[{"type":"peak","f":20000,"g":12,"q":10}]}})", {},
          -trueMaximumDb (referenceBand ("peak", 20000.0, 12.0, 10.0)), 0.01 },
        { "high-pass Q 10 at 1 kHz", R"({"all":{"bands":[{"type":"hpf","f":1000,"q":10,"slope":12}]}})", {},
          -trueMaximumDb (referenceBand ("hpf", 1000.0, 0.0, 10.0)), 0.01 },
        { "low-pass Q 10 at 1 kHz", R"({"all":{"bands":[{"type":"lpf","f":1000,"q":10,"slope":12}]}})", {},
          -trueMaximumDb (referenceBand ("lpf", 1000.0, 0.0, 10.0)), 0.01 },
        { "four high-pass sections of Q 3 at 200 Hz", R"({"all":{"bands":[{"type":"hpf","f":200,"q":3,"slope":48}]}})", {},
          -trueMaximumDb (referenceBand ("hpf", 200.0, 0.0, 3.0, 4)), 0.01 },
        { "high shelf +12 dB Q 4 at 1 kHz (overshoot)", R"({"all":{"bands":[{"type":"hs","f":1000,"g":12,"q":4}]}})", {},
          -trueMaximumDb (referenceBand ("hs", 1000.0, 12.0, 4.0)), 0.01 },
        { "low shelf +6 dB Q 3 at 100 Hz (overshoot)", R"({"all":{"bands":[{"type":"ls","f":100,"g":6,"q":3}]}})", {},
          -trueMaximumDb (referenceBand ("ls", 100.0, 6.0, 3.0)), 0.01 },
        { "narrow peak in a tab", R"({"all":{},"tabs":[{"gainDb":1,"groups":[false,true],"bands":[{"type":"peak","f":20000,"g":12,"q":10}]}]})", {},
          -1.0 - trueMaximumDb (referenceBand ("peak", 20000.0, 12.0, 10.0)), 0.01 },
        { "tab without channels", R"({"all":{},"tabs":[{"gainDb":10}]})", {}, 0.0, 0.0 },
        { "LFE gain", R"({"all":{"lfeGainDb":9}})", { 0, 1 }, -9.0, 1e-4 },
        { "LFE gain on no LFE channel", R"({"all":{"lfeGainDb":9}})", {}, 0.0, 0.0 },
        { "bypassed and muted stages still count", R"({"all":{"tabBypass":true,"lfeMute":true},"tabs":[{"gainDb":2,"tabBypass":true,"groups":[1]}]})",
          {}, -2.0, 1e-4 },
        { "off", R"({"all":{"safeHeadroom":false},"tabs":[{"gainDb":6,"groups":[true]}]})", {}, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto eq = makeEq (c.document, kFs, 2);
        // An empty list is passed as a null pointer with a count of 0, meaning that no channel is
        // an LFE channel.
        eq->setChannelLayout (c.lfe.empty() ? nullptr : c.lfe.data(), (int) c.lfe.size());
        const float gain = eq->getSnapshot()->headroomGain;
        EXPECT_NEAR (20.0 * std::log10 (gain), c.expectedDb, c.tolerance);
        EXPECT_LE (gain, 1.0f);
    }

    // Applied to every channel, also the ones outside the boosting tab.
    auto eq = makeEq (R"({"all":{},"tabs":[{"gainDb":6,"groups":[true]}]})", kFs, 2);
    auto buffer = constantBuffer (2, 16, 1.0f);
    eq->process (buffer, 16);
    // Channel 0 gets +6 dB from the tab and -6 dB of trim, which cancel. Channel 1 is outside the
    // tab and only gets the trim, about 0.501.
    EXPECT_NEAR (buffer.getSample (0, 15), 1.0f, 1e-5f);
    EXPECT_NEAR (buffer.getSample (1, 15), std::pow (10.0f, -6.0f / 20.0f), 1e-5f);
}

TEST (UserEqProcess, HeadroomGridStopsAtTheTopFrequency)
{
    // A shelf rising above the grid's top (fs/2 - 1 Hz at 8 kHz: 3999 Hz) counts only as
    // far as the frequencies looked at reach (its corner is the highest): less than its gain.
    EQ::Snapshot snapshot;
    // The snapshot is filled by hand, so computeHeadroomGain is tested without the JSON reader.
    // The corner of 3990 Hz lies just under the design limit of 0.499 * 8000 = 3992 Hz and is not
    // moved.
    snapshot.allBands[0] = EQ::designBand (true, "hs", {}, true, 8000.0, 3990.0f, 12.0f, 0.7f, 12.0f);
    const float gain = EQ::computeHeadroomGain (snapshot, 8000.0, 2);
    // Strictly between the two limits: the shelf's rise is seen, but not its full 12 dB.
    EXPECT_GT (gain, std::pow (10.0f, -12.0f / 20.0f));
    EXPECT_LT (gain, 1.0f);

    EQ::Snapshot silent;
    silent.tabCount = 1;
    // A gain of 0 is minus infinity in dB, and the channel count passed below is 0 as well.
    // Neither may lead to anything but a trim of exactly 1.
    silent.tabs[0].gain = 0.0f;
    silent.tabs[0].channels[0] = true;
    EXPECT_EQ (EQ::computeHeadroomGain (silent, 48000.0, 0), 1.0f);
}

TEST (UserEqProcess, DenormalsAreFlushedDuringTheCallAndTheCallersModeComesBack)
{
    // masterDb -200 turns 1e-30 into 1e-40, a denormal: flush-to-zero makes it 0.
    auto quiet = makeEq (flatDocument ("[]", "[]", R"(,"masterDb":-200)"), kFs, 1);
    // masterDb +200 would turn the denormal 1e-40 into 1e-30: denormals-are-zero reads it as 0.
    auto loud = makeEq (flatDocument ("[]", "[]", R"(,"masterDb":200)"), kFs, 1);

    const auto callerFlushes = []
    {
        // volatile forces the product to be computed at run time in the thread's current mode.
        // 1e-40 is below the smallest normal float, about 1.2e-38, so it is 0 only if denormals
        // are flushed.
        volatile float a = 1e-30f, b = 1e-10f;
        return a * b == 0.0f;
    };

    // Both starting modes are tried, because an EQ that always switched denormals back on after
    // its call would pass with the first one alone.
    for (const bool callerDisablesDenormals : { false, true })
    {
        SCOPED_TRACE (callerDisablesDenormals);
        const bool saved = juce::FloatVectorOperations::areDenormalsDisabled();
        juce::FloatVectorOperations::disableDenormalisedNumberSupport (callerDisablesDenormals);
        ASSERT_EQ (callerFlushes(), callerDisablesDenormals);

        auto small = constantBuffer (1, 16, 1e-30f);
        quiet->process (small, 16);
        auto denormal = constantBuffer (1, 16, 1e-40f);
        loud->process (denormal, 16);

        EXPECT_EQ (callerFlushes(), callerDisablesDenormals) << "the caller's mode is restored";
        // The mode belongs to the thread and would leak into later tests. It is put back before
        // the loop below, whose ASSERTs leave the test at the first failure.
        juce::FloatVectorOperations::disableDenormalisedNumberSupport (saved);

        for (int i = 0; i < 16; ++i)
        {
            ASSERT_EQ (small.getSample (0, i), 0.0f);
            ASSERT_EQ (denormal.getSample (0, i), 0.0f);
        }
    }

    // Without the EQ the same products are not zero: the checks above do see the mode.
    volatile float denormalInput = 1e-40f, gain = 1e10f;
    // 1e-40 * 1e10 is 1e-30, an ordinary float, provided that the denormal input is not read as 0.
    EXPECT_GT (denormalInput * gain, 0.0f);
}

TEST (UserEqProcess, ProcessAllocatesNothing)
{
    // Every stage full: 8 bands in "all" and in each of 8 tabs that cover 16 channels.
    juce::String bands = "[";
    // The kinds are chosen to reach every form of band: peaks, both shelves, a split cascade
    // (slope 36), an odd order with a first-order part (slope 42) and long section chains (slopes
    // 48 and 90).
    const char* kinds[] { R"("type":"peak","g":3)", R"("type":"hs","g":-2)", R"("type":"ls","g":2)", R"("type":"hpf","shape":"lr","slope":36)",
                          R"("type":"lpf","shape":"bessel","slope":90)", R"("type":"hpf","slope":48)", R"("type":"peak","g":-4,"q":6)",
                          R"("type":"lpf","shape":"butterworth","slope":42)" };
    // Frequencies run from 100 Hz to 6400 Hz in steps of 900 Hz.
    for (int b = 0; b < 8; ++b)
        bands << (b > 0 ? "," : "") << "{" << kinds[b] << ",\"f\":" << (100 + 900 * b) << "}";
    bands << "]";
    juce::String tabs = "[";
    // With the "all" stage, each of the 16 channels passes through nine stages of eight bands, 72
    // bands per block.
    for (int t = 0; t < 8; ++t)
        tabs << (t > 0 ? "," : "") << R"({"gainDb":-1,"groups":[)" << "true,true,true,true,true,true,true,true,true,true,true,true,true,true,true,true"
             << "],\"bands\":" << bands << "}";
    tabs << "]";
    const auto document = R"({"all":{"bands":)" + bands + R"(,"lfeGainDb":3,"lfeMute":false},"tabs":)" + tabs + "}";

    auto eq = makeEq (document, kFs, 16);
    std::vector<std::uint8_t> lfe (16, 0);
    // One LFE channel with a gain and no mute makes the LFE gain step run as well.
    lfe[3] = 1;
    eq->setChannelLayout (lfe.data(), 16);
    auto buffer = constantBuffer (16, 512, 0.1f);

    std::int64_t allocations = 0;
    for (int round = 0; round < 3; ++round)
    {
        // Only the process calls are inside the counted function. The new document is set outside
        // it, because compiling is allowed to allocate. Rounds two and three therefore begin with
        // a block that takes over a new snapshot, the moment at which an allocation would be most
        // likely to slip in.
        allocations += Testing::countRealtimeViolations ([&] {
                           for (int block = 0; block < 4; ++block)
                               eq->process (buffer, 512);
                       }).allocations;
        // A new snapshot: the next block clears the filter memory first.
        eq->setStateJsonIfChanged (document, true);
    }
    EXPECT_EQ (allocations, 0);

    // The hook does count: the same thread's compile allocates.
    EXPECT_GT (Testing::countRealtimeViolations ([&] { eq->setStateJsonIfChanged (document, true); }).allocations, 0);
}
} // namespace
} // namespace RezovErizo

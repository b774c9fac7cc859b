// jack_signal_probe: plays a test signal into a JACK client's audio inputs and measures
// what comes back from its audio outputs. The real-host tests and the run script use it
// against a plug-in running in jalv.
//
//   jack_signal_probe --server NAME --client CLIENT [--channels N] [--seconds S]
//                     [--settle S] [--frequency HZ] [--level DB] [--signal tone|noise]
//                     [--max-delay SAMPLES] [--record FILE]
//
// It connects probe:play_i to CLIENT:audio_in_i and CLIENT:audio_out_i to probe:rec_i
// (with --client loopback: through a relay client of its own, probe_relay, that copies
// its inputs to its outputs, so that the path has the same shape as through a plug-in
// and shows what the JACK graph itself adds). It plays a sine of the given level, or
// white noise of that RMS level (a different sequence per channel), on every input for
// the given time and prints one line per channel and a summary line with the levels in
// and out (in dBFS), the output peak, the count of output samples that were not exactly
// zero, the gain of the output against the input in dB and, for noise, the delay of the
// output against the input in samples (the lag of the largest cross-correlation, up to
// --max-delay and no further than the settle time reaches: a caller that measures a longer
// delay settles for longer), and the longest run of consecutive output samples that were exactly zero
// on any channel (a gap in the output), measured after the settle time. --record writes
// what was played and recorded from the moment the connections stood (settle time
// included) to FILE as 32-bit floats in the machine's order: per channel, the played
// samples, then the recorded ones, each run as long as the other; a test compares two
// takes through it (tests/support/compare_takes.py). With --record it prints, as soon as
// the connections stand, "record_start_unix=SECONDS": the wall-clock time of the take's
// first sample (within a period). Exit status 0
// when it measured, 3 when the server did not take its client (it is not running, or it
// refuses new clients while a client's cycle is late), 2 for any other failure (the
// client's ports, its connections).

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Options
{
    std::string server;
    std::string client;
    int channels = 2;
    double seconds = 3.0;
    double settle = 0.5;
    double frequency = 997.0;
    double levelDb = -12.0;
    bool noise = false;
    int maxDelay = 4800;
    std::string record;
};

/** What the process callback measures per channel; read after the client is deactivated. */
struct ChannelMeasure
{
    double inputEnergy = 0.0;
    double outputEnergy = 0.0;
    float outputPeak = 0.0f;
    long long nonZero = 0;
    long long samples = 0;
};

/** A deterministic white-noise source: xorshift32, uniform in [-1, 1). */
struct NoiseSource
{
    std::uint32_t state;

    float next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<float> (static_cast<double> (state) / 2147483648.0 - 1.0);
    }
};

struct Probe
{
    Options options;
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> play;
    std::vector<jack_port_t*> record;
    std::vector<ChannelMeasure> measures;
    std::vector<NoiseSource> noise;              // one per channel; process callback only
    /** What was played and recorded from the moment the connections stood to the end of
        the measurement, per channel; sized before activation. */
    std::vector<std::vector<float>> played;
    std::vector<std::vector<float>> recorded;
    double sampleRate = 48000.0;
    double phase = 0.0;                       // process callback only
    std::atomic<long long> frames { 0 };      // frames played so far
    std::atomic<long long> armedAt { -1 };    // frame at which the connections stood; -1 before
    long long settleFrames = 0;               // fixed before activation
    long long measureFrames = 0;
    std::atomic<bool> finished { false };
};

int process (jack_nframes_t count, void* arg)
{
    auto& probe = *static_cast<Probe*> (arg);
    const double amplitude = std::pow (10.0, probe.options.levelDb / 20.0);
    // Uniform noise of RMS a has its peaks at a times the square root of 3.
    const float noiseScale = static_cast<float> (amplitude * std::sqrt (3.0));
    const double step = 2.0 * M_PI * probe.options.frequency / probe.sampleRate;
    const double startPhase = probe.phase;
    const long long now = probe.frames.load();
    const long long armed = probe.armedAt.load();
    const long long from = armed < 0 ? -1 : armed + probe.settleFrames;
    const long long to = armed < 0 ? -1 : from + probe.measureFrames;

    for (std::size_t c = 0; c < probe.play.size(); ++c)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (probe.play[c], count));
        auto* in = static_cast<const float*> (jack_port_get_buffer (probe.record[c], count));
        auto& measure = probe.measures[c];
        double phase = startPhase;
        for (jack_nframes_t j = 0; j < count; ++j)
        {
            const float signal = probe.options.noise ? noiseScale * probe.noise[c].next() : static_cast<float> (amplitude * std::sin (phase));
            phase += step;
            out[j] = signal;
            const long long frame = now + j;
            if (armed < 0 || frame < armed || frame >= to)
                continue;
            const auto index = static_cast<std::size_t> (frame - armed);
            probe.played[c][index] = signal;
            probe.recorded[c][index] = in[j];
            if (frame < from)
                continue;
            measure.inputEnergy += static_cast<double> (signal) * signal;
            measure.outputEnergy += static_cast<double> (in[j]) * in[j];
            measure.outputPeak = std::max (measure.outputPeak, std::fabs (in[j]));
            measure.nonZero += in[j] != 0.0f ? 1 : 0;
            ++measure.samples;
        }
    }
    probe.phase = std::fmod (startPhase + step * count, 2.0 * M_PI);
    probe.frames.store (now + count);
    if (armed >= 0 && now + count >= to)
        probe.finished.store (true);
    return 0;
}

/** The relay of the loopback check: copies each input to its output. */
struct Relay
{
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> inputs;
    std::vector<jack_port_t*> outputs;
};

int relay (jack_nframes_t count, void* arg)
{
    auto& r = *static_cast<Relay*> (arg);
    for (std::size_t c = 0; c < r.inputs.size(); ++c)
        std::memcpy (jack_port_get_buffer (r.outputs[c], count), jack_port_get_buffer (r.inputs[c], count), sizeof (float) * count);
    return 0;
}

/** The output's delay against the input: the lag, up to maxLag, of the largest
    cross-correlation over (at most) the first 16384 measured samples. */
int delayOf (const std::vector<float>& played, const std::vector<float>& recorded, long long measureStart, long long measureFrames, int maxLag)
{
    const long long window = std::min<long long> (measureFrames, 16384);
    const int lags = static_cast<int> (std::min<long long> (maxLag, measureStart));
    int best = 0;
    double bestValue = -1.0;
    for (int lag = 0; lag <= lags; ++lag)
    {
        double sum = 0.0;
        for (long long t = measureStart; t < measureStart + window; ++t)
            sum += static_cast<double> (recorded[(std::size_t) t]) * played[(std::size_t) (t - lag)];
        if (sum > bestValue)
        {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

/** The energy of the input over the measurement, taken delay samples earlier. */
double alignedInputEnergy (const std::vector<float>& played, long long measureStart, long long measureFrames, int delay)
{
    double energy = 0.0;
    for (long long t = measureStart; t < measureStart + measureFrames; ++t)
    {
        const double x = played[(std::size_t) (t - delay)];
        energy += x * x;
    }
    return energy;
}

double ratioDb (double numerator, double denominator)
{
    return numerator > 0.0 && denominator > 0.0 ? 10.0 * std::log10 (numerator / denominator) : -INFINITY;
}

double toDb (double energy, long long samples)
{
    if (samples <= 0 || energy <= 0.0)
        return -INFINITY;
    return 10.0 * std::log10 (energy / static_cast<double> (samples));
}

bool parse (int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--server")
            options.server = value;
        else if (key == "--client")
            options.client = value;
        else if (key == "--channels")
            options.channels = std::atoi (value);
        else if (key == "--seconds")
            options.seconds = std::atof (value);
        else if (key == "--settle")
            options.settle = std::atof (value);
        else if (key == "--frequency")
            options.frequency = std::atof (value);
        else if (key == "--level")
            options.levelDb = std::atof (value);
        else if (key == "--signal" && (std::strcmp (value, "tone") == 0 || std::strcmp (value, "noise") == 0))
            options.noise = std::strcmp (value, "noise") == 0;
        else if (key == "--max-delay")
            options.maxDelay = std::atoi (value);
        else if (key == "--record")
            options.record = value;
        else
            return false;
    }
    return ! options.client.empty() && options.channels > 0 && options.seconds > 0.0 && options.settle >= 0.0 && options.maxDelay >= 0;
}
} // namespace

int main (int argc, char** argv)
{
    Probe probe;
    if (argc % 2 == 0 || ! parse (argc, argv, probe.options))
    {
        std::fprintf (stderr, "usage: jack_signal_probe --server NAME --client CLIENT [--channels N] [--seconds S] [--settle S] "
                              "[--frequency HZ] [--level DB] [--signal tone|noise] [--max-delay SAMPLES] [--record FILE]\n");
        return 2;
    }
    const auto& options = probe.options;

    jack_status_t status {};
    const int openOptions = JackNoStartServer | (options.server.empty() ? 0 : JackServerName);
    probe.client = options.server.empty() ? jack_client_open ("probe", static_cast<jack_options_t> (openOptions), &status)
                                          : jack_client_open ("probe", static_cast<jack_options_t> (openOptions), &status, options.server.c_str());
    if (probe.client == nullptr)
    {
        std::fprintf (stderr, "jack_signal_probe: cannot reach the JACK server (status 0x%x)\n", static_cast<unsigned> (status));
        return 3;
    }
    probe.sampleRate = jack_get_sample_rate (probe.client);
    probe.settleFrames = static_cast<long long> (options.settle * probe.sampleRate);
    probe.measureFrames = static_cast<long long> (options.seconds * probe.sampleRate);
    probe.measures.resize (static_cast<std::size_t> (options.channels));
    const auto streamFrames = static_cast<std::size_t> (probe.settleFrames + probe.measureFrames);
    for (int c = 0; c < options.channels; ++c)
    {
        probe.noise.push_back ({ 0x9e3779b9u ^ static_cast<std::uint32_t> (0x85ebca6bu * static_cast<std::uint32_t> (c + 1)) });
        probe.played.emplace_back (streamFrames, 0.0f);
        probe.recorded.emplace_back (streamFrames, 0.0f);
    }
    for (int c = 0; c < options.channels; ++c)
    {
        const auto index = std::to_string (c + 1);
        probe.play.push_back (jack_port_register (probe.client, ("play_" + index).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        probe.record.push_back (jack_port_register (probe.client, ("rec_" + index).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    }
    jack_set_process_callback (probe.client, process, &probe);
    if (jack_activate (probe.client) != 0)
    {
        std::fprintf (stderr, "jack_signal_probe: cannot activate the client\n");
        jack_client_close (probe.client);
        return 2;
    }

    // The loopback check runs through a relay client, so that its path has the shape of
    // the path through a plug-in.
    const bool loopback = options.client == "loopback";
    Relay relayClient;
    if (loopback)
    {
        relayClient.client = options.server.empty() ? jack_client_open ("probe_relay", static_cast<jack_options_t> (openOptions), &status)
                                                    : jack_client_open ("probe_relay", static_cast<jack_options_t> (openOptions), &status, options.server.c_str());
        if (relayClient.client == nullptr)
        {
            std::fprintf (stderr, "jack_signal_probe: cannot open the relay client\n");
            jack_client_close (probe.client);
            return 2;
        }
        for (int c = 0; c < options.channels; ++c)
        {
            const auto index = std::to_string (c + 1);
            relayClient.inputs.push_back (jack_port_register (relayClient.client, ("audio_in_" + index).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            relayClient.outputs.push_back (jack_port_register (relayClient.client, ("audio_out_" + index).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
        }
        jack_set_process_callback (relayClient.client, relay, &relayClient);
        if (jack_activate (relayClient.client) != 0)
        {
            std::fprintf (stderr, "jack_signal_probe: cannot activate the relay client\n");
            jack_client_close (relayClient.client);
            jack_client_close (probe.client);
            return 2;
        }
    }
    const std::string through = loopback ? std::string (jack_get_client_name (relayClient.client)) : options.client;
    const auto closeAll = [&] {
        jack_client_close (probe.client);
        if (relayClient.client != nullptr)
            jack_client_close (relayClient.client);
    };
    for (int c = 0; c < options.channels; ++c)
    {
        const auto index = std::to_string (c + 1);
        const std::string target = through + ":audio_in_" + index;
        const std::string source = through + ":audio_out_" + index;
        if (jack_connect (probe.client, jack_port_name (probe.play[(std::size_t) c]), target.c_str()) != 0
            || jack_connect (probe.client, source.c_str(), jack_port_name (probe.record[(std::size_t) c])) != 0)
        {
            std::fprintf (stderr, "jack_signal_probe: cannot connect to %s channel %d\n", through.c_str(), c + 1);
            closeAll();
            return 2;
        }
    }
    // The measurement starts once the connections stand.
    probe.armedAt.store (probe.frames.load());
    if (! options.record.empty())
    {
        // The wall-clock time of the take's first sample, for a caller that times an event
        // of its own against the take.
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        std::printf ("record_start_unix=%.6f\n", std::chrono::duration<double> (sinceEpoch).count());
        std::fflush (stdout);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (options.settle + options.seconds + 10.0);
    while (! probe.finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    jack_deactivate (probe.client);
    if (! probe.finished.load())
    {
        closeAll();
        std::fprintf (stderr, "jack_signal_probe: the server stopped running the probe\n");
        return 2;
    }

    // The longest gap: consecutive measured output samples of exactly zero, on any channel.
    long long longestSilence = 0;
    for (const auto& recorded : probe.recorded)
    {
        long long run = 0;
        for (long long t = probe.settleFrames; t < probe.settleFrames + probe.measureFrames; ++t)
        {
            run = recorded[(std::size_t) t] == 0.0f ? run + 1 : 0;
            longestSilence = std::max (longestSilence, run);
        }
    }

    // The take first: the summary stays the last line.
    if (! options.record.empty())
    {
        std::FILE* file = std::fopen (options.record.c_str(), "wb");
        bool written = file != nullptr;
        for (int c = 0; written && c < options.channels; ++c)
            for (const auto* run : { &probe.played[(std::size_t) c], &probe.recorded[(std::size_t) c] })
                written = written && std::fwrite (run->data(), sizeof (float), run->size(), file) == run->size();
        if (file != nullptr && std::fclose (file) != 0)
            written = false;
        if (! written)
        {
            std::fprintf (stderr, "jack_signal_probe: cannot write the take to %s\n", options.record.c_str());
            closeAll();
            return 2;
        }
        std::printf ("record=%s frames=%zu\n", options.record.c_str(), streamFrames);
    }
    double inEnergy = 0.0, outEnergy = 0.0, alignedInEnergy = 0.0;
    long long samples = 0, nonZero = 0;
    float peak = 0.0f;
    std::vector<int> delays;
    for (int c = 0; c < options.channels; ++c)
    {
        const auto& m = probe.measures[(std::size_t) c];
        const int delay = options.noise ? delayOf (probe.played[(std::size_t) c], probe.recorded[(std::size_t) c], probe.settleFrames,
                                                   probe.measureFrames, options.maxDelay)
                                        : 0;
        const double alignedIn = alignedInputEnergy (probe.played[(std::size_t) c], probe.settleFrames, probe.measureFrames, delay);
        const double gain = ratioDb (m.outputEnergy, alignedIn);
        delays.push_back (delay);
        std::printf ("channel %d: in %.1f dBFS, out %.1f dBFS, out peak %.6g, nonzero out samples %lld of %lld, gain %.2f dB",
                     c + 1, toDb (m.inputEnergy, m.samples), toDb (m.outputEnergy, m.samples), m.outputPeak, m.nonZero, m.samples, gain);
        if (options.noise)
            std::printf (", delay %d samples", delay);
        std::printf ("\n");
        inEnergy += m.inputEnergy;
        outEnergy += m.outputEnergy;
        alignedInEnergy += alignedIn;
        samples += m.samples;
        nonZero += m.nonZero;
        peak = std::max (peak, m.outputPeak);
    }
    std::string delayText = "n/a";
    if (options.noise)
    {
        // One number when every channel agrees, else one per channel.
        const bool agree = std::all_of (delays.begin(), delays.end(), [&delays] (int d) { return d == delays.front(); });
        delayText.clear();
        for (std::size_t c = 0; c < (agree ? 1 : delays.size()); ++c)
            delayText += (c == 0 ? "" : ",") + std::to_string (delays[c]);
    }
    const double gainDb = ratioDb (outEnergy, alignedInEnergy);
    std::printf ("in_rms_db=%.1f out_rms_db=%.1f out_peak=%.6g nonzero_out_samples=%lld samples=%lld rate=%.0f gain_db=%.2f delay_samples=%s"
                 " longest_silence=%lld\n",
                 toDb (inEnergy, samples), toDb (outEnergy, samples), peak, nonZero, samples, probe.sampleRate, gainDb, delayText.c_str(),
                 longestSilence);
    // The measurement is out before the clients close: a close that hangs in libjack on a
    // busy machine costs its caller the wait, not the result.
    std::fflush (stdout);
    closeAll();
    return 0;
}

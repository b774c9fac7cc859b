// jack_signal_probe: plays a test tone into a JACK client's audio inputs and measures
// what comes back from its audio outputs. The real-host tests and the run script use it
// against a plug-in running in jalv.
//
//   jack_signal_probe --server NAME --client CLIENT [--channels N] [--seconds S]
//                     [--settle S] [--frequency HZ] [--level DB]
//
// It connects probe:play_i to CLIENT:audio_in_i and CLIENT:audio_out_i to probe:rec_i
// (with --client loopback: probe:play_i to probe:rec_i, a check of the measurement),
// plays a sine of the given level on every input for the given time and prints one line
// per channel and a summary line with the levels in and out (in dBFS), the output peak
// and the count of output samples that were not exactly zero, measured after the settle
// time. Exit status 0 when it measured, 2 when it could not reach the server or the
// client's ports.

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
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

struct Probe
{
    Options options;
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> play;
    std::vector<jack_port_t*> record;
    std::vector<ChannelMeasure> measures;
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
            const float tone = static_cast<float> (amplitude * std::sin (phase));
            phase += step;
            out[j] = tone;
            const long long frame = now + j;
            if (armed < 0 || frame < from || frame >= to)
                continue;
            measure.inputEnergy += static_cast<double> (tone) * tone;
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
        else
            return false;
    }
    return ! options.client.empty() && options.channels > 0 && options.seconds > 0.0 && options.settle >= 0.0;
}
} // namespace

int main (int argc, char** argv)
{
    Probe probe;
    if (argc % 2 == 0 || ! parse (argc, argv, probe.options))
    {
        std::fprintf (stderr, "usage: jack_signal_probe --server NAME --client CLIENT [--channels N] [--seconds S] [--settle S] "
                              "[--frequency HZ] [--level DB]\n");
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
        return 2;
    }
    probe.sampleRate = jack_get_sample_rate (probe.client);
    probe.settleFrames = static_cast<long long> (options.settle * probe.sampleRate);
    probe.measureFrames = static_cast<long long> (options.seconds * probe.sampleRate);
    probe.measures.resize (static_cast<std::size_t> (options.channels));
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

    const bool loopback = options.client == "loopback";
    for (int c = 0; c < options.channels; ++c)
    {
        const auto index = std::to_string (c + 1);
        const std::string target = loopback ? jack_port_name (probe.record[(std::size_t) c]) : options.client + ":audio_in_" + index;
        const std::string source = loopback ? jack_port_name (probe.play[(std::size_t) c]) : options.client + ":audio_out_" + index;
        if (loopback)
        {
            if (jack_connect (probe.client, source.c_str(), target.c_str()) != 0)
            {
                std::fprintf (stderr, "jack_signal_probe: cannot connect its own ports\n");
                jack_client_close (probe.client);
                return 2;
            }
            continue;
        }
        if (jack_connect (probe.client, jack_port_name (probe.play[(std::size_t) c]), target.c_str()) != 0
            || jack_connect (probe.client, source.c_str(), jack_port_name (probe.record[(std::size_t) c])) != 0)
        {
            std::fprintf (stderr, "jack_signal_probe: cannot connect to %s channel %d\n", options.client.c_str(), c + 1);
            jack_client_close (probe.client);
            return 2;
        }
    }
    // The measurement starts once the connections stand.
    probe.armedAt.store (probe.frames.load());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (options.settle + options.seconds + 10.0);
    while (! probe.finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    jack_deactivate (probe.client);
    jack_client_close (probe.client);
    if (! probe.finished.load())
    {
        std::fprintf (stderr, "jack_signal_probe: the server stopped running the probe\n");
        return 2;
    }

    double inEnergy = 0.0, outEnergy = 0.0;
    long long samples = 0, nonZero = 0;
    float peak = 0.0f;
    for (int c = 0; c < options.channels; ++c)
    {
        const auto& m = probe.measures[(std::size_t) c];
        std::printf ("channel %d: in %.1f dBFS, out %.1f dBFS, out peak %.6g, nonzero out samples %lld of %lld\n", c + 1,
                     toDb (m.inputEnergy, m.samples), toDb (m.outputEnergy, m.samples), m.outputPeak, m.nonZero, m.samples);
        inEnergy += m.inputEnergy;
        outEnergy += m.outputEnergy;
        samples += m.samples;
        nonZero += m.nonZero;
        peak = std::max (peak, m.outputPeak);
    }
    std::printf ("in_rms_db=%.1f out_rms_db=%.1f out_peak=%.6g nonzero_out_samples=%lld samples=%lld rate=%.0f\n",
                 toDb (inEnergy, samples), toDb (outEnergy, samples), peak, nonZero, samples, probe.sampleRate);
    return 0;
}

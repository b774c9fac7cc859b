// What a host sees of the plug-in per block: the built plain plug-in loaded as jalv loads
// it (lilv, the same features and options), one run per 128-sample block at 48 kHz with
// the host's atom buffers made ready before each, beside Debian's example amplifier
// (eg-amp, jalv's floor) loaded the same way. Against block_path_bench's block path this
// adds what JUCE's LV2 wrapper does around processBlock (the copies into and out of its
// own buffer, the callback lock, the host's bypass set on the "bypass" parameter with its
// listeners, the patch:Set it forges for that parameter) and what the plug-in's own threads
// (its message thread, its timers) cost meanwhile: the CPU column is the process's CPU
// time per block, every thread. Blocks run back to back, not paced.
//
// A program of its own, without JUCE: the plug-in carries its own copy of JUCE, and a
// program that links JUCE (and so, through gmodule's link flags, exports it) would have
// the plug-in bind to that copy instead.
//
// The plug-in runs with a home folder of its own, so it finds no calibration to load.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

/** A small LV2 host: one plug-in instance, its ports on buffers of its own, one run per
    block as jalv runs it in its JACK callback. Built, run and destroyed on one thread;
    the URID map may be called from the plug-in's threads (under its lock). */
class Lv2Host
{
public:
    Lv2Host (const std::string& uri, int channelsToFeed)
    {
        char folder[] = "/tmp/rezoverizo_lv2_run_XXXXXX";
        if (mkdtemp (folder) == nullptr)
        {
            failure = "cannot make a home folder";
            return;
        }
        home = folder;
        for (const char* variable : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" })
            setenv (variable, folder, 1);
        setenv ("LV2_PATH", REZOVERIZO_BENCH_LV2_DIR ":/usr/lib/lv2", 1);

        world = lilv_world_new();
        lilv_world_load_all (world);
        LilvNode* uriNode = lilv_new_uri (world, uri.c_str());
        const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode);
        lilv_node_free (uriNode);
        if (plugin == nullptr)
        {
            failure = "no LV2 plug-in " + uri + " (build velko_pellisk_plain_LV2; lv2-examples holds eg-amp)";
            return;
        }
        atomSequence = map (this, LV2_ATOM__Sequence);
        atomChunk = map (this, LV2_ATOM__Chunk);
        const LV2_URID atomInt = map (this, LV2_ATOM__Int);
        options = {
            { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), atomInt, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), atomInt, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), atomInt, &blockLength },
            { LV2_OPTIONS_INSTANCE, 0, map (this, LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), atomInt, &sequenceSize },
            { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
        };
        const LV2_Feature mapFeature { LV2_URID__map, &uridMap };
        const LV2_Feature unmapFeature { LV2_URID__unmap, &uridUnmap };
        const LV2_Feature optionsFeature { LV2_OPTIONS__options, options.data() };
        const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        const LV2_Feature* features[] = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };
        instance = lilv_plugin_instantiate (plugin, kRate, features);
        if (instance == nullptr)
        {
            failure = "cannot instantiate " + uri;
            return;
        }

        LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
        LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
        LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
        const uint32_t portCount = lilv_plugin_get_num_ports (plugin);
        std::vector<float> defaults (portCount, 0.0f);
        lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());
        ports.resize (portCount);
        int fed = 0;
        for (uint32_t i = 0; i < portCount; ++i)
        {
            const LilvPort* lilvPort = lilv_plugin_get_port_by_index (plugin, i);
            auto& port = ports[i];
            const bool input = lilv_port_is_a (plugin, lilvPort, inputClass);
            if (lilv_port_is_a (plugin, lilvPort, audioClass))
            {
                // A sine of its own frequency on each fed input, silence elsewhere.
                port.audio.assign ((size_t) kBlock, 0.0f);
                if (input && fed++ < channelsToFeed)
                    for (int j = 0; j < kBlock; ++j)
                        port.audio[(size_t) j] = 0.25f * std::sin (0.01f * float (fed * j));
                lilv_instance_connect_port (instance, i, port.audio.data());
            }
            else if (lilv_port_is_a (plugin, lilvPort, atomClass))
            {
                port.atom.assign (kAtomBytes / sizeof (std::uint64_t), 0);
                port.atomInput = input;
                lilv_instance_connect_port (instance, i, port.atom.data());
            }
            else
            {
                // Control ports (eg-amp's gain, the plug-in's enabled and free-wheeling
                // ports) sit at their defaults; an output's value is discarded.
                port.control = std::isnan (defaults[i]) ? 0.0f : defaults[i];
                lilv_instance_connect_port (instance, i, &port.control);
            }
        }
        lilv_node_free (audioClass);
        lilv_node_free (atomClass);
        lilv_node_free (inputClass);
        resetSequences();
        lilv_instance_activate (instance);
        activated = true;
    }

    ~Lv2Host()
    {
        if (activated)
            lilv_instance_deactivate (instance);
        if (instance != nullptr)
            lilv_instance_free (instance);
        if (world != nullptr)
            lilv_world_free (world);
        std::error_code ignored;
        if (! home.empty())
            std::filesystem::remove_all (home, ignored);
    }

    Lv2Host (const Lv2Host&) = delete;
    Lv2Host& operator= (const Lv2Host&) = delete;

    /** One block: the run, then the atom buffers made ready for the next cycle (an empty
        input sequence, the output's full capacity), as jalv does every cycle. */
    void runBlock()
    {
        lilv_instance_run (instance, (uint32_t) kBlock);
        resetSequences();
    }

    std::string failure;

private:
    struct Port
    {
        std::vector<float> audio;
        std::vector<std::uint64_t> atom; // 8-byte aligned
        float control = 0.0f;
        bool atomInput = false;
    };

    static constexpr std::size_t kAtomBytes = 1 << 16;

    void resetSequences()
    {
        for (auto& port : ports)
        {
            if (port.atom.empty())
                continue;
            auto* atom = reinterpret_cast<LV2_Atom*> (port.atom.data());
            if (port.atomInput)
            {
                atom->type = atomSequence;
                atom->size = sizeof (LV2_Atom_Sequence_Body);
                reinterpret_cast<LV2_Atom_Sequence*> (atom)->body = { 0, 0 };
            }
            else
            {
                atom->type = atomChunk;
                atom->size = (uint32_t) (kAtomBytes - sizeof (LV2_Atom));
            }
        }
    }

    static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<Lv2Host*> (handle);
        const std::lock_guard<std::mutex> lock (self.uridLock);
        const auto found = self.ids.find (uri);
        if (found != self.ids.end())
            return found->second;
        self.uris.emplace_back (uri);
        return self.ids[uri] = (LV2_URID) self.uris.size();
    }

    static const char* unmap (LV2_URID_Unmap_Handle handle, LV2_URID id)
    {
        auto& self = *static_cast<Lv2Host*> (handle);
        const std::lock_guard<std::mutex> lock (self.uridLock);
        return id >= 1 && id <= self.uris.size() ? self.uris[id - 1].c_str() : nullptr;
    }

    std::string home;
    std::mutex uridLock; // guards ids and uris
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
    LV2_URID_Map uridMap { this, &Lv2Host::map };
    LV2_URID_Unmap uridUnmap { this, &Lv2Host::unmap };
    LV2_URID atomSequence = 0;
    LV2_URID atomChunk = 0;
    const int32_t blockLength = kBlock;
    const int32_t sequenceSize = (int32_t) kAtomBytes;
    std::vector<LV2_Options_Option> options;
    LilvWorld* world = nullptr;
    LilvInstance* instance = nullptr;
    bool activated = false;
    std::vector<Port> ports;
};

void benchLv2Run (benchmark::State& state, const std::string& uri, int channels)
{
    Lv2Host host (uri, channels);
    if (! host.failure.empty())
    {
        state.SkipWithError (host.failure.c_str());
        return;
    }
    for (int b = 0; b < 64; ++b)
        host.runBlock();
    for (auto _ : state)
        host.runBlock();
}

int registerCases()
{
    benchmark::RegisterBenchmark ("lv2_run/plugin:velko-pellisk/calibration:none",
                                  [] (benchmark::State& s) { benchLv2Run (s, "urn:rezoverizo:velko-pellisk", 2); })
        ->MeasureProcessCPUTime()
        ->Unit (benchmark::kMicrosecond);
    benchmark::RegisterBenchmark ("lv2_run/plugin:eg-amp", [] (benchmark::State& s) { benchLv2Run (s, "http://lv2plug.in/plugins/eg-amp", 1); })
        ->MeasureProcessCPUTime()
        ->Unit (benchmark::kMicrosecond);
    return 0;
}

const int registered = registerCases();
} // namespace

BENCHMARK_MAIN();

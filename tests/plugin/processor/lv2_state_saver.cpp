// lv2_state_saver: runs an LV2 plug-in in a small lilv host of its own, sets some of its
// parameters as a host does (patch:Set messages on its control port), and saves its
// state into a folder the way jalv's "Save" does (lilv_state_new_from_instance, then
// lilv_state_save into "state.ttl"), so that "jalv -l FOLDER" restores it. The jalv of
// this system saves state only from its graphical interface; this is the same save,
// without the interface.
//
//   lv2_state_saver --uri URI --dir FOLDER [--set PROPERTY_URI=PLAIN_VALUE]...
//                   [--wait-for-output SECONDS] [--rate HZ] [--block FRAMES]
//                   [--unconnected PORT_SYMBOL]...
//
// --wait-for-output runs blocks of noise in real time until the plug-in's output is not
// silent (a calibration has been loaded) or the time is up, before the parameters are
// set. --unconnected leaves that port unconnected, as some hosts do (its output then
// does not count; with the atom input left, no parameter can be set). Exit status 0 when
// the state was saved, 1 when the output stayed silent, 2 on any other failure.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
/** The URID map and unmap of the host; the plug-in may call them from any thread. */
struct UridMap
{
    // Guards both tables below, which change together: one thread could otherwise read a table
    // while another is growing it, or two threads could give the same URI two ids.
    std::mutex mutex;
    std::map<std::string, LV2_URID> ids;
    // The URI with id N sits at index N - 1, so entries may be appended but not removed or
    // reordered while ids are in use.
    std::vector<std::string> uris;

    // Looks the URI up first, so a repeated URI gets the id it was given before. The handle is the
    // UridMap itself, passed as a void pointer through LV2_URID_Map.
    static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& self = *static_cast<UridMap*> (handle);
        const std::lock_guard<std::mutex> lock (self.mutex);
        const auto found = self.ids.find (uri);
        if (found != self.ids.end())
            return found->second;
        self.uris.emplace_back (uri);
        // The id is the table size after the append: the first URI gets 1, the second 2. Zero is
        // not handed out, because LV2 reserves it for "no id".
        const auto id = static_cast<LV2_URID> (self.uris.size());
        self.ids.emplace (uri, id);
        return id;
    }

    static const char* unmap (LV2_URID_Unmap_Handle handle, LV2_URID id)
    {
        auto& self = *static_cast<UridMap*> (handle);
        const std::lock_guard<std::mutex> lock (self.mutex);
        // The lower bound keeps id 0 from wrapping around to a huge index. Id 0 and ids beyond the
        // table give null.
        return id >= 1 && id <= self.uris.size() ? self.uris[id - 1].c_str() : nullptr;
    }
};

// The command line in parsed form. The numbers hold the defaults that apply when an option is
// absent; a waitForOutput of 0 skips the wait for sound altogether.
struct Options
{
    std::string uri;
    std::string dir;
    // A list and not a map: properties are sent in command-line order, and a property named twice
    // is sent twice, the later value last.
    std::vector<std::pair<std::string, float>> sets;
    std::set<std::string> unconnected;
    double waitForOutput = 0.0;
    double rate = 48000.0;
    int block = 256;
};

// Reads the arguments as key and value pairs and returns false on an unknown key or an unusable
// combination; options may be partly filled by then.
bool parse (int argc, char** argv, Options& options)
{
    // The loop stops before a last key that has no value. With argc 4 it reads the pair at 1 and
    // 2, then ends at i = 3, and the parity test in the return statement rejects the call.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--uri")
            options.uri = value;
        else if (key == "--dir")
            options.dir = value;
        else if (key == "--wait-for-output")
            options.waitForOutput = std::atof (value.c_str());
        else if (key == "--rate")
            options.rate = std::atof (value.c_str());
        else if (key == "--block")
            options.block = std::atoi (value.c_str());
        else if (key == "--unconnected")
            options.unconnected.insert (value);
        else if (key == "--set" && value.find ('=') != std::string::npos)
            options.sets.emplace_back (value.substr (0, value.find ('=')), static_cast<float> (std::atof (value.substr (value.find ('=') + 1).c_str())));
        else
            return false;
    }
    // An odd argc means the program name plus complete pairs. Text that is not a number is read as
    // 0 by atof and atoi, so a malformed rate or block size fails here, while a malformed wait
    // time simply means no wait.
    return argc % 2 == 1 && ! options.uri.empty() && ! options.dir.empty() && options.block > 0 && options.rate > 0.0;
}

/** One port of the plug-in and the buffer the host connects to it. */
struct Port
{
    enum Kind
    {
        audioIn,
        audioOut,
        atomIn,
        atomOut,
        controlIn,
        controlOut,
        // For a port that is neither audio, atom nor control; main connects it to null.
        other
    };
    Kind kind = other;
    // Cleared for the ports named with --unconnected. The kind and the buffers stay as they are,
    // so code that uses a port's data as plug-in input or output has to test this flag too.
    bool connected = true;
    std::string symbol;
    std::vector<float> audio;
    std::vector<std::uint64_t> atom; // 8-byte aligned
    float control = 0.0f;
};

// 65536 bytes, which is 8192 of the 8-byte elements in Port::atom. The plug-in is told the same
// size through the sequenceSize option, so the two have to stay equal.
constexpr std::size_t kAtomBufferBytes = 1 << 16;

struct Host
{
    // Sized once, before the ports are connected. The plug-in holds raw pointers into these
    // elements and their buffers, so neither the vector nor a buffer may be resized while the
    // instance lives.
    std::vector<Port> ports;
};

// The callback lilv uses to read control port values for the state, by symbol. userData has to be
// a pair of the Host and the URID of atom:Float, in exactly that type, because it is cast back
// from void. The returned pointer refers to the port's own field, so Host must still exist while
// the state is made.
const void* portValue (const char* symbol, void* userData, uint32_t* size, uint32_t* type)
{
    auto& host = *static_cast<std::pair<Host*, LV2_URID>*> (userData);
    for (auto& port : host.first->ports)
        if (port.kind == Port::controlIn && port.symbol == symbol)
        {
            *size = sizeof (float);
            *type = host.second;
            return &port.control;
        }
    *size = 0;
    *type = 0;
    // Null with size and type 0 reports that there is no value for this symbol.
    return nullptr;
}

// Prepares the atom buffers for the next run. It has to happen before a run, since the plug-in
// overwrites the header of an output buffer, and events left in an input buffer would be delivered
// again.
void resetSequences (Host& host, LV2_URID sequenceType, LV2_URID chunkType)
{
    for (auto& port : host.ports)
    {
        if (port.kind == Port::atomIn)
        {
            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (port.atom.data());
            sequence->atom.type = sequenceType;
            // The size counts what follows the atom header. With just the sequence body in it, the
            // sequence holds no events.
            sequence->atom.size = sizeof (LV2_Atom_Sequence_Body);
            sequence->body.unit = 0;
            sequence->body.pad = 0;
        }
        else if (port.kind == Port::atomOut)
        {
            auto* atom = reinterpret_cast<LV2_Atom*> (port.atom.data());
            atom->type = chunkType;
            // For an output port, the size on entry tells the plug-in how much room it has: 65536
            // less the 8-byte header, so 65528 bytes. The plug-in replaces type and size with
            // those of what it wrote.
            atom->size = static_cast<uint32_t> (kAtomBufferBytes - sizeof (LV2_Atom));
        }
    }
}
} // namespace

// Finds and instantiates the plug-in, connects the ports, activates, optionally waits for sound,
// sends the parameters, saves and tears down. A silent output does not prevent the save; it is
// reported afterwards through the exit status.
int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
    {
        std::fprintf (stderr, "usage: lv2_state_saver --uri URI --dir FOLDER [--set PROPERTY_URI=VALUE]... "
                              "[--wait-for-output SECONDS] [--rate HZ] [--block FRAMES] [--unconnected PORT_SYMBOL]...\n");
        return 2;
    }

    LilvWorld* world = lilv_world_new();
    lilv_world_load_all (world);
    LilvNode* uriNode = lilv_new_uri (world, options.uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode);
    // The node served just for the lookup. The plug-in description belongs to the world, so it
    // remains valid until lilv_world_free.
    lilv_node_free (uriNode);
    if (plugin == nullptr)
    {
        std::fprintf (stderr, "lv2_state_saver: no plug-in %s\n", options.uri.c_str());
        lilv_world_free (world);
        return 2;
    }

    // The features below carry pointers to this map, so it must outlive the instance. The same map
    // also has to serve the state functions, as ids mean nothing in another map.
    UridMap uridMap;
    LV2_URID_Map map { &uridMap, &UridMap::map };
    LV2_URID_Unmap unmap { &uridMap, &UridMap::unmap };
    const LV2_URID atomInt = map.map (&uridMap, LV2_ATOM__Int);
    const LV2_URID atomFloat = map.map (&uridMap, LV2_ATOM__Float);
    const LV2_URID atomSequence = map.map (&uridMap, LV2_ATOM__Sequence);
    const LV2_URID atomChunk = map.map (&uridMap, LV2_ATOM__Chunk);
    const LV2_URID patchSet = map.map (&uridMap, LV2_PATCH__Set);
    const LV2_URID patchProperty = map.map (&uridMap, LV2_PATCH__property);
    const LV2_URID patchValue = map.map (&uridMap, LV2_PATCH__value);

    // Separate int32_t variables, because the options store their addresses and declare their size
    // and type as a 32-bit integer.
    const int32_t blockLength = options.block;
    const int32_t sequenceSize = static_cast<int32_t> (kAtomBufferBytes);
    // Minimum, maximum and nominal length are the same value, which holds because each run below
    // passes exactly options.block frames. The entry with key 0 and a null value ends the list.
    const LV2_Options_Option optionList[] = {
        { LV2_OPTIONS_INSTANCE, 0, map.map (&uridMap, LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), atomInt, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, map.map (&uridMap, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), atomInt, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, map.map (&uridMap, LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), atomInt, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, map.map (&uridMap, LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), atomInt, &sequenceSize },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature mapFeature { LV2_URID__map, &map };
    const LV2_Feature unmapFeature { LV2_URID__unmap, &unmap };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, const_cast<LV2_Options_Option*> (optionList) };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    // LV2 expects the null pointer at the end. The same list is handed over again when the state
    // is saved.
    const LV2_Feature* features[] = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

    LilvInstance* instance = lilv_plugin_instantiate (plugin, options.rate, features);
    if (instance == nullptr)
    {
        std::fprintf (stderr, "lv2_state_saver: cannot instantiate %s\n", options.uri.c_str());
        lilv_world_free (world);
        return 2;
    }

    Host host;
    LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
    LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
    LilvNode* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
    LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
    const uint32_t portCount = lilv_plugin_get_num_ports (plugin);
    host.ports.resize (portCount);
    std::vector<float> defaults (portCount, 0.0f);
    // lilv writes NaN for a port without a default, overwriting the 0 set above, hence the isnan
    // test when the control value is chosen.
    lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());
    for (uint32_t i = 0; i < portCount; ++i)
    {
        const LilvPort* lilvPort = lilv_plugin_get_port_by_index (plugin, i);
        auto& port = host.ports[i];
        port.symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, lilvPort));
        const bool input = lilv_port_is_a (plugin, lilvPort, inputClass);
        if (lilv_port_is_a (plugin, lilvPort, audioClass))
        {
            port.kind = input ? Port::audioIn : Port::audioOut;
            port.audio.assign ((std::size_t) options.block, 0.0f);
            lilv_instance_connect_port (instance, i, port.audio.data());
        }
        else if (lilv_port_is_a (plugin, lilvPort, atomClass))
        {
            port.kind = input ? Port::atomIn : Port::atomOut;
            port.atom.assign (kAtomBufferBytes / sizeof (std::uint64_t), 0);
            lilv_instance_connect_port (instance, i, port.atom.data());
        }
        else if (lilv_port_is_a (plugin, lilvPort, controlClass))
        {
            port.kind = input ? Port::controlIn : Port::controlOut;
            port.control = std::isnan (defaults[i]) ? 0.0f : defaults[i];
            lilv_instance_connect_port (instance, i, &port.control);
        }
        else
        {
            lilv_instance_connect_port (instance, i, nullptr);
        }
        // Placed after the connections, so that null replaces the buffer connected a moment ago.
        // The buffer itself stays allocated, which lets runBlock and resetSequences go on writing
        // to it for such a port.
        if (options.unconnected.count (port.symbol) != 0)
        {
            port.connected = false;
            lilv_instance_connect_port (instance, i, nullptr);
        }
    }
    lilv_node_free (audioClass);
    lilv_node_free (atomClass);
    lilv_node_free (controlClass);
    lilv_node_free (inputClass);

    lilv_instance_activate (instance);

    // The state of a xorshift generator. It must not be 0, since shifts and exclusive-ors of 0
    // give 0 for ever.
    std::uint32_t noise = 0x2545f491u;
    double outputEnergy = 0.0;
    // Runs one block of fresh noise through the plug-in and leaves the energy of that block's
    // output in outputEnergy. The atom buffers come back reset, ready for another run.
    const auto runBlock = [&] {
        for (auto& port : host.ports)
            if (port.kind == Port::audioIn)
                for (auto& sample : port.audio)
                {
                    noise ^= noise << 13;
                    noise ^= noise >> 17;
                    noise ^= noise << 5;
                    // Maps the 32-bit state to -0.25 up to 0.25. For example 3221225472 /
                    // 2147483648 - 1 is 0.5, which gives a sample of 0.125.
                    sample = 0.25f * static_cast<float> (static_cast<double> (noise) / 2147483648.0 - 1.0);
                }
        lilv_instance_run (instance, static_cast<uint32_t> (options.block));
        outputEnergy = 0.0;
        for (const auto& port : host.ports)
            if (port.kind == Port::audioOut && port.connected)
                for (const auto sample : port.audio)
                    outputEnergy += static_cast<double> (sample) * sample;
        resetSequences (host, atomSequence, atomChunk);
    };
    // runBlock resets after a run, so the very first run needs this call to find valid headers in
    // place of zeroed memory.
    resetSequences (host, atomSequence, atomChunk);

    // In real time: the plug-in loads its calibration on threads of its own meanwhile.
    const auto blockTime = std::chrono::duration<double> (options.block / options.rate);
    int audibleBlocks = 0;
    if (options.waitForOutput > 0.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (options.waitForOutput);
        // Reaching the deadline is not handled here: the program carries on with the parameters
        // and the save, and audibleBlocks stays below 20 for the check at the end.
        while (audibleBlocks < 20 && std::chrono::steady_clock::now() < deadline)
        {
            runBlock();
            // Counts audible blocks in a row, as one silent block sets it back to 0. At 48000 Hz
            // and 256 frames a block lasts 5.33 ms, so 20 of them are about 107 ms of unbroken
            // sound. Silence means exactly zero energy, with no threshold.
            audibleBlocks = outputEnergy > 0.0 ? audibleBlocks + 1 : 0;
            std::this_thread::sleep_for (blockTime);
        }
    }

    if (! options.sets.empty())
    {
        for (auto& port : host.ports)
        {
            // The messages go to the first connected atom input, and the break below ends the
            // search there. Without such a port, nothing is written.
            if (port.kind != Port::atomIn || ! port.connected)
                continue;
            LV2_Atom_Forge forge;
            lv2_atom_forge_init (&forge, &map);
            // Writes from the start of the port's buffer, replacing the empty sequence left by the
            // last reset.
            lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (port.atom.data()), kAtomBufferBytes);
            LV2_Atom_Forge_Frame sequenceFrame;
            lv2_atom_forge_sequence_head (&forge, &sequenceFrame, 0);
            for (const auto& [property, value] : options.sets)
            {
                // An event starts with its time stamp. The messages share frame 0, so they take
                // effect in the order written.
                lv2_atom_forge_frame_time (&forge, 0);
                LV2_Atom_Forge_Frame objectFrame;
                lv2_atom_forge_object (&forge, &objectFrame, 0, patchSet);
                lv2_atom_forge_key (&forge, patchProperty);
                lv2_atom_forge_urid (&forge, map.map (&uridMap, property.c_str()));
                lv2_atom_forge_key (&forge, patchValue);
                lv2_atom_forge_float (&forge, value);
                // Closes the object before the next event. While a frame is open, what is written
                // counts towards its size, so the next message would become part of this one.
                lv2_atom_forge_pop (&forge, &objectFrame);
            }
            lv2_atom_forge_pop (&forge, &sequenceFrame);
            break;
        }
        lilv_instance_run (instance, static_cast<uint32_t> (options.block));
        // That run delivered the messages; emptying the input now keeps the blocks below from
        // delivering them a second time.
        resetSequences (host, atomSequence, atomChunk);
        // Keeps the plug-in running in real time between the change and the save, about 107 ms
        // with the default rate and block size.
        for (int i = 0; i < 20; ++i)
        {
            runBlock();
            std::this_thread::sleep_for (blockTime);
        }
    }

    std::pair<Host*, LV2_URID> portContext { &host, atomFloat };
    // Taken while the instance is still active and its ports are connected. The last folder
    // argument is where the state will be saved; the three nulls before it leave out the scratch,
    // copy and link folders.
    LilvState* state = lilv_state_new_from_instance (plugin, instance, &map, nullptr, nullptr, nullptr, options.dir.c_str(), portValue,
                                                     &portContext, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
    // A state that could not be made counts as -1, so the one check of saved further down covers
    // both failures.
    const int saved = state != nullptr ? lilv_state_save (world, &map, &unmap, state, nullptr, options.dir.c_str(), "state.ttl") : -1;
    lilv_state_free (state);

    // The order matters: deactivate before freeing the instance, and the world last, because the
    // plug-in description belongs to it.
    lilv_instance_deactivate (instance);
    lilv_instance_free (instance);
    lilv_world_free (world);

    if (saved != 0)
    {
        std::fprintf (stderr, "lv2_state_saver: could not save the state into %s\n", options.dir.c_str());
        return 2;
    }
    // Tested after the save error, so a run with both problems ends with status 2. A parameter run
    // does not alter audibleBlocks, so this judges the wait alone.
    if (options.waitForOutput > 0.0 && audibleBlocks < 20)
    {
        std::fprintf (stderr, "lv2_state_saver: the output stayed silent for %.1f s\n", options.waitForOutput);
        return 1;
    }
    std::printf ("lv2_state_saver: saved the state of %s into %s/state.ttl\n", options.uri.c_str(), options.dir.c_str());
    return 0;
}

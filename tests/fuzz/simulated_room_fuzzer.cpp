// libFuzzer target: bytes as the room file REZOVERIZO_SIMULATED_AUDIO names, read from a real
// file as the programs read it; every room read keeps within the reader's bounds.
#include "fuzz_require.h"
#include "platform/audio/simulated/simulated_room_file.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// Each input overwrites one temporary file and goes through readSimulatedRoomFile, then takes one
// of two paths: a refusal must carry an error that starts with the setting's name, while an
// accepted room is walked device by device and path list by path list against fixed limits.
extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo::Platform::Audio;

    static const auto file = juce::File::createTempFile ("room.json");
    // An empty input leaves no file behind, since JUCE deletes it for no data, so the reader then
    // meets a missing file.
    if (! file.replaceWithData (data, size))
        return 0;

    juce::String error;
    const auto room = readSimulatedRoomFile (file, error);
    if (! room)
    {
        require (error.startsWith (juce::String (simulatedAudioSetting) + ": "));
        return 0;
    }
    require (error.isEmpty());
    require (room->devices.size() <= 64);
    for (const auto& device : room->devices)
    {
        require (device.inputChannels >= 0 && device.inputChannels <= 256);
        require (device.outputChannels >= 0 && device.outputChannels <= 256);
        require (device.inputLatency >= 0 && device.outputLatency >= 0);
        require (std::isfinite (device.driftPpm) && std::abs (device.driftPpm) <= 1000.0);
        require (device.bufferSizeRange.first >= 16 && device.bufferSizeRange.first <= device.bufferSizeRange.second);
        // NaN fails these comparisons as well, so the rates need no separate finite check.
        for (const auto& [low, high] : device.rateRanges)
            require (low >= 1000.0 && low <= high && high <= 768000.0);
    }
    // Both totals run over the room's own paths and those of every placement, so the caps checked
    // below hold for the whole file and not for one list.
    std::size_t taps = 0, paths = 0;
    const auto check = [&] (const std::vector<RoomPath>& list)
    {
        for (const auto& path : list)
        {
            require (path.delayFrames >= 0 && path.outputChannel >= 0 && path.inputChannel >= 0);
            require (std::isfinite (path.gain));
            taps += path.impulseResponse.size();
        }
        paths += list.size();
    };
    check (room->room.paths);
    require (room->room.placements.size() <= 64);
    // firstPlacement is an index and must be below the count; with no placements its value is not
    // checked.
    require (room->room.placements.empty() || room->room.firstPlacement < room->room.placements.size());
    for (const auto& placed : room->room.placements)
    {
        require (! placed.name.empty() && placed.name.size() <= 4 * 64);
        check (placed.paths);
    }
    require (paths <= 4096);
    require (taps <= (std::size_t { 1 } << 24));
    for (const auto& noise : room->room.noise)
        require (noise.level >= 0.0f && noise.level <= 10.0f);
    return 0;
}

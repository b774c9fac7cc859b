// libFuzzer target: bytes as engine_prefs.json, read from a real file as the plug-in reads it.
#include "fuzz_require.h"
#include "plugin/engine_mode/engine_prefs_file.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo;

    static const auto file = juce::File::createTempFile ("engine_prefs.json");
    if (! file.replaceWithData (data, size))
        return 0;

    const auto result = readEnginePrefsFile (file);
    require (! result.status.failed || result.error.isNotEmpty());
    require (result.status.cellsAccepted >= 0 && result.status.cellsRejected >= 0);
    return 0;
}

#include "platform/audio/system_audio/pipewire_default_watch.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Platform::Audio;

namespace
{
// The configured default's value as PipeWire's session managers and pipewire-pulse write it: the
// sink's name is taken from the "name" member wherever it stands, and a value that names none
// (removed, not an object, no name) gives no sink, never a piece of another member.
TEST (PipeWireDefaultWatchTest, TheConfiguredDefaultsValueNamesItsSink)
{
    struct Case
    {
        const char* what;
        const char* value;
        const char* sink;
    };
    const Case cases[] = {
        { "pipewire-pulse's spacing", "{ \"name\": \"other\" }", "other" },
        { "no spaces", "{\"name\":\"alsa_output.pci-0000_00_1f.3.analog-stereo\"}", "alsa_output.pci-0000_00_1f.3.analog-stereo" },
        { "after another member", "{ \"priority\": 12, \"node\": { \"name\": \"inner\" }, \"name\": \"out\" }", "out" },
        { "an escaped quote in the name", "{ \"name\": \"a\\\"b\" }", "a\"b" },
        { "an empty object", "{}", "" },
        { "no name member", "{ \"id\": 40 }", "" },
        { "not an object", "\"out\"", "" },
        { "empty", "", "" },
        { "removed", nullptr, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PipeWireDefaultWatch::sinkNameOf (c.value), c.sink) << c.what;
}
} // namespace

// The session folder's metadata file: its goldens for separate devices and for one
// device, the positions' types, the sweep's samples and the optional sweep objects.

#include "wizard/audio/capture/session_metadata.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace RezovErizo::Wizard
{
namespace
{
// Several values are set so that the output shows a choice: the first position has an empty type,
// a sweep file name is given while use_sweep_file is off, and the silences are in seconds although
// the file stores samples (0.5 s at 48000 Hz is 24000). Each call returns a fresh record, so tests
// can change theirs freely.
SessionMetadata sample()
{
    SessionMetadata r;
    r.session_id = "s-1";
    r.wizard_version = "1.0.0341";
    r.measurement_name = "Living room";
    r.os = "Mac OSX 12";
    r.arch = "x86_64";
    r.cpu = "CPU";
    r.ram = "16 GB";
    r.interface = "Card";
    r.driver = "ALSA";
    r.input_channels = 2;
    r.selected_input = 1;
    r.output_channels = 8;
    r.sampling_rate = 48000;
    r.bitdepth = "24";
    r.headroom_db = -3.0f;
    r.channel_order = "SMPTE";
    r.speaker_names = { "L", "R" };
    r.is_subwoofer = { false, true };
    r.is_height = { false, false };
    r.speaker_groups = { { 0, 1 } };
    r.positions = { { "MLP", "" }, { "P2", "secondary" } };
    r.sweepLengthSeconds = 1.0;
    r.startSilenceSeconds = 0.5;
    r.stopSilenceSeconds = 2.0;
    r.use_sweep_file = false;
    r.sweep_file_name = "ignored.wav";
    return r;
}

// The text is compared whole, so the key order, the CRLF line ends, the indentation and the
// missing line end after the last brace all count. DEVICES marks where each test puts in complete
// lines, with their own indentation and line end. The sweep frequencies and use_thx_crossovers are
// not set by sample(), so the golden also fixes what the builder writes without them.
const char* const golden =
    "{\r\n"
    "  \"metadata_version\": \"2.0\",\r\n"
    "  \"wizard_version\": \"1.0.0341\",\r\n"
    "  \"session_id\": \"s-1\",\r\n"
    "  \"measurement_name\": \"Living room\",\r\n"
    "  \"system_info\": {\r\n"
    "    \"os\": \"Mac OSX 12\",\r\n"
    "    \"arch\": \"x86_64\",\r\n"
    "    \"cpu\": \"CPU\",\r\n"
    "    \"ram\": \"16 GB\"\r\n"
    "  },\r\n"
    "  \"device_info\": {\r\n"
    "DEVICES"
    "    \"driver\": \"ALSA\",\r\n"
    "    \"input_channels\": 2,\r\n"
    "    \"selected_input\": 1,\r\n"
    "    \"output_channels\": 8\r\n"
    "  },\r\n"
    "  \"sampling_rate\": 48000,\r\n"
    "  \"bitdepth\": \"24\",\r\n"
    "  \"headroom_db\": -3.0,\r\n"
    "  \"channel_order\": \"SMPTE\",\r\n"
    "  \"use_thx_crossovers\": false,\r\n"
    "  \"speaker_names\": [\r\n"
    "    \"L\",\r\n"
    "    \"R\"\r\n"
    "  ],\r\n"
    "  \"is_subwoofer\": [\r\n"
    "    false,\r\n"
    "    true\r\n"
    "  ],\r\n"
    "  \"is_height\": [\r\n"
    "    false,\r\n"
    "    false\r\n"
    "  ],\r\n"
    "  \"speaker_groups\": [\r\n"
    "    [\r\n"
    "      0,\r\n"
    "      1\r\n"
    "    ]\r\n"
    "  ],\r\n"
    "  \"position_names\": [\r\n"
    "    \"MLP\",\r\n"
    "    \"P2\"\r\n"
    "  ],\r\n"
    "  \"position_types\": [\r\n"
    "    \"primary\",\r\n"
    "    \"secondary\"\r\n"
    "  ],\r\n"
    "  \"sweep_params\": {\r\n"
    "    \"type\": \"log_sine\",\r\n"
    "    \"version\": \"1.0\",\r\n"
    "    \"start_frequency\": 3.0,\r\n"
    "    \"end_frequency\": 24000.0,\r\n"
    "    \"start_silence\": 24000,\r\n"
    "    \"stop_silence\": 96000,\r\n"
    "    \"sweep_length\": 48000,\r\n"
    "    \"use_sweep_file\": false,\r\n"
    "    \"sweep_file_name\": \"\"\r\n"
    "  }\r\n"
    "}";

TEST (SessionMetadata, GoldensForOneDeviceAndForSeparateDevices)
{
    auto r = sample();
    EXPECT_EQ (buildSessionMetadataJson (r), juce::String (golden).replace ("DEVICES", "    \"interface\": \"Card\",\r\n"));
    // The interface name is still set to "Card", but this flag replaces its line with the two
    // device lines.
    r.separateDevices = true;
    r.input_device = "Mic";
    r.output_device = "Amp";
    EXPECT_EQ (buildSessionMetadataJson (r),
               juce::String (golden).replace ("DEVICES", "    \"input_device\": \"Mic\",\r\n    \"output_device\": \"Amp\",\r\n"));
}

TEST (SessionMetadata, PositionTypesSamplesAndSweepObjects)
{
    auto r = sample();
    // An empty type is written as "primary" wherever it stands in the list, not just for the first
    // position.
    r.positions = { { "a", "" }, { "b", "secondary" }, { "c", "" } };
    auto parsed = juce::JSON::parse (buildSessionMetadataJson (r));
    EXPECT_EQ (juce::JSON::toString (parsed["position_types"], true), R"(["primary", "secondary", "primary"])");
    // The override replaces the whole list and is not matched to the positions: one entry is
    // written for three of them.
    r.positionTypesOverride = { "x" };
    parsed = juce::JSON::parse (buildSessionMetadataJson (r));
    EXPECT_EQ (juce::JSON::toString (parsed["position_types"], true), R"(["x"])");

    r.sampling_rate = 44100;
    r.startSilenceSeconds = 0.99999;
    r.use_sweep_file = true;
    r.multiTake = true;
    r.clockDriftReference = true;
    r.nominal_spacing = 7;
    parsed = juce::JSON::parse (buildSessionMetadataJson (r));
    // 0.99999 * 44100 is 44099.559, and the expected 44099 shows that a real fraction is dropped,
    // not rounded up.
    EXPECT_EQ ((int) parsed["sweep_params"]["start_silence"], 44099);
    // The manager keeps times as samples / rate: 15 / 44100 * 44100 is 14.999... in doubles,
    // and must still be the 15 samples it was made of.
    r.stopSilenceSeconds = 15.0 / 44100.0;
    // Taken with the 44099 above, this rules out both simple conversions: plain truncation would
    // give 14 here, and rounding to the nearest would give 44100 there. The JSON is built afresh
    // for this line; the checks after it still read the document parsed earlier.
    EXPECT_EQ ((int) juce::JSON::parse (buildSessionMetadataJson (r))["sweep_params"]["stop_silence"], 15);
    EXPECT_EQ (parsed["sweep_params"]["sweep_file_name"].toString(), "ignored.wav");
    EXPECT_EQ (juce::JSON::toString (parsed["sweep_params"]["multi_take"], true), R"({"enabled": true})");
    // Both flags are on, and multi_take wins: the two objects are not written together. Turning
    // multiTake off below lets the drift reference appear.
    EXPECT_FALSE (parsed["sweep_params"].hasProperty ("clock_drift_ref"));

    r.multiTake = false;
    parsed = juce::JSON::parse (buildSessionMetadataJson (r));
    EXPECT_EQ (juce::JSON::toString (parsed["sweep_params"]["clock_drift_ref"], true),
               R"({"enabled": true, "nominal_spacing": 7, "extended_total": 0})");
}

TEST (SessionMetadata, WritesIntoTheSessionFolderOnly)
{
    // createTempFile only picks an unused name and creates nothing, so the first write meets a
    // folder that does not exist.
    const auto folder = juce::File::createTempFile ("session");
    auto r = sample();
    r.sessionFolder = folder;
    EXPECT_FALSE (writeSessionMetadata (r)); // no folder: nothing made
    EXPECT_FALSE (folder.exists());
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (writeSessionMetadata (r));
    const auto first = folder.getChildFile ("session_metadata.json").loadFileAsString();
    struct stat info
    {};
    ASSERT_EQ (::stat (folder.getChildFile ("session_metadata.json").getFullPathName().toRawUTF8(), &info), 0);
    // The mask removes the file type bits and keeps all permission bits, so only the owner may
    // read or write, and no special bit may be set.
    EXPECT_EQ (info.st_mode & 07777, 0600u) << "the user's own record";
    r.headroom_db = -6.5f;
    ASSERT_TRUE (writeSessionMetadata (r));
    const auto second = folder.getChildFile ("session_metadata.json").loadFileAsString();
    // The second write replaces the first file completely: nothing is appended, and only the
    // headroom value differs.
    EXPECT_EQ (second, first.replace ("\"headroom_db\": -3.0", "\"headroom_db\": -6.5"));
    // If the headroom text were not found, replace would return the first text unchanged, and the
    // check above would pass even if nothing had been rewritten.
    EXPECT_NE (second, first);
    folder.deleteRecursively();
}
} // namespace
} // namespace RezovErizo::Wizard

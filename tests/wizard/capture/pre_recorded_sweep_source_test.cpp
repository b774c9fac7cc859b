// The measurement sweep source: loading WAV files and images, the parameters carried by
// "sss_" file names, and rendering with its position.

#include "support/realtime_guard.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/pre_recorded_sweep_source.h"
#include "wizard/audio/capture/profile_sweep.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo::Wizard;

constexpr int fileSamples = 48000;

/** A mono 24-bit WAV image of a ramp: sample i is (i % 100) / 200. */
juce::MemoryBlock rampWav (int samples, double rate)
{
    // The values run from 0 to 0.495 and start again at every hundredth sample, so the writer
    // never has to clip; sample 150, for example, is 50 / 200 = 0.25.
    juce::AudioBuffer<float> audio (1, samples);
    for (int i = 0; i < samples; ++i)
        audio.setSample (0, i, (float) (i % 100) / 200.0f);
    juce::MemoryBlock bytes;
    {
        // On success the writer takes ownership of this stream and deletes it. When
        // createWriterFor returns null the ownership stays here, hence the delete in the failure
        // branch. The inner scope matters too: the writer must be destroyed before bytes is
        // returned, because that is when the header gets its final sizes and the stream trims the
        // block to what was written.
        auto* stream = new juce::MemoryOutputStream (bytes, false);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream, rate, 1, 24, {}, 0));
        if (writer == nullptr)
            delete stream;
        else
            writer->writeFromAudioSampleBuffer (audio, 0, samples);
    }
    return bytes;
}

/** A WAV header of 8-bit mono PCM whose data chunk claims 4294967280 samples. */
juce::MemoryBlock overlongWavHeader()
{
    // JUCE writes these integers little-endian, as RIFF wants them. Only 64 bytes of audio follow
    // the header, so the huge length exists as a claim alone and the image stays tiny.
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    out.writeInt ((int) 0xfffffff8u);
    out.write ("WAVEfmt ", 8);
    out.writeInt (16);
    out.writeShort (1); // PCM
    out.writeShort (1); // mono
    out.writeInt (48000);
    out.writeInt (48000);
    // One byte per frame makes the byte count of the data chunk equal to its sample count:
    // 0xfffffff0 is 4294967280 samples, which is above the 2147483647 that an int sample count can
    // hold.
    out.writeShort (1);
    out.writeShort (8);
    out.write ("data", 4);
    out.writeInt ((int) 0xfffffff0u);
    for (int i = 0; i < 64; ++i)
        out.writeByte ((char) 0x80);
    return out.getMemoryBlock();
}

// Matches the whole message, not a part of it. A level or channel of -1 accepts any value. Lines
// from earlier steps of the same test stay visible, so a hit shows that the line was logged at
// some point, not that the latest call logged it.
bool logHas (const WizardDebugLogger& logger, const juce::String& line, int level = -1, int channel = -1)
{
    for (const auto& entry : logger.snapshot().lines)
        if (entry.message == line && (level < 0 || entry.level == level) && (channel < 0 || entry.channel == channel))
            return true;
    return false;
}

class PreRecordedSweepSourceTest : public ::testing::Test
{
protected:
    void TearDown() override { folder.deleteRecursively(); }

    juce::File writeRamp (const juce::String& name, int samples = fileSamples)
    {
        const auto file = folder.getChildFile (name);
        const auto bytes = rampWav (samples, 48000.0);
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }

    // A folder of this test's own: test cases run as parallel processes.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("sweep-source-" + juce::Uuid().toString());
    // Declared before source, which is given its address: members are destroyed in reverse order,
    // so the logger outlives the source.
    WizardDebugLogger logger;
    PreRecordedSweepSource source { &logger };

    // The initialiser is what makes the folder on disk, before any test body runs. It has to stay
    // below folder, since members are initialised in the order of their declaration.
    bool created = folder.createDirectory().wasOk();
};

TEST_F (PreRecordedSweepSourceTest, LoadsAWavFileWithItsRecordAndLogLines)
{
    const auto file = writeRamp ("ramp.wav");
    // Preparing is refused while nothing is loaded; the same call succeeds after the load below.
    EXPECT_FALSE (source.prepareToPlay (512, 48000.0));
    ASSERT_TRUE (source.loadFromFile (file));
    EXPECT_TRUE (source.isLoaded());
    EXPECT_TRUE (source.prepareToPlay (512, 48000.0));

    const auto& record = source.getSweepMetadata();
    EXPECT_TRUE (record.valid);
    EXPECT_TRUE (record.fromFile);
    EXPECT_EQ (record.name, "ramp.wav");
    EXPECT_EQ (record.sourceName, "ramp.wav");
    EXPECT_EQ (record.sampleRate, 48000.0);
    EXPECT_EQ (record.totalSamples, fileSamples);
    // 48000 samples at 48000 Hz give exactly 1.0, so an exact comparison of doubles holds.
    EXPECT_EQ (record.durationSeconds, 1.0);
    // A name without the "sss_" prefix carries no parameters, so the sweep fields stay 0 while the
    // load itself succeeds.
    EXPECT_EQ (record.f1, 0.0);
    EXPECT_EQ (record.sweepLengthSamples, 0);

    EXPECT_TRUE (logHas (logger, "=== PreRecordedSweepSource::loadFromFile START ===", WizardDebugLogger::info));
    EXPECT_TRUE (logHas (logger, "PreRecordedSweepSource::loadFromFile: " + file.getFullPathName()));
    EXPECT_TRUE (logHas (logger, "  File exists: yes"));
    EXPECT_TRUE (logHas (logger, "  File size: " + juce::String (file.getSize()) + " bytes"));
    EXPECT_TRUE (logHas (logger, "  Can read: yes"));
    EXPECT_TRUE (logHas (logger, "Successfully loaded sweep file: ramp.wav"));
    EXPECT_TRUE (logHas (logger, "  Total samples: 48000"));
}

TEST_F (PreRecordedSweepSourceTest, FileNamesCarryTheSweepParameters)
{
    struct Case
    {
        const char* name;
        double f1;
        double f2;
        std::int64_t length;
        std::int64_t start;
    };
    // Counting from 0 between underscores, field 2 is the sweep length, field 7 the start silence,
    // fields 11 and 12 the whole and decimal part of f1, and 14 and 15 those of f2. At least 16
    // fields are needed, and further ones are ignored. Trailing letters are dropped, so "4800s"
    // reads as 4800, and text without digits reads as 0. The prefix and the ".wav" ending are
    // matched by case: the "SSS_" and ".WAV" rows load their audio but give no parameters.
    const Case cases[] = {
        { "sss_1_2_3_4_5_6_7_8_9_10_11_12_13_14.wav", 0, 0, 0, 0 }, // 15 fields
        { "sss_a_30000_c_d_e_f_4800_h_i_j_19_5hz_m_24000_0hz.wav", 19.5, 24000, 30000, 4800 },
        { "sss_a_30000_c_d_e_f_4800_h_i_j_19_5_m_24000_25.wav", 19.5, 24000.25, 30000, 4800 },
        { "sss_a_30000x_c_d_e_f_4800s_h_i_j_20hz_0_m_22050_hz_extra_fields.wav", 20, 22050, 30000, 4800 },
        { "sss_a_length_c_d_e_f_start_h_i_j_x_y_m_z_w.wav", 0, 0, 0, 0 },
        { "SSS_a_30000_c_d_e_f_4800_h_i_j_19_5_m_24000_0.wav", 0, 0, 0, 0 },
        { "sss_a_30000_c_d_e_f_4800_h_i_j_19_5_m_24000_0.WAV", 0, 0, 0, 0 },
        { "sweep_a_30000_c_d_e_f_4800_h_i_j_19_5_m_24000_0.wav", 0, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (source.loadFromFile (writeRamp (c.name)));
        const auto& record = source.getSweepMetadata();
        EXPECT_EQ (record.f1, c.f1);
        EXPECT_EQ (record.f2, c.f2);
        EXPECT_EQ (record.sweepLengthSamples, c.length);
        EXPECT_EQ (record.sweepStartSample, c.start);
        // The end is derived rather than read from the name: 4800 + 30000 = 34800 for the rows
        // that parse, and 0 for the others.
        EXPECT_EQ (record.sweepEndSample, c.start + c.length);
        EXPECT_EQ (record.totalSamples, fileSamples);
    }
    // The log has gathered the lines of every case by now. The f2 line can come only from the row
    // ending in 24000_25, the others from more than one row.
    EXPECT_TRUE (logHas (logger, "Parsed sweep metadata from filename:"));
    EXPECT_TRUE (logHas (logger, "  f1: 19.500000 Hz"));
    EXPECT_TRUE (logHas (logger, "  f2: 24000.25 Hz"));
    EXPECT_TRUE (logHas (logger, "  Sweep length: 30000 samples"));
    EXPECT_TRUE (logHas (logger, "  Start silence: 4800 samples"));
}

TEST_F (PreRecordedSweepSourceTest, CountsOutsideTheFileReadAsZeroAndAreLogged)
{
    struct Case
    {
        const char* name;
        std::int64_t length;
        std::int64_t start;
        const char* logLine;
    };
    // Each count is checked against the file's length separately, and a bad one does not discard
    // its neighbour: a length of 48001 becomes 0 while the start of 100 survives. A length of
    // exactly 48000 is still accepted. The 23-digit number is held at the largest 64-bit value
    // instead of wrapping round to something that might look plausible.
    const Case cases[] = {
        { "sss_a_48001_c_d_e_f_100_h_i_j_19_5_m_24000_0.wav", 0, 100,
          "Sweep file name gives a sweep length of 48001 samples, outside the file's 48000 samples - read as 0" },
        { "sss_a_48000_c_d_e_f_99999999999_h_i_j_19_5_m_24000_0.wav", 48000, 0,
          "Sweep file name gives a start silence of 99999999999 samples, outside the file's 48000 samples - read as 0" },
        { "sss_a_99999999999999999999999_c_d_e_f_0_h_i_j_19_5_m_24000_0.wav", 0, 0,
          "Sweep file name gives a sweep length of 9223372036854775807 samples, outside the file's 48000 samples - read as 0" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (source.loadFromFile (writeRamp (c.name)));
        EXPECT_EQ (source.getSweepMetadata().sweepLengthSamples, c.length);
        EXPECT_EQ (source.getSweepMetadata().sweepStartSample, c.start);
        EXPECT_TRUE (logHas (logger, c.logLine, WizardDebugLogger::warning, WizardDebugLogger::gen));
    }
}

TEST_F (PreRecordedSweepSourceTest, LoadsAMemoryImageUnderItsGivenName)
{
    // A length and a rate unlike those of the file tests show that both come from the image. The
    // name passed in is parsed just as a file's name is: 200 + 600 puts the sweep's end at 800.
    const auto bytes = rampWav (1000, 96000.0);
    ASSERT_TRUE (source.loadFromMemory (bytes.getData(), bytes.getSize(), "sss_a_600_c_d_e_f_200_h_i_j_19_5_m_48000_0.wav"));
    const auto& record = source.getSweepMetadata();
    EXPECT_EQ (record.name, "sss_a_600_c_d_e_f_200_h_i_j_19_5_m_48000_0.wav");
    EXPECT_EQ (record.sampleRate, 96000.0);
    EXPECT_EQ (record.totalSamples, 1000);
    EXPECT_EQ (record.sweepEndSample, 800);
    EXPECT_EQ (record.f2, 48000.0);
    EXPECT_FALSE (logHas (logger, "=== PreRecordedSweepSource::loadFromFile START ==="));
}

TEST_F (PreRecordedSweepSourceTest, AFailedLoadLeavesNothingReported)
{
    ASSERT_TRUE (source.loadFromFile (writeRamp ("ramp.wav")));
    const juce::String garbageText ("not an audio file at all");
    // This is a pointer into garbageText, so that string has to stay in scope for as long as the
    // cases run. The size taken from it below includes the terminating null.
    const auto garbage = garbageText.toUTF8();
    const auto overlong = overlongWavHeader();
    const auto overlongFile = folder.getChildFile ("overlong.wav");
    overlongFile.replaceWithData (overlong.getData(), overlong.getSize());
    const auto garbageFile = folder.getChildFile ("garbage.wav");
    garbageFile.replaceWithText ("not an audio file at all");

    struct Case
    {
        const char* what;
        std::function<bool()> load;
    };
    // The lambdas hold references to the locals above and run only in the loop below. The null
    // image comes with a size of 100, so the size alone must not lead to a read.
    const Case cases[] = {
        { "missing file", [&] { return source.loadFromFile (folder.getChildFile ("missing.wav")); } },
        { "empty path", [&] { return source.loadFromFile (juce::File()); } },
        { "garbage file", [&] { return source.loadFromFile (garbageFile); } },
        { "garbage image", [&] { return source.loadFromMemory (garbage.getAddress(), garbage.sizeInBytes(), "g.wav"); } },
        { "no image", [&] { return source.loadFromMemory (nullptr, 100, "none.wav"); } },
        { "overlong image", [&] { return source.loadFromMemory (overlong.getData(), overlong.getSize(), "o.wav"); } },
        { "overlong file", [&] { return source.loadFromFile (overlongFile); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Every case starts from a good load with its position moved to 10. Without that, the
        // checks below would pass on a source that had never held anything, and would not show
        // that a failed load clears the earlier sweep.
        ASSERT_TRUE (source.loadFromFile (writeRamp ("ramp.wav")));
        source.setPosition (10);
        EXPECT_FALSE (c.load());
        EXPECT_FALSE (source.isLoaded());
        EXPECT_FALSE (source.getSweepMetadata().valid);
        EXPECT_EQ (source.getSweepMetadata().totalSamples, 0);
        EXPECT_EQ (source.getPosition(), 0);
        EXPECT_EQ (source.getProgress(), 0.0);

        juce::AudioBuffer<float> block (2, 64);
        block.clear();
        // A stray sample stands in for old buffer content: a source with nothing loaded must write
        // silence over it, not leave the block alone.
        block.setSample (0, 3, 1.0f);
        source.getNextAudioBlock (juce::AudioSourceChannelInfo (block));
        // With two arguments getMagnitude takes a start and a length and covers all channels; the
        // calls with three arguments elsewhere name the channel first.
        EXPECT_EQ (block.getMagnitude (0, 64), 0.0f);
    }

    EXPECT_TRUE (logHas (logger, "  File exists: no"));
    EXPECT_TRUE (logHas (logger, "  File size: 0 bytes"));
    EXPECT_TRUE (logHas (logger, "Failed to create reader for file: missing.wav", WizardDebugLogger::error, WizardDebugLogger::gen));
    EXPECT_TRUE (logHas (logger, "Failed to create reader for file: garbage.wav"));
    EXPECT_TRUE (logHas (logger, "  Registered formats: WAV, AIFF, etc.", WizardDebugLogger::error));
    EXPECT_TRUE (logHas (logger, "Sweep audio too long to load: 4294967280 samples in o.wav", WizardDebugLogger::error));
    EXPECT_TRUE (logHas (logger, "Sweep audio too long to load: 4294967280 samples in overlong.wav"));
    // The image load fails as well, but does not report itself as a file.
    EXPECT_FALSE (logHas (logger, "Failed to create reader for file: g.wav"));
}

TEST_F (PreRecordedSweepSourceTest, PositionsStayInsideTheSweep)
{
    // The take is 100 samples of silence, 2000 of sweep and 100 of silence, 2200 in all. The
    // record passed along repeats those numbers, with the sweep's end at 100 + 2000 = 2100.
    const auto take = generateTakeFromProfile ({ 48000, 20.0, 24000.0, 2000, 100, 100, 2200 });
    source.fillGenerated (take.samples, { {}, true, 48000.0, 2200, 2200.0 / 48000.0, 20.0, 24000.0, 100, 2100, 2000, false, {} });
    ASSERT_TRUE (source.isLoaded());
    EXPECT_FALSE (source.getSweepMetadata().fromFile);

    struct Case
    {
        std::int64_t set;
        std::int64_t expected;
    };
    // Positions are clamped to 0 to 2200 inclusive. The total itself is a legal position and means
    // that the sweep has finished.
    for (const auto c : { Case { -5, 0 }, Case { 0, 0 }, Case { 1234, 1234 }, Case { 2200, 2200 }, Case { 999999, 2200 } })
    {
        source.setPosition (c.set);
        EXPECT_EQ (source.getPosition(), c.expected) << c.set;
    }
    source.resetPosition();
    EXPECT_EQ (source.getPosition(), 0);
}

TEST_F (PreRecordedSweepSourceTest, RendersChannelZeroUntilTheEndThenSilence)
{
    const auto take = generateTakeFromProfile ({ 48000, 20.0, 24000.0, 2000, 100, 100, 2200 });
    source.fillGenerated (take.samples, { {}, true, 48000.0, 2200, 2200.0 / 48000.0, 20.0, 24000.0, 100, 2100, 2000, false, {} });

    // Blocks of 512 at offset 8 in a 3-channel buffer whose other channels hold 0.5.
    juce::AudioBuffer<float> block (3, 520);
    // Filled outside the counted lambda, so the vector's own growth is not charged to the audio
    // callback.
    std::vector<float> rendered;
    for (int b = 0; b < 4; ++b)
    {
        for (int ch = 0; ch < 3; ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.5f, 520);
        const auto counts = RezovErizo::Testing::countRealtimeViolations (
            [&] { source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 8, 512)); });
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.locks, 0);
        rendered.insert (rendered.end(), block.getReadPointer (0, 8), block.getReadPointer (0, 8) + 512);
        // Sample 7 lies just before the region that starts at 8 and must keep its fill. While the
        // sweep plays, channels 1 and 2 are left alone even inside the region.
        EXPECT_EQ (block.getSample (0, 7), 0.5f);
        EXPECT_EQ (block.getMagnitude (1, 0, 520), 0.5f);
        EXPECT_EQ (block.getMagnitude (2, 0, 520), 0.5f);
    }
    ASSERT_EQ (rendered.size(), 2048u);
    EXPECT_TRUE (std::equal (rendered.begin(), rendered.end(), take.samples.begin()));
    EXPECT_EQ (source.getPosition(), 2048);
    EXPECT_DOUBLE_EQ (source.getProgress(), 2048.0 / 2200.0);

    // The sweep ends inside this block: the rest of channel 0 is zeroed, the others kept.
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 8, 512));
    // Four blocks have used 2048 of the 2200 samples, which leaves 152 for this one. Channel 0
    // still holds the previous block, so the zeros after those 152 samples must have been written
    // by this call.
    EXPECT_TRUE (std::equal (block.getReadPointer (0, 8), block.getReadPointer (0, 8 + 152), take.samples.begin() + 2048));
    EXPECT_EQ (block.getMagnitude (0, 8 + 152, 512 - 152), 0.0f);
    EXPECT_EQ (block.getMagnitude (1, 0, 520), 0.5f);
    EXPECT_EQ (source.getProgress(), 1.0);

    // Past the end: silence in every channel of the region, progress stays 1.
    for (int ch = 0; ch < 3; ++ch)
        juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.5f, 520);
    // Once the position is at the end, the whole region is cleared in all three channels, unlike
    // the block before, which kept channels 1 and 2. Samples outside the region still survive.
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 8, 512));
    for (int ch = 0; ch < 3; ++ch)
    {
        EXPECT_EQ (block.getMagnitude (ch, 8, 512), 0.0f) << ch;
        EXPECT_EQ (block.getSample (ch, 7), 0.5f) << ch;
    }
    EXPECT_EQ (source.getPosition(), 2200);
    EXPECT_EQ (source.getProgress(), 1.0);
}
} // namespace

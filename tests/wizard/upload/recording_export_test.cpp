// The recording export: what SciPy reads back from the file, the refused recordings and
// targets, and the replacement of an existing recording only by a complete file.

#include <gtest/gtest.h>

#include "wizard/upload/recording_export.h"

#include <juce_core/juce_core.h>

#include <cstring>
#include <vector>

namespace
{
using RezovErizo::Wizard::exportRecordingToWav;

struct ScipyRead
{
    juce::var header; // rate, dtype, shape, chunks
    std::vector<float> samples;
};

/** Runs the SciPy reader on the file; the test fails when it does not finish cleanly. */
ScipyRead readWithScipy (const juce::File& wav)
{
    // The reader's output lands beside the recording, mic-48000.wav giving mic-48000.read, so it
    // is deleted with the scratch folder but counts among that folder's files.
    const auto out = wav.getSiblingFile (wav.getFileNameWithoutExtension() + ".read");
    juce::ChildProcess process;
    const juce::StringArray command { "/usr/bin/python3", juce::String (REZOVERIZO_TEST_SUPPORT_DIR) + "/read_wav_with_scipy.py",
                                      wav.getFullPathName(), out.getFullPathName() };
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void.
    EXPECT_TRUE (process.start (command));
    const auto output = process.readAllProcessOutput();
    EXPECT_EQ (process.getExitCode(), 0u) << output;

    juce::MemoryBlock bytes;
    out.loadFileAsData (bytes);
    ScipyRead read;
    const auto* data = static_cast<const char*> (bytes.getData());
    // The output is one line of JSON followed by the raw samples. The first newline separates
    // them, so the header must not contain one itself.
    const auto newline = std::find (data, data + bytes.getSize(), '\n');
    read.header = juce::JSON::parse (juce::String (data, (size_t) (newline - data)));
    const auto sampleBytes = (size_t) (data + bytes.getSize() - (newline + 1));
    read.samples.resize (sampleBytes / sizeof (float));
    // Copied and not cast, because the samples start wherever the header ends, which need not be a
    // valid address for a float. 48013 samples take 192052 bytes.
    std::memcpy (read.samples.data(), newline + 1, read.samples.size() * sizeof (float));
    return read;
}

/** A fresh folder, deleted with everything in it. */
struct ScratchFolder
{
    // createTempFile only picks an unused name, so the folder is made here; the member below is
    // initialised before this body runs.
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
    juce::File getFile() const { return folder; }
    juce::File folder = juce::File::createTempFile ("export");
};

// A sine of amplitude 0.7 plus a slow rise of 1e-7 per sample. At the lengths used here it stays
// below 1, so nothing clips, and the rise is finer than a 24-bit step of about 1.19e-7, so
// rounding to integer samples would show. All channels are alike.
juce::AudioBuffer<float> rampRecording (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (ch, i, std::sin (0.01f * (float) i) * 0.7f + 1.0e-7f * (float) i);
    return buffer;
}

TEST (RecordingExport, ScipyReadsTheRateAndTheSamplesExactly)
{
    ScratchFolder folder;
    ASSERT_TRUE (folder.getFile().isDirectory());
    for (const double rate : { 48000.0, 96000.0 })
    {
        const auto target = folder.getFile().getChildFile ("mic-" + juce::String ((int) rate) + ".wav");
        // The odd length is no multiple of a usual block size, so a lost or padded last block
        // would change the count.
        const auto recording = rampRecording (1, 48013);
        juce::String error;
        ASSERT_TRUE (exportRecordingToWav (target, recording, &error, rate)) << error;
        EXPECT_TRUE (error.isEmpty());

        const auto read = readWithScipy (target);
        EXPECT_EQ ((int) read.header["rate"], (int) rate);
        EXPECT_EQ (read.header["dtype"].toString(), "float32");
        // SciPy gives a mono file a shape with one dimension; a second one would mean that
        // channels were written.
        ASSERT_EQ (read.header["shape"].size(), 1);
        ASSERT_EQ (read.samples.size(), 48013u);
        // A comparison of bytes, with no tolerance: the smallest conversion or rounding of a
        // sample fails.
        EXPECT_EQ (std::memcmp (read.samples.data(), recording.getReadPointer (0), read.samples.size() * sizeof (float)), 0);

        // RIFF, the writer's fixed-size padding, the format and the data: no metadata chunk.
        juce::StringArray chunks;
        for (const auto& id : *read.header["chunks"].getArray())
            chunks.add (id.toString());
        for (const auto* metadata : { "LIST", "bext", "iXML", "axml", "smpl", "inst", "cue ", "acid", "Trkn" })
            EXPECT_FALSE (chunks.contains (metadata)) << metadata;
        // Chunk ids have four characters, so the space after fmt belongs to the name.
        EXPECT_TRUE (chunks.contains ("fmt ")) << chunks.joinIntoString (",");
        EXPECT_TRUE (chunks.contains ("data"));
    }
}

TEST (RecordingExport, RefusesWhatItCannotWriteAndKeepsTheOldRecording)
{
    ScratchFolder folder;
    ASSERT_TRUE (folder.getFile().isDirectory());
    const auto existing = folder.getFile().getChildFile ("kept.wav");
    ASSERT_TRUE (existing.replaceWithText ("the previous recording"));
    const auto notAFolder = folder.getFile().getChildFile ("plain-file");
    ASSERT_TRUE (notAFolder.replaceWithText ("x"));
    const auto aFolder = folder.getFile().getChildFile ("a-folder.wav");
    ASSERT_TRUE (aFolder.createDirectory());
    ASSERT_TRUE (aFolder.getChildFile ("take.json").replaceWithText ("{}")); // a folder in use: never replaced

    struct Case
    {
        const char* name;
        juce::File target;
        juce::AudioBuffer<float> recording;
        juce::String error;
    };
    // The parent of this path is a regular file, so neither the folder nor the recording can be
    // created, whatever the user's rights.
    const auto unwritable = notAFolder.getChildFile ("mic.wav");
    // The first three entries aim at the existing recording, to show that a refusal leaves it
    // alone. The buffer with no channels must report the mono error and not the empty one, so the
    // channel count is judged first.
    const Case cases[] = {
        { "stereo", existing, rampRecording (2, 100), "Recording must be mono (mic only) for export" },
        { "no channels", existing, juce::AudioBuffer<float> (0, 0), "Recording must be mono (mic only) for export" },
        { "empty", existing, juce::AudioBuffer<float> (1, 0), "Recording is empty" },
        { "folder that cannot hold files", unwritable, rampRecording (1, 100),
          "Could not create output file: " + unwritable.getFullPathName() },
        { "target is a folder with files", aFolder, rampRecording (1, 100), "Could not create output file: " + aFolder.getFullPathName() },
    };
    for (const auto& c : cases)
    {
        juce::String error;
        EXPECT_FALSE (exportRecordingToWav (c.target, c.recording, &error, 48000.0)) << c.name;
        EXPECT_EQ (error, c.error) << c.name;
        // The error pointer is optional, so each refusal is repeated without one.
        EXPECT_FALSE (exportRecordingToWav (c.target, c.recording, nullptr, 48000.0)) << c.name;
    }
    EXPECT_EQ (existing.loadFileAsString(), "the previous recording");
    EXPECT_TRUE (aFolder.isDirectory());
    // Nothing is left beside the targets: the three files made above and no temporary file.
    EXPECT_EQ (folder.getFile().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 3);
    // Counted again with hidden files, so a temporary file with a leading dot is noticed too. The
    // search does not descend, so take.json is not among the three.
    EXPECT_EQ (folder.getFile().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 3);
}

TEST (RecordingExport, ReplacesAnExistingRecordingWhole)
{
    ScratchFolder folder;
    ASSERT_TRUE (folder.getFile().isDirectory());
    const auto target = folder.getFile().getChildFile ("mic.wav");
    // The first recording is much longer, 384000 bytes of samples against 4000, so old data left
    // behind by writing over it in place would show up in the count or the samples.
    ASSERT_TRUE (exportRecordingToWav (target, rampRecording (1, 96000), nullptr, 48000.0));
    const auto shorter = rampRecording (1, 1000);
    ASSERT_TRUE (exportRecordingToWav (target, shorter, nullptr, 48000.0));

    const auto read = readWithScipy (target);
    ASSERT_EQ (read.samples.size(), 1000u);
    EXPECT_EQ (std::memcmp (read.samples.data(), shorter.getReadPointer (0), 1000 * sizeof (float)), 0);
    // Only .wav files are counted, because the reader has left its own output in the same folder.
    EXPECT_EQ (folder.getFile().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*.wav"), 1);
}
} // namespace

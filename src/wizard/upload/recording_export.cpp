/*
 * Turns a mono float buffer into a WAV file that appears under its final name only when complete.
 * exportRecordingToWav checks the buffer and converts standard exceptions into a false result,
 * while writeWav does the file work. Each failure goes through fail, which stores the reason if
 * the caller wants one and returns false.
 */
#include "wizard/upload/recording_export.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <exception>
#include <memory>

namespace RezovErizo::Wizard
{
namespace
{
    bool fail (juce::String* errorText, const juce::String& text)
    {
        if (errorText != nullptr)
            *errorText = text;
        return false;
    }

    bool writeWav (const juce::File& target, const juce::AudioBuffer<float>& recording, juce::String* errorText,
                   double sampleRate)
    {
        // The temporary file is deleted by its destructor unless it was renamed over the target.
        juce::TemporaryFile temporary (target, juce::TemporaryFile::useHiddenFile);
        // Declared after `temporary`, so on an early return the stream is closed before the
        // temporary file is deleted.
        auto stream = std::make_unique<juce::FileOutputStream> (temporary.getFile(), 32768);
        if (! stream->openedOk())
            return fail (errorText, "Could not create output file: " + target.getFullPathName());

        juce::WavAudioFormat format;
        // The writer takes over the stream only on success. On null, `stream` still owns and
        // deletes it, which is why the release follows the null test.
        std::unique_ptr<juce::AudioFormatWriter> writer (
            format.createWriterFor (stream.get(), sampleRate, 1, 32, {}, 0));
        if (writer == nullptr)
            return fail (errorText, "Could not create WAV writer");
        stream.release(); // the writer owns it now

        if (! writer->writeFromAudioSampleBuffer (recording, 0, recording.getNumSamples()))
            return fail (errorText, "Failed to write audio data to WAV file");
        if (! writer->flush())
            return fail (errorText, "Failed to write audio data to WAV file");
        writer.reset(); // finishes the header and closes the file

        if (! temporary.overwriteTargetFileWithTemporary())
            return fail (errorText, "Could not create output file: " + target.getFullPathName());
        return true;
    }
} // namespace

bool exportRecordingToWav (const juce::File& target, const juce::AudioBuffer<float>& recording, juce::String* errorText,
                           double sampleRate)
{
    // A buffer with no channels at all also ends here, before its length is looked at.
    if (recording.getNumChannels() != 1)
        return fail (errorText, "Recording must be mono (mic only) for export");
    if (recording.getNumSamples() < 1)
        return fail (errorText, "Recording is empty");

    // Unwinding has already closed and removed the temporary file when the handler runs.
    try
    {
        return writeWav (target, recording, errorText, sampleRate);
    }
    catch (const std::exception& e)
    {
        return fail (errorText, juce::String ("Exception during WAV export: ") + e.what());
    }
}
} // namespace RezovErizo::Wizard

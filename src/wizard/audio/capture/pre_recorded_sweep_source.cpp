/*
 * Holds one mono sweep in memory and hands it out block by block from an atomic play position. The
 * sweep comes from a file, from encoded bytes in memory or from generated samples, and each way
 * ends with a filled buffer, a metadata record and the loaded flag. The flag is cleared at the
 * start of a load and set last, so block requests, progress and metadata fall back to silence, 0
 * and the default record in between, and stay there if the load fails. For files and named memory
 * data, the sweep's position and band are read from the name when it follows the expected pattern.
 */
#include "wizard/audio/capture/pre_recorded_sweep_source.h"

#include "common/diagnostics/wizard_debug_logger.h"

#include <algorithm>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// Field indexes count from 0, with the "sss" prefix as field 0. The highest index used is 15, so a
// name needs at least 16 fields before any is read.
constexpr int minimumNameFields = 16;
constexpr int sweepLengthField = 2;
constexpr int sweepStartField = 7;
constexpr int f1WholeField = 11;
constexpr int f1FractionField = 12;
constexpr int f2WholeField = 14;
constexpr int f2FractionField = 15;

/** The field's leading decimal digits (0 when there are none), saturating at the largest
    64-bit value. */
std::int64_t leadingDigits (const juce::String& field) noexcept
{
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (auto p = field.getCharPointer(); ! p.isEmpty() && juce::CharacterFunctions::isDigit (*p); ++p)
    {
        const int digit = (int) (*p - '0');
        // Tests for overflow before multiplying. With 922337203685477580 so far, a further 7 gives
        // exactly the largest value and passes, while an 8 would exceed it and saturates.
        if (value > (largest - digit) / 10)
            return largest;
        value = value * 10 + digit;
    }
    return value;
}

/** "19" and "5hz" read as 19.5: the two fields joined by a point, cut before any "hz". */
double frequencyFromFields (const juce::String& whole, const juce::String& fraction)
{
    auto text = whole + "." + fraction;
    // The search is for lower-case "hz"; text without it is parsed as it stands.
    const int unit = text.indexOf ("hz");
    if (unit >= 0)
        text = text.substring (0, unit);
    return text.getDoubleValue();
}
} // namespace

PreRecordedSweepSource::PreRecordedSweepSource (WizardDebugLogger* loggerToUse)
    : logger (loggerToUse)
{
    formatManager.registerBasicFormats();
}

bool PreRecordedSweepSource::loadFromFile (const juce::File& file)
{
    // Cleared before the file is looked at, so a failed load also leaves the previous sweep
    // unavailable.
    loaded.store (false);
    position.store (0);

    const bool named = file.getFullPathName().isNotEmpty();
    const bool exists = named && file.exists();
    log (WizardDebugLogger::info, WizardDebugLogger::audio, "=== PreRecordedSweepSource::loadFromFile START ===");
    log (WizardDebugLogger::info, WizardDebugLogger::audio, "PreRecordedSweepSource::loadFromFile: " + file.getFullPathName());
    log (WizardDebugLogger::info, WizardDebugLogger::audio, juce::String ("  File exists: ") + (exists ? "yes" : "no"));
    log (WizardDebugLogger::info, WizardDebugLogger::audio,
         "  File size: " + juce::String (exists ? file.getSize() : (juce::int64) 0) + " bytes");
    log (WizardDebugLogger::info, WizardDebugLogger::audio,
         juce::String ("  Can read: ") + (exists && file.hasReadAccess() ? "yes" : "no"));

    // An empty path skips the format search and takes the same failure path as an unreadable file.
    std::unique_ptr<juce::AudioFormatReader> reader (named ? formatManager.createReaderFor (file) : nullptr);
    if (reader == nullptr)
    {
        log (WizardDebugLogger::error, WizardDebugLogger::gen, "Failed to create reader for file: " + file.getFileName());
        log (WizardDebugLogger::error, WizardDebugLogger::gen, "  Registered formats: WAV, AIFF, etc.");
        return false;
    }
    return loadFromReader (*reader, file.getFileName(), true);
}

// The stream reads the caller's bytes in place. They are needed just for the duration of the call,
// since the samples are decoded into the sweep buffer before it returns. Null data counts as an
// empty stream.
bool PreRecordedSweepSource::loadFromMemory (const void* data, size_t sizeInBytes, const juce::String& name)
{
    loaded.store (false);
    position.store (0);

    // One stream over the caller's bytes, rewound for every format that declines it; the
    // reader that accepts it takes it over.
    auto stream = std::make_unique<juce::MemoryInputStream> (data, data != nullptr ? sizeInBytes : 0, false);
    std::unique_ptr<juce::AudioFormatReader> reader;
    for (int i = 0; i < formatManager.getNumKnownFormats() && reader == nullptr; ++i)
    {
        // The false argument keeps a declining format from deleting the stream, which the next
        // format still needs.
        reader.reset (formatManager.getKnownFormat (i)->createReaderFor (stream.get(), false));
        if (reader != nullptr)
            stream.release();
        else
            stream->setPosition (0);
    }
    if (reader == nullptr)
        return false;
    return loadFromReader (*reader, name, false);
}

bool PreRecordedSweepSource::loadFromReader (juce::AudioFormatReader& reader, const juce::String& name, bool logDetails)
{
    // The buffer is addressed with int sample counts.
    const auto length = reader.lengthInSamples;
    if (length < 0 || length > std::numeric_limits<int>::max())
    {
        log (WizardDebugLogger::error, WizardDebugLogger::gen,
             "Sweep audio too long to load: " + juce::String (length) + " samples in " + name);
        return false;
    }
    const int n = (int) length;
    sweepBuffer.setSize (1, n);
    // With both channel flags equal, the mono buffer receives the file's first channel.
    if (! reader.read (&sweepBuffer, 0, n, 0, false, false))
    {
        log (WizardDebugLogger::error, WizardDebugLogger::gen, "Failed to read sweep audio from: " + name);
        return false;
    }

    auto record = std::make_unique<SweepMetadata>();
    record->sampleRate = reader.sampleRate;
    record->totalSamples = length;
    // A rate of 0 gives a duration of 0 instead of a division by zero; 96000 samples at 48000 Hz
    // give 2 s.
    record->durationSeconds = reader.sampleRate > 0.0 ? (double) length / reader.sampleRate : 0.0;
    record->fromFile = true;
    record->valid = true;
    record->name = name;
    record->sourceName = name;
    parseFileNameMetadata (name, *record);

    if (logDetails)
    {
        log (WizardDebugLogger::info, WizardDebugLogger::audio, "Successfully loaded sweep file: " + name);
        log (WizardDebugLogger::info, WizardDebugLogger::audio, "  Sample rate: " + juce::String (reader.sampleRate) + " Hz");
        log (WizardDebugLogger::info, WizardDebugLogger::audio,
             "  Duration: " + juce::String (record->durationSeconds) + " seconds");
        log (WizardDebugLogger::info, WizardDebugLogger::audio, "  Total samples: " + juce::String (n));
    }
    metadata = std::move (record);
    // Set after buffer and metadata are in place, because readers of either test this flag first.
    loaded.store (true);
    return true;
}

// Names that don't match leave the record's sweep fields untouched, and the load still succeeds.
// Prefix and extension are matched case-sensitively.
void PreRecordedSweepSource::parseFileNameMetadata (const juce::String& name, SweepMetadata& record) const
{
    if (! name.startsWith ("sss_") || ! name.endsWith (".wav"))
        return;
    juce::StringArray fields;
    fields.addTokens (name.dropLastCharacters (4), "_", "");
    if (fields.size() < minimumNameFields)
        return;

    // A count that does not fit the file it names is no count.
    const auto countWithinFile = [this, &record] (std::int64_t value, const char* what) -> std::int64_t
    {
        // A saturated digit string ends here too: the file length was limited to the int range, so
        // the largest 64-bit value is out of range and becomes 0.
        if (value >= 0 && value <= record.totalSamples)
            return value;
        log (WizardDebugLogger::warning, WizardDebugLogger::gen,
             juce::String ("Sweep file name gives ") + what + " of " + juce::String (value) + " samples, outside the file's "
                 + juce::String (record.totalSamples) + " samples - read as 0");
        return 0;
    };
    record.sweepLengthSamples = countWithinFile (leadingDigits (fields[sweepLengthField]), "a sweep length");
    record.sweepStartSample = countWithinFile (leadingDigits (fields[sweepStartField]), "a start silence");
    record.f1 = frequencyFromFields (fields[f1WholeField], fields[f1FractionField]);
    record.f2 = frequencyFromFields (fields[f2WholeField], fields[f2FractionField]);
    // One past the sweep's last sample: a start silence of 2400 and a length of 48000 give 50400.
    record.sweepEndSample = record.sweepStartSample + record.sweepLengthSamples;

    log (WizardDebugLogger::info, WizardDebugLogger::audio, "Parsed sweep metadata from filename:");
    log (WizardDebugLogger::info, WizardDebugLogger::audio, "  f1: " + juce::String (record.f1, 6) + " Hz");
    log (WizardDebugLogger::info, WizardDebugLogger::audio, "  f2: " + juce::String (record.f2, 2) + " Hz");
    log (WizardDebugLogger::info, WizardDebugLogger::audio,
         "  Sweep length: " + juce::String (record.sweepLengthSamples) + " samples");
    log (WizardDebugLogger::info, WizardDebugLogger::audio,
         "  Start silence: " + juce::String (record.sweepStartSample) + " samples");
}

// The record is copied as given and not checked against the samples. Its totalSamples should match
// their number, because getProgress divides by it while playback runs to the end of the buffer.
void PreRecordedSweepSource::fillGenerated (const std::vector<float>& samples, const SweepMetadata& record)
{
    loaded.store (false);
    position.store (0);
    const int n = (int) std::min (samples.size(), (size_t) std::numeric_limits<int>::max());
    sweepBuffer.setSize (1, n);
    if (n > 0)
        sweepBuffer.copyFrom (0, 0, samples.data(), n);
    metadata = std::make_unique<SweepMetadata> (record);
    loaded.store (true);
}

// Block size and rate are ignored: the sweep is held ready in memory and is played sample for
// sample without rate conversion. The caller compares the rate in the metadata with the device's
// if it matters.
bool PreRecordedSweepSource::prepareToPlay (int, double)
{
    return isLoaded();
}

// Keeps the sweep, so it can be played again without reloading.
void PreRecordedSweepSource::releaseResources() {}

void PreRecordedSweepSource::resetPosition()
{
    position.store (0);
}

void PreRecordedSweepSource::setPosition (std::int64_t p)
{
    // Limited to 0 through the buffer length. For a buffer of 1000 samples, 1500 becomes 1000,
    // from where blocks are silent.
    position.store (p < 0 ? 0 : std::min (p, (std::int64_t) sweepBuffer.getNumSamples()));
}

std::int64_t PreRecordedSweepSource::getPosition() const
{
    return position.load();
}

void PreRecordedSweepSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // Audio thread: copies only, no allocation, no lock.
    const auto total = (std::int64_t) sweepBuffer.getNumSamples();
    const auto from = position.load();
    if (! loaded.load() || from >= total)
    {
        info.clearActiveBufferRegion();
        return;
    }
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    // Near the end the block is part sweep, part silence: at 900 of 1000 samples, a block of 256
    // copies 100 and clears 156. The position then stands at 1000 and the next block is cleared
    // entirely.
    const int count = (int) std::min (total - from, (std::int64_t) info.numSamples);
    if (info.buffer->getNumChannels() > 0)
    {
        // Writes channel 0 alone; further channels keep what the caller left in them.
        info.buffer->copyFrom (0, info.startSample, sweepBuffer, 0, (int) from, count);
        if (count < info.numSamples)
            info.buffer->clear (0, info.startSample + count, info.numSamples - count);
    }
    // Advances by the samples taken from the sweep, not by the block size, so the position does
    // not run past the end during playback.
    position.fetch_add (count);
}

bool PreRecordedSweepSource::isLoaded() const
{
    return loaded.load();
}

const SweepMetadata& PreRecordedSweepSource::getSweepMetadata() const
{
    // The reference points into the current record, which the next successful load or fill
    // replaces, so callers should not keep it across one.
    return metadata != nullptr && loaded.load() ? *metadata : defaultMetadata;
}

double PreRecordedSweepSource::getProgress() const
{
    if (! loaded.load() || metadata == nullptr || metadata->totalSamples <= 0)
        return 0.0;
    // Position 24000 of 96000 gives 0.25. The clamp covers a generated record whose total differs
    // from the buffer's length.
    return std::clamp ((double) position.load() / (double) metadata->totalSamples, 0.0, 1.0);
}

void PreRecordedSweepSource::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}
} // namespace RezovErizo::Wizard

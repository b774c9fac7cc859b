/*
 * Builds a ready-to-play sweep source for a sample rate. getSweepSource picks a table row, has
 * generateTakeFromProfile render it, describes it in a SweepMetadata record and installs both in a
 * new source that the caller then owns. Failures are logged and give a null pointer. The manager
 * itself holds just the logger, so calls do not affect one another.
 */
#include "wizard/audio/capture/sweep_resource_manager.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/pre_recorded_sweep_source.h"
#include "wizard/audio/capture/profile_sweep.h"

namespace RezovErizo::Wizard
{
SweepResourceManager::SweepResourceManager (WizardDebugLogger* sweepLogger) : logger (sweepLogger) {}

// Callers build the text before this null test, so the strings are made even when nothing is
// logged.
void SweepResourceManager::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

std::unique_ptr<ISweepSource> SweepResourceManager::getSweepSource (int rate, const MultiTakeProfile* profile)
{
    using L = WizardDebugLogger;
    log (L::info, L::audio, "getSweepSource called for sample rate: " + juce::String (rate)
                                + (profile != nullptr ? " (multi-take, take total " + juce::String (profile->totalSamples) + ")"
                                                      : juce::String()));

    // The source gets the same logger pointer without owning it, so the logger has to outlive the
    // source as well as this manager. On a failure below, the unique_ptr frees the source.
    auto source = std::make_unique<PreRecordedSweepSource> (logger);
    log (L::info, L::audio, juce::String ("Generating ") + (profile != nullptr ? "multi-take " : "")
                                + "sweep from params for sample rate: " + juce::String (rate));

    const auto fail = [&]() -> std::unique_ptr<ISweepSource> {
        log (L::error, L::gen, "Failed to generate sweep for sample rate " + juce::String (rate));
        return nullptr;
    };

    // The rate is checked against the single-sweep table even when a profile is given, so a
    // profile cannot bring in a rate outside the six.
    const auto* row = singleSweepProfileForRate (rate);
    if (row == nullptr)
    {
        log (L::error, L::gen, "Unsupported sample rate: " + juce::String (rate) + " Hz");
        return fail();
    }
    if (profile != nullptr)
    {
        // Playing a row at another rate would shift its frequencies and times, so a 48000 Hz
        // profile on a 96000 Hz device is refused, not converted.
        if (profile->rate != rate)
        {
            log (L::error, L::gen, "Multi-take profile rate mismatch: profile is " + juce::String (profile->rate)
                                       + " Hz, device is " + juce::String (rate) + " Hz");
            return fail();
        }
        row = profile;
    }

    const auto take = generateTakeFromProfile (*row);
    SweepMetadata record;
    record.valid = true;
    record.sampleRate = rate;
    record.totalSamples = row->totalSamples;
    // The cast keeps the fraction that integer division would drop: 358400 / 48000 is about 7.467
    // s, not 7.
    record.durationSeconds = (double) row->totalSamples / rate;
    record.f1 = row->f1;
    record.f2 = row->f2;
    record.sweepStartSample = row->startSilence;
    // One past the last sweep sample: 48000 + 262144 = 310144 for the current 48000 Hz multi-take
    // row. Widening the first operand makes the sum 64-bit.
    record.sweepEndSample = (std::int64_t) row->startSilence + row->sweepSamples;
    record.sweepLengthSamples = row->sweepSamples;
    // The record and the samples come from the same row, so the positions in the record fit the
    // audio.
    source->fillGenerated (take.samples, record);

    log (L::info, L::audio, "Generated sweep:");
    log (L::info, L::audio, "  Sample rate: " + juce::String (rate) + " Hz");
    log (L::info, L::audio, "  Total samples: " + juce::String (row->totalSamples));
    log (L::info, L::audio, "  Sweep length: " + juce::String (row->sweepSamples) + " samples");
    log (L::info, L::audio, "  Start silence: " + juce::String (row->startSilence) + " samples");
    log (L::info, L::audio, "  End silence: " + juce::String (row->endSilence) + " samples");
    log (L::info, L::audio, "  f1: " + juce::String (row->f1, 6) + " Hz");
    log (L::info, L::audio, "  f2: " + juce::String (row->f2, 2) + " Hz");
    log (L::info, L::audio, "  Duration: " + juce::String (record.durationSeconds, 3) + " s");
    log (L::info, L::audio, "Successfully generated sweep for " + juce::String (rate) + " Hz");
    return source;
}
} // namespace RezovErizo::Wizard

/*
 * Checks the open audio device, prepares one sweep capture on it and hands the capture to the
 * measurement processor, then switches the master audio callback to measurement mode and polls
 * until the audio side confirms it. Control runs from validation through buffer size, rate, sample
 * counts and channel into the processor's start, and a failed step ends whatever was already
 * begun. The completion handler sits between the processor and the status listener, so both the
 * manager and the handler hold the listener. Sweep lengths are cached per rate and session mode
 * and are shared by the capture start and the session metadata. Apart from the constructors and
 * destructor, methods that use the processor expect setProcessor to have run first.
 */
#include "wizard/audio/capture/measurement_manager.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/measurement_log_numbers.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/capture_processing/synchronized_sweep.h"
#include "wizard/dsp/fourth_order_high_pass.h"
#include "wizard/upload/recording_export.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace RezovErizo::Wizard
{
using L = WizardDebugLogger;

namespace
{
// The validation compares these with the table rate of the device, not with its raw reported rate.
constexpr std::array<int, 6> supportedRates { 44100, 48000, 88200, 96000, 176400, 192000 };

juce::String supportedRateList()
{
    // One decimal is kept, so 44100 is shown as "44.1 kHz" and 48000 as "48.0 kHz".
    juce::StringArray kHz;
    for (const int rate : supportedRates)
        kHz.add (juce::String (rate / 1000.0, 1) + " kHz");
    return kHz.joinIntoString (", ");
}

const char* yesNo (bool value)
{
    return value ? "YES" : "NO";
}

/** The master callback's counters at one moment. */
struct CallbackSnapshot
{
    // Only the difference of two snapshots is used: 1200 before and 1203 after a switch logs 3
    // callbacks.
    std::uint64_t callbacks = 0;
    std::int32_t lastMode = 0;

    static CallbackSnapshot of (const WizardAudioCallback& callback)
    {
        // The two values are read one after the other, not as one atomic pair, so a callback may
        // run between the reads.
        return { callback.callbackCount(), callback.lastModeSeen() };
    }
};
} // namespace

// Delegates first, so layer and logger are already initialised when the processor takes them.
// Because the delegated constructor has then completed, the destructor runs if creating the
// processor throws, which is why the destructor accepts a null processor.
MeasurementManager::MeasurementManager (WizardAudioDeviceManager& manager, WizardDebugLogger* debugLogger,
                                        SweepResourceManager* sweepResources, const MeasurementProcessorSettings& settings)
    : MeasurementManager (manager, debugLogger)
{
    setProcessor (std::make_unique<MeasurementAudioProcessor> (&layer, logger, sweepResources, settings));
}

// Leaves the processor null, so setProcessor must follow before a capture is started or stopped or
// an input channel is set.
MeasurementManager::MeasurementManager (WizardAudioDeviceManager& manager, WizardDebugLogger* debugLogger)
    : deviceManager (manager), logger (debugLogger), layer (manager), completion (&layer, debugLogger)
{
    info ("MeasurementManager created");
}

// Takes ownership and wires the processor up, once per manager. The completion handler learns of
// the processor before it becomes its listener, so an event that arrives early already finds the
// processor to act on.
void MeasurementManager::setProcessor (std::unique_ptr<MeasurementAudioProcessor> newProcessor)
{
    // The assertion acts in debug builds only; the calls below dereference the pointer in every
    // build.
    jassert (processor == nullptr && newProcessor != nullptr);
    processor = std::move (newProcessor);
    processor->setPairDeviceManager (&deviceManager);
    completion.setProcessor (processor.get());
    processor->setListener (&completion);
}

// Takes the wiring apart in dependency order: silence the listener, stop the capture, detach the
// audio callback and the handler, and only then free the processor.
MeasurementManager::~MeasurementManager()
{
    // The controller is going away with the manager: it hears nothing of this last stop.
    MeasurementManager::setStatusListener (nullptr);
    if (processor != nullptr)
    {
        // Its own stop: the pending decision dropped and a running capture ended as any
        // caller's stop ends it.
        MeasurementManager::stopMeasurement();
        // The master callback holds a plain pointer to the processor, so it must be cleared before
        // the reset below or the audio thread could reach a destroyed object.
        deviceManager.getMasterCallback().setMeasurementProcessor (nullptr);
        processor->setListener (nullptr);
        completion.setProcessor (nullptr);
        processor.reset();
    }
    info ("MeasurementManager destroyed");
}

// Writes to the log alone; without a logger the text is dropped.
void MeasurementManager::info (const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (L::info, L::audio, text);
}

// Also log only, so a path that calls just this tells its caller no more than the false it
// returns. Use reportError for what the status listener must hear.
void MeasurementManager::error (const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (L::error, L::gen, text);
}

// Two copies are kept in step: the manager's own for reportError, and the handler's for the
// capture events. Passing null silences both.
void MeasurementManager::setStatusListener (StatusListener* listener)
{
    statusListener = listener;
    completion.setStatusListener (listener);
}

void MeasurementManager::reportError (const juce::String& message)
{
    error ("MeasurementManager error: " + message);
    // The pointer is loaded once into a local, so the null test and the call use the same listener
    // even if another one is set in between.
    if (auto* listener = statusListener.load())
        listener->measurementError (message);
}

// The file gets the sample rate given in the description, not the device's current one, which may
// have changed since the recording was made. A failed write reaches the status listener with the
// exporter's own text.
bool MeasurementManager::exportRecording (const juce::File& file, const juce::AudioBuffer<float>& recording,
                                          const RecordingDescription& description)
{
    info ("Exporting recording to: " + file.getFullPathName());
    juce::String errorText;
    if (! exportRecordingToWav (file, recording, &errorText, description.sampleRate))
    {
        reportError (errorText);
        return false;
    }
    info ("Recording exported successfully: " + juce::String (recording.getNumSamples()) + " samples, "
          + juce::String (recording.getNumChannels()) + " channels");
    return true;
}

// Returns the block size the sweep buffer must cover, for example 512 when a running pair has 256
// on the output and 512 on the input. With no current device and no pair it returns 0, which is
// not a usable size.
int MeasurementManager::sessionBufferSize() const
{
    // A pair renders on the output device and records on the input device: the sweep
    // buffer must hold the larger of their blocks.
    auto* device = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    // In a pair this is the output side, and the input side is added further down.
    const int deviceBlock = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;
    if (! deviceManager.isPairRunning())
        return deviceBlock;
    auto* input = deviceManager.getPairInputDevice();
    const int inputBlock = input != nullptr ? std::max (0, input->getCurrentBufferSizeSamples()) : 0;
    const int larger = std::max (inputBlock, deviceBlock);
    return larger != 0 ? larger : deviceBlock;
}

//==============================================================================
bool MeasurementManager::startChannelMeasurement (int outputChannel, int takes)
{
    info ("=== PRE-MEASUREMENT VALIDATION ===");
    auto* device = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    if (device == nullptr)
    {
        error ("No audio device available!");
        return false;
    }

    info ("Device: " + device->getName());
    info ("Type: " + device->getTypeName());
    info (juce::String ("Open: ") + yesNo (device->isOpen()));
    info (juce::String ("Playing: ") + yesNo (device->isPlaying()));
    info ("Sample rate: " + juce::String (device->getCurrentSampleRate()) + " Hz");

    const int bufferSize = sessionBufferSize();
    info ("Buffer size: " + juce::String (bufferSize) + " samples");
    // Only a note in the log, as the capture goes on: 255 is warned about and 256 is not.
    if (bufferSize <= 255)
    {
        info ("WARNING: Very small buffer size detected!");
        info ("This may cause audio dropouts on some systems");
    }

    // An error the device already carries refuses the start here, since switchToMeasurementMode
    // would otherwise take the same error for a failed switch.
    if (const auto lastError = device->getLastError(); lastError.isNotEmpty())
    {
        error ("Device has existing error: " + lastError);
        return false;
    }

    // The raw rate is first mapped to a table rate, and that value is what the list is searched
    // for and what the messages show.
    const auto deviceRate = tableRateForDeviceRate (device->getCurrentSampleRate());
    if (std::find (supportedRates.begin(), supportedRates.end(), deviceRate) == supportedRates.end())
    {
        error ("Unsupported sample rate: " + juce::String (deviceRate) + " Hz. Supported: " + supportedRateList());
        reportError ("Your audio device is running at " + juce::String (deviceRate)
                     + " Hz which is not supported. Please set your device to one of: " + supportedRateList()
                     + ". We recommend 96 kHz for best results.");
        return false;
    }

    info ("=== VALIDATION PASSED ===");
    info ("Starting measurement - output channel: " + juce::String (outputChannel)
          + ", input channel: " + juce::String (inputChannel));
    if (outputChannel < 0)
    {
        reportError ("Invalid output channel index: " + juce::String (outputChannel));
        return false;
    }

    // A capture in progress must end before the sample counts, rate and buffer below are changed
    // under it.
    if (processor->isRecording() || processor->isMeasuring())
        stopMeasurement();

    // Fills the pre-roll, sweep and post-roll counts that setExactSampleCounts passes on below.
    computeSessionSweepParameters (deviceManager.getCurrentSampleRate());

    const double rate = deviceManager.getCurrentSampleRate();
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (! (rate > 0.0))
    {
        error ("No valid sample rate from audio device!");
        reportError ("No audio device sample rate available");
        return false;
    }

    // The device is looked up again, and 512 stands in when it has gone since the check at the
    // top.
    const int blockSize = deviceManager.getJuceDeviceManager().getCurrentAudioDevice() != nullptr ? sessionBufferSize() : 512;
    // Rate, buffer, sample counts and input channel must all be in place before startMeasurement,
    // which begins the capture with them.
    processor->setSampleRate (rate);
    processor->ensureSssBufferSize (blockSize);
    info ("Updated processor: sample rate " + plainNumber (rate) + " Hz, buffer " + juce::String (blockSize) + " samples");
    processor->setExactSampleCounts (preRollSamples, sweepSamples, postRollSamples);
    processor->setInputChannel (inputChannel);

    // Stays null for a single-sweep session, which tells startMeasurement that no multi-take row
    // applies.
    const MultiTakeProfile* profile = nullptr;
    if (multiTakeSession)
    {
        profile = multiTakeProfileForRate (frozenProfile, tableRateForDeviceRate (rate));
        // computeSessionSweepParameters falls back to default lengths when the row is missing, but
        // a multi-take capture needs the row itself, so it is refused here.
        if (profile == nullptr)
        {
            error ("No multi-take profile row for " + plainNumber (rate) + " Hz");
            reportError ("This sample rate is not supported for multi-take measurements.");
            return false;
        }
    }

    // With the callback already in measurement mode there is nothing to switch or verify, and the
    // start of the processor alone decides the result.
    if (deviceManager.getMasterCallback().getMode() == WizardAudioCallback::Measurement)
    {
        info ("Already in measurement mode - skipping mode switch");
        // Set before the start so that events of the new capture find their channel; a failed
        // start puts it back to -1.
        completion.setCurrentOutputChannel (outputChannel);
        if (processor->startMeasurement (outputChannel, takes, profile))
        {
            describeSessionSweep (rate);
            info ("Channel measurement started successfully (no mode switch)");
            return true;
        }
        info ("ERROR: startMeasurement failed (already reported by processor)");
        completion.setCurrentOutputChannel (-1);
        return false;
    }

    completion.setCurrentOutputChannel (outputChannel);
    // The processor is started before the mode switch, so it is ready when the audio callback
    // first enters measurement mode. Its own failures are already reported, hence only a log line
    // here.
    if (! processor->startMeasurement (outputChannel, takes, profile))
    {
        info ("ERROR: startMeasurement failed at " + plainNumber (rate) + " Hz (already reported by processor)");
        completion.setCurrentOutputChannel (-1);
        return false;
    }

    // Runs after the start because the sweep source the processor now holds tells whether a file
    // is played. It also runs before the switch, so the metadata is filled in even if the switch
    // then fails.
    describeSessionSweep (rate);
    if (switchToMeasurementMode())
    {
        info ("Channel measurement started successfully");
        return true;
    }
    // The capture was already started and would otherwise stay active without a callback in the
    // right mode to feed it.
    processor->abortMeasurement();
    completion.setCurrentOutputChannel (-1);
    reportError ("Failed to switch to measurement mode");
    return false;
}

// Starts a capture that plays a sweep made from spec instead of the session sweep. It therefore
// uses neither the cached sample counts nor a multi-take profile, and it leaves the session
// metadata alone.
bool MeasurementManager::startGeoChannelMeasurement (int outputChannel, const GeoSweepSpec& spec, int takes, float gain)
{
    info ("=== GEO MEASUREMENT START (ch " + juce::String (outputChannel) + ") ===");
    auto* device = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    if (device == nullptr)
    {
        error ("No audio device available for geo measurement!");
        return false;
    }
    if (const auto lastError = device->getLastError(); lastError.isNotEmpty())
    {
        error ("Device has existing error: " + lastError);
        return false;
    }
    if (outputChannel < 0)
    {
        reportError ("Invalid geo output channel index: " + juce::String (outputChannel));
        return false;
    }
    const double rate = deviceManager.getCurrentSampleRate();
    if (! (rate > 0.0))
    {
        error ("No valid sample rate from audio device for geo!");
        reportError ("No audio device sample rate available");
        return false;
    }
    if (processor->isRecording())
        stopMeasurement();

    const int blockSize = sessionBufferSize();
    processor->setSampleRate (rate);
    // Any size below 1, as with a device that reports no block size, becomes 512.
    processor->ensureSssBufferSize (blockSize < 1 ? 512 : blockSize);
    processor->setInputChannel (inputChannel);
    processor->setOutputGain (gain);

    // Separates the two ways generation can fail, so the user is told to raise the rate only when
    // the band did not fit.
    bool rateTooLow = false;
    auto source = generateCustomGeoSweep (spec, logger, &rateTooLow, rate);
    if (source == nullptr)
    {
        reportError (rateTooLow ? juce::String ("Your audio device sample rate is too low for the geometry sweep. Please use "
                                                "44.1 kHz or higher (96 kHz recommended).")
                                : "Failed to generate geo sweep (ch " + juce::String (outputChannel) + ")");
        return false;
    }

    // Read before the start, because it decides afterwards whether a switch is needed.
    const bool alreadyMeasuring = deviceManager.getMasterCallback().getMode() == WizardAudioCallback::Measurement;
    completion.setCurrentOutputChannel (outputChannel);
    // The sweep source is moved into the processor, so source must not be used after this call.
    if (! processor->startGeoMeasurement (outputChannel, std::move (source), takes))
    {
        info ("ERROR: startGeoMeasurement failed (ch " + juce::String (outputChannel) + ", already reported by processor)");
        completion.setCurrentOutputChannel (-1);
        return false;
    }

    if (alreadyMeasuring)
        info ("Already in measurement mode - geo start without mode switch");
    else if (! switchToMeasurementMode())
    {
        reportError ("Failed to switch to measurement mode (geo)");
        processor->stopMeasurement();
        completion.setCurrentOutputChannel (-1);
        return false;
    }
    info ("Geo channel measurement started successfully");
    return true;
}

// Builds the sweep in three steps: fit the band to the rate, generate and filter the samples, then
// record where the sweep lies among the silences. Returns null on failure, and rateTooLow then
// tells a band that does not fit from parameters the generator rejects.
std::unique_ptr<PreRecordedSweepSource> MeasurementManager::generateCustomGeoSweep (const GeoSweepSpec& spec,
                                                                                   WizardDebugLogger* log, bool* rateTooLow,
                                                                                   double sampleRate)
{
    const auto say = [log] (int level, int channel, const juce::String& text) {
        if (log != nullptr)
            log->log (level, channel, text);
    };
    // Cleared first, so a later failure for another reason does not leave an old true behind.
    if (rateTooLow != nullptr)
        *rateTooLow = false;

    // Kind 0 lowers its upper end to half the sample rate: an fEnd of 24000 Hz at 44100 Hz becomes
    // 22050 Hz. Other kinds keep fEnd as given.
    const double end = spec.kind == 0 ? std::min (spec.fEnd, sampleRate / 2.0) : spec.fEnd;
    // An empty or reversed band cannot be swept. For kind 0, an fStart of 23000 Hz at 44100 Hz
    // fails here because the end was lowered to 22050 Hz.
    if (spec.fStart >= end)
    {
        say (L::error, L::gen, "Geo band degenerate at this sample rate: fStart " + juce::String (spec.fStart, 1) + " Hz >= fEnd "
                                   + juce::String (end, 1) + " Hz");
        if (rateTooLow != nullptr)
            *rateTooLow = true;
        return nullptr;
    }

    auto source = std::make_unique<PreRecordedSweepSource> (log);
    // From here on the table rate is used for generating, filtering and the metadata, so their
    // sample positions agree with each other.
    const auto rate = tableRateForDeviceRate (sampleRate);
    say (L::info, L::audio, "Generating custom geo sweep: " + juce::String (spec.fStart, 1) + "Hz -> " + juce::String (end, 1)
                                + "Hz, " + juce::String (spec.sweepSamples) + " samples @ " + juce::String (rate) + " Hz");
    auto samples = generateSSSCustom (rate, spec.sweepSamples, spec.fStart, end, spec.fadeInSeconds, spec.fadeOutSeconds,
                                      spec.preSilenceSeconds, spec.postSilenceSeconds);
    if (samples.empty())
    {
        say (L::error, L::gen, "generateSSSCustom returned empty buffer (invalid params)");
        return nullptr;
    }

    const auto total = (std::int64_t) samples.size();
    // The fraction is cut off and a negative silence counts as 0; 0.5 s at 48000 Hz gives 24000
    // samples.
    const auto pre = std::max<std::int64_t> (0, (std::int64_t) (spec.preSilenceSeconds * rate));
    const auto post = std::max<std::int64_t> (0, (std::int64_t) (spec.postSilenceSeconds * rate));
    // The filter corner must lie strictly between 0 and half the rate; otherwise the samples stay
    // unfiltered. The filter works in place over the whole buffer, silences included, so the
    // sample count does not change.
    if (spec.fStart > 0.0 && spec.fStart < rate / 2.0)
    {
        highPassFourthOrder (samples.data(), samples.size(), spec.fStart, (double) rate);
        say (L::info, L::audio, "Geo band HPF applied at " + juce::String (spec.fStart, 1) + " Hz");
    }

    SweepMetadata record;
    record.valid = true;
    record.sampleRate = rate;
    record.totalSamples = total;
    record.durationSeconds = (double) total / rate;
    record.f1 = spec.fStart;
    record.f2 = end;
    // The sweep starts right after the leading silence, and its end is exclusive: 24000 samples of
    // silence and a sweep of 48000 give start 24000 and end 72000.
    record.sweepStartSample = pre;
    record.sweepEndSample = pre + spec.sweepSamples;
    record.sweepLengthSamples = spec.sweepSamples;
    source->fillGenerated (samples, record);
    say (L::info, L::audio, "Custom geo sweep generated: total=" + juce::String (total) + " preSilence=" + juce::String (pre)
                                + " postSilence=" + juce::String (post) + " duration="
                                + juce::String ((double) total / rate, 3) + "s");
    return source;
}

// Fills the session metadata with the lengths in seconds, the origin of the sweep and the
// clock-drift layout. Without a metadata object, a positive rate or a table row for the rate, it
// returns and leaves the record as it was.
void MeasurementManager::describeSessionSweep (double rate)
{
    if (sessionMetadata == nullptr || ! (rate > 0.0))
        return;
    // The capture's own parameters when they are for this rate; otherwise the table's row,
    // looked up without touching the parameters a capture may be using.
    std::int64_t pre = preRollSamples, sweep = sweepSamples, post = postRollSamples;
    // The rate and the session mode must both match, or the cached counts belong to another sweep.
    if (! (sweepParametersValid && cachedSampleRate == rate && cachedMultiTake == multiTakeSession))
    {
        const auto tableRate = tableRateForDeviceRate (rate);
        const auto* row = multiTakeSession ? multiTakeProfileForRate (frozenProfile, tableRate) : singleSweepProfileForRate (tableRate);
        if (row == nullptr)
            return;
        pre = row->startSilence;
        sweep = row->sweepSamples;
        post = row->endSilence;
    }
    auto& record = *sessionMetadata;
    // Sample counts become seconds at the device rate, so 480000 samples at 48000 Hz give 10 s.
    record.sweepLengthSeconds = (double) sweep / rate;
    record.startSilenceSeconds = (double) pre / rate;
    record.stopSilenceSeconds = (double) post / rate;

    // The sweep the processor holds tells whether it came from a file; before the first
    // capture there is none and the sweep is the generated one.
    const auto* source = processor != nullptr ? processor->getSweepSource() : nullptr;
    const auto played = source != nullptr ? source->getSweepMetadata() : SweepMetadata {};
    record.use_sweep_file = played.valid && played.fromFile;
    record.sweep_file_name = record.use_sweep_file ? played.name : juce::String();

    // Two devices on their own clocks play the clock-drift reference layout of the
    // single-sweep table; a multi-take session has its own.
    record.multiTake = multiTakeSession;
    // Reset first, so a record reused after a pair session does not keep the old drift layout.
    record.clockDriftReference = false;
    record.nominal_spacing = record.extended_total = 0;
    if (! multiTakeSession && deviceManager.isPairOpen())
        if (const auto* row = singleSweepProfileForRate (tableRateForDeviceRate (rate)))
        {
            record.clockDriftReference = true;
            record.nominal_spacing = row->totalSamples;
            // The sum covers the leading silence, one nominal spacing to a second sweep, that
            // sweep, and one more second. A row at 48000 Hz with start 48000, sweep 480000 and
            // total 672000 gives 48000 + 672000 + 480000 + 48000 = 1248000 samples.
            record.extended_total = (int) (row->startSilence + row->totalSamples + row->sweepSamples + row->rate);
        }
}

// Chooses the sample counts for the rate and session mode and caches them. The multi-take row
// comes from the frozen profile when there is one, otherwise from the current table.
void MeasurementManager::computeSessionSweepParameters (double rate)
{
    const auto tableRate = tableRateForDeviceRate (rate);
    const auto* profile = multiTakeSession ? multiTakeProfileForRate (frozenProfile, tableRate) : nullptr;
    // The total is part of the cache key, so a multi-take row of another length forces a new
    // lookup; single-sweep sessions and missing rows count as 0.
    const std::int64_t profileTotal = profile != nullptr ? profile->totalSamples : 0;

    if (sweepParametersValid && cachedSampleRate == rate && cachedMultiTake == multiTakeSession
        && cachedProfileTotal == profileTotal)
    {
        info ("Using cached sweep parameters for sample rate: " + plainNumber (rate));
        return;
    }

    info ("Calculating session sweep parameters for sample rate: " + plainNumber (rate)
          + (multiTakeSession ? " (multi-take table)" : ""));
    const auto* row = multiTakeSession ? profile : singleSweepProfileForRate (tableRate);
    if (row != nullptr)
    {
        preRollSamples = row->startSilence;
        sweepSamples = row->sweepSamples;
        postRollSamples = row->endSilence;
        totalSamples = row->totalSamples;
    }
    else
    {
        error ("No lookup table entry for " + juce::String (tableRate) + " Hz, using defaults");
        // The defaults are 1 s of pre-roll, a 10 s sweep and 3 s of post-roll: at 48000 Hz that is
        // 48000 + 480000 + 144000 = 672000 samples.
        preRollSamples = (std::int64_t) rate;
        sweepSamples = (std::int64_t) (10.0 * rate);
        postRollSamples = (std::int64_t) (3.0 * rate);
        totalSamples = preRollSamples + sweepSamples + postRollSamples;
    }
    cachedSampleRate = rate;
    cachedMultiTake = multiTakeSession;
    cachedProfileTotal = profileTotal;
    // Set only after the counts and all the keys are stored. A change of session mode or frozen
    // profile clears it again.
    sweepParametersValid = true;
    info ("Cached sweep parameters:");
    info ("  Total samples: " + juce::String (totalSamples));
    info ("  Pre-roll: " + juce::String (preRollSamples));
    info ("  Sweep: " + juce::String (sweepSamples));
    info ("  Post-roll: " + juce::String (postRollSamples));
}

//==============================================================================
bool MeasurementManager::switchToMeasurementMode()
{
    info ("=== MODE SWITCH TO MEASUREMENT ===");
    auto& master = deviceManager.getMasterCallback();
    // Taken before the mode changes, as the starting point for the count of callbacks since the
    // switch.
    const auto before = CallbackSnapshot::of (master);
    info ("Pre-switch state: mode=" + juce::String (before.lastMode) + ", callbacks=" + juce::String ((juce::int64) before.callbacks));

    auto* device = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    if (device != nullptr)
    {
        info ("Device before switch: " + device->getName());
        info ("  Sample rate: " + juce::String (device->getCurrentSampleRate()));
        info ("  Buffer size: " + juce::String (device->getCurrentBufferSizeSamples()));
        info (juce::String ("  Playing: ") + yesNo (device->isPlaying()));
    }

    // The processor goes in before the mode, so that a callback entering measurement mode already
    // has one to call.
    master.setMeasurementProcessor (processor.get());
    master.setMode (WizardAudioCallback::Measurement);
    info ("Mode switch command sent");

    auto latest = before;
    const auto report = [&] (const juce::String& header, bool modeCorrect, bool playing, bool hasError) {
        info (header + ":");
        info (juce::String ("  Mode correct: ") + yesNo (modeCorrect));
        info (juce::String ("  Device playing: ") + yesNo (playing));
        info ("  Device error: " + (hasError && device != nullptr ? device->getLastError() : juce::String ("none")));
        // The count is logged to help diagnosis and plays no part in the verdict.
        info ("  Callbacks since switch: " + juce::String ((juce::int64) (latest.callbacks - before.callbacks)));
    };

    bool playing = false, hasError = false;
    for (int attempt = 1; attempt <= verificationAttempts; ++attempt)
    {
        juce::Thread::sleep (10);
        latest = CallbackSnapshot::of (master);
        // With no device, playing stays false and the first attempt fails.
        playing = device != nullptr && device->isPlaying();
        hasError = device != nullptr && device->getLastError().isNotEmpty();
        if (latest.lastMode == WizardAudioCallback::Measurement && playing && ! hasError)
        {
            report ("Post-switch verification (attempt " + juce::String (attempt) + "/" + juce::String (verificationAttempts) + ")",
                    true, true, false);
            info ("Mode switch verified - system ready for measurement");
            return true;
        }
        // A stopped device or a device error ends the wait at once. Only a mode the callback has
        // not yet seen is worth another attempt.
        if (! playing || hasError)
        {
            report ("Post-switch verification", latest.lastMode == WizardAudioCallback::Measurement, playing, hasError);
            // When both are true the stop is named first, and a device error is logged as the
            // cause only while the device still plays.
            if (playing)
                error ("Mode switch failed - device error: " + device->getLastError());
            else
                error ("Mode switch failed - device stopped");
            return false;
        }
    }

    // Reached only when each attempt found the device playing without error but the mode not yet
    // seen. The state is read again for the final report, and the result is a failure whatever it
    // shows.
    playing = device != nullptr && device->isPlaying();
    hasError = device != nullptr && device->getLastError().isNotEmpty();
    report ("Post-switch verification (" + juce::String (verificationAttempts) + " attempts exhausted)", false, playing, hasError);
    error ("Mode switch failed - incorrect mode");
    return false;
}

void MeasurementManager::switchToMonitoringMode()
{
    info ("Switching to monitoring mode");
    try
    {
        deviceManager.getMasterCallback().setMode (WizardAudioCallback::Monitoring);
        info ("Monitoring mode activated");
    }
    catch (const std::exception& e)
    {
        // An exception derived from std::exception ends here and reaches the status listener
        // instead of the caller.
        reportError (juce::String ("Failed to switch to monitoring mode: ") + e.what());
    }
}

void MeasurementManager::stopMeasurement()
{
    // Done before the early return, because a decision can still be pending when no capture is
    // running.
    processor->dropPendingDecision();
    if (! processor->isRecording() && ! processor->isMeasuring())
        return;
    info ("Stopping measurement");
    processor->stopMeasurement();
    // Reset only after the stop, so the channel is still set for events sent while the processor
    // stops.
    completion.setCurrentOutputChannel (-1);
}

void MeasurementManager::setInputChannel (int channel)
{
    // Kept here as well, since each start hands the channel to the processor again.
    inputChannel = channel;
    info ("Input channel set to: " + juce::String (channel));
    processor->setInputChannel (channel);
}

void MeasurementManager::setMultiTakeSessionMode (bool on)
{
    if (on == multiTakeSession)
        return;
    multiTakeSession = on;
    // The two modes read different tables, so the cached counts no longer apply.
    sweepParametersValid = false;
    info (juce::String ("Multi-take session mode: ") + (on ? "ON" : "OFF (legacy single-sweep)"));
}

void MeasurementManager::freezeMultiTakeProfile (const MultiTakeProfile* profile)
{
    // Profiles are compared by address, not by content. The pointer is kept and not owned, so the
    // profile must stay alive while it is frozen; null returns to the current table.
    if (profile == frozenProfile)
        return;
    frozenProfile = profile;
    sweepParametersValid = false;
    if (profile != nullptr)
        info ("Multi-take profile FROZEN: " + juce::String (profile->rate) + " Hz, start " + juce::String (profile->startSilence)
              + ", end " + juce::String (profile->endSilence) + ", sweep " + juce::String (profile->sweepSamples) + ", total "
              + juce::String (profile->totalSamples));
    else
        info ("Multi-take profile: current table (fresh session)");
}

SweepTiming MeasurementManager::getSweepTiming() const
{
    // Starts from a default value that the processor fills in, and the caller gets its own copy.
    SweepTiming timing;
    processor->getSweepTiming (timing);
    return timing;
}
} // namespace RezovErizo::Wizard

/*
 * Keeps one optional declared latency under a mutex and converts it to samples on request. Both
 * expect overloads replace the record, with an empty one when nothing could be read, and samplesAt
 * works on a copy, so file reading and arithmetic stay outside the lock.
 */
#include "plugin/processor/expected_calibration_latency.h"

#include "plugin/engine/impulse_response_resampling.h"

#include <cmath>

namespace RezovErizo
{
void ExpectedCalibrationLatency::expect (const juce::File& file)
{
    const auto read = readDeclaredLatency (file);
    const std::lock_guard<std::mutex> lock (mutex);
    declared = read;
}

void ExpectedCalibrationLatency::expect (const juce::File& file, const std::atomic<bool>& stillWanted)
{
    const auto read = readDeclaredLatency (file);
    const std::lock_guard<std::mutex> lock (mutex);
    // Tested under the lock, after the slow read; a cleared flag leaves the existing record as it
    // is.
    if (stillWanted.load())
        declared = read;
}

void ExpectedCalibrationLatency::forget()
{
    const std::lock_guard<std::mutex> lock (mutex);
    declared.reset();
}

std::optional<std::int64_t> ExpectedCalibrationLatency::samplesAt (double hostRate) const
{
    std::optional<DeclaredLatency> record;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        record = declared;
    }
    // The negated comparison also turns away a NaN rate.
    if (! record.has_value() || ! (hostRate > 0.0))
        return std::nullopt;
    if (chooseImpulseResponseConversion (record->fs, hostRate, record->pdcMs).latencySamples != 0)
        return std::nullopt;
    // As the loaded calibration's report rounds it.
    const double pdcSeconds = static_cast<double> (record->pdcMs) * 0.001;
    // For example, 2.5 ms at 48000 Hz gives 120 samples. A declared value of zero or less gives 0,
    // not none.
    return record->pdcMs > 0.0f ? static_cast<std::int64_t> (std::nearbyint (hostRate * pdcSeconds)) : 0;
}
} // namespace RezovErizo

#pragma once

#include "plugin/engine/partition_spectra.h"

#include <compare>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace RezovErizo
{
class SharedSpectraBlock;

/** The partition spectra of one impulse-response stage, as one engine build prepared them,
    for the next build to take without resampling or FFT work: either a copy of the
    spectra, or a reference to the read-only block the stage viewed (then spectra is empty). */
struct PreparedIr
{
    fftconvolver::TwoStageSpectra spectra;                 // empty when sharedBlock is set
    std::shared_ptr<const SharedSpectraBlock> sharedBlock; // may be null
    std::uint64_t irLength = 0;                            // host-rate length of the stage's impulse response
    std::uint64_t sourceTapCount = 0;                      // authored taps of the stage that produced it
};

/** Where a stage sits in the configuration: the route's input and output (output -1 for an
    input stage) and the stage's position in its processor list. Ordered by the three numbers in
    that order. */
struct PreparedIrKey
{
    std::int32_t input = -1;
    std::int32_t output = -1;
    std::int32_t index = -1;

    auto operator<=> (const PreparedIrKey&) const = default;
};

/** Prepared impulse responses of one engine build, for one host rate and block size,
    shared read-only (std::shared_ptr<const PreparedIrSet>) with the next build of the same
    calibration. Entries are unique by key and kept sorted by it.

    Threads: filled by one build thread; once shared it is only read, from any thread. */
class PreparedIrSet
{
public:
    /** Rates closer than this count as the rate the set was prepared for. */
    static constexpr double kRateTolerance = 0.125;

    using Entry = std::pair<PreparedIrKey, PreparedIr>;

    PreparedIrSet (double sampleRate, int blockSize) noexcept;

    double getSampleRate() const noexcept { return sampleRate; }
    int getBlockSize() const noexcept { return blockSize; }

    /** True when the set was prepared for this host shape. */
    bool fits (double hostRate, int hostBlockSize) const noexcept;

    /** Adds an entry in key order; false, keeping the entry already there, when the key is
        present. */
    bool add (const PreparedIrKey& key, PreparedIr entry);

    bool contains (const PreparedIrKey& key) const noexcept { return find (key) != nullptr; }

    /** The entry under key, or null. */
    const PreparedIr* find (const PreparedIrKey& key) const noexcept;

    const std::vector<Entry>& getEntries() const noexcept { return entries; }

private:
    double sampleRate;          // host rate the entries were prepared at
    int blockSize;              // host block size they were prepared for
    std::vector<Entry> entries; // ascending by key, unique
};
} // namespace RezovErizo

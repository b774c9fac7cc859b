#pragma once

// The NumPy recomputations of the sweep generators, written at test time by
// tests/support/make_sweep_fixtures.py (the CTest fixture SweepReferences) into the
// folder REZOVERIZO_SWEEP_FIXTURE_DIR.

#include <juce_core/juce_core.h>

#include <cstring>
#include <vector>

namespace RezovErizo::Testing
{
inline juce::File sweepFixtureFolder()
{
    return juce::File (REZOVERIZO_SWEEP_FIXTURE_DIR);
}

/** manifest.json: "tables" (rows as typed, with NumPy's f1 * L), "profileSweeps" and
    "customSweeps" (each naming its raw float32 file). A void var when it is missing. */
inline juce::var sweepFixtureManifest()
{
    return juce::JSON::parse (sweepFixtureFolder().getChildFile ("manifest.json"));
}

/** A raw little-endian float32 file of the fixture folder; empty when it is missing. */
inline std::vector<float> readSweepFixture (const juce::String& fileName)
{
    juce::MemoryBlock bytes;
    if (! sweepFixtureFolder().getChildFile (fileName).loadFileAsData (bytes))
        return {};
    std::vector<float> samples (bytes.getSize() / sizeof (float));
    std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
    return samples;
}
} // namespace RezovErizo::Testing

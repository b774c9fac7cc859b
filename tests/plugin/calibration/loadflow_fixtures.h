#pragma once

#include "calibration_fixtures.h"

namespace RezovErizo::Testing
{
/** The load flow's NumPy-written recipes (make_calibration_fixtures.py, "loadflow"): two
    of calibration id 0a1b2c3d, the newer by its name's time stamp carrying kNewestUuid,
    and one whose recipe header has no uuid. Each wraps the processor's 16-channel
    gain_delay archive. */
constexpr const char* kNewestName = "calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe";
constexpr const char* kOlderName = "calibration_0a1b2c3d_20261220_090000.tessaly-recipe";
constexpr const char* kWithoutUuidName = "calibration_5e1f0a03_20261219_080000.tessaly-recipe";
constexpr const char* kNewestUuid = "0a1b2c3d-0000-4000-8000-000000000001";
constexpr const char* kOlderUuid = "0a1b2c3d-0000-4000-8000-000000000002";

inline juce::File loadflowFixture (const juce::String& name)
{
    return calibrationFixture ("loadflow/" + name);
}

inline juce::MemoryBlock fileBlock (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

/** A redirect record in place of a superseded file: magic, version 1, one-line JSON. */
inline void writeRedirectRecord (const juce::File& file, const juce::String& to, const juce::String& fromUuid,
                                 const juce::String& toUuid)
{
    const auto json = "{\"to\":\"" + to + "\",\"from_uuid\":\"" + fromUuid + "\",\"to_uuid\":\"" + toUuid
                    + "\",\"calibration_id\":\"0a1b2c3d\",\"written\":\"2026-12-21T12:00:00.000+00:00\"}";
    Bytes bytes = { 'Q', 'R', 'R', 'D', 1 };
    bytes.insert (bytes.end(), json.toRawUTF8(), json.toRawUTF8() + json.getNumBytesAsUTF8());
    writeFileBytes (file, bytes);
}
} // namespace RezovErizo::Testing

#pragma once

#include <cstdint>

namespace RezovErizo::Wizard
{
/** What the capture processing knows of one recording it saves: the output channel it was
    played on, when it was taken and the device rate it was recorded at (unrounded). The
    export writes the file at that rate. */
struct RecordingDescription
{
    int outputChannel = -1;
    std::int64_t timeMs = 0; // since the Unix epoch
    double sampleRate = 0.0;
};
} // namespace RezovErizo::Wizard

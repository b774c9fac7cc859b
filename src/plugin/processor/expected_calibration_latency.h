#pragma once

#include "plugin/calibration/calibration_archive_parser.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace RezovErizo
{
/** The latency of a calibration on its way while none is loaded, read from what its file
    declares before the load parses it. The plug-in reports it when the load starts rather
    than when the new engine takes over a second or more later. Nothing is loaded, so the
    output is silent meanwhile and the earlier report moves nothing a listener hears. A
    host that asks its server to recompute the graph's latency from its audio thread
    whenever the reported latency changes (jalv 1.6 does) then asks once, at its first
    block, and not in the middle of playing while other clients join or leave.

    What a file declares is known exactly only when its rate needs no conversion that adds
    latency (the count of impulse responses on a path is not read here); otherwise no
    latency is expected and the load reports its own.

    Threads: expect and forget on any thread but the audio thread (expect reads the file
    before it takes the lock); samplesAt on any thread. mutex guards the record and is
    taken alone. */
class ExpectedCalibrationLatency
{
public:
    /** Expects the file's declared latency; expects none when the file declares none
        that can be read. */
    void expect (const juce::File& file);
    /** The same, kept only when stillWanted is set once the file has been read: a load
        that starts once the flag is cleared expects its own file, and its end is never
        overtaken by this record. */
    void expect (const juce::File& file, const std::atomic<bool>& stillWanted);
    void forget();

    /** The samples the expected calibration will report at this host rate, or none. */
    std::optional<std::int64_t> samplesAt (double hostRate) const;

private:
    mutable std::mutex mutex;
    std::optional<DeclaredLatency> declared;
};
} // namespace RezovErizo

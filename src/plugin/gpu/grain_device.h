#pragma once

#include "plugin/gpu/grain_device_setup.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
struct DeviceMemoryFacts;
}

namespace RezovErizo::Gpu
{
/** Text and code of a device's last grain failure; "ok" and 0 while nothing failed. The
    grain pipeline clears it before it prepares a device. */
struct GrainReport
{
    const char* text = "ok";
    int code = 0;
};

/** What one grain did: whether its output is valid, and whether the history was
    cleared as asked. */
struct GrainResult
{
    bool ok = false;
    bool resetDone = false;
};

/** A device that convolves one grain at a time for the grain pipeline: grainSize samples
    of every convolution input in, grainSize samples of every GPU output row out, with
    uniformly partitioned overlap-save convolution whose history the device keeps.

    Threads: prepareDevice on the build thread; processGrain on one thread at a time (the
    self-test thread during preparation, then the pipeline thread), never the audio
    thread; the queries from any thread once prepared. */
class IGrainDevice
{
public:
    virtual ~IGrainDevice() = default;

    /** Takes the geometry and the impulse responses, makes everything a grain needs and
        clears the history. The report is kept and receives later grain failures. False
        when the setup is refused (last error unchanged) or a device step fails (its code
        in the last error). */
    virtual bool prepareDevice (const GrainDeviceSetup& setup, GrainReport& report) = 0;

    /** Convolves one grain: inputRows holds inputRows × grainSize samples, outputRows
        receives outputRows × grainSize samples. The sequence number picks the history
        slot (sequence mod partitions), so a grain the caller skipped leaves its slot as
        it was. With reset the history is cleared before the grain runs. Failures go to
        the report. */
    virtual GrainResult processGrain (std::int64_t sequence, bool reset, const float* inputRows, float* outputRows) = 0;

    /** Bytes the device holds for the prepared geometry. */
    virtual std::int64_t getDeviceBytes() const = 0;

    virtual juce::String getDeviceName() const = 0;

    /** Text of the last error ("ok" when none); never null. */
    virtual const char* getLastErrorText() const = 0;

    virtual bool isAvailable() const = 0;

    /** Fills the device's memory facts; true when the device reports a budget. */
    virtual bool deviceResidency (DeviceMemoryFacts& facts) = 0;

    virtual void setLive (bool live) = 0;
};
} // namespace RezovErizo::Gpu

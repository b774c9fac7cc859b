#pragma once

#include "wizard/localization/loopback_pair_map.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
class LocalizationSignalSource;
struct MicRing;

/** What live localization uses of the audio device layer: the rate and the open devices,
    the stream positions and epoch, the pair clock behind the pair map, the monitored input
    channel, the mixer the probes play through and the two hand-over pointers (the
    microphone ring and the probe source) that the layer's input monitor serves every block.

    Threads: everything on the message thread, except currentStreamEpochNumber, which the
    analysis thread reads and which must be lock-free. Clearing a hand-over pointer returns
    only once no audio block can still be using the old object, so its owner may free it
    right after. */
class LocalizationDeviceLayer : public PairClockReadings
{
public:
    /** The open device as the run's header and budgets read it. */
    struct OpenDevice
    {
        juce::String name;
        juce::String typeName;
        int bufferSizeSamples = 0;
    };

    /** The rate the wizard works at; 0 when none is known. */
    virtual double getCurrentSampleRate() = 0;
    /** The current device; none when the layer has no device open. */
    virtual std::optional<OpenDevice> currentDevice() = 0;
    /** The output device and a second, input, device run as a two-stream pair. */
    virtual bool isTwoDeviceMode() = 0;
    /** In pair mode, the block size of the pair's other device; 0 otherwise. */
    virtual int pairDeviceBufferSize() = 0;
    /** The epoch of the last callback reached from the layer's callback through the
        partner links; 0 when it has no callback. Any thread, lock-free. */
    virtual std::uint32_t currentStreamEpochNumber() const = 0;
    /** The main stream's running sample position; 0 without a callback. */
    virtual std::int64_t mainStreamPosition() = 0;
    /** The pair's input stream's running sample position; none when it has no callback. */
    virtual std::optional<std::int64_t> pairInputStreamPosition() = 0;

    virtual void setMonitoringChannel (int channel) = 0;
    /** Null clears; see the class comment. */
    virtual void setLocalizationCapture (MicRing* ring) = 0;
    virtual void setLocalizationProbeSource (LocalizationSignalSource* source) = 0;
    /** Adds the source to the playback mixer (null is ignored). */
    virtual void addAudioSource (juce::AudioSource* source) = 0;
    /** Releases the source and takes it out of the mixer; one not there is left alone. */
    virtual void removeAudioSource (juce::AudioSource* source) = 0;
};
} // namespace RezovErizo::Wizard

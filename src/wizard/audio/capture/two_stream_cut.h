#pragma once

#include "wizard/audio/capture/two_stream_map_report.h"
#include "wizard/dsp/multi_take_processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** The render-length recording cut from a pair capture's input recording. */
struct TwoStreamCut
{
    juce::AudioBuffer<float> recording; // one channel, the render length
    double cutFrame = 0.0;              // E: input frames from the capture start
    std::int64_t cutStart = 0;          // floor (E)
    std::int64_t truncatedFrames = 0;   // frames the capture lacks at the end
    std::int64_t missingLeadFrames = 0; // frames before the capture start, filled with zeros
    bool anyCopied = false;
};

/** Cuts renderLength frames out of channel 0 of raw (capturedFrames of it are valid), starting
    at the first breakpoint's frame; a decided slope moves a single breakpoint by the slope's
    change over the reference offset when slope correction is on. Frames outside the
    capture are zeros. Pure. */
TwoStreamCut cutTwoStreamRecording (const juce::AudioBuffer<float>& raw, std::int64_t capturedFrames,
                                    std::int64_t renderLength, const MultiTakeProcessor::CaptureAlign& align,
                                    const TwoStreamMapReport& report);

/** The cut's log line. */
juce::String twoStreamCutLogLine (const TwoStreamMapReport& report, const MultiTakeProcessor::CaptureAlign& align,
                                  const TwoStreamCut& cut);
} // namespace RezovErizo::Wizard

#pragma once

#include "plugin/ui/page_state_push.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace RezovErizo
{
class ProcessorCore;

/** Hands the analyser's newest spectrum frame to the page (onSpectrumData) on each of
    the editor's ticks: the channel limit the page shows, the silence hint, a worker that
    should run but does not, a new configuration (through a state push), one all-zero
    frame when the levels fall silent, and otherwise the newest published frame, copied
    without waiting for the analyser's lock; a tick with sound wakes the worker. The frame
    copy and the script's block are allocated once.

    Threads: the message thread (the editor's timer). */
class SpectrumHandoff
{
public:
    SpectrumHandoff();

    /** The page starts: frames published before it are not sent. */
    void start (ProcessorCore& core);

    /** One tick: builds this tick's spectrum script (empty when none). pushState is
        called when the analyser published a configuration the page has not had; sent
        is then read again. */
    void tick (ProcessorCore& core, bool silent, const PageStatePush::SpectrumSent& sent, const std::function<void()>& pushState);

    /** The script of the last tick. */
    juce::String script() const { return spectrumScript.toString(); }
    bool hasScript() const noexcept { return spectrumScript.getDataSize() > 0; }

private:
    bool zeroSpectrumSent = true;
    std::uint64_t lastSpectrumSeq = 0;
    int lastAnalyserChannelLimit = -1;
    std::vector<std::uint8_t> spectrumFrame;
    juce::MemoryOutputStream spectrumScript;
};
} // namespace RezovErizo

/*
 * Turns the analyser's published frames into at most one script per editor tick. A tick first
 * brings the analyser's settings up to date, then has a new configuration pushed to the page, and
 * last chooses between a zero frame, a fresh frame and nothing. lastSpectrumSeq marks the newest
 * frame dealt with, so start() has to run when a page begins.
 */
#include "plugin/ui/spectrum_handoff.h"

#include "plugin/processor/processor_core.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
namespace
{
constexpr std::size_t kScriptReserve = 32768;

/** The configured channel count of the side the spectrum shows. */
int configuredChannels (ProcessorCore& core, bool output)
{
    auto& manager = core.calibration.configManager;
    const std::lock_guard<std::mutex> lock (manager.stateMutex);
    if (! manager.isConfigurationLoaded.load())
        return 0;
    return output ? manager.numOutputs : manager.numInputs;
}
} // namespace

SpectrumHandoff::SpectrumHandoff()
    : spectrumFrame ((std::size_t) InputSpectrumAnalyzer::kFrameBytes, 0),
      spectrumScript (kScriptReserve)
{
}

void SpectrumHandoff::start (ProcessorCore& core)
{
    lastSpectrumSeq = core.spectrumAnalyzer.frameSequence.load();
}

void SpectrumHandoff::tick (ProcessorCore& core, bool silent, const PageStatePush::SpectrumSent& sent,
                            const std::function<void()>& pushState)
{
    spectrumScript.reset();
    auto& analyser = core.spectrumAnalyzer;
    if (! analyser.isEnabled())
    {
        // Re-armed while disabled, so that enabling in silence can still send one zero frame;
        // following the sequence drops frames published meanwhile.
        zeroSpectrumSent = false;
        lastSpectrumSeq = analyser.frameSequence.load();
        return;
    }

    const int limit = core.meteringPage.showExtraChannels ? 0 : configuredChannels (core, analyser.sourceIsOutput());
    // The last limit starts at -1, so the first enabled tick takes this branch; configCounter is
    // raised only when the analyser's stored limit differs.
    if (limit != lastAnalyserChannelLimit)
    {
        if (analyser.channelLimit.exchange (std::max (limit, 0)) != std::max (limit, 0))
            analyser.configCounter.fetch_add (1);
        lastAnalyserChannelLimit = limit;
    }
    analyser.silenceHint.store (silent);
    // A worker that was still ending when the run state last changed starts now.
    analyser.startWorkerIfMissing();

    if (analyser.publishedConfigEpoch.load() != sent.epoch)
        pushState();

    if (silent)
    {
        lastSpectrumSeq = analyser.frameSequence.load();
        if (! zeroSpectrumSent && sent.epoch != 0)
        {
            // For 2 channels of 512 bins, 1024 bytes are cleared and sent, capped at the buffer's
            // size.
            const auto bytes = (std::size_t) std::max (0, sent.channels * sent.bins);
            std::fill (spectrumFrame.begin(), spectrumFrame.begin() + (std::ptrdiff_t) std::min (bytes, spectrumFrame.size()), 0);
            InputSpectrumAnalyzer::pushToPage (spectrumScript, sent.epoch, sent.channels, spectrumFrame.data(),
                                               std::min (bytes, spectrumFrame.size()));
        }
        zeroSpectrumSent = true;
        return;
    }

    bool taken = false;
    std::uint32_t counter = 0;
    int channels = 0, bins = 0;
    if (analyser.frameSequence.load() != lastSpectrumSeq && analyser.tryLockFrame())
    {
        // Read again under the lock, so the number belongs to the frame being copied. When the
        // lock is taken, lastSpectrumSeq stays as it was and the next tick tries again.
        lastSpectrumSeq = analyser.frameSequence.load();
        counter = analyser.publishedFrame.counter;
        channels = analyser.publishedFrame.channels;
        bins = analyser.publishedFrame.bins;
        std::memcpy (spectrumFrame.data(), analyser.publishedFrame.bytes.data(), (std::size_t) (channels * bins));
        analyser.unlockFrame();
        taken = true;
    }
    analyser.notify();
    if (taken)
    {
        zeroSpectrumSent = false;
        InputSpectrumAnalyzer::pushToPage (spectrumScript, counter, channels, spectrumFrame.data(), (std::size_t) (channels * bins));
    }
}
} // namespace RezovErizo

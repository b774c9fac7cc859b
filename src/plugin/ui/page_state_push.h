#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

class RezovErizoProcessor;

namespace RezovErizo
{
/** The page's state record (onState) of one editor: every push builds every group whole,
    compares each group's JSON text with the text it sent last, and puts only the changed
    groups into the record; a forced push sends them all, with the build information. The
    routing overview is built only when the configuration generation moved, the spectrum
    configuration only when the analyser published a new one.

    Threads: the message thread only (the editor's timer, its listeners and the natives
    that push the state). */
class PageStatePush
{
public:
    /** The spectrum configuration last sent: its epoch and the shape of its frames. */
    struct SpectrumSent
    {
        std::uint32_t epoch = 0;
        int channels = 0;
        int bins = 0;
    };

    explicit PageStatePush (RezovErizoProcessor& processor);

    /** The script of one push ("...onState(record)"), or empty when no group changed. */
    juce::String makeScript (bool force);

    const SpectrumSent& spectrumSent() const noexcept { return spectrum; }

    /** The cached groups, in the order of groupCache. */
    enum CacheSlot
    {
        coreSlot,
        accountSlot,
        meterLayoutSlot,
        meterMuteSoloSlot,
        routingSlot,
        buildSlot,
        engineSlot,
        diagnosticsSlot,
        snapshotsSlot,
        userEqSlot,
        cacheSlots
    };

private:
    /** Copies the group's fields into the record when its text changed (or force). */
    void offer (juce::DynamicObject& record, CacheSlot slot, const juce::var& group, bool force);
    void offerSpectrumConfiguration (juce::DynamicObject& record);
    void offerUserEq (juce::DynamicObject& record, bool force);

    RezovErizoProcessor& processor;
    std::array<juce::String, cacheSlots> groupCache;
    int lastRoutingGeneration = -1;
    SpectrumSent spectrum;
};
} // namespace RezovErizo

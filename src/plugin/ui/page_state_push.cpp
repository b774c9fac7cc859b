/*
 * Builds the JavaScript call that brings the page's state up to date. makeScript gathers the
 * changed groups into one flat record, while the spectrum configuration and the user EQ pass their
 * own tests. The caches move forward as the record is filled, so a returned script counts as
 * delivered, and a caller that drops it has to force a later push.
 */
#include "plugin/ui/page_state_push.h"

#include "plugin/processor/rezoverizo_processor.h"
#include "plugin/ui/page_state_groups.h"

namespace RezovErizo
{
namespace
{
juce::String jsonText (const juce::var& value)
{
    return juce::JSON::toString (value);
}
} // namespace

PageStatePush::PageStatePush (RezovErizoProcessor& processorToShow) : processor (processorToShow)
{
}

void PageStatePush::offer (juce::DynamicObject& record, CacheSlot slot, const juce::var& group, bool force)
{
    // A var compares objects by pointer, and each push builds new ones, so the text is compared
    // instead.
    auto text = jsonText (group);
    if (! force && text == groupCache[(size_t) slot])
        return;
    groupCache[(size_t) slot] = std::move (text);
    // The fields land at the top level of the record, so a name used by two groups would keep the
    // later value.
    if (const auto* object = group.getDynamicObject())
        for (const auto& property : object->getProperties())
            record.setProperty (property.name, property.value);
}

void PageStatePush::offerSpectrumConfiguration (juce::DynamicObject& record)
{
    auto& analyser = processor.core().spectrumAnalyzer;
    const auto epoch = analyser.publishedConfigEpoch.load();
    if (epoch == 0 || epoch == spectrum.epoch)
        return;

    InputSpectrumAnalyzer::Configuration copy;
    // Reserved before the lock, so that copying up to kMaxBins frequencies under it need not
    // allocate.
    copy.frequencies.reserve (InputSpectrumAnalyzer::kMaxBins);
    // The worker holds the lock only while it copies; a later push tries again.
    if (! analyser.tryLockFrame())
        return;
    copy.counter = analyser.publishedConfig.counter;
    copy.sampleRate = analyser.publishedConfig.sampleRate;
    copy.fftSize = analyser.publishedConfig.fftSize;
    copy.source = analyser.publishedConfig.source;
    copy.channels = analyser.publishedConfig.channels;
    copy.frequencies = analyser.publishedConfig.frequencies;
    analyser.unlockFrame();

    juce::Array<juce::var> frequencies;
    for (const auto f : copy.frequencies)
        frequencies.add ((double) f);
    auto* config = new juce::DynamicObject();
    config->setProperty ("epoch", (juce::int64) copy.counter);
    config->setProperty ("sr", copy.sampleRate);
    config->setProperty ("fftSize", copy.fftSize);
    config->setProperty ("source", copy.source == 1 ? "output" : "input");
    config->setProperty ("channels", copy.channels);
    config->setProperty ("freqs", frequencies);
    config->setProperty ("minDb", InputSpectrumAnalyzer::kMinDb);
    config->setProperty ("stepDb", InputSpectrumAnalyzer::kStepDb);
    record.setProperty ("spectrumConfig", juce::var (config));
    // Records the copied counter, not the epoch read earlier: if 7 was read and 8 copied, 8 is
    // stored and the next push does not send it again.
    spectrum = { copy.counter, copy.channels, (int) copy.frequencies.size() };
}

void PageStatePush::offerUserEq (juce::DynamicObject& record, bool force)
{
    auto text = processor.core().calibration.userEq.getPageStateJson();
    if (! force && text == groupCache[userEqSlot])
        return;
    juce::var parsed;
    // Empty or unreadable text reaches the page as null; the raw text is still cached, so the same
    // bad text is not sent on each push.
    if (text.isEmpty() || juce::JSON::parse (text, parsed).failed())
        parsed = juce::var();
    groupCache[userEqSlot] = std::move (text);
    record.setProperty ("userEQ", parsed);
}

juce::String PageStatePush::makeScript (bool force)
{
    if (force)
    {
        for (auto& text : groupCache)
            text.clear();
        lastRoutingGeneration = -1;
        // offerSpectrumConfiguration takes no force flag; 0 makes a published epoch count as new,
        // and it stays 0 for the next push if the lock is busy.
        spectrum.epoch = 0;
    }

    juce::DynamicObject::Ptr record (new juce::DynamicObject());
    offer (*record, coreSlot, PageStateGroups::core (processor), force);
    offerSpectrumConfiguration (*record);
    offer (*record, accountSlot, PageStateGroups::account (processor), force);
    offerUserEq (*record, force);
    offer (*record, meterLayoutSlot, PageStateGroups::meterLayout (processor), force);
    offer (*record, meterMuteSoloSlot, PageStateGroups::meterMuteSolo (processor), force);
    offer (*record, engineSlot, PageStateGroups::engine (processor), force);
    offer (*record, diagnosticsSlot, PageStateGroups::engineDiagnostics (processor), force);
    offer (*record, snapshotsSlot, PageStateGroups::snapshots (processor), force);

    // Read before the overview is built, so a change during the build shows as a new generation on
    // the next push.
    const int generation = processor.core().notices.configGeneration.load();
    if (force || generation != lastRoutingGeneration)
    {
        lastRoutingGeneration = generation;
        offer (*record, routingSlot, PageStateGroups::routing (processor), force);
    }
    if (force)
        offer (*record, buildSlot, PageStateGroups::buildInformation (processor), true);

    if (record->getProperties().isEmpty())
        return {};
    // Without a handler on the page the script does nothing, though the caches already count it as
    // sent.
    return "if(window.nativeBridge&&window.nativeBridge.onState)window.nativeBridge.onState(" + jsonText (juce::var (record.get())) + ")";
}
} // namespace RezovErizo

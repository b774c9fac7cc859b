#include "plugin/processor/processor_knob_host.h"

#include "plugin/processor/audio_controls.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/metering_page.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_recall.h"

namespace RezovErizo
{
KnobPlugin::GainParam& ProcessorKnobHost::volume()
{
    if (! volumeGain)
        volumeGain.emplace (*hostParams.volumeParam);
    return *volumeGain;
}

void ProcessorKnobHost::beginVolumeGesture()
{
    hostParams.volumeParam->beginChangeGesture();
}

void ProcessorKnobHost::endVolumeGesture()
{
    hostParams.volumeParam->endChangeGesture();
}

bool ProcessorKnobHost::gainLimitOn() const
{
    return controls.gainLimit.load();
}

float ProcessorKnobHost::dimFactor() const
{
    return controls.dimGain.load();
}

bool ProcessorKnobHost::dimOn() const
{
    return hostParams.dimParam->get(); // on from half its range
}

bool ProcessorKnobHost::bypassOn() const
{
    return hostParams.bypassParam->get();
}

void ProcessorKnobHost::toggleMute()
{
    controls.muted.store (! controls.muted.load());
    notices.notifyParameterChanged ("mute");
    linked.publishLinked (LinkedField::Mute, 0);
}

void ProcessorKnobHost::setDimWithGesture (bool on)
{
    meteringPage.setDimWithGesture (on);
}

void ProcessorKnobHost::setBypassWithGesture (bool on)
{
    meteringPage.setBypassWithGesture (on);
}

void ProcessorKnobHost::setVolumeGain (float gain, bool withinOpenGesture)
{
    linked.setVolumeGain (gain, withinOpenGesture);
}

bool ProcessorKnobHost::beginRecall (int slot)
{
    return recall.snapshotBeginRecallAs (slot, false);
}

void ProcessorKnobHost::publishVolume()
{
    const LinkedUserEditScope userEdit;
    linked.publishLinked (LinkedField::VolumeDb, 0);
}

void ProcessorKnobHost::touched (const juce::String& id)
{
    notices.userParameterEdited (id);
}

void ProcessorKnobHost::post (std::function<void()> task)
{
    notices.post (std::move (task));
}
} // namespace RezovErizo

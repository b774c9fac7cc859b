/*
 * Gives the hardware knob and its tick one narrow view of the plug-in instance. Most calls are
 * passed straight to the host parameters, the audio controls, the metering page, the linked
 * instances, the recall or the notices, which are held by reference and must outlive this object.
 * Volume changes go through the linked instances, while dim and bypass changes go through the
 * metering page. In the other direction, publishInputs and snapshotList gather the current state
 * into plain values for the knob.
 */
#include "plugin/processor/processor_knob_host.h"

#include "common/crash/crash_handler.h"
#include "plugin/processor/audio_controls.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/metering_page.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/snapshot_recall.h"

namespace RezovErizo
{
// The wrapper is built once and never reset, so the returned reference lasts as long as this
// object. The first call must not overlap another one.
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

// The flag flips before the page notice and the linked publish, so both go out with the new state
// already stored.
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
    // Must stay in scope across the publish, which then counts as a user's edit.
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

// Milliseconds from a running counter, not the time of day, so only differences mean anything. The
// cast drops fractions: 1234.9 becomes 1234.
std::int64_t ProcessorKnobHost::nowMs()
{
    // The knob client's clock (KnobClient::systemTiming).
    return static_cast<std::int64_t> (juce::Time::getMillisecondCounterHiRes());
}

// The values are read one after another without a common lock, so a change made meanwhile may show
// in some fields and not in others.
KnobPlugin::KnobPublishInputs ProcessorKnobHost::publishInputs()
{
    KnobPlugin::KnobPublishInputs inputs;
    inputs.volumeGain = volume().value();
    inputs.gainLimitOn = gainLimitOn();
    inputs.dimAmountDb = meteringPage.dimAmountDb;
    inputs.dimOn = dimOn();
    inputs.bypassOn = bypassOn();
    inputs.muted = controls.muted.load();
    return inputs;
}

KnobPlugin::KnobSnapshotList ProcessorKnobHost::snapshotList()
{
    KnobPlugin::KnobSnapshotList list;
    list.activeSlot = position.activeSnapshotSlot.load();
    // Without a store the list still carries the active slot, and its names and filled flags keep
    // their defaults.
    if (position.snapshotStore != nullptr)
    {
        const auto slots = position.snapshotStore->getSlots();
        for (int i = 0; i < KnobPlugin::KnobSnapshotList::slots; ++i)
        {
            list.filled[static_cast<size_t> (i)] = ! slots[i].empty;
            list.names[static_cast<size_t> (i)] = slots[i].name;
        }
    }
    return list;
}

bool ProcessorKnobHost::takeSnapshotsChanged()
{
    // Reading clears the flag, so several changes between two calls are reported once.
    return position.snapshotUiDirty.exchange (false);
}

void ProcessorKnobHost::asUserAction (const std::function<void()>& fn)
{
    // The scope ends when fn returns or throws; work that fn merely posts for later runs outside
    // it.
    const LinkedUserEditScope userEdit;
    fn();
}

void ProcessorKnobHost::setCrashContext (const char* text)
{
    CrashHandler::setContext (text);
}

void ProcessorKnobHost::pushPageState()
{
    notices.pushPageState();
}
} // namespace RezovErizo

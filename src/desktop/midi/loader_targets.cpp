/*
 * Adapts the processor's core to the LoaderTargets interface: the getters read live state and the
 * setters forward to the core's own objects. The volume, bypass, dim and mute setters each hold a
 * named user edit scope, which lasts until the function returns and so covers the whole change.
 */
#include "desktop/midi/loader_targets.h"

#include "plugin/processor/linked_instances.h"
#include "plugin/processor/rezoverizo_processor.h"

namespace velko::vasq
{
namespace
{
class ProcessorTargets final : public LoaderTargets
{
public:
    // Keeps a reference to the core, not a copy, so the targets must not outlive the processor.
    explicit ProcessorTargets (RezovErizoProcessor& p) : core (p.core()) {}

    bool gainLimitOn() const override { return core.controls.gainLimit.load(); }
    // getValue gives the normalised 0 to 1 value, so exactly 0.5 counts as on.
    bool bypassOn() const override { return static_cast<const juce::AudioProcessorParameter&> (*core.hostParams.bypassParam).getValue() >= 0.5f; }
    bool dimOn() const override { return static_cast<const juce::AudioProcessorParameter&> (*core.hostParams.dimParam).getValue() >= 0.5f; }
    bool muted() const override { return core.controls.muted.load(); }

    void setVolumeWithGesture (float gain) override
    {
        const RezovErizo::LinkedUserEditScope userEdit;
        // Inside a knob turn's open gesture only the value is set.
        core.linked.setVolumeGain (gain, core.knob.isGestureOpen());
    }
    void setBypassWithGesture (bool on) override
    {
        const RezovErizo::LinkedUserEditScope userEdit;
        core.meteringPage.setBypassWithGesture (on);
    }
    void setDimWithGesture (bool on) override
    {
        const RezovErizo::LinkedUserEditScope userEdit;
        core.meteringPage.setDimWithGesture (on);
    }
    void setMuteAndPublish (bool on) override
    {
        const RezovErizo::LinkedUserEditScope userEdit;
        // Stored before the notice and the publishing, so that whoever reads the flag in response
        // finds the new mute state.
        core.controls.muted.store (on);
        core.notices.notifyParameterChanged ("mute");
        core.linked.publishLinked (RezovErizo::LinkedField::Mute, 0);
    }
    void snapshotBeginRecallAs (int slot, bool fromLinked) override { core.recall.snapshotBeginRecallAs (slot, fromLinked); }

private:
    RezovErizo::ProcessorCore& core;
};
} // namespace

std::unique_ptr<LoaderTargets> makeProcessorTargets (RezovErizoProcessor& processor)
{
    return std::make_unique<ProcessorTargets> (processor);
}
} // namespace velko::vasq

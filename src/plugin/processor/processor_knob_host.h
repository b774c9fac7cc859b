#pragma once

#include "plugin/knob/knob_parameter_control.h"
#include "plugin/knob/knob_tick.h"

#include <optional>

namespace RezovErizo
{
class LinkedInstances;
class MeteringPage;
class PageNotices;
class SnapshotRecall;
struct AudioControls;
struct HostParameters;
struct SnapshotPosition;

/** The plug-in instance as the hardware knob changes it and its knob tick reads it: its
    volume, dim and bypass parameters, the gain limit, dim gain and mute switch, the linked
    publish, the snapshot slots and recall, the embedding host's touched callback, the
    crash-report context and the page push (see KnobParameterControl::Host and
    KnobTick::Host for the threads). Posts run only while the instance exists. */
class ProcessorKnobHost final : public KnobPlugin::KnobParameterControl::Host, public KnobPlugin::KnobTick::Host
{
public:
    ProcessorKnobHost (HostParameters& hostParams, AudioControls& controls, PageNotices& notices, LinkedInstances& linked,
                       SnapshotRecall& recall, MeteringPage& meteringPage, SnapshotPosition& position) noexcept
        : hostParams (hostParams), controls (controls), notices (notices), linked (linked), recall (recall), meteringPage (meteringPage),
          position (position)
    {
    }

    KnobPlugin::GainParam& volume() override;
    void beginVolumeGesture() override;
    void endVolumeGesture() override;
    bool gainLimitOn() const override;
    float dimFactor() const override;
    bool dimOn() const override;
    bool bypassOn() const override;
    void toggleMute() override;
    void setDimWithGesture (bool on) override;
    void setBypassWithGesture (bool on) override;
    void setVolumeGain (float gain, bool withinOpenGesture) override;
    bool beginRecall (int slot) override;
    void publishVolume() override;
    void touched (const juce::String& id) override;
    void post (std::function<void()> task) override;

    std::int64_t nowMs() override;
    KnobPlugin::KnobPublishInputs publishInputs() override;
    KnobPlugin::KnobSnapshotList snapshotList() override;
    bool takeSnapshotsChanged() override;
    void asUserAction (const std::function<void()>& fn) override;
    void setCrashContext (const char* text) override;
    void pushPageState() override;

private:
    HostParameters& hostParams;
    AudioControls& controls;
    PageNotices& notices;
    LinkedInstances& linked;
    SnapshotRecall& recall;
    MeteringPage& meteringPage;
    SnapshotPosition& position;
    /** Over the volume parameter, made at the first use (the parameters come after the
        core). */
    std::optional<KnobPlugin::RangedGainParam> volumeGain;
};
} // namespace RezovErizo

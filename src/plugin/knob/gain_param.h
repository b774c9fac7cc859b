#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace RezovErizo::KnobPlugin
{
/** A gain parameter as a knob delta reads and writes it: a host parameter whose value is
    a linear gain factor. Message thread. */
class GainParam
{
public:
    virtual ~GainParam() = default;

    /** The current normalised value, 0..1. */
    virtual float normalisedValue() const = 0;
    /** The current value as a linear gain factor. */
    virtual float value() const = 0;
    /** A linear gain as the parameter's normalised value, by its range. */
    virtual float toNormalised (float gain) const = 0;
    /** Sets the normalised value and tells the host. */
    virtual void setNormalised (float normalised) = 0;
    /** The ends of the parameter's range, as linear gains. */
    virtual float minimum() const = 0;
    virtual float maximum() const = 0;
};

/** A GainParam over a ranged host parameter whose plain value is the gain. */
class RangedGainParam final : public GainParam
{
public:
    explicit RangedGainParam (juce::RangedAudioParameter& parameterToUse) noexcept : parameter (parameterToUse) {}

    float normalisedValue() const override { return parameter.getValue(); }
    float value() const override { return parameter.convertFrom0to1 (parameter.getValue()); }
    float toNormalised (float gain) const override { return parameter.convertTo0to1 (gain); }
    void setNormalised (float normalised) override { parameter.setValueNotifyingHost (normalised); }
    float minimum() const override { return parameter.getNormalisableRange().start; }
    float maximum() const override { return parameter.getNormalisableRange().end; }

private:
    juce::RangedAudioParameter& parameter;
};
} // namespace RezovErizo::KnobPlugin

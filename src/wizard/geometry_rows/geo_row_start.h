#pragma once

#include "wizard/geometry_rows/geo_row_start_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class CaptureGuards;
class GeometryRows;
class GeoRowCapture;
struct GeoRowCaptureState;
struct ListeningCaptureState;
struct StartOffsetState;
struct TimingState;
struct WizardState;

/** The start of a nearfield row ("recordGeoPosition"): the guards every capture start passes,
    the end of a test sweep and of live locating, the Left-first rule of a two-device measurement
    whose kept timing reference is its Left nearfield, the row's plays (the parked speaker first, then every other
    enabled one), their starting trims (seeded from the last row parked at the same speaker
    when asked) and the row's loopback ping; then the row's first play. A refused start leaves
    no row and, once past the busy guards, sends the sweep-end notice.

    Threads: every member belongs to the message thread; no lock. The host, the guards, the row's
    capture, the geometry rows and the states given outlive this object. */
class GeoRowStart
{
public:
    using Host = GeoRowStartHost;

    GeoRowStart (Host& host, CaptureGuards& guards, GeoRowCapture& rowCapture, GeometryRows& geometry, const WizardState& wizardState,
                 const ListeningCaptureState& capture, const TimingState& timing, StartOffsetState& startOffset);

    /** The page's call: parked channel, standoff in mm, cross-play limit in dB, seed from the last
        row. Completes with no value, also after a refusal. */
    void nativeRecordGeoPosition (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion);
    /** Starts a row with the page's arguments, or refuses it. */
    void start (const juce::Array<juce::var>& args);

private:
    /** A two-device measurement whose kept timing reference is its Left nearfield (a resumed
        or forked one, or one whose device was reopened) measures Left again before any other
        row; true when this row was refused for it (the page told). */
    bool refuseBeforeLeft (int parked);
    void appendPlay (int channel);
    /** The plays' starting trims, seeded from the last row when asked; how many were seeded. */
    int setStartingTrims (float limitDb, bool seed, int parked);

    Host& host;
    CaptureGuards& guards;
    GeoRowCapture& rowCapture;
    GeoRowCaptureState& row;
    GeometryRows& geometry;
    const WizardState& wizardState;
    const ListeningCaptureState& capture;
    const TimingState& timing;
    StartOffsetState& startOffset;

    JUCE_DECLARE_NON_COPYABLE (GeoRowStart)
};
} // namespace RezovErizo::Wizard

#pragma once

#include "wizard/calibration_jobs/metadata_sources.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The diagnostic members of the metadata's "device_info": the OS input-level readings,
    the capture integrity (per-capture clock records within the size budget), the clock
    gate's verdict and the timing reference. Pure functions of their arguments; the
    builder calls them on the message thread. */

/** The capture-integrity entries collected so far, their budget and the drops. */
struct CaptureIntegrityCollector
{
    juce::Array<juce::var> entries;
    int budget = 768;
    int dropped = 0;
};

/** The entry budget: 768 outside a multi-take session (or without positions), else what
    the multi-take capture records leave of the size budget (0 from 960 records on). */
int captureIntegrityBudget (const MetadataSources& sources);

/** One entry per element of the record's "clock_map" array, or a drop once the budget is
    used up; a record without an array "clock_map" adds nothing. */
void appendCaptureIntegrity (CaptureIntegrityCollector& collector, const juce::var& record, const juce::String& kind);

/** Appends "os_input_level", "capture_integrity", "capture_integrity_dropped",
    "clock_gate" and "timing_reference", each under its condition. */
void appendDeviceDiagnostics (juce::DynamicObject& deviceInfo, const MetadataSources& sources);

/** The live reference: the Left fiducial's arrival in "nearfield_left" mode once it was
    measured, else the measured loopback latency in "loopback" mode with the loopback in
    use. False (outputs untouched) otherwise. */
bool readLiveTimingReference (const MetadataSources& sources, double& reference, juce::String& mode);

/** The reference stored in a carried-over timing reference object: its "canonical" pair,
    else by its own "mode". False when there is none. */
bool readTimingReference (const juce::var& carriedOver, double& reference, juce::String& mode);

/** The record belongs to the named device: by identifier when both are known, else by
    name (exact comparisons). */
bool matchesDeviceIdentity (const OsInputLevelRecord& record, const juce::String& deviceName,
                            const juce::String& deviceUid);
} // namespace RezovErizo::Wizard

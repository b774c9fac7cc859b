/*
 * Builds the diagnostic members of a device info object from one MetadataSources snapshot.
 * appendDeviceDiagnostics drives the work and sets a member only when its condition holds, so a
 * missing key means there was nothing to report. The capture entries go through one collector
 * whose budget is fixed before the first append, and listening records spend it before geo records
 * do. The timing reference combines this session's measurement with one carried over from earlier,
 * and both are reduced to a number plus a mode so that they can be compared.
 */
#include "wizard/calibration_jobs/device_diagnostics.h"

#include "wizard/calibration_jobs/upload_metadata.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// The returned var owns the reference-counted object, so a raw pointer from getDynamicObject()
// stays valid only while that var or a copy of it lives. Copies share the object: a property set
// through the pointer shows in all of them.
juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

// Accepts numbers and booleans only. A double is truncated (2.9 gives 2) and true gives 1, while a
// missing member or a numeric string such as "3" gives the fallback.
int intMemberOr (const juce::var& record, const char* name, int fallback)
{
    const auto& value = record[name];
    return (value.isInt() || value.isInt64() || value.isDouble() || value.isBool()) ? (int) value : fallback;
}

juce::var osInputLevel (const MetadataSources& sources)
{
    const auto& r = sources.osInputLevel;
    auto result = newObject();
    auto* o = result.getDynamicObject();
    // A single unreadable reading makes the whole level unreadable, even when the others
    // succeeded.
    const bool readable = r.readCount >= 1 && r.unreadableCount == 0 && r.readable;
    o->setProperty ("v", 1);
    o->setProperty ("readable", readable);
    o->setProperty ("platform", "linux"); // the platform the readings were taken on
    if (! readable)
    {
        // The unreadable form ends here with a reason and counts, without gain or device fields.
        // Both counts are raised to at least 1, so zero reads are reported as n = 1, n_unreadable
        // = 1, and the object never claims a failure with no failed reading.
        o->setProperty ("reason", r.reason.isNotEmpty() ? r.reason : juce::String ("error"));
        o->setProperty ("n", juce::jmax (1, (int) r.readCount));
        o->setProperty ("n_unreadable", juce::jmax (1, (int) r.unreadableCount));
        return result;
    }

    o->setProperty ("api", r.api);
    o->setProperty ("control", r.control);
    o->setProperty ("gain_stage", r.gainStage);
    // Three states: a negative value means unknown and leaves the key out, 1 gives true, and any
    // other value gives false.
    if (r.hardwareVolume >= 0)
        o->setProperty ("hw_volume", r.hardwareVolume == 1);
    // An infinite or NaN limit is left out, because JSON has no number for it.
    if (std::isfinite (r.minDb))
        o->setProperty ("min_db", r.minDb);
    if (std::isfinite (r.maxDb))
        o->setProperty ("max_db", r.maxDb);
    o->setProperty ("att_db_lo", r.attenuationLowDb);
    o->setProperty ("att_db_hi", r.attenuationHighDb);
    o->setProperty ("n", (int) r.readCount);
    o->setProperty ("n_unreadable", 0);
    o->setProperty ("any_muted", r.anyMuted);

    // A change already noted in the record stands. Otherwise the recorded device is compared with
    // the current one, but only if the record names a device; without a name, "changed" stays
    // false.
    bool changed = r.changed;
    if (! changed && r.deviceName.isNotEmpty())
    {
        const auto& d = sources.device;
        // With split devices the input side is compared, otherwise the common device name together
        // with the output's identifier.
        changed = d.split ? ! matchesDeviceIdentity (r, d.inputDeviceName, d.inputUid)
                          : ! matchesDeviceIdentity (r, d.deviceName, d.outputUid);
    }
    o->setProperty ("changed", changed);
    return result;
}

// Adds one entry for every position, even without a usable drift fit. The entries carry no stable
// id, so their order is what ties them to a position: entry i here and entry i of positionAnchors
// describe the same one. Skipping a position would shift all later entries.
juce::var loopbackPositions (const MetadataSources& sources)
{
    juce::Array<juce::var> entries;
    for (const auto& position : sources.positions)
    {
        auto entry = newObject();
        auto* o = entry.getDynamicObject();
        if (position.streamEpoch >= 0)
            o->setProperty ("stream_epoch", position.streamEpoch);
        const auto fit = sources.driftFits.find (position.stableId);
        if (fit != sources.driftFits.end() && fit->second.ok)
        {
            const auto& f = fit->second;
            o->setProperty ("ok", true);
            o->setProperty ("drift_ratio", f.driftRatio);
            o->setProperty ("drift_ppm", f.driftPpm);
            o->setProperty ("t0", f.t0);
            o->setProperty ("start_marker", f.startMarker);
            o->setProperty ("stop_marker", f.stopMarker);
            o->setProperty ("start_emit", f.startEmit);
            o->setProperty ("stop_emit", f.stopEmit);
            o->setProperty ("start_ncc", f.startNcc);
            o->setProperty ("stop_ncc", f.stopNcc);
        }
        else
        {
            o->setProperty ("ok", false);
        }
        entries.add (entry);
    }
    return entries;
}

juce::var positionAnchors (const MetadataSources& sources)
{
    juce::Array<juce::var> entries;
    for (const auto& position : sources.positions)
    {
        auto entry = newObject();
        auto* o = entry.getDynamicObject();
        o->setProperty ("stable_id", position.stableId);
        if (position.streamEpoch >= 0)
            o->setProperty ("stream_epoch", position.streamEpoch);
        juce::Array<juce::var> starts;
        for (auto start : position.streamStarts)
            starts.add ((juce::int64) start);
        // Set after the loop because the var takes a copy of the array; starts added later would
        // not reach the entry.
        o->setProperty ("stream_starts", starts);
        entries.add (entry);
    }
    return entries;
}

// Writes the same two keys that readTimingReference looks for under "canonical", so the two must
// change together.
juce::var referencePair (double reference, const juce::String& mode)
{
    auto pair = newObject();
    pair.getDynamicObject()->setProperty ("reference", reference);
    pair.getDynamicObject()->setProperty ("mode", mode);
    return pair;
}

/** The "timing_reference" object, or void when it has nothing to say. */
juce::var timingReference (const MetadataSources& sources)
{
    auto result = newObject();
    auto* o = result.getDynamicObject();

    // Tells whether a mode block was written. The object itself can't tell, since
    // "position_anchors" is set in every case, even when empty.
    bool blockWritten = false;
    if (sources.timingReferenceMode == "loopback" && sources.useLoopback)
    {
        o->setProperty ("mode", "loopback");
        o->setProperty ("output_channel", sources.loopbackOutputChannel);
        o->setProperty ("input_channel", sources.loopbackInputChannel);
        o->setProperty ("level_dbfs", sources.loopbackLevelDbfs);
        // The block is written without a measured latency too, but then it has no latency keys and
        // readLiveTimingReference yields no loopback reference either.
        if (sources.hasLoopbackController && sources.loopbackLatencyMeasured)
        {
            o->setProperty ("loopback_latency", sources.loopbackLatency);
            o->setProperty ("loopback_latency_stddev", sources.loopbackLatencyStdDev);
        }
        o->setProperty ("positions", loopbackPositions (sources));
        if (sources.pairMode)
        {
            // Names, for each field, whether its value counts on the input's or the output's
            // clock; needed only in pair mode.
            auto counters = newObject();
            auto* c = counters.getDynamicObject();
            c->setProperty ("start_marker", "input");
            c->setProperty ("stop_marker", "input");
            c->setProperty ("t0", "input");
            c->setProperty ("start_emit", "output");
            c->setProperty ("stop_emit", "output");
            c->setProperty ("stream_starts", "output");
            o->setProperty ("counters", counters);
        }
        blockWritten = true;
    }
    else if (sources.timingReferenceMode == "nearfield_left" && sources.leftReferenceMeasured)
    {
        o->setProperty ("mode", "nearfield_left");
        o->setProperty ("left_channel", sources.leftChannel);
        o->setProperty ("fiducial", sources.leftFiducial);
        o->setProperty ("fiducial_arrival", sources.leftFiducialArrival);
        o->setProperty ("fiducial_snr_db", sources.leftFiducialSnrDb);
        blockWritten = true;
    }

    const auto anchors = positionAnchors (sources);
    o->setProperty ("position_anchors", anchors);

    // A carried-over reference takes precedence over the live one. If it can't be read,
    // "canonical" is left out rather than filled from the live measurement, which would pass off
    // this session's value as the earlier one.
    const bool carried = sources.carriedOverTimingReference.isObject();
    double reference = 0.0;
    juce::String mode;
    if (carried)
    {
        o->setProperty ("original", sources.carriedOverTimingReference);
        if (readTimingReference (sources.carriedOverTimingReference, reference, mode))
            o->setProperty ("canonical", referencePair (reference, mode));
    }
    else if (readLiveTimingReference (sources, reference, mode))
    {
        o->setProperty ("canonical", referencePair (reference, mode));
    }

    // Stays void unless a branch below fills it. A cross-session offset already present wins over
    // the latency difference.
    juce::var offset;
    if (sources.crossSessionOffsetPresent)
    {
        offset = newObject();
        auto* x = offset.getDynamicObject();
        x->setProperty ("offset_samples", sources.crossSessionOffset);
        x->setProperty ("applied", sources.multiTakeSession);
        x->setProperty ("mode", "nearfield_left");
        x->setProperty ("method", sources.crossSessionOffsetMethod);
    }
    else if (carried && sources.timingReferenceMode == "loopback")
    {
        double stored = 0.0, live = 0.0;
        juce::String storedMode, liveMode;
        // Both references must be loopback latencies, since subtracting a fiducial arrival from a
        // latency would mean nothing. With 480 stored and 512 live the offset is 32, recorded as
        // not applied.
        if (readTimingReference (sources.carriedOverTimingReference, stored, storedMode)
            && readLiveTimingReference (sources, live, liveMode) && storedMode == "loopback" && liveMode == "loopback")
        {
            offset = newObject();
            auto* x = offset.getDynamicObject();
            x->setProperty ("offset_samples", live - stored);
            x->setProperty ("applied", false);
            x->setProperty ("mode", "loopback");
            x->setProperty ("method", "loopback_latency_diff_provenance");
        }
    }
    if (offset.isObject())
        o->setProperty ("cross_session_offset", offset);

    // Any one of the three is enough: a mode block, at least one position, or a carried-over
    // reference. Otherwise the void return makes the caller leave out the key.
    if (blockWritten || anchors.size() > 0 || carried)
        return result;
    return {};
}
} // namespace

int captureIntegrityBudget (const MetadataSources& sources)
{
    if (! sources.multiTakeSession || sources.positions.empty())
        return 768;
    // Void records take no space in the metadata and aren't counted.
    int records = 0;
    for (const auto& position : sources.positions)
        for (const auto& record : position.captureRecords)
            if (! record.isVoid())
                ++records;
    if (records > UploadMetadataBuilder::maxCaptureRecords - 1)
        return 0;
    // Integer division rounds down, so an entry that would fit only partly isn't granted.
    return (UploadMetadataBuilder::budgetBytes - UploadMetadataBuilder::captureRecordBytes * records)
           / UploadMetadataBuilder::integrityEntryBytes;
}

void appendCaptureIntegrity (CaptureIntegrityCollector& collector, const juce::var& record, const juce::String& kind)
{
    const auto* clockMap = record["clock_map"].getArray();
    if (clockMap == nullptr)
        return;
    for (const auto& element : *clockMap)
    {
        if (collector.entries.size() >= collector.budget)
        {
            // Goes on through the remaining elements instead of stopping, so that the drop count
            // is complete.
            ++collector.dropped;
            continue;
        }
        auto entry = newObject();
        auto* o = entry.getDynamicObject();
        o->setProperty ("kind", kind);
        o->setProperty ("position_stable_id", intMemberOr (record, "position_stable_id", -1));
        o->setProperty ("parked_channel", intMemberOr (record, "parked_channel", -1));
        o->setProperty ("out_ch", intMemberOr (record, "out_ch", -1));
        o->setProperty ("record", element);
        collector.entries.add (entry);
    }
}

void appendDeviceDiagnostics (juce::DynamicObject& deviceInfo, const MetadataSources& sources)
{
    const auto& level = sources.osInputLevel;
    if (level.capturedThisSession || level.restoredFromMeta)
        deviceInfo.setProperty ("os_input_level", osInputLevel (sources));

    // One collector serves both loops. With a budget of 2, three listening elements and one geo
    // element leave two entries and a drop count of 2.
    CaptureIntegrityCollector collector;
    collector.budget = captureIntegrityBudget (sources);
    for (const auto& position : sources.positions)
        for (const auto& record : position.captureRecords)
            appendCaptureIntegrity (collector, record, "listening");
    for (const auto& record : sources.geoCaptureRecords)
        appendCaptureIntegrity (collector, record, "geo");
    if (! collector.entries.isEmpty())
        deviceInfo.setProperty ("capture_integrity", collector.entries);
    if (collector.dropped > 0)
        deviceInfo.setProperty ("capture_integrity_dropped", collector.dropped);

    // The callback is tested here before the inner condition calls it. A verdict from another
    // epoch is left out, and the clone keeps later changes to the stored verdict out of the
    // metadata.
    if (sources.clockGateRequired && sources.clockGateVerdictStored && sources.currentEpoch)
        if (sources.currentEpoch() == sources.clockGateVerdictEpoch && sources.clockGateVerdict.isObject())
            deviceInfo.setProperty ("clock_gate", sources.clockGateVerdict.clone());

    if (sources.separateClocks())
        if (auto reference = timingReference (sources); reference.isObject())
            deviceInfo.setProperty ("timing_reference", reference);
}

bool readLiveTimingReference (const MetadataSources& sources, double& reference, juce::String& mode)
{
    if (sources.timingReferenceMode == "nearfield_left" && sources.leftReferenceMeasured)
    {
        reference = sources.leftFiducialArrival;
        mode = "nearfield_left";
        return true;
    }
    if (sources.timingReferenceMode == "loopback" && sources.useLoopback && sources.hasLoopbackController
        && sources.loopbackLatencyMeasured)
    {
        reference = sources.loopbackLatency;
        mode = "loopback";
        return true;
    }
    return false;
}

bool readTimingReference (const juce::var& carriedOver, double& reference, juce::String& mode)
{
    if (! carriedOver.isObject())
        return false;
    // The canonical pair comes first because timingReference writes it unchanged into each new
    // object, so a reference carried over several times keeps its first value and mode.
    const auto& canonical = carriedOver["canonical"];
    if (canonical.isObject() && canonical.hasProperty ("reference") && canonical.hasProperty ("mode"))
    {
        reference = (double) canonical["reference"];
        mode = canonical["mode"].toString();
        return true;
    }
    const auto ownMode = carriedOver["mode"].toString();
    if (ownMode == "nearfield_left" && carriedOver.hasProperty ("fiducial_arrival"))
    {
        reference = (double) carriedOver["fiducial_arrival"];
        mode = ownMode;
        return true;
    }
    if (ownMode == "loopback" && carriedOver.hasProperty ("loopback_latency"))
    {
        reference = (double) carriedOver["loopback_latency"];
        mode = ownMode;
        return true;
    }
    return false;
}

bool matchesDeviceIdentity (const OsInputLevelRecord& record, const juce::String& deviceName,
                            const juce::String& deviceUid)
{
    // When both identifiers are known they alone decide: equal names with different identifiers
    // don't match, and a renamed device with the same identifier does.
    if (record.deviceUid.isNotEmpty() && deviceUid.isNotEmpty())
        return record.deviceUid == deviceUid;
    return record.deviceName == deviceName;
}
} // namespace RezovErizo::Wizard

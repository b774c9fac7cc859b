#pragma once

#include "wizard/tools/position_measurement.h"

#include <vector>

namespace RezovErizo::Wizard
{
/** What one play of a nearfield (geometry) row says, beside what the room is. */
struct GeoPlayMeasurement
{
    int outputChannel = -1;
    // The room's path to the microphone: the frames from the play's sweep to the strongest tap
    // (the device's round trip plus the tap's place), as for a listening position.
    double knownDelaySamples = LoudspeakerMeasurement::none;
    // The wizard's arrival of the play ("onGeoArrivals") and its verdict; empty without one.
    double arrivalSamples = LoudspeakerMeasurement::none;
    juce::String refusalClass;
    double snrDb = LoudspeakerMeasurement::none;
    // The saved capture, Geo/RRRCCC.wav in the session folder, as read back.
    juce::String file;
    int fileSamples = 0;
    double filePeakDbfs = LoudspeakerMeasurement::none;
};

/** A measured row: its plays in the order played, or why there are none. */
struct GeoRowMeasurement
{
    juce::String error;
    int parkedChannel = -1;
    std::vector<GeoPlayMeasurement> plays;
};

/** What the row is measured with: the microphone parked at one loudspeaker, its standoff and
    the cross plays' gain limit, as the page passes them to "recordGeoPosition", and the
    playback level of its sweeps. A simulated room's microphone stays where the listening
    position has it, so the row plays at full level to reach the level a parked microphone
    would hear (the row's first sweep must peak within -18 to -6 dBFS). */
struct GeoRowSetup
{
    int parkedChannel = 0;
    double standoffMm = 50.0;
    double limitDb = 6.0;
    double headroomDb = 0.0;
};

/** Records one nearfield row as the page does ("setHeadroom", then "recordGeoPosition" with
    the parked channel, the standoff, the limit and no seed) on an opened session, waits for
    the row's end ("onGeoPositionRecorded", after its "onGeoArrivals") or its abort, and reads
    back each play's arrival and capture file, found under `sessions` (the wizard's "Sessions"
    folder). Call from a thread other than the message thread. */
GeoRowMeasurement measureGeoRow (HeadlessCaptureSession& session, const MeasurementSetup& setup, const GeoRowSetup& row,
                                 const juce::File& sessions);

/** Fills in each play's known delay from the room's paths, with the round trips the world
    reports for the running device. */
void addKnownGeoPaths (const Platform::Audio::SimulatedRoomFile& room, const Platform::Audio::SimulatedWorld& world,
                       const MeasurementSetup& setup, std::vector<GeoPlayMeasurement>& plays);

/** The line room_measure prints for one play (index 0-based, of `count`):
    "geo play I/N parked P out C: delay known D samples; arrival A samples, V, SNR S dB;
    Geo/RRRCCC.wav L samples, peak X dBFS" ("-" for what was not measured). */
juce::String geoPlayLine (const GeoPlayMeasurement& play, int index, int count, int parkedChannel);

/** room_measure's nearfield row: parked at the first loudspeaker `speakers` marks, measured on
    the opened session, one line per play on standard output (why not, on standard error).
    0 when every play has its arrival and its capture file, else 1. */
int measureAndPrintGeoRow (HeadlessCaptureSession& session, const Platform::Audio::SimulatedRoomFile& room,
                           const MeasurementSetup& setup, const std::vector<bool>& speakers, const juce::File& sessions);
} // namespace RezovErizo::Wizard

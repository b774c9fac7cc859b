#pragma once

#include "platform/audio/simulated/simulated_room_file.h"
#include "wizard/tools/headless_capture_session.h"

#include <limits>
#include <vector>

namespace RezovErizo::Wizard
{
/** What one loudspeaker's capture of a listening position says, beside what the room is. */
struct LoudspeakerMeasurement
{
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();

    int outputChannel = -1;
    // The room's path to the microphone: the frames from the sweep's playback to the strongest
    // tap (the round trip on the device's clock plus the tap's place) and that tap's gain.
    double knownDelaySamples = none;
    double knownGain = none;
    // The direct sound of the saved recording deconvolved by the played sweep: where its
    // response peaks (refined between samples) and its gain, the playback level taken out.
    double measuredDelaySamples = none;
    double measuredGain = none;
    // The wizard's own arrival analysis: the onset of the direct sound and its verdict
    // ("OK", "DEAD", ...; empty without one).
    double arrivalSamples = none;
    juce::String refusalClass;
    double snrDb = none;
    juce::String file; // the saved recording
};

/** A measured capture: every enabled loudspeaker's row, or why there is none. */
struct CaptureMeasurement
{
    juce::String error;
    std::vector<LoudspeakerMeasurement> loudspeakers;
};

/** What a measurement plays and listens with. */
struct MeasurementSetup
{
    juce::String device;     // one device for both directions
    double rate = 48000.0;
    int micInput = 0;
    double headroomDb = -20.0; // the sweeps' playback level
    int timeoutMs = 300000;    // for the whole capture
    int serviceWaitMs = 300000; // for each wait on the service: the submit, the job, the download
};

/** The loudspeakers of a simulated room that reach the microphone: one row per output channel
    of `setup.device`, true where some path leads from it to the microphone input. */
std::vector<bool> loudspeakersHeard (const Platform::Audio::SimulatedRoomFile& room, const MeasurementSetup& setup);

/** Fills in each row's known delay and gain from the room's paths, with the round trips the
    world reports for the running device. */
void addKnownPaths (const Platform::Audio::SimulatedRoomFile& room, const Platform::Audio::SimulatedWorld& world,
                    const MeasurementSetup& setup, std::vector<LoudspeakerMeasurement>& rows);

/** The direct sound of a saved listening recording (one take of a multi-take profile)
    played at playbackGain: the largest magnitude of its impulse response, its place after
    the sweep's start (a parabola through the peak and its neighbours) and its size over the
    band's own peak. */
struct DirectSound
{
    double delaySamples = LoudspeakerMeasurement::none;
    double gain = LoudspeakerMeasurement::none;
};
/** NaNs when the file cannot be read or matches no profile's take. */
DirectSound directSound (const juce::File& recording, double playbackGain);

/** Records one listening position as the page does ("setHeadroom", then "recordPosition") on
    an opened session and reads back each loudspeaker's arrival and recording. The recordings
    are found under `sessions` (the wizard's "Sessions" folder). */
CaptureMeasurement measureListeningPosition (HeadlessCaptureSession& session, const MeasurementSetup& setup,
                                             const juce::File& sessions);
} // namespace RezovErizo::Wizard

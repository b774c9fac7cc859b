/*
 * Compares what a simulated room should deliver at the microphone with what a capture of it
 * recorded. The known side reads the room description: a path lookup decides which loudspeakers
 * are heard and gives each row its expected delay and gain. The measured side drives a session
 * through one listening position, then joins the page's events with the newest saved recordings,
 * each deconvolved down to its direct sound. Both sides meet in rows keyed by output channel,
 * where a value that could not be obtained stays NaN.
 */
#include "wizard/tools/position_measurement.h"

#include "wizard/dsp/sweep_deconvolution.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// The low edge of the deconvolution's band: below every profile's sweep start, above DC.
constexpr double responseLowCutHz = 20.0;

// The result points into `room.devices`, so it is valid only while the room lives unchanged; null
// when no device has the name.
const Platform::Audio::SimulatedDeviceDescription* deviceNamed (const Platform::Audio::SimulatedRoomFile& room,
                                                              const juce::String& name)
{
    for (const auto& device : room.devices)
        if (juce::String (device.name) == name)
            return &device;
    return nullptr;
}

/** The path from output channel `channel` to the microphone where it stands at the start (the
    room's own paths, then those of its first placement), null when the room has none. */
const Platform::Audio::RoomPath* pathToMicrophone (const Platform::Audio::SimulatedRoomFile& room,
                                                   const Platform::Audio::SimulatedDeviceDescription& device,
                                                   int channel, int micInput)
{
    // Both ends must be the same device: a path recorded by another device's input is passed over.
    const auto find = [&] (const std::vector<Platform::Audio::RoomPath>& paths) -> const Platform::Audio::RoomPath* {
        for (const auto& path : paths)
            if (path.outputUid == device.uid && path.inputUid == device.uid && path.outputChannel == channel
                && path.inputChannel == micInput)
                return &path;
        return nullptr;
    };
    if (const auto* shared = find (room.room.paths))
        return shared;
    const auto& placements = room.room.placements;
    // The bounds check also covers a room without placements, where index 0 would already be out
    // of range.
    return room.room.firstPlacement < placements.size() ? find (placements[room.room.firstPlacement].paths) : nullptr;
}

/** The newest saved recording of `slot` under the sessions folder. */
juce::File newestRecording (const juce::File& sessions, int slot)
{
    juce::File newest;
    // The number is zero-padded to three digits: slot 2 looks for rec*_ch002.wav.
    const auto pattern = juce::String::formatted ("rec*_ch%03d.wav", slot);
    // The search is recursive, so the parent folder's name keeps out matching files saved
    // elsewhere under the sessions.
    for (const auto& entry : juce::RangedDirectoryIterator (sessions, true, pattern, juce::File::findFiles))
        if (entry.getFile().getParentDirectory().getFileName() == "Positions"
            && (newest == juce::File() || entry.getModificationTime() > newest.getLastModificationTime()))
            newest = entry.getFile();
    return newest;
}
} // namespace

// The index is the output channel, so unheard channels keep a false entry; empty when the device
// is not in the room.
std::vector<bool> loudspeakersHeard (const Platform::Audio::SimulatedRoomFile& room, const MeasurementSetup& setup)
{
    std::vector<bool> heard;
    if (const auto* device = deviceNamed (room, setup.device))
        for (int channel = 0; channel < device->outputChannels; ++channel)
            heard.push_back (pathToMicrophone (room, *device, channel, setup.micInput) != nullptr);
    return heard;
}

void addKnownPaths (const Platform::Audio::SimulatedRoomFile& room, const Platform::Audio::SimulatedWorld& world,
                    const MeasurementSetup& setup, std::vector<LoudspeakerMeasurement>& rows)
{
    const auto* device = deviceNamed (room, setup.device);
    if (device == nullptr)
        return;
    for (auto& row : rows)
    {
        const auto* path = pathToMicrophone (room, *device, row.outputChannel, setup.micInput);
        // A row skipped here keeps its NaNs; without taps there would be no strongest one to
        // dereference below.
        if (path == nullptr || path->impulseResponse.empty())
            continue;
        const auto& taps = path->impulseResponse;
        const auto strongest = std::max_element (taps.begin(), taps.end(), [] (float a, float b) { return std::abs (a) < std::abs (b); });
        // With a round trip of 480 frames and the strongest tap at index 12, the known delay is
        // 492.
        row.knownDelaySamples = world.roundTrip (*path).totalFrames + (double) (strongest - taps.begin());
        // Polarity is dropped, as in the measured gain: path gain 0.5 and tap -0.8 give 0.4.
        row.knownGain = std::abs ((double) path->gain * (double) *strongest);
    }
}

DirectSound directSound (const juce::File& recording, double playbackGain)
{
    DirectSound found;
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (recording));
    // Three samples are the least that give a peak two neighbours, and the upper limit keeps the
    // length within an int. The negated comparison also turns away a NaN gain, which is a divisor
    // below.
    if (reader == nullptr || reader->numChannels < 1 || reader->lengthInSamples < 3 || reader->lengthInSamples > (1 << 26)
        || ! (playbackGain > 0.0))
        return found;
    const int count = (int) reader->lengthInSamples;
    juce::AudioBuffer<float> samples (1, count);
    if (! reader->read (&samples, 0, count, 0, true, false))
        return found;

    TakeResponse response;
    if (! deconvolveRecordedTake (samples.getReadPointer (0), count, (int) std::lround (reader->sampleRate), responseLowCutHz, response)
        || ! (response.bandPeak > 0.0) || (int) response.impulseResponse.size() < count)
        return found;
    // The linear response lies at positive times; distortion products wrap to the far end.
    const auto& h = response.impulseResponse;
    int peak = 0;
    // Only the first `count` samples are searched, which the size check above guarantees exist; of
    // equal magnitudes the earliest wins.
    for (int i = 1; i < count; ++i)
        if (std::abs (h[(std::size_t) i]) > std::abs (h[(std::size_t) peak]))
            peak = i;
    double shift = 0.0;
    if (peak > 0 && peak + 1 < count)
    {
        // Magnitudes 0.6, 1.0 and 0.8 give d = -0.6 and a shift of +0.17, towards the larger
        // neighbour. Three equal values give d = 0 and no shift, which avoids the division.
        const double a = std::abs (h[(std::size_t) peak - 1]), b = std::abs (h[(std::size_t) peak]), c = std::abs (h[(std::size_t) peak + 1]);
        if (const double d = a - 2.0 * b + c; d < 0.0)
            shift = std::clamp (0.5 * (a - c) / d, -0.5, 0.5);
    }
    found.delaySamples = peak + shift;
    found.gain = std::abs (h[(std::size_t) peak]) / response.bandPeak / playbackGain;
    return found;
}

// Blocks while the message thread does the work, so it must be called from another thread. An
// onPositionRecorded sent earlier in the same session would already satisfy the wait.
CaptureMeasurement measureListeningPosition (HeadlessCaptureSession& session, const MeasurementSetup& setup,
                                             const juce::File& sessions)
{
    CaptureMeasurement result;
    // The headroom goes first so that the sweeps play at the level the measured gain is later
    // divided by.
    session.call ("setHeadroom", { setup.headroomDb });
    session.call ("recordPosition", { "main" });
    if (! session.waitForEvent ("onPositionRecorded", setup.timeoutMs))
    {
        result.error = "the position was not recorded";
        const auto refused = session.events ("onMeasurementRefused");
        if (! refused.empty())
            result.error << ": " << refused.back().toString();
        return result;
    }

    // The completion sends its events in one turn of the message thread: once a turn after it
    // has run, every event of the position has been sent.
    HeadlessCaptureSession::onMessageThread ([] {});
    // The successful wait above guarantees at least one such event, so back() is valid; the
    // arrivals may still be empty.
    const auto recorded = session.events ("onPositionRecorded").back();
    const auto arrivals = session.events ("onPositionArrivals");
    const auto* channels = recorded["channels"].getArray();
    // The same playback gain as the wizard's, in single precision.
    const double playbackGain = std::pow (10.0f, (float) setup.headroomDb / 20.0f);
    // Slot and output channel differ when some loudspeakers are left out: with channels [0, 2],
    // slot 1 is output 2 and its file ends in _ch001.wav.
    for (int slot = 0; channels != nullptr && slot < channels->size(); ++slot)
    {
        LoudspeakerMeasurement row;
        row.outputChannel = (int) (*channels)[slot];
        if (! arrivals.empty())
            if (const auto* list = arrivals.back()["arrivals"].getArray())
                for (const auto& arrival : *list)
                    if ((int) arrival["out_ch"] == row.outputChannel)
                    {
                        row.arrivalSamples = (double) arrival["arrival_samples"];
                        row.refusalClass = arrival["refusal_class"].toString();
                        row.snrDb = (double) arrival["snr_db"];
                    }
        if (const auto file = newestRecording (sessions, slot); file.existsAsFile())
        {
            row.file = file.getFullPathName();
            const auto direct = directSound (file, playbackGain);
            row.measuredDelaySamples = direct.delaySamples;
            row.measuredGain = direct.gain;
        }
        // The row is kept even without an arrival or a recording; its NaNs tell the caller what
        // was not measured.
        result.loudspeakers.push_back (row);
    }
    if (result.loudspeakers.empty())
        result.error = "the position holds no loudspeaker";
    return result;
}
} // namespace RezovErizo::Wizard

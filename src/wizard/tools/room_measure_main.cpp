// room_measure: measures the simulated room that REZOVERIZO_SIMULATED_AUDIO names through the
// wizard's own capture path, without a window, and prints per loudspeaker the delay and gain
// the room has, those of the direct sound in the saved recording, and the arrival the wizard
// found.
//
//   REZOVERIZO_SIMULATED_AUDIO=room.json room_measure [position] [--upload] [--headroom DB] [--service-wait S]
//   REZOVERIZO_SIMULATED_AUDIO=room.json room_measure --resume [--service-wait S]
//
// position: one listening position: every output of the room's first device that reaches
// microphone input 0 (where the microphone stands at the start, in a room of placements)
// swept in turn at 48 kHz, at a playback level of -20 dB (--headroom: the speaker screen's
// headroom, -120 to 0 dB, instead); then one nearfield row parked at the first of them, each
// play's arrival beside the room's delay.
//
// The session's files go to a scratch home of the program's own, removed at exit. Exit status
// 0 when every loudspeaker and every play of the row was measured, 1 when some was not, 2 for a
// usage or room error.
//
// --upload and --resume reach the service at REZOVERIZO_SERVICE_URL, signed in as the home
// the program runs in is (HOME and the XDG folders are used as given, so run them in a home
// of their own, as tools/room_calibration.sh does). --upload measures the position (without
// the nearfield row) with the recordings streaming up, then has the calibration made and
// downloaded into the home's calibrations folder; --resume offers and resumes the home's
// interrupted upload. Each wait on the service (the submit, the job over its socket or its
// status resync, the download) ends after S seconds (--service-wait, default 300) with the
// reason and exit status 1; so does a job the service did not queue, with the page's words.

#include "platform/audio/device_type_factory.h"
#include "common/network/service_settings.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/tools/calibration_run.h"
#include "wizard/tools/geo_row_measurement.h"
#include "wizard/tools/measurement_progress.h"
#include "wizard/tools/position_measurement.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <thread>

using namespace RezovErizo;

namespace
{
/** A home folder of the program's own: the wizard's settings, logs and session files go there,
    not to the user's. Set before JUCE starts; removed at exit. */
class ScratchHome
{
public:
    ScratchHome()
    {
        char pattern[] = "/tmp/room_measure.XXXXXX";
        if (const char* made = ::mkdtemp (pattern))
            folder = made;
        if (folder.empty())
            return;
        ::setenv ("HOME", folder.c_str(), 1);
        for (const auto* variable : { "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME" })
            ::unsetenv (variable);
    }
    ~ScratchHome()
    {
        if (! folder.empty())
            juce::File (folder).deleteRecursively();
    }
    bool made() const { return ! folder.empty(); }

private:
    std::string folder;
};

juce::String decibels (double gain)
{
    return std::isfinite (gain) && gain > 0.0 ? juce::String (20.0 * std::log10 (gain), 2) + " dB" : juce::String ("-");
}

juce::String samples (double frames, int decimals)
{
    return std::isfinite (frames) ? juce::String (frames, decimals) : juce::String ("-");
}

/** The first device of the room that plays and records, at 48 kHz when it can. */
bool chooseDevice (const Platform::Audio::SimulatedRoomFile& room, Wizard::MeasurementSetup& setup)
{
    for (const auto& device : room.devices)
    {
        if (device.inputChannels < 1 || device.outputChannels < 1)
            continue;
        setup.device = device.name;
        setup.rate = device.nominalRate;
        for (const auto& [low, high] : device.rateRanges)
            if (low <= 48000.0 && 48000.0 <= high)
                setup.rate = 48000.0;
        return true;
    }
    return false;
}

int measurePosition (const Platform::Audio::SimulatedRoomFile& room, Wizard::MeasurementSetup setup, bool upload)
{
    const auto speakers = Wizard::loudspeakersHeard (room, setup);
    if (std::find (speakers.begin(), speakers.end(), true) == speakers.end())
    {
        std::fprintf (stderr, "room_measure: no output of %s reaches its input %d\n", setup.device.toRawUTF8(), setup.micInput);
        return 2;
    }
    Wizard::HeadlessCaptureSession session (upload ? Wizard::HeadlessCaptureSession::Service::uploads
                                                   : Wizard::HeadlessCaptureSession::Service::none);
    if (upload && ! session.signedIn())
    {
        std::fprintf (stderr, "room_measure: this home is not signed in\n");
        return 2;
    }
    if (const auto error = session.open (setup.device, setup.rate, speakers, setup.micInput); error.isNotEmpty())
    {
        std::fprintf (stderr, "room_measure: %s did not open: %s\n", setup.device.toRawUTF8(), error.toRawUTF8());
        return 2;
    }
    std::printf ("room_measure: one position on %s at %d Hz, microphone input %d, playback %g dB\n", setup.device.toRawUTF8(),
                 (int) setup.rate, setup.micInput, setup.headroomDb);
    std::fflush (stdout);

    // A line as each sweep and each analysis begins: the captures take some 15 s per loudspeaker.
    Wizard::MeasurementProgress progress (session);
    std::vector<int> swept;
    for (std::size_t channel = 0; channel < speakers.size(); ++channel)
        if (speakers[channel])
            swept.push_back ((int) channel);
    progress.beginPosition (swept);
    auto result = Wizard::measureListeningPosition (
        session, setup, Wizard::sessionTemporaryRoot().getChildFile ("Sessions"));
    if (result.error.isNotEmpty())
    {
        std::fprintf (stderr, "room_measure: %s\n", result.error.toRawUTF8());
        for (const auto& line : session.logger.snapshot().lines)
            if (line.level <= Wizard::WizardDebugLogger::warning)
                std::fprintf (stderr, "  %s\n", line.message.toRawUTF8());
        return 1;
    }
    if (const auto world = Platform::Audio::installedSimulatedWorld())
        Wizard::addKnownPaths (room, *world, setup, result.loudspeakers);

    bool complete = true;
    for (const auto& row : result.loudspeakers)
    {
        std::printf ("loudspeaker %d: delay known %s, measured %s samples; gain known %s, measured %s; "
                     "arrival %s samples, %s, SNR %s dB\n",
                     row.outputChannel, samples (row.knownDelaySamples, 0).toRawUTF8(), samples (row.measuredDelaySamples, 2).toRawUTF8(),
                     decibels (row.knownGain).toRawUTF8(), decibels (row.measuredGain).toRawUTF8(),
                     samples (row.arrivalSamples, 2).toRawUTF8(), row.refusalClass.isEmpty() ? "-" : row.refusalClass.toRawUTF8(),
                     samples (row.snrDb, 1).toRawUTF8());
        complete = complete && std::isfinite (row.measuredDelaySamples) && std::isfinite (row.measuredGain)
                   && std::isfinite (row.arrivalSamples);
    }
    if (upload)
        return complete ? Wizard::printUploadAndCalibrate (session, "Simulated room", setup.serviceWaitMs) : 1;
    // The row plays the loudspeaker it is parked at (the first) first, then the others in turn.
    progress.beginRow (swept);
    const bool rowComplete =
        Wizard::measureAndPrintGeoRow (session, room, setup, speakers, Wizard::sessionTemporaryRoot().getChildFile ("Sessions")) == 0;
    return complete && rowComplete ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    std::optional<int> serviceWaitMs;
    if (const int at = args.indexOf ("--service-wait"); at >= 0)
    {
        const auto value = args[at + 1].trim();
        const int seconds = value.getIntValue();
        if (value.isEmpty() || ! value.containsOnly ("0123456789") || seconds < 1 || seconds > 86400)
        {
            std::fprintf (stderr, "room_measure: --service-wait needs a number of seconds from 1 to 86400\n");
            return 2;
        }
        serviceWaitMs = seconds * 1000;
        args.removeRange (at, 2);
    }
    const bool resume = args == juce::StringArray ("--resume");
    const bool upload = args.contains ("--upload");
    args.removeString ("--upload");
    std::optional<double> headroomDb;
    if (const int at = args.indexOf ("--headroom"); at >= 0 && ! resume)
    {
        const auto value = args[at + 1].trim();
        const double db = value.getDoubleValue();
        if (value.isEmpty() || ! value.containsOnly ("0123456789.-+") || ! std::isfinite (db) || db < -120.0 || db > 0.0)
        {
            std::fprintf (stderr, "room_measure: --headroom needs a level from -120 to 0 dB\n");
            return 2;
        }
        headroomDb = db;
        args.removeRange (at, 2);
    }
    if (! args.isEmpty() && args[0] == "position")
        args.remove (0);
    if (! resume && ! args.isEmpty())
    {
        std::fprintf (stderr, "usage: REZOVERIZO_SIMULATED_AUDIO=room.json room_measure [position] [--upload] [--headroom DB] [--service-wait S]\n"
                              "       REZOVERIZO_SIMULATED_AUDIO=room.json room_measure --resume [--service-wait S]\n");
        return 2;
    }
    const bool service = upload || resume;
    if (const char* url = std::getenv (Wizard::serverBaseUrlVariable); service && (url == nullptr || url[0] == '\0'))
    {
        std::fprintf (stderr, "room_measure: %s names no service to upload to\n", Wizard::serverBaseUrlVariable);
        return 2;
    }
    const char* roomPath = std::getenv (Platform::Audio::simulatedAudioSetting);
    if (roomPath == nullptr || roomPath[0] == '\0')
    {
        std::fprintf (stderr, "room_measure: %s names no simulated room file\n", Platform::Audio::simulatedAudioSetting);
        return 2;
    }
    juce::String error;
    const auto room = Platform::Audio::readSimulatedRoomFile (juce::File::getCurrentWorkingDirectory().getChildFile (roomPath), error);
    if (! room)
    {
        std::fprintf (stderr, "room_measure: cannot read the room %s: %s\n", roomPath, error.toRawUTF8());
        return 2;
    }
    Wizard::MeasurementSetup setup;
    if (headroomDb)
        setup.headroomDb = *headroomDb;
    if (serviceWaitMs)
        setup.serviceWaitMs = *serviceWaitMs;
    if (! chooseDevice (*room, setup))
    {
        std::fprintf (stderr, "room_measure: the room %s has no device that plays and records\n", roomPath);
        return 2;
    }

    std::optional<ScratchHome> home;
    if (! service)
        home.emplace();
    if (home && ! home->made())
    {
        std::fprintf (stderr, "room_measure: cannot make a scratch folder\n");
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    if (! Platform::Audio::installSimulatedWorldFromEnvironment (error))
    {
        std::fprintf (stderr, "room_measure: cannot use the room %s: %s\n", roomPath, error.toRawUTF8());
        return 2;
    }

    // This thread runs the message loop the wizard's controller lives on; the measurement is
    // driven from a worker, as the page drives the controller.
    int status = 1;
    std::thread worker ([&] {
        status = resume ? Wizard::printResumeInterruptedUpload (setup.serviceWaitMs) : measurePosition (*room, setup, upload);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    juce::MessageManager::getInstance()->runDispatchLoop();
    worker.join();
    Platform::Audio::installSimulatedWorld (nullptr);
    return status;
}

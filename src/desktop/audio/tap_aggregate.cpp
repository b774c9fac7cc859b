/*
 * Builds a tap and an aggregate device for one request and undoes both, with the object's own
 * fields as the record of what exists. build clears the old state and runs create, which checks
 * the devices, makes the tap, then the aggregate, waits for its layout, maps its streams, and sets
 * rate and buffer size last. A step that fails leaves its stage and text through fail, and build
 * then calls destroy, which works from the ids and rate flags stored so far. Each id is therefore
 * stored as soon as its object exists.
 */
#include "desktop/audio/tap_aggregate.h"

#include "platform/audio/system_audio/system_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace velko::vasq::mac
{
namespace Audio = RezovErizo::Platform::Audio;

juce::String rateText (double rate)
{
    // Six significant digits, a sign, a point and an exponent fit well within 32 characters.
    // 44100.0 becomes "44100", without trailing zeros.
    char text[32] {};
    std::snprintf (text, sizeof text, "%g", rate);
    return text;
}

namespace
{
// A missing service, device 0, a failed read and an answer of the wrong size all count as not
// alive, so callers need only one test.
bool isAlive (AudioObjectId device)
{
    const auto service = Audio::audioPropertyService();
    std::uint32_t alive = 0;
    std::uint32_t size = sizeof alive;
    return service != nullptr && device != 0
        && service->getPropertyData (device, { Selector::deviceIsAlive }, 0, nullptr, size, &alive) == Audio::Status::ok
        && size == sizeof alive && alive != 0;
}

// Returns the pid that holds the device exclusively, or -1 when nobody does. A failed read can
// also leave -1, so readable must be checked before the pid is trusted.
std::int32_t hogOwner (AudioObjectId device, bool& readable)
{
    const auto service = Audio::audioPropertyService();
    std::int32_t pid = -1;
    std::uint32_t size = sizeof pid;
    readable = service != nullptr
            && service->getPropertyData (device, { Selector::hogMode }, 0, nullptr, size, &pid) == Audio::Status::ok
            && size == sizeof pid;
    return pid;
}
} // namespace

TapAggregate::~TapAggregate() { destroy(); }

// The result is false in every case, so a step can record stage and text and leave in a single
// return statement.
bool TapAggregate::fail (Stage failedStage, const juce::String& text, juce::String& error)
{
    stage = failedStage;
    error = text;
    return false;
}

bool TapAggregate::build (const Request& request, juce::String& error)
{
    // Must come first: it puts back rates changed by an earlier build, so create reads the
    // devices' own rates as the previous ones.
    destroy();
    stage = none;
    juce::String unsupported;
    // Asked before any device is looked at, so a system without taps is reported as systemTooOld
    // even when the output device is missing too.
    if (request.wantTap && ! processTapsSupported (&unsupported))
        return fail (systemTooOld, unsupported, error);
    if (create (request, error))
        return true;
    // destroy resets stage to none, so the failed stage is kept across the teardown. The error
    // text belongs to the caller and is not touched by it.
    const auto failedStage = stage;
    destroy();
    stage = failedStage;
    return false;
}

// Leaves partial state behind when it returns false and relies on build to clean up. The checks
// that need no new object come first, so a refused request has created nothing.
bool TapAggregate::create (const Request& request, juce::String& error)
{
    const auto output = deviceIdForUid (request.outputUid);
    if (output == 0 || ! isAlive (output))
        return fail (deviceUnavailable, "The output device is not available (" + request.outputUid + ").", error);
    const auto channels = channelCount (output, Scope::output);
    if (channels < 1)
        return fail (deviceUnavailable, "The chosen device has no outputs.", error);

    bool hogReadable = false;
    const auto holder = hogOwner (output, hogReadable);
    const auto name = stringProperty (output, Selector::name);
    // An owner of -1 means free, and this process's own pid is accepted. When the property cannot
    // be read the build goes on rather than refusing a device that may be usable.
    if (hogReadable && holder != -1 && holder != (std::int32_t)::getpid())
        return fail (deviceHogged,
                     name + " is in exclusive use by another app (pid " + juce::String (holder)
                         + "). Quit that app or release the device, then try again.",
                     error);

    AudioObjectId input = 0;
    if (request.inputUid.isNotEmpty())
    {
        // Equal UIDs give equal ids, which makes hasSeparateInput false: the device then joins the
        // aggregate once and its own input streams are used.
        input = request.inputUid == request.outputUid ? output : deviceIdForUid (request.inputUid);
        if (input == 0 || ! isAlive (input) || channelCount (input, Scope::input) < 1)
            return fail (deviceUnavailable, "The hardware input device is not available (" + request.inputUid + ").", error);
    }

    // From here hasSeparateInput gives a valid answer, and the code below depends on that.
    outputDeviceId = output;
    inputDeviceId = input;
    outputChannels = channels;
    const auto outputStreams = streamList (output, Scope::output);
    firstOutputStreamChannels = ! outputStreams.empty() && outputStreams.front().channels >= 1
                                  ? (std::int32_t) outputStreams.front().channels
                                  : outputChannels;
    outputName = name;
    inputName = input != 0 ? stringProperty (input, Selector::name) : juce::String();

    // Read before anything can change the rates, because destroy puts these values back.
    outputPreviousRate = nominalRate (output);
    if (hasSeparateInput())
        inputPreviousRate = nominalRate (input);

    // Rates less than 0.5 Hz apart count as equal: a device at 44100.2 asked for 44100 needs no
    // support check.
    if (request.sampleRate > 0.0 && std::abs (outputPreviousRate - request.sampleRate) >= 0.5
        && ! supportsNominalRate (output, request.sampleRate))
        return fail (rateUnavailable, outputName + " does not support " + rateText (request.sampleRate) + " Hz.", error);

    // The tap has to exist before the aggregate, whose description lists it by UUID and whose
    // expected input total includes its channels.
    if (request.wantTap && ! createTap (request, error))
        return false;

    aggregateUid = juce::String (aggregateUidPrefix) + juce::Uuid().toDashedString().toUpperCase();
    Audio::AggregateDescription description;
    description.name = aggregateName;
    description.uid = aggregateUid.toStdString();
    description.mainSubDevice = request.outputUid.toStdString();
    description.isPrivate = true;
    description.isStacked = false;
    // The order of the sub-devices matters: matchStreams expects the output device's streams first
    // and the separate input's after them.
    description.subDevices.push_back ({ request.outputUid.toStdString(), std::nullopt });
    if (hasSeparateInput())
        description.subDevices.push_back ({ request.inputUid.toStdString(), true });
    if (tapId != 0)
    {
        description.tapAutoStart = false;
        description.taps.push_back ({ tapUuid.toStdString(), true });
    }
    const auto aggregates = Audio::aggregateDevices();
    AudioObjectId created = 0;
    // A missing service becomes a status of its own, so it takes the same failure path as a
    // refused creation.
    const auto status = aggregates == nullptr ? Audio::Status::unavailable : aggregates->createAggregateDevice (description, created);
    if (status != Audio::Status::ok || created == 0)
        return fail (aggregateFailed, "Could not create the aggregate device (" + statusText (status) + ").", error);
    aggregateId = created;

    // The aggregate's layout may settle a little after creation: wait for the expected totals.
    const auto separateInputs = hasSeparateInput() ? channelCount (input, Scope::input) : 0;
    // A separate input device joins with its outputs as well. With an output device of 0 in and 2
    // out, an input device of 2 in and 2 out and a stereo tap, the totals are 0 + 2 + 2 = 4 in and
    // 2 + 2 = 4 out.
    const auto separateOutputs = hasSeparateInput() ? channelCount (input, Scope::output) : 0;
    const auto deviceInputs = channelCount (output, Scope::input);
    const auto expectedIn = deviceInputs + separateInputs + tapChannels;
    const auto expectedOut = outputChannels + separateOutputs;
    const auto matches = [&] { return channelCount (aggregateId, Scope::input) == expectedIn && channelCount (aggregateId, Scope::output) == expectedOut; };
    bool matched = matches();
    // At most 2000 / 10 = 200 sleeps. The layout is tested once before the first, so one that is
    // right at once costs no wait.
    for (int sleeps = 0; ! matched && sleeps < layoutWaitMs / 10; ++sleeps)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        matched = matches();
    }
    if (! matched)
        return fail (layoutMismatch,
                     "Unexpected aggregate layout after " + juce::String (layoutWaitMs) + " ms: "
                         + juce::String (channelCount (aggregateId, Scope::input)) + " in / "
                         + juce::String (channelCount (aggregateId, Scope::output)) + " out, expected " + juce::String (expectedIn)
                         + " in (" + juce::String (deviceInputs) + " device + " + juce::String (separateInputs) + " input + "
                         + juce::String (tapChannels) + " tap) / " + juce::String (expectedOut) + " out.",
                     error);

    // Runs only once the totals agree, since stream lists read from an unsettled layout could not
    // be matched.
    if (! matchStreams (error))
        return false;
    for (const auto scope : { Scope::input, Scope::output })
        if (const auto problem = checkFloatStreams (aggregateId, scope); problem.isNotEmpty())
            return fail (layoutMismatch, problem, error);

    // Comes after the layout and format checks, so a build that fails on those has not touched any
    // device's rate.
    if (! switchRate (request, error))
        return false;
    aggregateRate = nominalRate (aggregateId);
    // createTap read the format before the rate switch, so it is read again to keep tapRate in
    // step with what the tap reports now.
    if (tapId != 0)
        tapFormat (tapId, tapRate, tapChannels);
    setBufferSize (request);
    // The qualifier is needed: inside the class the plain name finds the member vector instead of
    // the function.
    speakerCodes = mac::speakerCodes (output, outputChannels);
    return true;
}

bool TapAggregate::createTap (const Request& request, juce::String& error)
{
    juce::String unsupported;
    if (! processTapsSupported (&unsupported))
        return fail (systemTooOld, unsupported, error);
    const auto process = processObjectForPid ((std::int32_t)::getpid());
    if (process == 0)
        return fail (noProcessObject,
                     "Core Audio has no process object for Tessaly Desktop, so it cannot exclude its own output from the "
                     "system-audio capture.",
                     error);
    Audio::TapDescription description;
    // Without this exclusion the capture would contain what this process plays, and routing it
    // back to the same device would form a feedback loop.
    description.excludedProcesses = { process };
    description.deviceUid = request.outputUid.toStdString();
    description.stream = 0;
    description.name = tapName;
    description.isPrivate = true;
    description.mutedWhenTapped = request.muteWhileTapped;
    description.forTheDefault = request.forTheDefault;
    const auto taps = Audio::processTaps();
    std::string uuid;
    AudioObjectId created = 0;
    const auto status = taps == nullptr ? Audio::Status::unavailable : taps->createProcessTap (description, uuid, created);
    tapUuid = uuid;
    if (status != Audio::Status::ok || created == 0)
        return fail (tapFailed, "Could not create the system-audio tap (" + statusText (status) + ").", error);
    // Stored before the format is checked, so destroy also removes a tap that turns out to report
    // no channels.
    tapId = created;
    int channels = 0;
    tapFormat (tapId, tapRate, channels);
    if (channels < 1)
        return fail (tapFailed, "The system-audio tap reports no channels.", error);
    tapChannels = channels;
    return true;
}

// Finds which aggregate input stream is the tap by removing one candidate at a time and comparing
// the rest with the sub-devices' own streams. It then sets the per-stream flags and the zero-based
// first channels.
bool TapAggregate::matchStreams (juce::String& error)
{
    const auto aggregateIn = streamList (aggregateId, Scope::input);
    const auto aggregateOut = streamList (aggregateId, Scope::output);
    const auto deviceIn = streamList (outputDeviceId, Scope::input);
    const auto separateIn = hasSeparateInput() ? streamList (inputDeviceId, Scope::input) : std::vector<StreamInfo> {};
    const auto deviceOut = streamList (outputDeviceId, Scope::output);
    auto expected = deviceIn;
    expected.insert (expected.end(), separateIn.begin(), separateIn.end());

    int tapIndex = -1;
    if (tapId != 0)
    {
        // Exactly one stream more than the sub-devices have must be present. This also keeps e
        // below expected.size() in the loop further down, which skips one stream.
        if (aggregateIn.empty() || aggregateIn.size() != expected.size() + 1)
            return fail (layoutMismatch, "Could not find the system-audio stream among the aggregate device's inputs.", error);
        for (std::size_t candidate = 0; candidate < aggregateIn.size(); ++candidate)
        {
            const auto& stream = aggregateIn[candidate];
            if ((int) stream.channels != tapChannels || stream.terminalType != 0)
                continue;
            bool othersMatch = true;
            // i walks the aggregate's streams and e the expected ones; e stands still at the
            // candidate. With candidate 1 of three, streams 0 and 2 are compared with expected 0
            // and 1.
            for (std::size_t i = 0, e = 0; i < aggregateIn.size() && othersMatch; ++i)
            {
                if (i == candidate)
                    continue;
                othersMatch = aggregateIn[i].channels == expected[e].channels && aggregateIn[i].terminalType == expected[e].terminalType;
                ++e;
            }
            // If the device has one stereo input of terminal type 0 and the tap is stereo,
            // candidates 0 and 1 both fit and 1 is kept.
            if (othersMatch)
                tapIndex = (int) candidate; // the last that fits wins
        }
        if (tapIndex < 0)
            return fail (layoutMismatch, "Could not find the system-audio stream among the aggregate device's inputs.", error);
    }
    else
    {
        // Without a tap only the stream count and the channels per stream are compared; terminal
        // types play no part.
        bool same = aggregateIn.size() == expected.size();
        for (std::size_t i = 0; same && i < aggregateIn.size(); ++i)
            same = aggregateIn[i].channels == expected[i].channels;
        if (! same)
            return fail (layoutMismatch, "The aggregate device's inputs do not match its sub-devices.", error);
    }

    inputStreamOn.assign (aggregateIn.size(), 0);
    inputChannels = 0;
    bool firstUsed = true;
    // Counts input streams with the tap left out, so a stream's owner can be told by position
    // wherever the tap lies.
    std::size_t nonTapPassed = 0;
    for (std::size_t i = 0; i < aggregateIn.size(); ++i)
    {
        const auto& stream = aggregateIn[i];
        if ((int) i == tapIndex)
        {
            // startingChannel counts from one: a tap whose stream starts at channel 3 gets
            // tapFirstChannel 2.
            tapFirstChannel = (std::int32_t) stream.startingChannel - 1;
            inputStreamOn[i] = 1;
            continue;
        }
        const auto ofOutputDevice = nonTapPassed < deviceIn.size();
        ++nonTapPassed;
        // The output device's own inputs are part of the aggregate even when nobody asked for
        // them; they stay off unless that device is also the chosen input.
        const auto used = ofOutputDevice ? (inputDeviceId != 0 && inputDeviceId == outputDeviceId) : hasSeparateInput();
        if (! used)
            continue;
        inputStreamOn[i] = 1;
        inputChannels += (std::int32_t) stream.channels;
        if (firstUsed)
        {
            inputFirstChannel = (std::int32_t) stream.startingChannel - 1;
            firstUsed = false;
        }
    }

    outputStreamOn.assign (aggregateOut.size(), 0);
    std::int64_t switchedOn = 0;
    // Streams beyond the output device's own, such as a separate input device's outputs, stay off.
    for (std::size_t j = 0; j < aggregateOut.size(); ++j)
        if (j < deviceOut.size() && deviceOut[j].channels == aggregateOut[j].channels)
        {
            outputStreamOn[j] = 1;
            switchedOn += aggregateOut[j].channels;
        }
    // Catches a stream skipped above: if the device has streams of 2 and 6 channels but the
    // aggregate shows 2 and 2, only 2 of 8 are on and the build fails.
    if (switchedOn != outputChannels)
        return fail (layoutMismatch,
                     "The aggregate device's outputs do not start with the output device's " + juce::String (outputChannels)
                         + " channels.",
                     error);
    return true;
}

bool TapAggregate::switchRate (const Request& request, juce::String& error)
{
    if (! (request.sampleRate > 0.0) || std::abs (nominalRate (aggregateId) - request.sampleRate) < 0.5)
        return true;
    const auto status = setNominalRate (aggregateId, request.sampleRate);
    // Recorded before the outcome is known, because destroy compares the devices with it even
    // after a failed switch.
    rateSet = request.sampleRate;
    const auto switched = status == Audio::Status::ok && waitForNominalRate (aggregateId, request.sampleRate);
    // Worked out on failure too: if the output went from 44100 to 48000 but the aggregate did not
    // follow in time, the flag lets destroy put 44100 back.
    outputRateChanged = std::abs (nominalRate (outputDeviceId) - outputPreviousRate) >= 0.5;
    inputRateChanged = hasSeparateInput() && std::abs (nominalRate (inputDeviceId) - inputPreviousRate) >= 0.5;
    if (switched)
        return true;
    return fail (rateUnavailable,
                 "Could not switch " + outputName + " to " + rateText (request.sampleRate) + " Hz within 2000 ms ("
                     + statusText (status) + ").",
                 error);
}

void TapAggregate::setBufferSize (const Request& request)
{
    const auto [minimum, maximum] = bufferFrameSizeRange (aggregateId);
    // Read before the request is applied, so it holds the size in force without it.
    defaultFrames = (std::int32_t) bufferFrameSize (aggregateId);
    if (minimum > 0.0 && maximum >= minimum)
    {
        rangeMin = (std::int32_t) minimum;
        rangeMax = (std::int32_t) maximum;
    }
    if (request.bufferFrames > 0)
    {
        auto frames = (double) request.bufferFrames;
        // std::clamp needs its bounds in order, which the inner max ensures. With a range of 64 to
        // 4096, a request for 32 becomes 64 and one for 8192 becomes 4096.
        if (maximum > 0.0)
            frames = std::clamp (frames, minimum, std::max (minimum, maximum));
        setBufferFrameSize (aggregateId, (std::uint32_t) frames); // a refused size is not an error
    }
    // The size is read back rather than assumed, since the request may have been refused or
    // adjusted.
    grantedFrames = (std::int32_t) bufferFrameSize (aggregateId);
    maxFramesHint = std::max (grantedFrames, (std::int32_t) maximum);
}

void TapAggregate::destroy()
{
    // The aggregate goes before the tap because it refers to it.
    if (aggregateId != 0)
        if (const auto aggregates = Audio::aggregateDevices())
            aggregates->destroyAggregateDevice (aggregateId);
    if (tapId != 0)
        if (const auto taps = Audio::processTaps())
            taps->destroyProcessTap (tapId);
    // Put a rate back only while the device still runs at the rate set here: a rate the user
    // chose since is theirs.
    const auto restore = [this] (AudioObjectId device, bool changed, double previous) {
        // After a switch from 44100 to 48000, a device now at 96000 is left alone and one still at
        // 48000 returns to 44100.
        if (changed && previous > 0.0 && isAlive (device) && std::abs (nominalRate (device) - rateSet) < 0.5)
            setNominalRate (device, previous);
    };
    restore (outputDeviceId, outputRateChanged, outputPreviousRate);
    if (inputDeviceId != outputDeviceId)
        restore (inputDeviceId, inputRateChanged, inputPreviousRate);

    // Cleared last, since the steps above need the ids, flags and rates. Zero ids and false flags
    // make a second call do nothing.
    stage = none;
    aggregateId = tapId = outputDeviceId = inputDeviceId = 0;
    aggregateUid = tapUuid = outputName = inputName = {};
    aggregateRate = tapRate = 0.0;
    grantedFrames = maxFramesHint = rangeMin = rangeMax = defaultFrames = 0;
    outputChannels = firstOutputStreamChannels = inputFirstChannel = inputChannels = tapFirstChannel = tapChannels = 0;
    inputStreamOn.clear();
    outputStreamOn.clear();
    speakerCodes.clear();
    outputRateChanged = inputRateChanged = false;
    outputPreviousRate = inputPreviousRate = rateSet = 0.0;
}
} // namespace velko::vasq::mac

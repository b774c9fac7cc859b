/*
 * Turns a device's listed buffer sizes into an ordered ladder, tries a device at those sizes until
 * one holds, and words the reason for the user when none does. admitsBufferSize is the rule shared
 * by the ladder builder, the check after an open and the error sentences, so a change there moves
 * all three. climbBufferSizeLadder reaches the device through the LadderDevice callbacks, which
 * deviceManagerLadder binds to a JUCE device manager and its set-up. attemptSingleDevice runs the
 * climb and, once it is exhausted, looks for a cause: a held endpoint, then missing aggregate
 * members, then unusable sizes. diagnoseOpenFailure works separately, from the failure text and
 * the answers of OpenFailureFacts.
 */
#include "wizard/audio/devices/buffer_size_ladder.h"

#include "wizard/device_selection/device_texts.h"

#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int largestBlock = 8192;
constexpr double longestLimitedBlockSeconds = 0.1773809523809524;  // 149/840 s
// These texts are searched for inside failure messages and steer the control flow. If the wording
// of a refused buffer size changes, climbBufferSizeLadder takes the refusal for a final failure
// and stops at the first size.
constexpr const char* refusedBufferSize = "Couldn't change buffer size";
constexpr const char* refusedSampleRate = "Couldn't change sample rate";
constexpr const char* noCommonRate = "don't share a common sample rate";

// Kept in ascending order: buildBufferSizeLadder takes the last entry as the largest. The same
// list is printed in the sentences that ask for a control panel setting.
const juce::Array<int> standardSizes { 512, 1024, 2048 };

// The texts passed here contain an em dash as UTF-8 bytes, and juce::String's plain char
// constructor expects 7-bit ASCII.
juce::String utf8 (const char* text) { return juce::String (juce::CharPointer_UTF8 (text)); }

juce::String quoted (const juce::String& name) { return "\"" + name + "\""; }
} // namespace

bool admitsBufferSize (int size, double rate, bool limitBlockDuration)
{
    // Written as a negated comparison so that a NaN rate is refused together with zero and
    // negative ones.
    if (size < 1 || size > largestBlock || ! (rate > 0.0))
        return false;
    // Two blocks, each with a 1.5 ms margin, plus 1/49 s must stay within 16384 samples.
    const double guard = std::round (rate * 0.0015);  // halves away from zero
    if (guard + size < 0)
        return false;
    if (2.0 * (guard + size) + rate * 0.02040816326530612 >= 16384.0)
        return false;
    // The limit bites at low rates: at 8000 Hz a block of 2048 lasts 0.256 s and is refused, while
    // 1024 lasts 0.128 s and passes. Without the limit both are admitted.
    return ! limitBlockDuration || double (size) / rate <= longestLimitedBlockSeconds;
}

// Listed sizes 64, 256, 512, 1024 and 4096 at 48000 Hz with floor 0 give 512, 1024, 4096; with
// floor 1024 they give 1024, 4096. The result can be empty, which climbBufferSizeLadder reports as
// exhausted.
juce::Array<int> buildBufferSizeLadder (const juce::Array<int>& availableSizes, bool limitBlockDuration, int floor,
                                        double rate)
{
    juce::Array<int> ladder;
    const auto usable = [&] (int size) { return size >= floor && admitsBufferSize (size, rate, limitBlockDuration); };

    // Must come before the standard sizes: a device fixed at 256 would otherwise get an empty
    // ladder, since 256 is neither a standard size nor above 2048.
    if (availableSizes.size() == 1)
    {
        // A device with one size runs at it, also below 512.
        if (usable (availableSizes[0]))
            ladder.add (availableSizes[0]);
        return ladder;
    }
    if (! (rate > 0.0))
        return ladder;

    // An empty list means that nothing is known about the sizes, so the three are tried blind and
    // the open decides.
    for (const int size : standardSizes)
        if ((availableSizes.isEmpty() || availableSizes.contains (size)) && usable (size))
            ladder.add (size);

    // Collected apart because the device may list its sizes in any order and more than once;
    // sorting makes the climb go on upwards from the standard sizes.
    juce::Array<int> larger;
    for (const int size : availableSizes)
        if (size > standardSizes.getLast() && usable (size))
            larger.addIfNotAlreadyThere (size);
    larger.sort();
    ladder.addArray (larger);
    return ladder;
}

// The callbacks share the caller's set-up by reference: open writes the size there, and openOnce
// is expected to read it from the same object.
LadderDevice deviceManagerLadder (juce::AudioDeviceManager& deviceManager,
                                  juce::AudioDeviceManager::AudioDeviceSetup& setup,
                                  std::function<juce::String()> openOnce)
{
    return {
        [&setup, openOnce = std::move (openOnce)] (int size) {
            // Has to be set before openOnce runs. The value stays in the set-up afterwards, so
            // after a successful climb it is the size of the last open.
            setup.bufferSize = size;
            return openOnce();
        },
        [&deviceManager, &setup] {
            auto* device = deviceManager.getCurrentAudioDevice();
            return device != nullptr ? device->getCurrentBufferSizeSamples() : setup.bufferSize;
        },
        [&deviceManager, &setup] (int size) {
            auto* device = deviceManager.getCurrentAudioDevice();
            // Uses the rate the device really opened at, which may differ from the requested one.
            // A size that passed when the ladder was built can therefore fail here.
            return admitsBufferSize (size, device != nullptr ? device->getCurrentSampleRate() : setup.sampleRate, false);
        },
        [&deviceManager] { deviceManager.closeAudioDevice(); },
    };
}

// A result has three readings: empty with exhausted false is success, empty with exhausted true
// means that no size worked, and a text is a failure that another size would not cure. Callers
// have to look at exhausted before they take an empty text for success.
juce::String climbBufferSizeLadder (const juce::Array<int>& ladder, const LadderDevice& device,
                                    const std::function<void (const juce::String&)>& log, bool& exhausted)
{
    exhausted = false;
    juce::Array<int> seenBlocks;
    for (const int size : ladder)
    {
        const auto failure = device.open (size);
        if (failure.isNotEmpty())
        {
            // Other failures, such as a refused sample rate, end the climb at once, and their text
            // goes back unchanged for diagnoseOpenFailure to match.
            if (! failure.contains (refusedBufferSize))
                return failure;
            log (juce::String (size) + " refused (" + failure + ") - next size");
            device.close();
            continue;
        }

        // An open without an error does not prove the size: the driver may have picked another
        // block, so the device is asked what it runs at.
        const int block = device.currentBlockSize();
        if (block == size)
        {
            if (device.admits (size))
                return {};
            log ("opened at " + juce::String (size) + " but the opened rate does not admit it - next size");
            device.close();
            continue;
        }

        // With a ladder of 512, 1024, 2048 and a device fixed at 480, the ask for 512 yields 480
        // and is remembered; the ask for 1024 yields 480 again and leads here. One mismatch is not
        // enough, as the device may still follow a later size. A block below 1 is no usable answer
        // and is not taken as fixed.
        if (block >= 1 && seenBlocks.contains (block) && device.admits (block))
        {
            // The device answered two different asks with the same block: that block is all it runs at.
            log ("asked for " + juce::String (size) + ", the device opened at " + juce::String (block)
                 + " again - its block is fixed at " + juce::String (block) + ": opening at it");
            // The device already runs at this block, but it was asked for another size. Reopening
            // makes the requested size equal the real one, which with deviceManagerLadder also
            // corrects the set-up's bufferSize.
            device.close();
            const auto reopenFailure = device.open (block);
            if (reopenFailure.isEmpty())
            {
                // The reopened device is checked again, because both its block and its rate may
                // have come out differently this time.
                if (device.currentBlockSize() == block && device.admits (block))
                    return {};
                device.close();
                exhausted = true;
                return {};
            }
            if (reopenFailure.contains (refusedBufferSize))
            {
                exhausted = true;
                return {};
            }
            // Not a size problem, so exhausted stays false and the caller gets the text as for a
            // failure on the ladder.
            return reopenFailure;
        }

        seenBlocks.add (block);
        log ("asked for " + juce::String (size) + ", the device opened at " + juce::String (block) + " - next size");
        device.close();
    }
    // Also reached with an empty ladder, in which case the device was not opened at all.
    exhausted = true;
    return {};
}

juce::String namedDeviceText (const juce::String& name)
{
    return name.isEmpty() ? juce::String ("the device") : "the device (" + name + ")";
}

juce::String setBufferSizeText (const juce::String& subject, const juce::Array<int>& sizes)
{
    juce::StringArray words;
    for (const int size : sizes)
        words.add (juce::String (size));
    return subject + " is running at a buffer size the Ondrel does not support. Set it to " + joinWithOr (words)
           + " samples in its control panel, then try again.";
}

// The verdict "not supported" needs at least two listed sizes. A device with one size or an
// unknown list gets the control panel sentence, since its block may be changeable there.
juce::String noAdmittedBufferSizeText (const juce::String& subject, const juce::Array<int>& availableSizes,
                                       bool limitBlockDuration, double rate)
{
    // Floor 0 on purpose: sizes ruled out just by a raised reopen floor do not make the device
    // unsupported.
    if (availableSizes.size() >= 2 && buildBufferSizeLadder (availableSizes, limitBlockDuration, 0, rate).isEmpty())
    {
        int largest = 0;
        // Runs upwards, so the last size admitted is the largest. At 48000 Hz that is 4096: 2 *
        // (72 + 4096) + 979.6 = 9315.6.
        for (const int size : { 512, 1024, 2048, 4096, 8192 })
            if (admitsBufferSize (size, rate, limitBlockDuration))
                largest = size;
        return subject + " is not supported. " + capitalizeFirst ("the Ondrel")
               + " only supports devices that support buffer sizes of " + juce::String (largest)
               + " samples or smaller. Please use a different device.";
    }
    return setBufferSizeText (subject, standardSizes);
}

// The second device is not queried once the first lacks members, so with two broken aggregates the
// first one is named.
juce::String missingAggregateMemberText (OpenFailureFacts& facts, const juce::String& firstName,
                                         const juce::String& secondName, bool skipSecond,
                                         const juce::String& firstIdentifier, const juce::String& secondIdentifier)
{
    juce::String name;
    if (firstName.isNotEmpty() && facts.missingAggregateMembers (firstName, firstIdentifier) > 0)
        name = firstName;
    else if (secondName.isNotEmpty() && ! skipSecond && facts.missingAggregateMembers (secondName, secondIdentifier) > 0)
        name = secondName;
    if (name.isEmpty())
        return {};
    return "Your aggregate device \"" + name
           + "\" is missing one or more of its member devices. Reconnect them in your system's sound settings, or pick the "
             "physical interfaces directly.";
}

// The order of the checks decides which sentence wins. Presence comes first, as a device that is
// gone can also cause the later symptoms; the refused rate and buffer size come last, after the
// more specific causes of a held device or an incomplete aggregate.
juce::String diagnoseOpenFailure (OpenFailureFacts& facts, const juce::String& inputName,
                                  const juce::String& outputName, const juce::String& failure, bool oneDevice,
                                  const juce::String& inputIdentifier, double rate,
                                  const juce::String& outputIdentifier)
{
    using Presence = OpenFailureFacts::Presence;
    // Presence::unknown does not count as gone, so an unreadable device list lets the other checks
    // go on.
    const bool inputGone = inputName.isNotEmpty() && facts.presence (inputName, inputIdentifier) == Presence::notConnected;
    // Not asked when the input is gone; if both are missing, the sentence names the input.
    const bool outputGone = ! inputGone && outputName.isNotEmpty()
                            && facts.presence (outputName, outputIdentifier) == Presence::notConnected;
    if (inputGone || outputGone)
        return deviceNotConnectedText (
            deviceSubjectText (oneDevice, inputGone, oneDevice || inputGone ? inputName : outputName));

    if (failure.contains (noCommonRate))
        return utf8 ("These two interfaces share no sample rate the wizard can use \xe2\x80\x94 pick a different pair, "
                     "or set both to a common rate in your system's sound settings.");

    for (const bool isInput : { true, false })
    {
        const auto& name = isInput ? inputName : outputName;
        if (name.isEmpty())
            continue;
        // The input is asked before the output and the first held side ends the search. For an
        // aggregate the held member is named rather than the aggregate, as that is the device to
        // free.
        const auto holder = facts.hogModeHolder (name, isInput, isInput ? inputIdentifier : outputIdentifier);
        if (holder.held)
            return deviceInUseText (
                deviceSubjectText (oneDevice, isInput, holder.memberName.isNotEmpty() ? holder.memberName : name));
    }

    // With one device for both sides the second name is skipped, which avoids asking about the
    // same device twice.
    const auto aggregate = missingAggregateMemberText (facts, inputName, outputName, oneDevice, inputIdentifier,
                                                       outputIdentifier);
    if (aggregate.isNotEmpty())
        return aggregate;

    if (failure.contains (refusedSampleRate))
    {
        // Stays this general unless exactly one side can be blamed. Naming a device needs one side
        // unsupported and the other supported; two unsupported sides or an undetermined one keep
        // the general subject.
        juce::String subject = "One of the selected devices";
        if (oneDevice)
            subject = quoted (outputName);
        else if (rate > 0.0 && inputName.isNotEmpty() && outputName.isNotEmpty())
        {
            using RateSupport = OpenFailureFacts::RateSupport;
            const auto input = facts.nominalRateSupport (inputName, inputIdentifier, rate);
            const auto output = facts.nominalRateSupport (outputName, outputIdentifier, rate);
            if (input == RateSupport::unsupported && output == RateSupport::supported)
                subject = quoted (inputName);
            else if (output == RateSupport::unsupported && input == RateSupport::supported)
                subject = quoted (outputName);
        }
        return subject
               + utf8 (" refused the requested sample rate \xe2\x80\x94 it may be locked to an external clock or in use "
                       "by another app. Set its rate in your system's sound settings, then try again.");
    }

    if (failure.contains (refusedBufferSize))
    {
        // With a pair the refusal does not tell which side it came from, and the sentence then
        // names the output.
        juce::String subject;
        if (oneDevice)
            subject = namedDeviceText (outputName);
        else if (inputName.isNotEmpty() && outputName.isEmpty())
            subject = deviceRoleText (true, inputName);
        else
            subject = deviceRoleText (false, outputName);
        return setBufferSizeText (capitalizeFirst (subject), standardSizes);
    }
    return {};
}

BufferSizeLadder::BufferSizeLadder (Context c) : context (std::move (c)) {}

// The prefix keeps the two sides of one name apart: "X" becomes "in|X" or "out|X". It also means
// that a key is never empty, which leaves the empty key free as the mark for "nothing remembered".
juce::String BufferSizeLadder::endpointKey (const juce::String& name, bool isInput)
{
    return (isInput ? "in|" : "out|") + name;
}

int BufferSizeLadder::reopenRungFor (const juce::String& name, bool isInput) const
{
    const auto found = reopenRungs.find (endpointKey (name, isInput));
    return found == reopenRungs.end() ? 0 : found->second;
}

// Replaces the earlier floor even when the new one is lower; the two are not combined.
void BufferSizeLadder::setReopenRung (const juce::String& name, bool isInput, int floor)
{
    reopenRungs[endpointKey (name, isInput)] = floor;
}

// There is one entry for both sides, so asking about another endpoint drops the previous answer.
// Without a probe function the code is 0.
int BufferSizeLadder::cachedEndpointProblem (const juce::String& name, bool isInput)
{
    const auto key = endpointKey (name, isInput);
    if (key == endpointProblemKey)
        return endpointProblemCode;
    endpointProblemCode = context.probeEndpointProblem ? context.probeEndpointProblem (name, isInput) : 0;
    endpointProblemKey = key;
    return endpointProblemCode;
}

void BufferSizeLadder::clearEndpointProblem()
{
    endpointProblemKey.clear();
    endpointProblemCode = 0;
}

void BufferSizeLadder::rememberEndpointProblem (const juce::String& name, bool isInput, int code)
{
    endpointProblemKey = endpointKey (name, isInput);
    endpointProblemCode = code;
}

// Either the climb's own result is passed on, or its exhaustion is turned into a sentence.
// openErrorIsSentence tells the caller whether failure is ready for the user or a raw error text.
BufferSizeLadder::Outcome BufferSizeLadder::attemptSingleDevice (const Attempt& attempt, const LadderDevice& device)
{
    Outcome outcome;
    // A device known to be held is not opened at all; exhausted stays false because the ladder was
    // not tried.
    if (attempt.heldSentence.isNotEmpty())
    {
        outcome.failure = attempt.heldSentence;
        outcome.openErrorIsSentence = true;
        return outcome;
    }

    const auto log = [this] (const juce::String& text) {
        if (context.logger != nullptr)
            context.logger->log (WizardDebugLogger::info, WizardDebugLogger::audio, "Buffer-size ladder: " + text);
    };
    outcome.failure = climbBufferSizeLadder (attempt.ladder, device, log, outcome.exhausted);
    // Success and raw open failures both leave here; an empty failure tells them apart.
    if (! outcome.exhausted)
        return outcome;

    if (context.logger != nullptr)
        context.logger->log (WizardDebugLogger::error, WizardDebugLogger::gen,
                             "Buffer-size ladder exhausted: \"" + attempt.mainName + "\" opened none of its sizes");
    outcome.openErrorIsSentence = true;
    // Code 1 alone gives the in-use sentence; other codes fall through to the checks below. The
    // remembered code is used when there is one, so retries do not probe the endpoint again.
    if (cachedEndpointProblem (attempt.mainName, attempt.mainIsInput) == 1)
    {
        outcome.failure = deviceInUseText (attempt.subject);
        return outcome;
    }

    if (context.facts != nullptr)
    {
        // When the main endpoint is the input there is no output to ask about, so the second name
        // is empty. Otherwise both sides are asked, or just the first when one device serves both.
        const auto& first = attempt.mainIsInput ? attempt.mainName : attempt.inputName;
        const juce::String second = attempt.mainIsInput ? juce::String() : attempt.outputName;
        const auto identifier = [this] (const juce::String& name, bool isInput) {
            return name.isEmpty() || ! context.endpointIdentifier ? juce::String() : context.endpointIdentifier (name, isInput);
        };
        outcome.failure = missingAggregateMemberText (*context.facts, first, second,
                                                      ! attempt.mainIsInput && attempt.oneDevice,
                                                      identifier (first, true), identifier (second, false));
        if (outcome.failure.isNotEmpty())
            return outcome;
    }
    // No block-duration limit, matching the admits callback of deviceManagerLadder; that limit is
    // for the streams of a pair.
    outcome.failure = noAdmittedBufferSizeText (attempt.subject, attempt.availableSizes, false, attempt.rate);
    return outcome;
}
} // namespace RezovErizo::Wizard

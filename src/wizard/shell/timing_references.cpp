/*
 * Serves the page's timing reference calls through a host interface, with the session timing as
 * the shared state that the calls read and change. Switching to the loopback and choosing a Left
 * channel are the two ways to set the mode, and each undoes the other's use. Channel choices are
 * checked against the speaker table and the mic input before they are stored, then handed to the
 * engine if one exists. The completion must run once on each path, refusals included.
 */
#include "wizard/shell/timing_references.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/shell/loopback_engine_setup.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace RezovErizo::Wizard
{
namespace
{
/** One object per channel name: its index, its name (for outputs the speaker's own name when the
    speaker table gives one) and, for outputs, the hardware name. */
juce::var channelList (const juce::StringArray& names, const juce::StringArray* speakerNames)
{
    // Returns a void value rather than an empty array, so the page sees no list at all.
    if (names.isEmpty())
        return {};
    juce::Array<juce::var> list;
    for (int index = 0; index < names.size(); ++index)
    {
        // The var made from the entry at the end of the loop takes shared ownership of it, so
        // there is nothing to delete.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("index", index);
        const auto speakerName = speakerNames != nullptr ? (*speakerNames)[index] : juce::String();
        entry->setProperty ("name", speakerName.isNotEmpty() ? speakerName : names[index]);
        if (speakerNames != nullptr)
            entry->setProperty ("hardwareName", names[index]);
        list.add (juce::var (entry));
    }
    return list;
}

/** The page's channel argument; nothing when it is missing or not a number. */
std::optional<int> channelArgument (const juce::Array<juce::var>& args, int index)
{
    // An empty optional says "not given", which callers may refuse or replace with -1 as suits
    // them.
    if (index >= args.size())
        return std::nullopt;
    const auto& value = args[index];
    // The limits apply before the cast to int, so a huge value ends at 1000000 instead of wrapping
    // into a valid channel. Negative values end at -1.
    if (value.isInt() || value.isInt64())
        return static_cast<int> (std::clamp (static_cast<juce::int64> (value), juce::int64 { -1 }, juce::int64 { 1'000'000 }));
    // The finite test is needed because a clamp lets NaN through, and casting NaN to int is
    // undefined. Strings and booleans match neither branch and count as not given.
    if (value.isDouble() && std::isfinite (static_cast<double> (value)))
        return static_cast<int> (std::clamp (static_cast<double> (value), -1.0, 1.0e6));
    return std::nullopt;
}
} // namespace

TimingReferences::TimingReferences (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, const WizardState& state,
                                    SessionTiming& timingToUse, LoopbackEngineSetup& engine)
    : host (hostToUse), devices (devicesToUse), wizardState (state), timing (timingToUse), loopbackEngine (engine)
{
}

void TimingReferences::nativeSetUseLoopback (const juce::Array<juce::var>& args, Completion completion)
{
    // Taken by reference, so the changes below reach the session's own timing state.
    auto& t = timing.state();
    const bool on = ! args.isEmpty() && static_cast<bool> (args[0]);
    // Compared with the old value before it is overwritten, so repeating the current choice logs
    // nothing. The change goes ahead in either case.
    if (on != t.useLoopback && host.hasSessionCaptures())
        host.log (WizardDebugLogger::warning, juce::String ("WebWizard: timing-reference mode changed AFTER captures were committed this session (use_loopback -> ")
                                                  + (on ? "true" : "false") + ")");
    t.useLoopback = on;
    // The engine may be absent, in which case the choice is kept but the mode word, the offset and
    // the timer are left alone.
    if (auto* engine = host.loopback())
    {
        if (on)
        {
            // The mode and the cleared Left data are in place before the engine is set up, so the
            // setup runs against the new state.
            t.timingReferenceMode = "loopback";
            t.leftFiducialEstablished = false;
            timing.clearCrossSessionOffset();
            loopbackEngine.setUp();
        }
        else
        {
            // The test tone is stopped as well as the engine, and the test flag is dropped before
            // the idle check, which may then find no more use for the timer.
            engine->setTestTone (false);
            engine->setEnabled (false);
            t.loopbackTestActive = false;
            // A Left reference chosen earlier keeps its mode, since this clears nothing but the
            // loopback's own word.
            if (t.timingReferenceMode == "loopback")
                t.timingReferenceMode.clear();
            host.stopTimerIfIdle();
        }
    }
    host.pushSessionRateState (false);
    completion (juce::var());
}

void TimingReferences::nativeGetOutputChannelList (const juce::Array<juce::var>&, Completion completion)
{
    auto* device = devices.getJuceDeviceManager().getCurrentAudioDevice();
    // Outputs are listed under the user's speaker names where there are any, with the hardware
    // name beside them.
    completion (device != nullptr ? channelList (device->getOutputChannelNames(), &wizardState.speakerTable.names) : juce::var());
}

void TimingReferences::nativeGetLoopbackInputChannelList (const juce::Array<juce::var>&, Completion completion)
{
    // With two devices running as a pair, the loopback returns on the pair's input device.
    // Otherwise one device supplies both lists.
    auto* device = devices.isPairRunning() ? devices.getPairInputDevice() : devices.getJuceDeviceManager().getCurrentAudioDevice();
    completion (device != nullptr ? channelList (device->getInputChannelNames(), nullptr) : juce::var());
}

bool TimingReferences::isEnabledSpeaker (int channel) const
{
    const auto& table = wizardState.speakerTable;
    // The tests run from left to right, so a negative or too large channel never reaches the
    // table.
    return channel >= 0 && channel < table.rows() && table.enabled[(size_t) channel];
}

void TimingReferences::nativeSelectLoopbackOutputChannel (const juce::Array<juce::var>& args, Completion completion)
{
    const auto asked = channelArgument (args, 0);
    if (! asked.has_value())
    {
        completion (false); // no channel given: the previous selection stands
        return;
    }
    const int channel = *asked;
    // Marker sound on an enabled speaker's output would be played through that speaker, so the
    // choice is refused. The value -1 passes and means no channel.
    if (isEnabledSpeaker (channel))
    {
        host.log (WizardDebugLogger::warning, "WebWizard: loopback OUTPUT channel " + juce::String (channel)
                                                  + " collides with an enabled speaker output - REFUSED, the previous selection stands");
        completion (false);
        return;
    }
    // Not compared with the device's channel count: the engine plays nothing on a channel a block lacks.
    auto& t = timing.state();
    // Stored before the engine is told, so the choice stands even when there is no engine yet.
    t.loopbackOutputChannel = std::max (channel, -1);
    if (auto* engine = host.loopback())
        engine->setChannels (t.loopbackOutputChannel, t.loopbackInputChannel);
    completion (true);
}

void TimingReferences::nativeSelectLoopbackInputChannel (const juce::Array<juce::var>& args, Completion completion)
{
    const auto asked = channelArgument (args, 0);
    if (! asked.has_value())
    {
        completion (false);
        return;
    }
    const int channel = *asked;
    // The mic and the loopback cannot share an input. The first test keeps -1 usable for clearing
    // even if no mic channel is set.
    if (channel >= 0 && channel == wizardState.micInputChannel)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: loopback INPUT channel " + juce::String (channel)
                                                  + " equals the mic input channel - REFUSED, the previous selection stands");
        completion (false);
        return;
    }
    auto& t = timing.state();
    t.loopbackInputChannel = std::max (channel, -1);
    if (auto* engine = host.loopback())
        engine->setChannels (t.loopbackOutputChannel, t.loopbackInputChannel);
    completion (true);
}

void TimingReferences::nativeIsLoopbackChannelFree (const juce::Array<juce::var>& args, Completion completion)
{
    const bool outputSide = ! args.isEmpty() && static_cast<bool> (args[0]);
    // Unlike the selectors, a missing channel here becomes -1, which is simply answered as not
    // free.
    const int channel = channelArgument (args, 1).value_or (-1);
    // The first argument picks the rule: an output is free unless an enabled speaker uses it, an
    // input unless it is the mic's. With the mic on input 0, input 1 is free and input 0 is not.
    if (args.size() < 2 || channel < 0)
        completion (false);
    else
        completion (outputSide ? ! isEnabledSpeaker (channel) : channel != wizardState.micInputChannel);
}

int TimingReferences::leftChannelCandidate() const
{
    auto& hooks = timing.hooks();
    // A stored channel of 0 is valid, hence the test for 0 or more rather than for non-zero.
    const int stored = hooks.leftTimingReferenceChannel();
    return stored >= 0 ? stored : hooks.findLeftOutputChannel();
}

void TimingReferences::nativeAutoSelectLeftChannel (const juce::Array<juce::var>&, Completion completion)
{
    completion (leftChannelCandidate());
}

void TimingReferences::nativeCrossSessionResumeLeftFirstChannel (const juce::Array<juce::var>&, Completion completion)
{
    const auto& t = timing.state();
    double reference = 0.0;
    juce::String mode;
    // The mode is empty until readTimingReference has filled it, so that call must stay ahead of
    // the comparison. Once the offset is applied nothing is owed and the answer is -1.
    const bool owed = host.isTwoDevicePair() && ! t.useLoopback && timing.hooks().readTimingReference (reference, mode)
                      && mode == "nearfield_left" && ! t.crossSessionOffsetApplied;
    completion (owed ? leftChannelCandidate() : -1);
}

void TimingReferences::nativeSetLeftTimingReferenceChannel (const juce::Array<juce::var>& args, Completion completion)
{
    auto& t = timing.state();
    // Any channel is kept (a negative one as none); every use checks it against the speaker table.
    t.leftReferenceChannel = channelArgument (args, 0).value_or (-1);
    // Replaces a loopback mode outright, and the flag goes off with it so that mode and flag
    // agree.
    t.timingReferenceMode = "nearfield_left";
    t.useLoopback = false;
    if (auto* engine = host.loopback())
    {
        engine->setTestTone (false);
        engine->setEnabled (false); // silent at once, no fade
    }
    // Pushed after the engine is off, so the page is told of the finished switch.
    host.pushSessionRateState (false);
    completion (juce::var());
}

void TimingReferences::nativeComputeLeftTimingReferenceFiducial (const juce::Array<juce::var>&, Completion completion)
{
    auto& t = timing.state();
    t.leftFiducialEstablished = false;
    host.log (WizardDebugLogger::error,
              juce::String::fromUTF8 ("WebWizard: forced-Left standalone timing-reference page is NOT implemented \xe2\x80\x94 the Left "
                                      "fiducial comes from the mandatory nearfield pass (maybeEstablishLeftFiducialFromGeoSelf); "
                                      "refusing to compute from a stale recording"));
    completion (t.leftFiducialEstablished);
}

void TimingReferences::nativeHasSessionCaptures (const juce::Array<juce::var>&, Completion completion)
{
    // The count is left to the host, which is also asked before the warning about a late change of
    // mode, so both rest on the same answer.
    completion (host.hasSessionCaptures());
}
} // namespace RezovErizo::Wizard

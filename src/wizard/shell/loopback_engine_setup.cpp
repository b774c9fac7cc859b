/*
 * Does the loopback engine's set-up and test tone as a class of its own, working on a host, the
 * device manager and a shared timing state that it refers to but does not own. The engine is
 * fetched through the host on each use and may be absent, in which case most calls do nothing to
 * it. A test start runs the whole set-up, then the tone, then the poll; a stop reverses only the
 * tone and lets the host decide on the timer.
 */
#include "wizard/shell/loopback_engine_setup.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/clock/loopback_controller.h"
#include "wizard/shell/session_timing.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
LoopbackEngineSetup::LoopbackEngineSetup (Host& hostToUse, WizardAudioDeviceManager& devicesToUse, TimingState& timingToUse)
    : host (hostToUse), devices (devicesToUse), timing (timingToUse)
{
}

int LoopbackEngineSetup::snapLevel (int dbfs)
{
    // The input is whole dBFS and falls into one of three steps: 5 gives 0, -2 gives -3 and -40
    // gives -15.
    if (dbfs >= -1)
        return 0;
    return dbfs >= -9 ? -3 : -15;
}

void LoopbackEngineSetup::attach()
{
    auto* engine = host.loopback();
    if (timing.loopbackEngaged || engine == nullptr)
        return;
    devices.setLoopbackController (engine);
    timing.loopbackEngaged = true;
}

void LoopbackEngineSetup::syncRate()
{
    auto* engine = host.loopback();
    if (engine == nullptr)
        return;
    const double deviceHz = devices.getCurrentSampleRate();
    // No rate yet: the engine keeps the one it has rather than being rebuilt for nothing.
    if (! std::isfinite (deviceHz) || std::lround (deviceHz) <= 0)
        return;
    // With a device above the engine's maximum, both sides of the comparison below settle at the
    // maximum, so repeated calls do not rebuild the engine.
    const int rate = static_cast<int> (std::min (std::lround (deviceHz), long { LoopbackController::maximumRate }));
    const int previous = engine->adoptedRate();
    if (rate == previous)
        return;

    // The audio calls leave the engine alone while it rebuilds its marker.
    const bool wasEnabled = engine->isEnabled();
    engine->setEnabled (false);
    // Can be refused while a capture window or the tone is armed. The adopted rate then still
    // differs from the device's, so a later sync tries again.
    const bool adopted = engine->prepareForRate (rate);
    if (wasEnabled)
        engine->setEnabled (true);
    if (! adopted)
        host.log (WizardDebugLogger::warning, "WebWizard: the loopback engine refused to adopt " + juce::String (rate)
                                                  + " Hz (a capture window or the test tone is still armed); it stays at "
                                                  + juce::String (previous) + " Hz");
}

void LoopbackEngineSetup::setUp()
{
    attach();
    syncRate();
    auto* engine = host.loopback();
    // Needs an engine: nativeStartLoopbackTest checks for one before calling. Level and channels
    // go in before the enable, so the engine does not start on old settings.
    engine->setLevel (snapLevel (timing.loopbackLevelDbfs));
    engine->setChannels (timing.loopbackOutputChannel, timing.loopbackInputChannel);
    engine->setEnabled (true);
}

void LoopbackEngineSetup::nativeSetLoopbackLevelDbfs (const juce::Array<juce::var>& args, Completion completion)
{
    if (! args.isEmpty() && (args[0].isInt() || args[0].isInt64() || args[0].isDouble()))
    {
        const double asked = args[0];
        const int level = std::isfinite (asked) ? static_cast<int> (std::clamp (asked, -1000.0, 1000.0)) : -3;
        // Stored unsnapped first, so a level chosen without an engine is kept; -20 stays -20 here
        // until setUp snaps it to -15 for the engine.
        timing.loopbackLevelDbfs = level;
        if (auto* engine = host.loopback())
        {
            timing.loopbackLevelDbfs = snapLevel (level);
            engine->setLevel (timing.loopbackLevelDbfs);
        }
    }
    // Answered even when the argument is missing or not a number, in which case the stored level
    // is left as it was.
    completion (juce::var());
}

void LoopbackEngineSetup::nativeStartLoopbackTest (const juce::Array<juce::var>&, Completion completion)
{
    if (auto* engine = host.loopback())
    {
        setUp();
        engine->setTestTone (true);
        timing.loopbackTestActive = true;
        host.startPoll(); // restarts the count when the poll already runs
    }
    completion (juce::var());
}

void LoopbackEngineSetup::nativeStopLoopbackTest (const juce::Array<juce::var>&, Completion completion)
{
    if (auto* engine = host.loopback())
        engine->setTestTone (false); // fades out; the engine stays enabled
    timing.loopbackTestActive = false;
    host.stopTimerIfIdle();
    completion (juce::var());
}
} // namespace RezovErizo::Wizard

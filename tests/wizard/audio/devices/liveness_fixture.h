#pragma once

#include "callback_fakes.h"
#include "device_manager_harness.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace RezovErizo::Testing
{
/** The liveness clock as a test moves it. */
class ManualLivenessClock final : public Wizard::WizardAudioDeviceManager::LivenessTimeSource
{
public:
    double nowMs() override { return now.load(); }
    std::atomic<double> now { 100000.0 };
};

/** The device manager with its notifications counted, on a world in manual time: blocks arrive only while the
    test advances the world, and the liveness tick runs when the test says, at the time it set. A second in
    which the world stands still is a second without blocks: a stalled stream. */
class LivenessTest : public DeviceManagerTest
{
protected:
    Manager& startWatched()
    {
        startApplication();
        call ([this] {
            manager->setLivenessTimeSource (&clock);
            manager->onDeviceLost = [this] { ++lost; };
            manager->onStreamHealed = [this] { ++healed; };
            manager->onStreamRestarted = [this] { ++restarted; };
            manager->onInputSilent = [this] (const Manager::InputSilentFacts& facts) { silences.push_back (facts); };
            if (pageShowsDeadStreams)
                manager->onDeadStreamClosing = [this] { ++closing; };
        });
        return *manager;
    }

    /** One tick, ms after the previous one. */
    void tick (double ms = 1000.0)
    {
        clock.now.store (clock.now.load() + ms);
        call ([this] { manager->livenessTick (manager->livenessNowMs()); });
    }
    /** A second in which the streams deliver, then its tick. */
    void liveTick()
    {
        world->advanceBy (1.0);
        tick();
    }
    void deadTicks (int count)
    {
        for (int i = 0; i < count; ++i)
            tick();
    }

    /** Runs the world until the callback has seen count more blocks. */
    void runBlocks (const Wizard::WizardAudioCallback& callback, std::uint64_t count, double blockSeconds)
    {
        const auto target = callback.callbackCount() + count;
        while (callback.callbackCount() < target)
            world->advanceBy (blockSeconds / 4.0);
    }

    void frameworkChangeMessage()
    {
        call ([this] { manager->getJuceDeviceManager().sendSynchronousChangeMessage(); });
    }

    /** Waits until the device type has rescanned the world's devices. */
    void waitForListing (const juce::String& name, bool listed)
    {
        ASSERT_TRUE (waitUntil ([&] {
            return onMessageThread ([&] {
                       return manager->getJuceDeviceManager().getCurrentDeviceTypeObject()->getDeviceNames (false).contains (name);
                   })
                   == listed;
        }));
    }

    juce::AudioIODevice* openDevice()
    {
        return onMessageThread ([this] { return manager->getJuceDeviceManager().getCurrentAudioDevice(); });
    }

    /** The first logged line that starts with prefix; empty when none. */
    std::string lineStarting (const std::string& prefix) const
    {
        for (const auto& line : loggedLines())
            if (line.rfind (prefix, 0) == 0)
                return line;
        return {};
    }

    ManualLivenessClock clock;
    bool pageShowsDeadStreams = false; // the controller's onDeadStreamClosing is installed
    int lost = 0, closing = 0, healed = 0, restarted = 0;
    std::vector<Manager::InputSilentFacts> silences;
};
} // namespace RezovErizo::Testing

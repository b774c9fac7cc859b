/*
 * Checks how the device manager reacts when the framework announces a change while the simulated
 * devices are renamed, unplugged or stopped. A test installs devices, starts the application, in
 * most cases opens one with select, alters the world and then sends the change message by hand.
 * The manager's configuration, state, loss record and log are read after that. A rename or unplug
 * reaches the framework's list only with a rescan, so those tests wait for the listing before they
 * send the message.
 */
#include "device_manager_harness.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
using Platform::Audio::SimulatedDeviceDescription;
using Testing::simulatedDevice;

// The id comes from the first name, so box ("Other") is "sim:Other" in world calls and stays so
// after a rename.
SimulatedDeviceDescription box (const std::string& name = "Box")
{
    return simulatedDevice (name, 2, 2, "sim:" + name);
}

/** The harness's type forwards no list changes to JUCE, so JUCE keeps the open device as a type that keeps
    streams across renames would; the tests send the framework's change messages themselves. */
class DeviceStateTest : public Testing::DeviceManagerTest
{
protected:
    void frameworkChangeMessage()
    {
        // The message is delivered synchronously, so the manager's listeners have run by the time
        // this returns and the test can check results at once.
        call ([this] { manager->getJuceDeviceManager().sendSynchronousChangeMessage(); });
    }

    /** Waits until the device type has rescanned the world's devices. */
    void waitForListing (const juce::String& name, bool listed)
    {
        // The false asks for output names. Comparing with listed lets one poll wait either for a
        // name to appear or for it to vanish.
        ASSERT_TRUE (Testing::waitUntil ([&] {
            return onMessageThread ([&] {
                       return manager->getJuceDeviceManager().getCurrentDeviceTypeObject()->getDeviceNames (false).contains (name);
                   })
                   == listed;
        }));
    }

    // The framework owns the device; the tests use the pointer only to compare addresses, where an
    // equal address stands for a stream that was not reopened.
    juce::AudioIODevice* openDevice()
    {
        return onMessageThread ([this] { return manager->getJuceDeviceManager().getCurrentAudioDevice(); });
    }
};

TEST_F (DeviceStateTest, ARenamedOpenDeviceIsAdoptedAndKeepsItsStream)
{
    install ({ box(), box ("Other") });
    startApplication();
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    auto* device = openDevice();

    // Only the name changes. The id stays "sim:Box", which is what lets the manager match the new
    // name to the open device.
    world->rename ("sim:Box", "Box Pro");
    waitForListing ("Box Pro", true);
    frameworkChangeMessage();
    // The second message finds the name already adopted, so the count of 1 below also proves that
    // the adoption is not repeated.
    frameworkChangeMessage();

    EXPECT_EQ (countLogged ("Open output device relisted as \"Box Pro\" (was \"Box\", same device id) - name adopted, stream kept"), 1);
    EXPECT_EQ (manager->getCurrentConfiguration().outputDeviceName, "Box Pro") << "kept though the set-up says Box";
    EXPECT_EQ (manager->getRequestedConfiguration().outputDeviceName, "Box Pro");
    // The name at opening is kept apart from the adopted one: the configuration moves to "Box Pro"
    // while this stays "Box".
    EXPECT_EQ (manager->endpointIdentity().openedUnderName (false), "Box");
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::Initialized);
    EXPECT_EQ (openDevice(), device);
    EXPECT_TRUE (world->isRunning ("sim:Box"));
    EXPECT_FALSE (manager->getLossRecord().valid);
    EXPECT_EQ (onMessageThread ([this] { return manager->getCurrentOutputDeviceName(); }), "Box Pro");
}

TEST_F (DeviceStateTest, OnlyChangedDeviceListsAreReportedAfterTheFirst)
{
    install ({ box(), box ("Other") });
    startApplication();

    frameworkChangeMessage();
    EXPECT_EQ (deviceListChanges, 1) << "the first change message always reports";
    frameworkChangeMessage();
    EXPECT_EQ (deviceListChanges, 1);

    // Renaming a device that is not open is enough to make the list differ, so the count goes from
    // 1 to 2.
    world->rename ("sim:Other", "Other 2");
    waitForListing ("Other 2", true);
    frameworkChangeMessage();
    EXPECT_EQ (deviceListChanges, 2);
}

TEST_F (DeviceStateTest, AnUnpluggedOutputIsALossHeardBeforeTheListChange)
{
    install ({ box(), box ("Other") });
    startApplication();
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    // Uses up the report that the first message always makes, so the one recorded below comes from
    // the unplug.
    frameworkChangeMessage();
    std::vector<std::int32_t> lossesAtListChange;
    call ([this, &lossesAtListChange] {
        manager->onDeviceListChanged = [this, &lossesAtListChange] {
            // Reads the loss sequence from inside the list callback. A recorded 1 means the loss
            // was already in the record when the callback ran, and a single entry means the list
            // was reported once.
            lossesAtListChange.push_back (manager->getLossRecord().sequence);
        };
    });

    world->unplug ("sim:Box");
    waitForListing ("Box", false);
    frameworkChangeMessage();

    const auto& record = manager->getLossRecord();
    ASSERT_EQ (record.sequence, 1);
    EXPECT_TRUE (record.selectedOutputGone);
    EXPECT_FALSE (record.outputMoved) << "the open device is still the selected one";
    EXPECT_FALSE (record.pairInputGone);
    EXPECT_FALSE (record.outputListed) << "from the output's presence";
    EXPECT_EQ (lossesAtListChange, std::vector<std::int32_t> { 1 });
}

TEST_F (DeviceStateTest, IncompleteConnectionFactsAreReadAtMostThreeTimes)
{
    auto device = box();
    device.transport = Platform::Audio::Transport::usb; // no USB host device to give its generation
    install ({ device, box ("Other") });
    startApplication();
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    ASSERT_EQ (manager->endpointIdentity().identityRecord (false).key, "sim:Box");

    // Five messages are more than the limit, so a count of 3 shows that reading stops although the
    // facts are still incomplete. Each side keeps its own count.
    for (int i = 0; i < 5; ++i)
        frameworkChangeMessage();
    EXPECT_EQ (manager->endpointIdentity().identityRecord (false).factsReads, 3);
    EXPECT_EQ (manager->endpointIdentity().identityRecord (true).factsReads, 3);
    // The transport is held as a four-character code, so the trailing space is part of the value.
    EXPECT_EQ (manager->endpointIdentity().identityRecord (false).facts.transport, "usb ");
}

TEST_F (DeviceStateTest, ASelectionThatNamesNoDeviceIsNoLongerAvailable)
{
    install ({}); // the framework starts with channels asked for, and finds no device to open
    startApplication();
    // With no device to open, initialising still ends in Initialized with both names empty. The
    // change message that follows is what turns this state into NeedsRecovery.
    call ([this] { manager->initialise (2, 2); });
    ASSERT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::Initialized);
    ASSERT_TRUE (manager->getCurrentConfiguration().inputDeviceName.isEmpty());
    ASSERT_TRUE (manager->getCurrentConfiguration().outputDeviceName.isEmpty());

    frameworkChangeMessage();
    EXPECT_TRUE (logged ("Current device is no longer available"));
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
    EXPECT_FALSE (manager->getLossRecord().valid) << "nothing was open to lose";
}

TEST_F (DeviceStateTest, ADeviceThatStoppedPlayingNeedsRecovery)
{
    install ({ box(), box ("Other") });
    startApplication();
    ASSERT_EQ (select ("Box", "Box", 48000), "");

    // The device is stopped but not unplugged, so the recovery has to come from the health check
    // on the open device and not from a missing name.
    world->stop ("sim:Box");
    frameworkChangeMessage();
    EXPECT_TRUE (logged ("Device is not healthy (closed or stopped)"));
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
    EXPECT_TRUE (manager->deviceStateTracker().isHealthPassRecovery());
    EXPECT_TRUE (logged ("CRITICAL: Audio device was disconnected or entered error state"));
}
} // namespace
} // namespace RezovErizo::Wizard

/*
 * Opens simulated devices through the manager and checks which rate and buffer size it settles on,
 * what it retries and how it explains a refusal. Each test shapes a device's rates, sizes or
 * faults, installs it, starts the application and selects it by name. The outcome is then read
 * from the returned text (empty on success), the manager's state and configurations, and the log.
 * The fixture also records the waits and device changes, which show whether a retry or a reopen
 * took place. Pairs of devices and the list of rates they share come last.
 */
#include "device_manager_harness.h"

#include "wizard/audio/devices/buffer_size_ladder.h"
#include "wizard/device_selection/device_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
using Platform::Audio::SimulatedDeviceDescription;
using Testing::runOnMessageThread;
using Testing::simulatedDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two inputs and two outputs, with a uid of "sim:" plus the name for questions to the world.
SimulatedDeviceDescription box (const std::string& name = "Box")
{
    return simulatedDevice (name, 2, 2, "sim:" + name);
}

using OpenTest = Testing::DeviceManagerTest;

// With no rate asked, the manager takes the running rate if the device lists it and the wizard can
// measure at it, and otherwise the highest listed rate up to 96 kHz. A device running at 32000 Hz
// that lists 44100 to 48000 is thus tried at 48000.
TEST_F (OpenTest, TheRateIsChosenFromWhatTheDeviceRunsAtAndLists)
{
    struct Case
    {
        const char* label;
        // Lowest and highest rate of each range; equal ends stand for a single rate.
        std::vector<std::pair<double, double>> ranges;
        double nominal;
        juce::String input, output;
        double asked;    // the first try's rate
        double openedAt; // JUCE opens a rate the device does not list at one it does
        const char* line; // a rate-choice line the open logs
    };
    const Case cases[] = {
        { "both names: the running rate", { { 44100, 44100 }, { 96000, 96000 } }, 44100, "Box", "Box", 44100, 44100,
          "Device is already running at 44100 Hz" },
        { "output only: the highest up to 96 kHz", { { 44100, 44100 }, { 96000, 96000 } }, 44100, "", "Box", 96000, 96000,
          "Device reports rates, choosing highest <= 96 kHz: 96000 Hz" },
        { "input only: the output is asked, and lists nothing", { { 44100, 44100 }, { 96000, 96000 } }, 44100, "Box", "",
          96000, 96000, "Could not query device rates, defaulting to 96000 Hz" },
        { "running at an unlisted rate", { { 44100, 48000 } }, 32000, "Box", "Box", 48000, 48000,
          "Device reports current rate 32000 Hz but it is not in the device's own rate list" },
        { "running at a listed rate it cannot measure at", { { 32000, 32000 }, { 44100, 48000 } }, 32000, "Box", "Box",
          48000, 48000, "Device reports current rate 32000 Hz but it is not a rate the wizard can measure at" },
        { "running at an unlisted rate, listing only rates above 96 kHz", { { 176400, 192000 } }, 32000, "Box", "Box", 96000,
          176400,
          "Device reports only rates above 96 kHz, defaulting to 96000 Hz" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto device = box();
        device.rateRanges = c.ranges;
        device.nominalRate = c.nominal;
        install ({ device });
        startApplication();
        // Taken after the start-up, so that its log lines are not counted with those of the
        // selection.
        const auto mark = loggedLines().size();
        const auto result = select (c.input, c.output);
        EXPECT_EQ (openFormat().first, c.openedAt) << result;
        EXPECT_EQ (countLogged (c.line, mark), 1);
        // The line shows the rate asked for. In the last case that is 96000 although the device
        // then opens at 176400, so the two are checked apart.
        const auto firstTry = juce::String ("setAudioDeviceSetup (first try): devices in=\"") + c.input + "\" out=\""
                              + c.output + "\" rate=" + juce::String (c.asked) + " Hz";
        EXPECT_EQ (countLogged (firstTry.toStdString(), mark), 1);
        stopApplication();
    }
}

// A first try that fails is followed by one pause and then by the retries. A rate the caller asked
// for is kept, while without one the fallback rates are tried from the highest down.
TEST_F (OpenTest, AFailedFirstTryIsRetriedAfterTheDriversSettle)
{
    struct Case
    {
        const char* label;
        juce::String input;
        double asked;
        std::vector<std::string> retries;
    };
    const Case cases[] = {
        { "a rate was asked for: one retry at it", "Box", 48000, { "Retry at 48000 Hz failed: " } },
        { "no rate asked: the fallback rates, the attempted one once", "", 0,
          { "Retry at 96000 Hz failed: ", "Retry at 88200 Hz failed: ", "Retry at 48000 Hz failed: ",
            "Retry at 44100 Hz failed: " } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto device = box();
        device.openFaults.refusal = "The driver said no";
        install ({ device });
        startApplication();
        // Waits from the start-up are dropped, so the list below holds those of this selection.
        waits.clear();
        const auto mark = loggedLines().size();
        const auto result = select (c.input, "Box", c.asked);

        EXPECT_THAT (result.toStdString(), HasSubstr ("The driver said no"));
        // A single pause of 400 ms serves all the retries; with four fallback rates there are
        // still not four pauses.
        EXPECT_EQ (waits, std::vector<std::chrono::milliseconds> { std::chrono::milliseconds (400) });
        std::vector<std::string> retries;
        const auto lines = loggedLines();
        for (auto line = lines.begin() + std::ptrdiff_t (mark); line != lines.end(); ++line)
            if (line->rfind ("Retry at ", 0) == 0)
                retries.push_back (line->substr (0, line->find (": ") + 2));
        EXPECT_EQ (retries, c.retries);
        EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
        // A block size of 0 means that no device is open.
        EXPECT_EQ (openFormat().second, 0);
        stopApplication();
    }
}

// Some refusals are known from the device's properties alone. They come back as a complete
// sentence for the user, and the device is never started.
TEST_F (OpenTest, ARefusalBeforeAnyOpenIsAUserSentence)
{
    struct Case
    {
        const char* label;
        // Changes the description before it is installed, since the world is built from it.
        std::function<void (SimulatedDeviceDescription&)> arrange;
        juce::String sentence;
    };
    const Case cases[] = {
        { "held by another process", [] (auto& d) { d.hogOwner = 4242; },
          deviceInUseText (capitalizeFirst ("the device (Box)")) },
        { "no buffer size the rate admits", [] (auto& d) { d.bufferSizeRange = { 8192, 8192 }; },
          noAdmittedBufferSizeText (capitalizeFirst (namedDeviceText ("Box")), { 8192 }, false, 48000) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        auto device = box();
        c.arrange (device);
        install ({ device });
        startApplication();
        EXPECT_EQ (select ("Box", "Box", 48000), c.sentence);
        EXPECT_TRUE (manager->getOpenErrorIsSentence());
        EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
        EXPECT_FALSE (world->isRunning ("sim:Box")) << "nothing was opened";
        stopApplication();
    }
}

TEST_F (OpenTest, ADeviceThatOpensNoneOfItsSizesIsToBeSetToOneOfThem)
{
    // The rate is known when the ladder is exhausted: its sentence names the sizes to set, never a limit
    // of 0 samples.
    auto device = box();
    // The range includes usual sizes, so the device can't be refused from its list; the failure
    // shows only once it has been opened and reports 10000.
    device.bufferSizeRange = { 64, 16384 };
    device.openFaults.openedBlockSize = 10000; // whatever it is asked
    install ({ device });
    startApplication();
    EXPECT_EQ (select ("Box", "Box", 48000),
               "The device (Box) is running at a buffer size the Ondrel does not support. Set it to 512, 1024 or 2048 "
               "samples in its control panel, then try again.");
    EXPECT_TRUE (manager->getOpenErrorIsSentence());
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::NeedsRecovery);
    // The tries did open the device, so this also checks that it was closed again.
    EXPECT_FALSE (world->isRunning ("sim:Box"));
}

// The rate asked for is one the output has, but a pair needs it on both sides, and the two lists
// have nothing in common.
TEST_F (OpenTest, TwoDevicesWithoutACommonRateAreExplained)
{
    auto in = box ("In"), out = box ("Out");
    in.rateRanges = { { 44100, 44100 } };
    out.rateRanges = { { 48000, 48000 } };
    install ({ in, out });
    startApplication();

    EXPECT_EQ (select ("In", "Out", 48000),
               juce::String::fromUTF8 ("These two interfaces share no sample rate the wizard can use \xe2\x80\x94 pick a "
                                       "different pair, or set both to a common rate in your system's sound settings."));
    EXPECT_TRUE (manager->getOpenErrorIsSentence());
    // The request is kept although the open failed, so the manager still knows which devices were
    // wanted.
    EXPECT_EQ (manager->getRequestedConfiguration().inputDeviceName, "In");
}

// With this setting a pair request naming the same device twice becomes an ordinary open of that
// device, so no pair must be active afterwards.
TEST_F (OpenTest, ASplitOnOneDeviceOpensAsThatDevice)
{
    install ({ box() });
    startApplication();
    manager->splitSharesOneDevice = true;

    ASSERT_EQ (select ("Box", "Box", 48000, WizardAudioDeviceManager::TwoStreamPair), "");
    EXPECT_FALSE (manager->isPairTopologyActive());
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::Initialized);
    EXPECT_EQ (manager->getCurrentConfiguration().inputDeviceName, "Box");
    EXPECT_EQ (manager->getCurrentConfiguration().outputDeviceName, "Box");
    EXPECT_EQ (openFormat(), (std::pair { 48000.0, 512 }));
    EXPECT_TRUE (logged ("Actual configuration:"));
    EXPECT_EQ (manager->endpointIdentity().storedIdentifier (true), "sim:Box");
}

// A repeated selection is skipped only when names, rate and channel counts agree with what is
// open. The count of device changes tells a skip from a reopen.
TEST_F (OpenTest, TheSameCallIsSkippedOnlyWithTheOpenDevicesChannelCounts)
{
    install ({ box() });
    startApplication();
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    const auto changes = deviceChanges;

    ASSERT_EQ (select ("Box", "Box", 48000), "");
    EXPECT_EQ (deviceChanges, changes + 1) << "-1 never matches the stored counts";

    // The open device has 2 channels, so a count of 2 matches where the default of -1 did not.
    ASSERT_EQ (select ("Box", "Box", 48000, WizardAudioDeviceManager::SingleDevice, 2), "");
    EXPECT_EQ (deviceChanges, changes + 1);
    EXPECT_TRUE (logged ("Device already initialized with same configuration - skipping reinitialization"));

    // The last argument forces the open, even though the counts given match.
    ASSERT_EQ (onMessageThread ([this] {
                   return manager->reinitialiseWithDevice ("Box", "Box", WizardAudioDeviceManager::SingleDevice, 2, 2,
                                                           48000, {}, true);
               }),
               "");
    EXPECT_EQ (deviceChanges, changes + 2) << "forced";
}

TEST_F (OpenTest, AVerifiedOpenRunsTheMasterCallbackAndRecordsItsStartCount)
{
    install ({ box() });
    startApplication();
    ASSERT_EQ (select ("Box", "Box", 48000), "");
    world->advanceBy (0.1);

    EXPECT_GT (manager->getMasterCallback().callbackCount(), 0u);
    // The two counts agree as long as the stream has not been restarted since it was opened.
    EXPECT_EQ (manager->getStartCountAtOpen(), manager->getMasterCallback().startCount());
    EXPECT_EQ (manager->getCurrentConfiguration().inputChannels, 2);
    EXPECT_EQ (manager->getCurrentConfiguration().sampleRate, 48000);
    EXPECT_EQ (onMessageThread ([this] { return manager->getCurrentInputDeviceName(); }), "Box");
}

// With no rate given, the pair takes the highest rate that both devices offer, here 96000, and
// opens without a retry.
TEST_F (OpenTest, APairWithoutARateOpensAtTheHighestCommonRate)
{
    auto in = box ("In"), out = box ("Out");
    install ({ in, out });
    startApplication();

    const auto result = select ("In", "Out", 0, WizardAudioDeviceManager::TwoStreamPair);
    EXPECT_EQ (result, "");
    EXPECT_TRUE (manager->isPairTopologyActive());
    EXPECT_TRUE (manager->isPairRunning());
    EXPECT_FALSE (manager->getPairOpenFailure().failed);
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::Initialized);
    EXPECT_EQ (manager->getCurrentConfiguration().sampleRate, 96000);
    EXPECT_TRUE (waits.empty());
    EXPECT_EQ (onMessageThread ([this] { return manager->getCurrentInputDeviceName(); }), "In");
}

// The check for a held device covers both sides before either is opened, so there is no pause and
// no retry. The held one is the input, reported as side 2.
TEST_F (OpenTest, APairWithAHeldSideIsRefusedBeforeAnythingOpens)
{
    auto in = box ("In"), out = box ("Out");
    in.hogOwner = 4242;
    install ({ in, out });
    startApplication();

    const auto result = select ("In", "Out", 0, WizardAudioDeviceManager::TwoStreamPair);
    EXPECT_EQ (result, manager->getPairOpenFailure().message);
    EXPECT_EQ (manager->getPairOpenFailure().side, 2);
    EXPECT_TRUE (manager->getPairOpenFailure().held);
    EXPECT_TRUE (waits.empty());
    EXPECT_EQ (onMessageThread ([this] { return manager->bufferSizeLadder().cachedEndpointProblem ("In", true); }), 1)
        << "the refusal is remembered, not probed again";
}

// A rate must be in both lists, measurable and at most 96 kHz. 192000 is too high, 32000 can't be
// measured at and 88200 is missing from the input, which leaves three.
TEST (PairCandidateRates, SharedMeasurableRatesUpTo96kHzHighestFirst)
{
    Testing::runOnMessageThread ([] {
        WizardAudioDeviceManager manager (nullptr);
        const double output[] = { 44100, 48000, 88200, 96000, 192000, 32000, 48000.2 };
        // The output's 48000 and 48000.2 both match the input's 48000.3. The result is 48000.2, so
        // the value comes from the output's list.
        EXPECT_THAT (manager.collectCandidateRates (output, 7, { 48000.3, 96000, 192000, 32000, 44100 }),
                     ElementsAre (96000.0, 48000.2, 44100.0))
            << "of two rates within half a hertz the higher is kept";
        // A count of 2 limits the output to 44100 and 48000. The 88200 further on in the array
        // must not be seen.
        EXPECT_TRUE (manager.collectCandidateRates (output, 2, { 88200 }).empty());
    });
}
} // namespace
} // namespace RezovErizo::Wizard

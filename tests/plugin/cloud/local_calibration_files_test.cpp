// Import, local load and delete of calibration files on a real processor: NumPy-written
// recipes, the processor's load flow, the calibrations folder of the test program's
// temporary home, and a page that records the events it is sent.

#include "cloud_fixtures.h"

#include "plugin/calibration/recipe_header.h"
#include "plugin/cloud/calibration_file_identity.h"
#include "plugin/cloud/local_calibration_files.h"
#include "plugin/processor/processor_test_support.h"
#include "plugin/ui/page_natives.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Sent after a successful load as well as after one refused with a warning, so tests count it to
// learn that a load has come to its end. Work on the files may still be running then; see
// waitForWorkers().
constexpr const char* listEvent = "onLocalCalibrationList";

// Drives a real processor core with two parts replaced: the file chooser, which answers at once
// with nextPick, and the page, which keeps the scripts it is sent. A test places fixture files,
// starts an import or a load on the message thread, waits for the event that ends it, and then
// checks the folder on disk and the path the processor holds as current.
class LocalCalibrationFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Files left by an interrupted run would upset the counts of copies. The calibrations
        // folder is not made again here, so an import into it also shows that the code under test
        // creates it.
        folder.deleteRecursively();
        imports.deleteRecursively();
        ASSERT_TRUE (imports.createDirectory());
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] {
            core().attachPage (&page);
            // The replacement calls back inside openFileChooser(), without a dialog, and notes the
            // folder the chooser would have opened in.
            core().localFiles.setPickerForTesting ([this] (const juce::File& start, auto picked) {
                startFolders.add (start.getFullPathName());
                picked (nextPick);
            });
        });
    }

    void TearDown() override
    {
        // The core was given the address of this fixture's page, so it is detached before the core
        // goes away.
        runOnMessageThread ([this] { core().attachPage (nullptr); });
        // The processor goes before the folders, so that it is no longer at work on files while
        // they are deleted.
        processor.reset();
        folder.deleteRecursively();
        imports.deleteRecursively();
    }

    ProcessorCore& core() { return processor->core(); }

    /** The payloads of one event the page was sent, in order. */
    std::vector<juce::var> events (const juce::String& name) const
    {
        // The bracket is part of the search text, which keeps a name from matching a longer one
        // that starts with it. What follows, less the final character, is the payload: from
        // window.nativeBridge.onX({"a":1}) remains {"a":1}. A script must therefore end in its
        // closing bracket.
        const auto call = "window.nativeBridge." + name + "(";
        std::vector<juce::var> found;
        for (const auto& script : page.getScripts())
            if (script.contains (call))
                found.push_back (juce::JSON::parse (script.fromFirstOccurrenceOf (call, false, false).dropLastCharacters (1)));
        return found;
    }

    /** Runs work on the message thread and waits for the next local list the page gets. */
    void andWaitForTheList (const std::function<void()>& work)
    {
        // Counted before the work starts, because the list may already arrive while the work runs.
        const auto before = events (listEvent).size();
        runOnMessageThread (work);
        // A timeout here ends this helper but not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE (waitUntil ([&] { return events (listEvent).size() > before; }));
    }

    // Returns without waiting for the load. Callers take the event count before this call and wait
    // for it to grow. The pick is set first because the chooser reads it as it opens.
    void import (const juce::File& file)
    {
        nextPick = file;
        runOnMessageThread ([this] { core().localFiles.openFileChooser(); });
    }

    // Makes the target's folder when needed and overwrites a file already there, so a loop can
    // reuse one name. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    juce::File place (const juce::File& fixture, const juce::File& target)
    {
        EXPECT_TRUE (target.getParentDirectory().createDirectory());
        EXPECT_TRUE (fixture.copyFileTo (target));
        return target;
    }

    juce::String currentPath()
    {
        // Loads change the path under this mutex's protection; the returned string is copied
        // before the lock ends.
        const std::lock_guard<std::mutex> lock (core().calibration.configManager.stateMutex);
        return core().calibration.configManager.configPath;
    }

    juce::Array<juce::File> recipesInFolder() const
    {
        // Looks at the folder itself and not below it; a missing folder gives an empty array.
        return folder.findChildFiles (juce::File::findFiles, false, "*.tessaly-recipe");
    }

    // Copies and upgrades can still be under way when the list reaches the page, so checks of file
    // sizes, and checks that no copy was made, come after this.
    void waitForWorkers()
    {
        ASSERT_TRUE (waitUntil ([this] { return core().getInFlightWorkers() == 0; }));
    }

    juce::File folder = ConfigurationManager::getDefaultCalibrationsFolder();
    juce::File imports = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Imports");
    // Declared before the processor and so destroyed after it.
    RecordingPageSink page;
    ProcessorPtr processor;
    juce::File nextPick;
    juce::StringArray startFolders;
};

TEST_F (LocalCalibrationFilesTest, ImportingTheSameVersionOneFileTwiceKeepsOneUpgradedCopy)
{
    const auto source = place (versionOneRecipe(), imports.getChildFile ("room.tessaly-recipe"));
    // Taken from the picked file, since a version-one recipe gets this value as its uuid when its
    // copy is upgraded.
    const auto fingerprint = calibrationFileFingerprint (source);

    // The second round has to find the first round's copy again by its fingerprint instead of
    // adding another.
    for (int round = 0; round < 2; ++round)
    {
        const auto before = events (listEvent).size();
        import (source);
        ASSERT_TRUE (waitUntil ([&] { return events (listEvent).size() > before; })) << "round " << round;
        waitForWorkers();

        const auto copies = recipesInFolder();
        ASSERT_EQ (copies.size(), 1) << "round " << round;
        const auto& copy = copies.getReference (0);
        EXPECT_TRUE (copy.getFileName().startsWith ("calibration_" + fingerprint.substring (0, 8) + "_")) << copy.getFileName();
        // The upgrade adds exactly 4096 bytes. The same size in the second round shows that an
        // upgraded copy is not upgraded again.
        EXPECT_EQ (copy.getSize(), source.getSize() + 4096);
        EXPECT_EQ (readCalibrationFileUuid (copy), fingerprint);
        // The picked file was loaded, but the copy in the calibrations folder becomes the current
        // one.
        EXPECT_EQ (currentPath(), copy.getFullPathName()) << "round " << round;
    }
    EXPECT_EQ (bytesOf (source), bytesOf (versionOneRecipe())) << "the picked file itself is never changed";
    ASSERT_EQ (startFolders.size(), 2);
    EXPECT_EQ (startFolders[1], imports.getFullPathName()) << "the chooser opens where the last file was picked";
}

TEST_F (LocalCalibrationFilesTest, AVersionTwoFileKeepsItsUuidAsTheNamesPrefix)
{
    const auto source = place (shortUuidRecipe(), imports.getChildFile ("short.tessaly-recipe"));
    const auto before = events (listEvent).size();
    import (source);
    ASSERT_TRUE (waitUntil ([&] { return events (listEvent).size() > before; }));
    const auto copies = recipesInFolder();
    ASSERT_EQ (copies.size(), 1);
    // The uuid abc is shorter than the eight characters taken from a fingerprint and is used
    // whole.
    EXPECT_TRUE (copies[0].getFileName().startsWith ("calibration_abc_")) << copies[0].getFileName();
    // Equal bytes show that this version is copied as it is, without the growth of an upgrade.
    EXPECT_EQ (bytesOf (copies[0]), bytesOf (source));
}

TEST_F (LocalCalibrationFilesTest, AFileThatCannotBeLoadedIsNotCopied)
{
    struct Case
    {
        juce::File fixture;
        const char* reason;
    };
    const Case cases[] = {
        { fixtureFolder().getChildFile ("failing/missing_fs.npz"), "invalid" },
        // A refusal keeps its own reason: the page offers the update, not a broken file.
        { fixtureFolder().getChildFile ("recipe_v4.tessaly-recipe"), "update" },
    };
    for (const auto& c : cases)
    {
        const auto source = place (c.fixture, imports.getChildFile ("broken.tessaly-recipe"));
        // Counted anew for each case, so that back() below is this case's event and not the one
        // before.
        const auto before = events ("onCalibrationGateBlocked").size();
        import (source);
        ASSERT_TRUE (waitUntil ([&] { return events ("onCalibrationGateBlocked").size() > before; })) << c.reason;
        EXPECT_EQ (events ("onCalibrationGateBlocked").back()["reason"].toString(), c.reason);
        waitForWorkers();
        EXPECT_TRUE (recipesInFolder().isEmpty()) << c.reason;
    }
}

TEST_F (LocalCalibrationFilesTest, AFilePickedInTheFolderIsAdoptedInPlaceAndUpgraded)
{
    const auto file = place (versionOneRecipe(), folder.getChildFile ("calibration_11112222_20260101_000000.tessaly-recipe"));
    const auto size = file.getSize();
    const auto before = events (listEvent).size();
    import (file);
    ASSERT_TRUE (waitUntil ([&] { return events (listEvent).size() > before; }));
    waitForWorkers();
    // Still one file: the picked recipe is already in its place, so no copy appears beside it and
    // its name stays, although 11112222 was not derived from its content.
    EXPECT_EQ (recipesInFolder().size(), 1);
    EXPECT_EQ (file.getSize(), size + 4096);
    EXPECT_EQ (currentPath(), file.getFullPathName());
}

TEST_F (LocalCalibrationFilesTest, AFailedCopyLeavesTheLoadedFileCurrent)
{
    // The calibrations folder cannot be made: a file stands where it would be.
    ASSERT_TRUE (folder.getParentDirectory().createDirectory());
    // TearDown() removes this too, as deleteRecursively() also deletes a plain file.
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    const auto source = place (versionOneRecipe(), imports.getChildFile ("room.tessaly-recipe"));

    const auto before = events (listEvent).size();
    import (source);
    ASSERT_TRUE (waitUntil ([&] { return events (listEvent).size() > before; }));
    waitForWorkers();
    // The load does not depend on the copy, so the picked file stays current; being outside the
    // folder, it is not upgraded either.
    EXPECT_EQ (currentPath(), source.getFullPathName());
    EXPECT_EQ (bytesOf (source), bytesOf (versionOneRecipe()));
}

TEST_F (LocalCalibrationFilesTest, PathsOfARefusedFormAreRefusedWithTheirMessageAndCancelNoLoad)
{
    const juce::String unreadable =
        "This calibration's location could not be read as a full path on this computer. Choose the file again from its folder.";
    struct Case
    {
        juce::String path;
        juce::String message;
    };
    // These paths are refused for their form, before the disk is asked whether a file exists. The
    // last one starts in the calibrations folder but steps out of it through "..", and gets the
    // same message as a relative path.
    const Case cases[] = {
        { "", "No calibration file was named. Choose the file again." },
        { "calibration.tessaly-recipe", unreadable },
        { "//host/share/x.tessaly-recipe", "This calibration is on a network location. Copy it to this computer, then open it from there." },
        { "//?/C:/x.tessaly-recipe", "This calibration's path uses a form this plugin does not open. Copy the file to a folder on this "
                                     "computer, then open it from there." },
        { folder.getFullPathName() + "/../x.tessaly-recipe", unreadable },
    };
    // Stands for a load that is already running; cancelling loads sets it to true.
    auto loadInFlight = std::make_shared<std::atomic<bool>> (false);
    core().loadFlow.addInFlightToken (loadInFlight);
    for (const auto& c : cases)
    {
        andWaitForTheList ([&] { core().localFiles.loadLocalCalibration (c.path); });
        const auto warnings = events ("onWarningDialog");
        ASSERT_FALSE (warnings.empty());
        EXPECT_EQ (warnings.back()["title"].toString(), "Configuration Loading Failed") << c.path;
        EXPECT_EQ (warnings.back()["message"].toString(), c.message) << c.path;
        // The refusal comes before the step that cancels other loads, so a bad path does not cost
        // the user a load under way.
        EXPECT_FALSE (loadInFlight->load()) << c.path;
    }
    core().loadFlow.removeInFlightToken (loadInFlight);
}

TEST_F (LocalCalibrationFilesTest, AMissingFileIsReportedAfterTheLoadsInFlightWereCancelled)
{
    auto loadInFlight = std::make_shared<std::atomic<bool>> (false);
    core().loadFlow.addInFlightToken (loadInFlight);
    const auto path = folder.getChildFile ("gone.tessaly-recipe").getFullPathName();
    andWaitForTheList ([&] { core().localFiles.loadLocalCalibration (path); });
    EXPECT_EQ (events ("onWarningDialog").back()["message"].toString(), "File not found:\n" + path);
    // Unlike a refused form, a well-formed path first cancels the loads in flight and is found
    // missing after that.
    EXPECT_TRUE (loadInFlight->load());
    core().loadFlow.removeInFlightToken (loadInFlight);
}

TEST_F (LocalCalibrationFilesTest, ALocalLoadUpgradesOnlyFilesInTheCalibrationsFolder)
{
    const auto inFolder = place (versionOneRecipe(), folder.getChildFile ("calibration_33334444_20260101_000000.tessaly-recipe"));
    const auto elsewhere = place (versionOneRecipe(), imports.getChildFile ("calibration_55556666_20260101_000000.tessaly-recipe"));
    for (const auto& [file, upgraded] : { std::pair { inFolder, true }, std::pair { elsewhere, false } })
    {
        const auto size = file.getSize();
        // The init capture is there because C++17 lambdas cannot capture a structured binding
        // directly.
        andWaitForTheList ([&, f = file] { core().localFiles.loadLocalCalibration (f.getFullPathName()); });
        waitForWorkers();
        EXPECT_EQ (currentPath(), file.getFullPathName());
        EXPECT_EQ (file.getSize(), upgraded ? size + 4096 : size) << file.getFullPathName();
    }
}

TEST_F (LocalCalibrationFilesTest, TheDeleteNativeDeletesOnlyRecipesDirectlyInTheFolder)
{
    // One file that qualifies and two that each break one condition: the second lies a folder
    // deeper, the third has another extension although its content is the same.
    const auto direct = place (versionOneRecipe(), folder.getChildFile ("a.tessaly-recipe"));
    const auto nested = place (versionOneRecipe(), folder.getChildFile ("sub/b.tessaly-recipe"));
    const auto other = place (versionOneRecipe(), folder.getChildFile ("c.npz"));

    std::vector<PageNative> natives;
    runOnMessageThread ([&] { natives = makePageNatives (*processor); });
    const auto& remove = *std::find_if (natives.begin(), natives.end(),
                                        [] (const PageNative& n) { return juce::String (n.name) == "deleteLocalCalibration"; });
    for (const auto& file : { direct, nested, other })
    {
        int completions = 0;
        runOnMessageThread ([&] { remove.function ({ file.getFullPathName() }, [&completions] (juce::var) { ++completions; }); });
        // The page's call is completed once whether the file was deleted or refused, and before
        // the native returns.
        EXPECT_EQ (completions, 1);
    }
    EXPECT_FALSE (direct.exists());
    EXPECT_TRUE (nested.existsAsFile());
    EXPECT_TRUE (other.existsAsFile());
    // The natives were made from the processor, so they are released on the message thread while
    // it still exists.
    runOnMessageThread ([&] { natives.clear(); });
}
} // namespace

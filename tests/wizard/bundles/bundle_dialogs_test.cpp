// The page calls that open a file dialog, with the dialog's user scripted: saving a bundle
// (pruning, names, progress, reply), choosing one, and saving a calibration copy.

#include "bundle_test_host.h"
#include "platform/file_dialog.h"
#include "platform/folders.h"
#include "platform/volume_space.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "wizard/bundles/bundle_dialogs.h"
#include "wizard/bundles/recipe_copy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

using namespace RezovErizo::Wizard;
using RezovErizo::Platform::FileDialogRequest;
using RezovErizo::Testing::runOnMessageThread;

namespace
{
/** The answer of one page call, filled on the message thread. */
struct Answer
{
    // The returned function keeps a pointer to this Answer, so the Answer has to live until the
    // call has replied or can no longer reply.
    PageReply reply()
    {
        return [this] (juce::var value) {
            const std::lock_guard<std::mutex> hold (lock);
            result = value;
        };
    }
    // Blocks the test thread until the reply arrives. If the wait runs out, the test fails and a
    // void value is returned, whose fields read as void too, so the checks after it fail instead
    // of crashing.
    juce::var wait()
    {
        EXPECT_TRUE (RezovErizo::Testing::waitUntil ([this] { return get().has_value(); }, 120000));
        return get().value_or (juce::var());
    }
    // Returns a copy taken under the lock, because the message thread may be writing. An empty
    // optional means that no reply has come, which differs from a reply holding a void value.
    std::optional<juce::var> get()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return result;
    }
    std::mutex lock;
    std::optional<juce::var> result;
};

// Runs BundleDialogs against a scripted user and a test host in a temporary home. The page calls
// are made on the message thread while the test waits on its own; the helpers below hide that
// round trip.
class BundleDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
        ASSERT_TRUE (documents.createDirectory());
        recordings = home.home().getChildFile ("recordings");
        ASSERT_TRUE (recordings.createDirectory());
        host.sessions = home.home().getChildFile ("cache/RezovErizoWizard/Sessions").getFullPathName();
        // These two names are what a cancelled save must bring back, so they differ from anything
        // the tests type in.
        host.name = "Before";
        host.calibration = "Old cal";
        // Created on the message thread, where its calls and its destruction also take place.
        runOnMessageThread ([&] { dialogs = std::make_unique<BundleDialogs> (host, shutdown); });
    }
    // The order matters: the dialogs go first, on their own thread, then messages already queued
    // run out while the script still stands, and last the script and the volume override are
    // cleared for the next test.
    void TearDown() override
    {
        runOnMessageThread ([&] { dialogs.reset(); });
        RezovErizo::Testing::flushMessages();
        RezovErizo::Platform::setFileDialogScriptForTesting ({});
        RezovErizo::Platform::setVolumeSpaceForTesting ({});
    }

    void addRows (int count)
    {
        for (int i = 0; i < count; ++i)
        {
            // The text grows with the index, so the recordings differ in size: take0 has 7 x 500 =
            // 3500 bytes and take1 has 3507. Calling this again rewrites the files from take0 on.
            const auto file = recordings.getChildFile ("take" + juce::String (i) + ".wav");
            ASSERT_TRUE (file.replaceWithText (juce::String::repeatedString ("sample ", 500 + i)));
            runOnMessageThread ([&] {
                ASSERT_TRUE (host.rows.add (file.getFullPathName(), juce::String::formatted ("%06d.wav", i), "p1", "L"));
            });
        }
    }

    /** Scripts the dialog's user; the requests it saw are kept. */
    void script (std::function<juce::File (const FileDialogRequest&)> user)
    {
        // The user function is captured by value because it runs later, when the dialog opens. The
        // request is recorded before the user answers, so a cancelled dialog is counted too.
        RezovErizo::Platform::setFileDialogScriptForTesting ([this, user] (const FileDialogRequest& request) {
            requests.push_back (request);
            return user (request);
        });
    }

    // Makes the page call and returns its reply. The flush after the reply lets messages queued
    // around it finish, so events, log and rows are settled when the test reads them.
    juce::var save (const juce::String& name, const juce::String& calibration)
    {
        Answer answer;
        runOnMessageThread ([&] { dialogs->saveMeasurementBundle (name, calibration, answer.reply()); });
        const auto result = answer.wait();
        RezovErizo::Testing::flushMessages();
        return result;
    }

    // The same round trip for choosing; an empty file from the script makes it a cancel.
    juce::var choose()
    {
        Answer answer;
        runOnMessageThread ([&] { dialogs->chooseMeasurementBundle (answer.reply()); });
        const auto result = answer.wait();
        RezovErizo::Testing::flushMessages();
        return result;
    }

    // The path is that of the calibration to copy; the destination comes from the scripted dialog.
    juce::var copy (const juce::String& path)
    {
        Answer answer;
        runOnMessageThread ([&] { dialogs->saveRecipeCopyAs (path, answer.reply()); });
        const auto result = answer.wait();
        RezovErizo::Testing::flushMessages();
        return result;
    }

    // Declared first and so destroyed last, after everything that may still use files inside it.
    RezovErizo::Testing::TempHome home;
    RezovErizo::Testing::BundleTestHost host;
    // Shared with the dialogs; a test sets it to play an owner that is shutting down.
    std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>> (false);
    std::unique_ptr<BundleDialogs> dialogs;
    std::vector<FileDialogRequest> requests; // message thread
    juce::File documents, recordings;
};

const juce::String cantBeRead =
    "This measurement bundle can't be read. Make a new bundle with the current version of the Ondrel, and check that it finished copying.";

// The full successful path: the scripted user picks a name without an extension, the bundle is
// written under that name with .velkobundle added, and the rows are cleared afterwards.
TEST_F (BundleDialogsTest, SavingWritesTheRowsReportsProgressAndClearsThem)
{
    addRows (3);
    script ([&] (const FileDialogRequest&) { return documents.getChildFile ("My room"); });
    const auto reply = save ("Living room", "Cal A");

    ASSERT_TRUE (reply["ok"]) << juce::JSON::toString (reply).toStdString();
    const auto target = documents.getChildFile ("My room.velkobundle");
    EXPECT_EQ (reply["path"].toString(), target.getFullPathName());
    EXPECT_EQ (static_cast<int> (reply["files"]), 3);
    EXPECT_EQ (static_cast<int> (reply["skipped"]), 0);
    // The byte count has to reach the page as a floating-point number, not as an integer value.
    EXPECT_TRUE (reply["bytes"].isDouble());

    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].mode, FileDialogRequest::Mode::save);
    EXPECT_EQ (requests[0].title, "Save measurement bundle");
    // The suggestion comes from the measurement's name, while the bundle's path above comes from
    // what the user picked.
    EXPECT_EQ (requests[0].initialFile, documents.getChildFile ("Living room.velkobundle"));
    EXPECT_EQ (requests[0].patterns, "*.velkobundle");
    // A bundle is a folder, so the dialog has to offer folders.
    EXPECT_TRUE (requests[0].selectDirectories);
    EXPECT_TRUE (requests[0].warnAboutOverwriting);

    // The host records other events as well, so the progress ones are picked out in the order they
    // were sent.
    std::vector<std::pair<int, int>> progress;
    for (const auto& [event, payload] : host.takeEvents())
        if (event == "onBundleWriteProgress")
            progress.emplace_back (payload["done"], payload["total"]);
    // One report before the first row and one after each: three rows give four.
    EXPECT_EQ (progress, (std::vector<std::pair<int, int>> { { 0, 3 }, { 1, 3 }, { 2, 3 }, { 3, 3 } }));

    EXPECT_EQ (host.clears, 1);
    EXPECT_TRUE (host.rows.isEmpty());
    // Unlike after a cancel, the names given with the save stay in place.
    EXPECT_EQ (host.name, "Living room");
    EXPECT_EQ (host.calibration, "Cal A");
    EXPECT_EQ (dialogs->lastBundleFolder(), documents.getFullPathName());
    EXPECT_FALSE (dialogs->isDialogOpen());

    MeasurementBundleManifest manifest;
    // Read back from disk, so the check covers what was written and not just what the reply
    // claims.
    ASSERT_EQ (readMeasurementBundle (target, manifest), BundleStatus::ok);
    EXPECT_EQ (manifest.submitMetadata["measurement_name"], juce::var ("Living room"));
    EXPECT_EQ (manifest.submitMetadata["calibration_name"], juce::var ("Cal A"));

    const auto log = host.takeLog();
    ASSERT_FALSE (log.empty());
    // The number is the log level: 2 goes with success here, 1 with refusals and dropped rows, 0
    // with a failed write.
    EXPECT_EQ (log.back(), std::make_pair (2, juce::String::fromUTF8 ("WebWizard: bundle write ok — ") + target.getFullPathName()));
}

// The new names are in place while the dialog is open and have to be undone on a cancel. An empty
// name is handled in two ways: it becomes "Untitled" as the measurement's name and "measurement"
// as the suggested file.
TEST_F (BundleDialogsTest, CancellingRestoresBothNamesAndAnEmptyNameSuggestsMeasurement)
{
    addRows (1);
    juce::String nameDuringDialog;
    script ([&] (const FileDialogRequest&) {
        // Read from inside the dialog, since afterwards the old name is back.
        nameDuringDialog = host.name;
        return juce::File();
    });
    const auto reply = save ("", "");
    EXPECT_FALSE (reply["ok"]);
    EXPECT_TRUE (reply["cancelled"]);
    EXPECT_EQ (nameDuringDialog, "Untitled");
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].initialFile.getFileName(), "measurement.velkobundle");
    EXPECT_EQ (host.name, "Before");
    EXPECT_EQ (host.calibration, "Old cal");
    EXPECT_EQ (host.rows.size(), 1);
    EXPECT_FALSE (dialogs->isDialogOpen());
}

// Three rows take three paths: take0 is gone before the save and is pruned, take1 vanishes while
// the dialog is open and is skipped, and take2 is written. The reply counts one file and one
// skipped; the pruned row appears in the log alone.
TEST_F (BundleDialogsTest, RowsWhoseRecordingWentArePrunedOrSkipped)
{
    addRows (3);
    ASSERT_TRUE (recordings.getChildFile ("take0.wav").deleteFile());
    // The second goes while the dialog is open: it is skipped, not pruned.
    script ([&] (const FileDialogRequest&) {
        recordings.getChildFile ("take1.wav").deleteFile();
        return documents.getChildFile ("x");
    });
    const auto reply = save ("x", "");
    ASSERT_TRUE (reply["ok"]);
    EXPECT_EQ (static_cast<int> (reply["files"]), 1);
    EXPECT_EQ (static_cast<int> (reply["skipped"]), 1);
    const auto log = host.takeLog();
    ASSERT_GE (log.size(), 2u);
    EXPECT_EQ (log.front(), std::make_pair (1, juce::String::fromUTF8 ("WebWizard: offline capture — 1 row(s) referenced recordings that are no longer on disk and were dropped before saving")));
    EXPECT_TRUE (log.back().second.endsWith (" (1 row(s) skipped: file gone)")) << log.back().second;

    // Nothing left to save: the user is not asked.
    addRows (1);
    ASSERT_TRUE (recordings.getChildFile ("take0.wav").deleteFile());
    const auto none = save ("x", "");
    EXPECT_FALSE (none["ok"]);
    EXPECT_EQ (none["error"].toString(), "There are no recordings to save yet.");
    // Still the dialog of the first save: pruning emptied the list before a second one could open.
    EXPECT_EQ (requests.size(), 1u);
}

// Both failures happen after the user has picked a place. The same two rows serve both cases,
// which works just because a failed write does not clear them.
TEST_F (BundleDialogsTest, AFailedWriteKeepsTheRowsAndSaysWhy)
{
    addRows (2);
    const struct
    {
        const char* what;
        std::function<juce::File()> place;
        std::int64_t freeBytes;
        const char* text;
    } cases[] {
        { "inside Sessions", [&] { return juce::File (host.sessions).getChildFile ("s/x"); }, -1,
          "The bundle can't be saved there. Choose a folder outside the wizard's temporary files — your Documents folder or a USB stick, for example." },
        { "no room", [&] { return documents.getChildFile ("x"); }, 1000,
          "There is not enough free space on that drive for this measurement bundle." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Replaces the real free space. In the second case 1000 bytes are reported, while the two
        // recordings need 3500 + 3507 = 7007.
        RezovErizo::Platform::setVolumeSpaceForTesting ([&] (const juce::File&) { return c.freeBytes; });
        script ([&] (const FileDialogRequest&) { return c.place(); });
        const auto reply = save ("x", "");
        EXPECT_FALSE (reply["ok"]);
        EXPECT_EQ (reply["error"].toString(), c.text);
        EXPECT_EQ (host.rows.size(), 2);
        EXPECT_EQ (host.takeLog().back().first, 0);
    }
    EXPECT_EQ (host.clears, 0);
}

// The script calls all three page functions again while its own dialog is still open. Each has to
// reply at once as cancelled and must not open a dialog, so a single request is recorded.
TEST_F (BundleDialogsTest, OneDialogAtATime)
{
    addRows (1);
    Answer second, third, fourth;
    script ([&] (const FileDialogRequest&) {
        // Still open while its user decides.
        dialogs->saveMeasurementBundle ("y", "", second.reply());
        dialogs->chooseMeasurementBundle (third.reply());
        dialogs->saveRecipeCopyAs (host.lastDelivered, fourth.reply());
        return juce::File();
    });
    const auto calibration = documents.getChildFile ("delivered.tessaly-recipe");
    ASSERT_TRUE (calibration.replaceWithText ("recipe"));
    // Names a file that exists and may be copied, so the copy call is turned away by the open
    // dialog and not by the check on its file. It is set before the save, because the script reads
    // it while the dialog is open.
    host.lastDelivered = calibration.getFullPathName();
    EXPECT_TRUE (save ("x", "")["cancelled"]);
    for (auto* answer : { &second, &third, &fourth })
    {
        // No waiting: the replies came while the first dialog was open, so they must be there by
        // now.
        const auto reply = answer->get();
        ASSERT_TRUE (reply.has_value());
        EXPECT_FALSE ((*reply)["ok"]);
        EXPECT_TRUE ((*reply)["cancelled"]);
    }
    EXPECT_EQ (requests.size(), 1u);
}

TEST_F (BundleDialogsTest, DestroyedWhileTheDialogIsOpenTheCallStaysUnanswered)
{
    addRows (1);
    Answer answer;
    script ([&] (const FileDialogRequest&) { return documents.getChildFile ("x"); });
    // Both steps run in one message, so the dialogs are destroyed before the dialog, which opens
    // from a later message, can appear.
    runOnMessageThread ([&] {
        dialogs->saveMeasurementBundle ("x", "", answer.reply());
        dialogs.reset();
    });
    // Runs that later message. It must notice that its owner is gone: no dialog, no reply and no
    // access to the destroyed object.
    RezovErizo::Testing::flushMessages();
    EXPECT_FALSE (answer.get().has_value());
    EXPECT_TRUE (requests.empty());
}

// First saves a real bundle and then chooses it, so the description is checked against known
// contents. After that a refused folder and a cancel both have to leave the earlier choice
// standing.
TEST_F (BundleDialogsTest, ChoosingABundleDescribesItAndARefusalKeepsTheEarlierChoice)
{
    addRows (2);
    script ([&] (const FileDialogRequest&) { return documents.getChildFile ("Den"); });
    ASSERT_TRUE (save ("Den", "")["ok"]);
    const auto bundle = documents.getChildFile ("Den.velkobundle");

    script ([&] (const FileDialogRequest&) { return bundle; });
    const auto accepted = choose();
    ASSERT_TRUE (accepted["ok"]) << juce::JSON::toString (accepted).toStdString();
    EXPECT_EQ (accepted["path"].toString(), bundle.getFullPathName());
    EXPECT_EQ (accepted["name"].toString(), "Den");
    EXPECT_EQ (static_cast<int> (accepted["files"]), 2);
    EXPECT_TRUE (accepted["bytes"].isDouble());
    EXPECT_GT (static_cast<double> (accepted["bytes"]), 0.0);
    EXPECT_EQ (accepted["wizardVersion"].toString(), "1.0.0");
    EXPECT_TRUE (accepted["createdAtIso"].toString().isNotEmpty());
    EXPECT_EQ (accepted["measurementName"], juce::var ("Den"));
    // The save was given no calibration name. The page still gets the field, with a void value, so
    // it can tell "none" from a field that was left out.
    EXPECT_TRUE (accepted.hasProperty ("calibrationName"));
    EXPECT_TRUE (accepted["calibrationName"].isVoid());
    EXPECT_EQ (dialogs->chosenBundlePath(), bundle.getFullPathName());
    ASSERT_FALSE (requests.empty());
    EXPECT_EQ (requests.back().mode, FileDialogRequest::Mode::open);
    EXPECT_EQ (requests.back().title, "Open measurement bundle");
    // The folder the bundle was last saved to, which the save above set.
    EXPECT_EQ (requests.back().initialFile, documents);
    EXPECT_TRUE (requests.back().selectDirectories);
    // Empties the log, so the comparison after the refusal sees that one line.
    host.takeLog();

    const auto plain = documents.getChildFile ("plain");
    ASSERT_TRUE (plain.createDirectory());
    script ([&] (const FileDialogRequest&) { return plain; });
    const auto refused = choose();
    EXPECT_FALSE (refused["ok"]);
    EXPECT_EQ (refused["error"].toString(), cantBeRead);
    EXPECT_EQ (host.takeLog(), (std::vector<std::pair<int, juce::String>> {
                                   { 1, juce::String::fromUTF8 ("WebWizard: bundle read manifest_missing — ") + plain.getFullPathName() } }));
    EXPECT_EQ (dialogs->chosenBundlePath(), bundle.getFullPathName());

    script ([&] (const FileDialogRequest&) { return juce::File(); });
    EXPECT_TRUE (choose()["cancelled"]);
    EXPECT_EQ (dialogs->chosenBundlePath(), bundle.getFullPathName());
}

// A copy may be made of a file directly inside the calibrations folder or of the last delivered
// file. The first two calls are turned away before any dialog opens, and the later ones get
// through by one rule each.
TEST_F (BundleDialogsTest, SavingACalibrationCopy)
{
    const auto calibrations = RezovErizo::Platform::namedFolder (RezovErizo::Platform::NamedFolder::Calibrations);
    ASSERT_TRUE (calibrations.getChildFile ("deeper").createDirectory());
    // The extension in capitals shows that it is compared without regard to case.
    const auto inRoot = calibrations.getChildFile ("Room.TESSALY-RECIPE");
    const auto inSubfolder = calibrations.getChildFile ("deeper/Room.tessaly-recipe");
    ASSERT_TRUE (inRoot.replaceWithText ("recipe one"));
    ASSERT_TRUE (inSubfolder.replaceWithText ("recipe two"));
    const auto out = home.home().getChildFile ("out");
    ASSERT_TRUE (out.createDirectory());
    // Sits at the final path, so the copy has to replace an existing file.
    ASSERT_TRUE (out.getChildFile ("a.tessaly-recipe").replaceWithText ("older copy"));

    const juce::String gone = "That calibration file is no longer where the wizard left it.";
    const auto refused = copy (inSubfolder.getFullPathName());
    EXPECT_EQ (refused["error"].toString(), gone);
    EXPECT_EQ (host.takeLog(), (std::vector<std::pair<int, juce::String>> {
                                   { 1, "WebWizard: save-a-copy refused -- not the wizard's own calibration (not directly inside the root)" } }));
    // The user reads the same text as for the refused file, but a file that is simply missing
    // leaves no line in the log.
    EXPECT_EQ (copy (calibrations.getChildFile ("missing.tessaly-recipe").getFullPathName())["error"].toString(), gone);
    EXPECT_TRUE (host.takeLog().empty());
    EXPECT_TRUE (requests.empty());

    // The user types another extension; the copy goes to a.tessaly-recipe and nothing is left at
    // a.txt.
    script ([&] (const FileDialogRequest&) { return out.getChildFile ("a.txt"); });
    const auto copied = copy (inRoot.getFullPathName());
    ASSERT_TRUE (copied["ok"]) << juce::JSON::toString (copied).toStdString();
    EXPECT_EQ (copied["path"].toString(), out.getChildFile ("a.tessaly-recipe").getFullPathName());
    EXPECT_EQ (out.getChildFile ("a.tessaly-recipe").loadFileAsString(), "recipe one");
    EXPECT_FALSE (out.getChildFile ("a.txt").exists());
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].title, "Save a copy of the calibration");
    EXPECT_EQ (requests[0].initialFile, documents.getChildFile ("Room.TESSALY-RECIPE"));
    EXPECT_EQ (requests[0].patterns, "*.tessaly-recipe");
    EXPECT_TRUE (requests[0].selectFiles);
    EXPECT_TRUE (requests[0].warnAboutOverwriting);

    // The last delivered file is accepted wherever it lies; the next dialog starts where
    // the last copy went.
    host.lastDelivered = inSubfolder.getFullPathName();
    script ([&] (const FileDialogRequest&) { return juce::File(); });
    EXPECT_TRUE (copy (inSubfolder.getFullPathName())["cancelled"]);
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].initialFile, out.getChildFile ("Room.tessaly-recipe"));
}
} // namespace

namespace
{
TEST_F (BundleDialogsTest, ChoosingBundlesAnotherWriterMade)
{
    const juce::File fixtures (REZOVERIZO_BUNDLE_FIXTURE_DIR);
    // The order counts: the accepted bundle comes first, because the refused ones after it are
    // checked to leave it as the chosen one.
    const struct
    {
        const char* folder;
        const char* error; // empty: accepted
        const char* logged;
    } cases[] {
        { "python.velkobundle", "", "ok" },
        { "newer.velkobundle", "This bundle was made by a newer version of the Ondrel. Update this computer's wizard, then upload it again.",
          "version_too_new" },
        { "unfinished.velkobundle", cantBeRead.toRawUTF8(), "marker_missing" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.folder);
        const auto bundle = fixtures.getChildFile (c.folder);
        script ([&] (const FileDialogRequest&) { return bundle; });
        const auto reply = choose();
        const bool accepted = juce::String (c.error).isEmpty();
        EXPECT_EQ (static_cast<bool> (reply["ok"]), accepted);
        EXPECT_EQ (reply["error"].toString(), c.error);
        const auto log = host.takeLog();
        ASSERT_EQ (log.size(), 1u);
        EXPECT_EQ (log[0].first, accepted ? 2 : 1);
        EXPECT_EQ (log[0].second, "WebWizard: bundle read " + juce::String (c.logged) + juce::String::fromUTF8 (" — ")
                                      + bundle.getFullPathName());
        // Holds in each round: set in the first, kept in the two that refuse.
        EXPECT_EQ (dialogs->chosenBundlePath(), fixtures.getChildFile ("python.velkobundle").getFullPathName());
        if (! accepted)
            continue;
        EXPECT_EQ (reply["name"].toString(), "python");
        EXPECT_EQ (static_cast<int> (reply["files"]), 3);
        EXPECT_EQ (reply["createdAtIso"].toString(), "2026-03-01T14:05:09.250+01:00");
        EXPECT_EQ (reply["wizardVersion"].toString(), "0.9.0");
        EXPECT_EQ (reply["measurementName"], juce::var ("From Python"));
        EXPECT_TRUE (reply["calibrationName"].isVoid());
        // The size reported to the page is the sum of the stored recordings, so files outside the
        // members folder, such as the manifest, do not count.
        double stored = 0;
        for (const auto& member : bundle.getChildFile ("members").findChildFiles (juce::File::findFiles, false))
            stored += static_cast<double> (member.getSize());
        EXPECT_EQ (static_cast<double> (reply["bytes"]), stored);
    }
}
} // namespace

namespace
{
// The flag goes up inside the dialog, after the save began and before the first row is written.
// The writer still replies, but it leaves no bundle folder behind and both rows stay, so nothing
// recorded is lost.
TEST_F (BundleDialogsTest, AWriterStopsAtItsNextRowOnceTheOwnerIsShuttingDown)
{
    addRows (2);
    script ([&] (const FileDialogRequest&) {
        shutdown->store (true);
        return documents.getChildFile ("x");
    });
    const auto reply = save ("x", "");
    EXPECT_FALSE (reply["ok"]);
    EXPECT_FALSE (documents.getChildFile ("x.velkobundle").exists());
    EXPECT_EQ (host.rows.size(), 2);
    EXPECT_TRUE (host.takeLog().back().second.startsWith ("WebWizard: bundle write cancelled"));
}
} // namespace

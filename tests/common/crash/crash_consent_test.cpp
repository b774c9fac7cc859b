/*
 * Pins down how crash-report consent is parsed, stored and mirrored, how it decides whether a
 * report may be uploaded, and which files in the Logs folder count as pending reports. The tests
 * put real files into the folders that CrashFolderSet names and then call the consent functions,
 * which find the same folders by themselves. Two places hold answers, the user's shared folder and
 * the machine-wide one, each with a general crash_consent.txt and one file for an app tag.
 */
#include "common/crash/crash_consent.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <optional>

using namespace RezovErizo;
using RezovErizo::Testing::TempHome;

namespace
{
class CrashConsentTest : public ::testing::Test
{
protected:
    // Creates missing parent folders, so a test can write anywhere at once. A failed ASSERT here
    // ends only this helper; the calling test carries on. The explicit "\n" replaces JUCE's
    // default of CRLF line ends.
    static void put (const juce::File& file, const juce::String& text)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (text, false, false, "\n"));
    }

    juce::File shared (const juce::String& name) const { return folders.shared.getChildFile (name); }
    juce::File machine (const juce::String& name) const { return folders.machineWide.getChildFile (name); }

    // Has to stay above folders: members are constructed in the order of declaration, so
    // forCurrentUser() runs when the TempHome already exists.
    TempHome home;
    const CrashFolderSet folders = CrashFolderSet::forCurrentUser();
};
} // namespace

TEST (CrashConsentText, YesAndNoWordsAndNothingElse)
{
    struct Case
    {
        const char* text;
        std::optional<bool> answer;
    };
    // Case and surrounding white space do not matter, but the whole text has to be one of the
    // words. "y", "2" and "yes please" give nullopt and not false, so a caller can tell an
    // unusable answer from a no.
    for (const auto& c : { Case { "yes", true }, Case { " TRUE\n", true }, Case { "On", true }, Case { "1", true },
                           Case { "no", false }, Case { "False", false }, Case { " off ", false }, Case { "0", false },
                           Case { "", std::nullopt }, Case { "yes please", std::nullopt }, Case { "2", std::nullopt },
                           Case { "y", std::nullopt } })
        EXPECT_EQ (parseYesNo (c.text), c.answer) << "'" << c.text << "'";
}

TEST_F (CrashConsentTest, ConsentFilesGiveAnswerAndInstall)
{
    struct Case
    {
        const char* text;
        // In order: whether an answer was found, the answer, and the install value. The answer
        // stays true when none was found, as for "# nothing", so it means something only together
        // with the first field.
        ConsentFileRecord record;
    };
    // Keys match in any case and blanks around keys and values are dropped: "  SEND=no  " is a no,
    // and "install= abc " gives "abc". A bare word such as "1" answers as well as a send= line
    // does.
    const Case cases[] = {
        { "# comment\n\n  SEND=no  \ninstall= abc \n", { true, false, "abc" } },
        { "yes\nno\n", { true, true, "" } },                 // a bare answer only while none was found
        { "maybe\nsend=\nsend=off\n", { true, false, "" } }, // unparseable lines are ignored
        { "yes\nsend=no\n", { true, false, "" } },           // send= always sets it
        { "# nothing\n", { false, true, "" } },
        { "Install=x\r\n1\r\n", { true, true, "x" } },
    };
    const auto file = shared ("crash_consent_Studio-2.txt");
    for (const auto& c : cases)
    {
        put (file, c.text);
        EXPECT_EQ (parseConsentFile (file), c.record) << c.text;
    }

    // A missing file and a folder in its place both read as the default record, so callers need no
    // check of their own beforehand.
    EXPECT_EQ (parseConsentFile (shared ("missing.txt")), ConsentFileRecord {});
    ASSERT_TRUE (shared ("folder.txt").createDirectory());
    EXPECT_EQ (parseConsentFile (shared ("folder.txt")), ConsentFileRecord {});
}

TEST_F (CrashConsentTest, TheSharedAnswerIsYesOnlyForTheWordYes)
{
    EXPECT_FALSE (crashConsentAsked());
    EXPECT_FALSE (readCrashConsent());

    struct Case
    {
        const char* text;
        bool consent;
    };
    // Stricter than parseYesNo: "true" is a yes there but no consent here. Having been asked
    // depends on the file alone, so even an empty one counts as asked, with the answer no.
    for (const auto& c : { Case { " YES \n", true }, Case { "yes", true }, Case { "yes please", false }, Case { "no", false },
                           Case { "true", false }, Case { "", false } })
    {
        put (crashConsentFilePath(), c.text);
        EXPECT_TRUE (crashConsentAsked()) << c.text;
        EXPECT_EQ (readCrashConsent(), c.consent) << c.text;
    }

    ASSERT_TRUE (crashConsentFilePath().deleteFile());
    ASSERT_TRUE (crashConsentFilePath().createDirectory());
    EXPECT_FALSE (crashConsentAsked()) << "a folder in its place is no answer";
    EXPECT_FALSE (readCrashConsent());
    writeCrashConsent (true);
    EXPECT_TRUE (crashConsentFilePath().isDirectory()) << "nothing inside the folder is lost";
}

TEST_F (CrashConsentTest, WritingReplacesTheAnswerAndTheThreeMirrors)
{
    const char* const tags[] = { "Plugin-16io", "Plugin-32io", "Plugin-64io" };
    // The second pass finds the files of the first, so it shows that an existing yes is replaced
    // and not only that missing files are created.
    for (const bool yes : { true, false })
    {
        writeCrashConsent (yes);
        EXPECT_EQ (crashConsentFilePath().loadFileAsString(), yes ? "yes" : "no");
        // The mirror's text is spelled out here, while other tests compare with consentMirrorText;
        // a change of the format therefore shows up in this test.
        for (const auto* tag : tags)
            EXPECT_EQ (consentFileFor (folders.shared, tag).loadFileAsString(),
                       juce::String ("# Mirror of crash_consent.txt for the fixed-I/O Pellisk\n"
                                     "# versions; rewritten by Velko Audio whenever that answer changes.\nsend=")
                           + (yes ? "yes\n" : "no\n"));
    }
    EXPECT_FALSE (consentFileFor (folders.shared, "Plugin").exists());
    // The pattern finds names that begin with a dot, and findFiles without ignoreHiddenFiles
    // includes hidden files.
    EXPECT_EQ (folders.shared.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "no temporary file stays";
}

TEST_F (CrashConsentTest, AnAnswerThatCannotBeWrittenKeepsTheOldOneAndIsLogged)
{
    // Leaves a yes in the mirrors, so that the failing no further down has something it could
    // wrongly overwrite.
    writeCrashConsent (true);
    // A folder in place of the file: the rename of the new answer over it fails.
    ASSERT_TRUE (crashConsentFilePath().deleteFile());
    // create() also makes the missing parent, which turns crash_consent.txt into a folder with a
    // file in it. A rename cannot replace a folder that is not empty.
    ASSERT_TRUE (crashConsentFilePath().getChildFile ("inside").create());

    Wizard::WizardDebugLogger logger;
    writeCrashConsent (false, &logger);

    EXPECT_TRUE (crashConsentFilePath().getChildFile ("inside").existsAsFile());
    EXPECT_EQ (consentFileFor (folders.shared, "Plugin-16io").loadFileAsString(), consentMirrorText (true))
        << "the mirrors never say what the answer does not";
    const auto lines = logger.snapshot().lines;
    // An ASSERT, because the next checks read lines[0].
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_EQ (lines[0].level, Wizard::WizardDebugLogger::warning);
    EXPECT_TRUE (lines[0].message.contains ("crash_consent.txt")) << lines[0].message;
    EXPECT_EQ (folders.shared.findChildFiles (juce::File::findFiles, false, ".*").size(), 0) << "no temporary file stays";

    writeCrashConsent (false); // without a logger nothing is logged, and nothing fails
}

TEST_F (CrashConsentTest, AMirrorThatAlreadyHoldsTheAnswerKeepsItsTime)
{
    // One day back, so a rewritten file is easy to tell from an untouched one.
    const auto old = juce::Time (juce::Time::currentTimeMillis() - 86400000LL);
    writeCrashConsent (false);
    const auto same = consentFileFor (folders.shared, "Plugin-16io");
    const auto changed = consentFileFor (folders.shared, "Plugin-32io");
    // This mirror now says yes while the one for Plugin-16io still says no; writing a no has to
    // change only the former of the two.
    put (changed, consentMirrorText (true));
    ASSERT_TRUE (same.setLastModificationTime (old));
    ASSERT_TRUE (changed.setLastModificationTime (old));

    // The result is true although a mirror was left alone: finding the right text already there
    // counts as success.
    EXPECT_TRUE (writeConsentMirrors (folders.shared, false));

    // Compared in whole seconds, since a file system may keep times less finely than milliseconds.
    EXPECT_EQ (same.getLastModificationTime().toMilliseconds() / 1000, old.toMilliseconds() / 1000);
    EXPECT_NE (changed.getLastModificationTime().toMilliseconds() / 1000, old.toMilliseconds() / 1000);
    EXPECT_EQ (changed.loadFileAsString(), consentMirrorText (false));
}

TEST_F (CrashConsentTest, AppTagsAreTheSecondTokenWhenValid)
{
    struct Case
    {
        const char* name;
        const char* tag;
    };
    const juce::String longest (juce::String::repeatedString ("a", 40));
    const juce::String tooLong (juce::String::repeatedString ("a", 41));
    // Named variables, because toRawUTF8 points into the string's own storage, which has to
    // outlive the table of cases.
    const auto withLongest = "RezovErizo_" + longest + "_2024-01-02_03-04-05_crash.txt";
    const auto withTooLong = "RezovErizo_" + tooLong + "_crash.txt";
    // The name is split at underscores, so "uploading-RezovErizo" is a first token like any other
    // and Vasq is the second. A missing, empty or invalid second token gives an empty tag: a dot,
    // a space or a 41st character is enough to reject it.
    for (const auto& c : { Case { "RezovErizo_Wizard_2024-01-02_03-04-05_crash.txt", "Wizard" },
                           Case { "RezovErizo_Plugin-16io.dmp", "Plugin-16io" }, Case { "uploading-RezovErizo_Vasq_x.txt", "Vasq" },
                           Case { "RezovErizo_Studio-2_x.txt.anonsent", "Studio-2" }, Case { "RezovErizo.txt", "" },
                           Case { "RezovErizo_Studio.2_x.txt", "" }, Case { "RezovErizo_Stu dio_x.txt", "" },
                           Case { "RezovErizo__x.txt", "" }, Case { withLongest.toRawUTF8(), longest.toRawUTF8() },
                           Case { withTooLong.toRawUTF8(), "" } })
        EXPECT_EQ (appTagFromFileName (juce::File ("/logs").getChildFile (c.name)), juce::String (c.tag)) << c.name;

    EXPECT_TRUE (validAppTag (longest));
    EXPECT_FALSE (validAppTag (tooLong));
    EXPECT_FALSE (validAppTag ("Studio.2"));
    EXPECT_FALSE (validAppTag ("Studio 2"));
    EXPECT_FALSE (validAppTag (""));
}

TEST_F (CrashConsentTest, PermissionForOurOwnAndOtherProgramsTags)
{
    struct Case
    {
        const char* label;
        // Passed straight to isUploadAllowedFor and never written to a file, so a row may combine
        // it with a userAnswer that says otherwise.
        bool consent;
        const char* tag;
        const char* userAnswer;    // crash_consent.txt; null: absent
        const char* machineAnswer; // machine-wide crash_consent.txt; null: absent
        const char* userFile;      // the user's crash_consent_<tag>.txt; null: absent
        const char* machineFile;   // the machine-wide crash_consent_<tag>.txt; null: absent
        bool allowed;
    };
    // Tags such as Wizard need the consent argument and ignore their own files. Studio-2 is the
    // reverse: it is allowed unless something says no, even with consent false. Where both tag
    // files exist, the user's one counts only if its install equals the machine's: A and A follow
    // the user, A and B follow the machine. A general no, from the user or the machine, closes the
    // tag whatever its own files say.
    const Case cases[] = {
        { "known tag follows consent", true, "Wizard", nullptr, nullptr, nullptr, nullptr, true },
        { "known tag without consent", false, "Plugin-16io", "no", nullptr, nullptr, nullptr, false },
        { "known tag ignores its own files", false, "Vasq", nullptr, nullptr, "send=yes", nullptr, false },
        { "empty tag", true, "", nullptr, nullptr, nullptr, nullptr, false },
        { "invalid tag", true, "Studio.2", nullptr, nullptr, nullptr, nullptr, false },
        { "41 characters", true, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr, nullptr, nullptr, nullptr, false },
        { "other tag, no files", false, "Studio-2", nullptr, nullptr, nullptr, nullptr, true },
        { "other tag, answer yes", false, "Studio-2", "yes", nullptr, nullptr, nullptr, true },
        { "machine says no", false, "Studio-2", nullptr, nullptr, nullptr, "send=no", false },
        { "machine says yes", false, "Studio-2", nullptr, nullptr, nullptr, "send=yes", true },
        { "user's own file says no", true, "Studio-2", nullptr, nullptr, "send=no", nullptr, false },
        { "same install: user's answer", false, "Studio-2", nullptr, nullptr, "send=yes\ninstall=A", "send=no\ninstall=A", true },
        { "same install: user's no", false, "Studio-2", nullptr, nullptr, "send=no\ninstall=A", "send=yes\ninstall=A", false },
        { "other install: machine's answer", false, "Studio-2", nullptr, nullptr, "send=yes\ninstall=A", "send=no\ninstall=B", false },
        { "other install: machine's yes", false, "Studio-2", nullptr, nullptr, "send=no\ninstall=A", "send=yes\ninstall=B", true },
        { "the user's no closes other tags", false, "Studio-2", "no", nullptr, "send=yes", nullptr, false },
        { "the user's no beats the machine's yes", true, "Studio-2", " NO\n", nullptr, nullptr, "send=yes", false },
        { "a general answer that is no word", false, "Studio-2", "maybe", nullptr, nullptr, nullptr, true },
        { "the machine's no closes our tags", true, "Wizard", "yes", "no", nullptr, nullptr, false },
        { "the machine's no closes other tags", false, "Studio-2", nullptr, "send=no", "send=yes", nullptr, false },
    };
    for (const auto& c : cases)
    {
        const juce::String tag (c.tag);
        // Deletes first, so a null really means absent and nothing remains from the row before. No
        // capture is needed, as put is static.
        const auto write = [] (const juce::File& file, const char* text) {
            file.deleteFile();
            if (text != nullptr)
                put (file, text);
        };
        write (shared ("crash_consent.txt"), c.userAnswer);
        write (machine ("crash_consent.txt"), c.machineAnswer);
        // An empty tag has no file name of its own, so "x" takes its place; that row is refused
        // for its tag, not for a file.
        write (consentFileFor (folders.shared, tag.isEmpty() ? "x" : tag), c.userFile);
        write (consentFileFor (folders.machineWide, tag.isEmpty() ? "x" : tag), c.machineFile);

        EXPECT_EQ (isUploadAllowedFor (c.consent, tag), c.allowed) << c.label;
    }
}

TEST_F (CrashConsentTest, PendingReportsCountTextsMinidumpsAndAnonymousOnes)
{
    EXPECT_EQ (countPendingCrashReports(), 0);
    for (const auto* name : { "RezovErizo_Wizard_a.txt", "RezovErizo_Wizard_b.dmp", "RezovErizo_Wizard_c.txt.anonsent",
                              "RezovErizo_Wizard_d.dmp.sent", "RezovErizo_Wizard_e.TXT", "uploading-RezovErizo_Wizard_f.txt",
                              "other.txt", "RezovErizo_Wizard_g.log" })
        put (folders.logs.getChildFile (name), "x");
    ASSERT_TRUE (folders.logs.getChildFile ("RezovErizo_folder.txt").createDirectory());
    // The three are a.txt, b.dmp and c.txt.anonsent. A report already marked .sent, one with the
    // uploading- prefix, other names or extensions, and a folder with a fitting name are left out.
    EXPECT_EQ (countPendingCrashReports(), 3);
}

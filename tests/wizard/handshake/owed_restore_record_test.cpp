// The owed-restore record on real files: its exact line, a round trip, every rejection of the
// reader, and the deletion that removes only its own copy.

#include "support/temp_home.h"

#include "wizard/handshake/owed_restore_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using Wizard::OwedRestoreRecord;

OwedRestoreRecord sample()
{
    OwedRestoreRecord record;
    record.holdId = "vasq-hold-9";
    record.wizardPid = 4711;
    record.wizardStartEpochMs = 1800000000000;
    record.writtenEpochMs = 1800000000500;
    auto* changed = new juce::DynamicObject();
    changed->setProperty ("mode", "tap");
    changed->setProperty ("devices", juce::Array<juce::var> { "d1" });
    // The var takes a counted reference to the object, so the object is freed with the last var
    // that holds it and needs no delete here.
    record.changed = juce::var (changed);
    return record;
}

// GoogleTest builds a new fixture for each test, so each one starts with a temporary home of its
// own and no record left behind by another.
class OwedRestoreRecordTest : public ::testing::Test
{
protected:
    juce::File file() const { return Wizard::owedRestoreRecordFile(); }

    // Puts the text in place of the record and runs the real reader on it. Going around
    // writeOwedRestoreRecord allows texts that the writer would not produce, and replacing the
    // whole file keeps one case from leaking into the next.
    std::optional<OwedRestoreRecord> readText (const std::string& text)
    {
        file().getParentDirectory().createDirectory();
        file().replaceWithText (juce::String::fromUTF8 (text.data(), (int) text.size()));
        return Wizard::readOwedRestoreRecord (file());
    }

    Testing::TempHome home;
};

TEST_F (OwedRestoreRecordTest, LivesInTheUserLibraryAsOneLine)
{
    EXPECT_EQ (file(), home.home().getChildFile (".local/share/RezovErizo/vasq-restore-owed.json"));
    EXPECT_FALSE (file().getParentDirectory().exists()); // naming it touches nothing

    OwedRestoreRecord provisional;
    provisional.wizardPid = 12;
    provisional.wizardStartEpochMs = 3;
    provisional.writtenEpochMs = 4;
    // The folder did not exist a moment ago, so the write has to create it as well as the file.
    ASSERT_TRUE (Wizard::writeOwedRestoreRecord (file(), provisional));
    // The text is compared character by character: member order, the spaces after colons and
    // commas, and the missing final newline are all part of the format. An unset hold id is
    // written as an empty string and an unset change list as null.
    EXPECT_EQ (file().loadFileAsString(),
               "{\"v\": 1, \"hold_id\": \"\", \"wizard_pid\": 12, \"wizard_start_epoch_ms\": 3, \"written_epoch_ms\": 4, \"changed\": null}");
    struct stat info {};
    ASSERT_EQ (::stat (file().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    const auto back = Wizard::readOwedRestoreRecord (file());
    ASSERT_TRUE (back.has_value());
    EXPECT_TRUE (back->holdId.isEmpty());
    // isSameCopy looks at the pid and the two times but not at the hold id or the changes, so
    // those two need checks of their own.
    EXPECT_TRUE (back->isSameCopy (provisional));
    EXPECT_TRUE (back->changed.isVoid());

    const auto full = sample();
    // This write goes over the provisional record, which is still there; a writer that refused an
    // existing file would fail here.
    ASSERT_TRUE (Wizard::writeOwedRestoreRecord (file(), full));
    const auto read = Wizard::readOwedRestoreRecord (file());
    ASSERT_TRUE (read.has_value());
    EXPECT_EQ (read->holdId, "vasq-hold-9");
    EXPECT_TRUE (read->isSameCopy (full));
    // Two vars that hold objects are equal only if they point to the same object, so the contents
    // are compared as JSON text instead.
    EXPECT_EQ (juce::JSON::toString (read->changed, true), juce::JSON::toString (full.changed, true));
    // No temporary file is left beside it.
    EXPECT_EQ (file().getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    // The count before this one skips hidden files; this one includes them, so a leftover with a
    // leading dot would show up too.
    EXPECT_EQ (file().getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST_F (OwedRestoreRecordTest, TheReaderRefusesWhatBreaksItsRules)
{
    // The valid remainder of a record, from its leading comma to the closing brace. Sharing it
    // lets most cases differ from an accepted record in one point, so that a refusal can be traced
    // to that point.
    const std::string tail = ",\"wizard_pid\":1,\"wizard_start_epoch_ms\":2,\"written_epoch_ms\":3}";
    // Grows a valid record to an exact size with spaces after the opening brace, where JSON
    // ignores them. The unpadded text has 83 characters, so a total of 65536 inserts 65453 spaces.
    // The subtraction is unsigned, so the total must not be below 83.
    const auto padded = [&] (std::size_t total) {
        std::string text = "{\"v\":1,\"hold_id\":\"h\"" + tail;
        text.insert (1, total - text.size(), ' ');
        return text;
    };
    struct Case
    {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Size is tested on both sides of its limit: 65536 bytes pass, 65537 do not. Integers must be
    // written as integers, so 1.0 is refused although it equals 1. Depth counts from the record
    // itself: record, changed, devices and the inner object make four levels, while the list of
    // plain strings in sample() stops at three and is read back.
    const Case cases[] = {
        { "plain", "{\"v\":1,\"hold_id\":\"h\"" + tail, true },
        { "empty hold id", "{\"v\":1,\"hold_id\":\"\"" + tail, true },
        { "changed a string", "{\"v\":1,\"hold_id\":\"h\",\"changed\":\"x\"" + tail, true },
        { "65536 bytes", padded (65536), true },
        { "v 2", "{\"v\":2,\"hold_id\":\"h\"" + tail, false },
        { "v 1.0", "{\"v\":1.0,\"hold_id\":\"h\"" + tail, false },
        { "no v", "{\"hold_id\":\"h\"" + tail, false },
        { "pid 12.0", "{\"v\":1,\"hold_id\":\"h\",\"wizard_pid\":12.0,\"wizard_start_epoch_ms\":2,\"written_epoch_ms\":3}", false },
        { "no written time", "{\"v\":1,\"hold_id\":\"h\",\"wizard_pid\":1,\"wizard_start_epoch_ms\":2}", false },
        { "hold id with a space", "{\"v\":1,\"hold_id\":\"h 1\"" + tail, false },
        { "hold id of 65", "{\"v\":1,\"hold_id\":\"" + std::string (65, 'h') + "\"" + tail, false },
        { "hold id a number", "{\"v\":1,\"hold_id\":7" + tail, false },
        { "changed four deep", "{\"v\":1,\"hold_id\":\"h\",\"changed\":{\"devices\":[{\"a\":1}]}" + tail, false },
        { "unmatched bracket", "]{\"v\":1,\"hold_id\":\"h\"" + tail, false },
        { "empty", "", false },
        { "65537 bytes", padded (65537), false },
        { "not UTF-8", "{\"v\":1,\"hold_id\":\"h\",\"changed\":\"\xff\"" + tail, false },
        { "lenient JSON", "{'v':1,\"hold_id\":\"h\"" + tail, false },
        { "an array", "[1]", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (readText (c.text).has_value(), c.accepted);
    }

    // Not a regular file: a folder, or a link to a good record.
    file().deleteFile();
    const auto good = file().getSiblingFile ("good.json");
    ASSERT_TRUE (Wizard::writeOwedRestoreRecord (good, sample()));
    // symlink fails when the name is already taken, which is why the last case's file is deleted
    // first.
    ASSERT_EQ (::symlink (good.getFullPathName().toRawUTF8(), file().getFullPathName().toRawUTF8()), 0);
    EXPECT_FALSE (Wizard::readOwedRestoreRecord (file()).has_value());
    Wizard::deleteOwedRestoreRecord (file()); // the link goes, never what it points to
    // exists() follows links, so this says something only because the target is still there: a
    // link left in place would count as existing.
    EXPECT_FALSE (file().exists());
    EXPECT_TRUE (good.existsAsFile());

    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that opened it plainly would hang the test rather than fail it.
    ASSERT_EQ (::mkfifo (file().getFullPathName().toRawUTF8(), 0600), 0); // read without blocking, and refused
    EXPECT_FALSE (Wizard::readOwedRestoreRecord (file()).has_value());
    ::unlink (file().getFullPathName().toRawUTF8());

    ASSERT_TRUE (file().createDirectory());
    EXPECT_FALSE (Wizard::readOwedRestoreRecord (file()).has_value());
    Wizard::deleteOwedRestoreRecord (file());
    EXPECT_TRUE (file().isDirectory());
}

TEST_F (OwedRestoreRecordTest, DeleteOwedIfOursRemovesOnlyItsOwnCopy)
{
    const auto mine = sample();
    ASSERT_TRUE (Wizard::writeOwedRestoreRecord (file(), mine));

    for (const auto change : { 0, 1, 2 })
    {
        // Each round raises one of the three compared fields by one; round 2, for example, turns
        // the written time 1800000000500 into 1800000000501. The conditional yields the field
        // itself, not a copy, so the addition changes the record; this needs all three fields to
        // have the same type.
        auto other = mine;
        (change == 0 ? other.wizardPid : change == 1 ? other.wizardStartEpochMs : other.writtenEpochMs) += 1;
        EXPECT_FALSE (Wizard::deleteOwedIfOurs (file(), other));
        EXPECT_TRUE (file().existsAsFile());
    }

    auto sameCopyOtherHold = mine; // hold id and changes are not compared
    sameCopyOtherHold.holdId = "another";
    sameCopyOtherHold.changed = juce::var();
    EXPECT_TRUE (Wizard::deleteOwedIfOurs (file(), sameCopyOtherHold));
    EXPECT_FALSE (file().exists());
    EXPECT_FALSE (Wizard::deleteOwedIfOurs (file(), mine)); // missing

    // Text that cannot be parsed cannot be shown to be our own copy, so the file has to stay.
    file().replaceWithText ("{broken");
    EXPECT_FALSE (Wizard::deleteOwedIfOurs (file(), mine)); // unreadable
    EXPECT_TRUE (file().existsAsFile());
}

TEST_F (OwedRestoreRecordTest, AWriteThatCannotHappenLeavesTheOldRecordWhole)
{
    ASSERT_TRUE (Wizard::writeOwedRestoreRecord (file(), sample()));
    const auto before = file().loadFileAsString();
    // The folder refuses new files (as a full disk would): the old record stays as it was.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into a read-only folder";
    // Without write permission on the folder no file can be created or renamed in it, yet the
    // record itself could still be opened and overwritten. A writer that worked in place would
    // therefore succeed here and fail the test.
    ASSERT_EQ (::chmod (file().getParentDirectory().getFullPathName().toRawUTF8(), 0500), 0);
    auto next = sample();
    // The new hold id makes the two records differ, so even a partly applied write would show in
    // the comparison below.
    next.holdId = "vasq-hold-10";
    EXPECT_FALSE (Wizard::writeOwedRestoreRecord (file(), next));
    ::chmod (file().getParentDirectory().getFullPathName().toRawUTF8(), 0700);
    EXPECT_EQ (file().loadFileAsString(), before);
}
} // namespace

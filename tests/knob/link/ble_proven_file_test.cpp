// The Bluetooth carrier's proven file: its strict reader, the ten-entry table and the
// writer that replaces the file by a rename, privately, and never makes the folder.
#include "knob/link/knob_ble_proven_file.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace RezovErizo;

namespace
{
const std::string uuidA = "0A000000-0000-4000-8000-00000000000A";
const std::string uuidB = "0B000000-0000-4000-8000-00000000000B";

std::string uuidNumber (int i)
{
    // A UUID has 36 characters and snprintf adds the terminating zero, hence 37. For i = 12 the
    // text begins 0000000C, so numbers in the test read back in hexadecimal.
    char text[37];
    std::snprintf (text, sizeof (text), "%08X-0000-4000-8000-000000000000", i);
    return text;
}

class ProvenFile : public ::testing::Test
{
protected:
    // Only names the path inside the temporary home. Nothing exists there until a test writes it,
    // which the missing-file case relies on.
    ProvenFile() { file = home.home().getChildFile ("orskel_ble_proven.txt"); }

    // Runs content through a real file and returns the table's own text, one string per entry.
    // Entries therefore come back in the table's normal form, not as they were typed.
    std::vector<std::string> readBack (const std::string& content)
    {
        // The null line ending makes JUCE write the text unchanged, so the CRLF case reaches the
        // reader with its carriage returns.
        file.replaceWithText (content, false, false, nullptr);
        ProvenTable table;
        table.read (file);
        std::vector<std::string> out;
        const auto text = table.text();
        // Relies on text() ending every entry with a line feed. Without a last one, find would
        // give npos, and npos + 1 wraps to 0, which starts the loop over.
        for (size_t start = 0; start < text.size(); start = text.find ('\n', start) + 1)
            out.push_back (text.substr (start, text.find ('\n', start) - start));
        return out;
    }

    Testing::TempHome home;
    juce::File file;
};
} // namespace

TEST_F (ProvenFile, ReadsOnlyExactLines)
{
    struct Case
    {
        const char* name;
        std::string content;
        std::vector<std::string> entries;
    };
    const std::string lower = "0a000000-0000-4000-8000-00000000000a";
    // A bad line costs only itself: in the two-spaces case the line for uuidB after it is still
    // taken. A repeated UUID moves to the place of its later line, so A, B, A gives B and then A
    // with the second tag.
    const std::vector<Case> cases {
        { "crlf", uuidA + " 010203\r\n" + uuidB + " 0a0b0c\r\n", { uuidA + " 010203", uuidB + " 0a0b0c" } },
        { "lower-case uuid stored upper", lower + " 010203\n", { uuidA + " 010203" } },
        { "upper-case tag taken", uuidA + " 0A0B0C\n", { uuidA + " 0a0b0c" } },
        { "two spaces", uuidA + "  010203\n" + uuidB + " 010203\n", { uuidB + " 010203" } },
        { "five-digit tag", uuidA + " 01020\n", {} },
        { "seven-digit tag", uuidA + " 0102030\n", {} },
        { "trailing text", uuidA + " 010203 x\n", {} },
        { "35-character uuid", uuidA.substr (1) + " 010203\n", {} },
        { "hyphen out of place", "0A00000-00000-4000-8000-00000000000A 010203\n", {} },
        { "not hex", "0G000000-0000-4000-8000-00000000000A 010203\n", {} },
        { "no final line feed", uuidA + " 010203", { uuidA + " 010203" } },
        { "repeated uuid keeps the later line", uuidA + " 010203\n" + uuidB + " 040506\n" + uuidA + " 070809\n",
          { uuidB + " 040506", uuidA + " 070809" } },
        { "empty lines skipped", "\n\n" + uuidA + " 010203\n\n", { uuidA + " 010203" } },
    };
    for (auto& c : cases)
        EXPECT_EQ (readBack (c.content), c.entries) << c.name;
}

TEST_F (ProvenFile, TwelveValidLinesKeepTheLastTen)
{
    std::string content;
    for (int i = 1; i <= 12; ++i)
        content += uuidNumber (i) + " 010203\n";
    const auto entries = readBack (content);
    ASSERT_EQ (entries.size(), 10u);
    EXPECT_EQ (entries.front(), uuidNumber (3) + " 010203");
    EXPECT_EQ (entries.back(), uuidNumber (12) + " 010203");
}

TEST_F (ProvenFile, MissingOversizedOrFolderGivesAnEmptyTable)
{
    ProvenTable table;
    // Puts an entry in first, so a count of 0 afterwards proves that read() clears the table even
    // when there is no file.
    table.remember (uuidA, (const uint8_t*) "\1\2\3");
    table.read (file);
    EXPECT_EQ (table.count, 0u);

    std::string huge;
    // Each line is valid and 44 bytes long, and the loop stops just past the limit. Size is thus
    // the only ground for refusal; a reader that took the file would end with one entry, as the
    // UUID repeats.
    while (huge.size() <= static_cast<size_t> (ProvenTable::maxFileBytes))
        huge += uuidA + " 010203\n";
    file.replaceWithText (huge, false, false, nullptr);
    table.read (file);
    EXPECT_EQ (table.count, 0u);

    file.deleteFile();
    file.createDirectory();
    table.read (file);
    EXPECT_EQ (table.count, 0u);
}

TEST_F (ProvenFile, RememberAndRemoveKeepTheOrder)
{
    // remember() and remove() return whether the table changed. The text lists entries from oldest
    // to newest, so a knob remembered again with a new tag moves to the end.
    ProvenTable table;
    const uint8_t one[3] { 1, 2, 3 }, two[3] { 4, 5, 6 };
    EXPECT_TRUE (table.remember (uuidA, one));
    EXPECT_FALSE (table.remember (uuidA, one)); // already the newest with this tag
    EXPECT_TRUE (table.remember (uuidB, one));
    EXPECT_TRUE (table.remember (uuidA, two));  // not the newest: moves up
    EXPECT_EQ (table.text(), uuidB + " 010203\n" + uuidA + " 040506\n");
    // Both calls pass 35 characters, one short of a UUID, and must leave the table alone. The
    // lower-case UUID in the next removal does match its upper-case entry.
    EXPECT_FALSE (table.remember (uuidA.substr (1), one));
    EXPECT_FALSE (table.remove ("0A000000-0000-4000-8000-00000000000"));
    EXPECT_TRUE (table.remove ("0b000000-0000-4000-8000-00000000000b"));
    EXPECT_EQ (table.text(), uuidA + " 040506\n");
    // uuidA is the one entry left here, so ten more make eleven and push it out.
    for (int i = 1; i <= 10; ++i)
        table.remember (uuidNumber (i), one);
    EXPECT_EQ (table.count, 10u);
    EXPECT_FALSE (table.contains (uuidA)); // the eleventh knob dropped the oldest
}

TEST_F (ProvenFile, WritesPrivatelyByRenameAndNeverMakesTheFolder)
{
    ProvenTable table;
    const uint8_t tag[3] { 0xab, 0x01, 0xff };
    table.remember ("0a000000-0000-4000-8000-00000000000a", tag);
    ASSERT_TRUE (table.write (file));
    EXPECT_EQ (file.loadFileAsString().toStdString(), uuidA + " ab01ff\n");
    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also carries. Owner
    // read and write is all that may remain.
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    EXPECT_EQ (home.home().findChildFiles (juce::File::findFiles, false).size(), 1); // no temporary left

    // Removing the last entry must leave an empty file in place, not delete it.
    table.remove (uuidA);
    ASSERT_TRUE (table.write (file));
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getSize(), 0);

    const auto elsewhere = home.home().getChildFile ("absent").getChildFile ("orskel_ble_proven.txt");
    EXPECT_FALSE (table.write (elsewhere));
    EXPECT_FALSE (elsewhere.getParentDirectory().exists());
}

TEST_F (ProvenFile, TheRewriteIsARename)
{
    ProvenTable table;
    table.remember (uuidA, (const uint8_t*) "\1\2\3");
    ASSERT_TRUE (table.write (file));

    // Non-blocking, so if no event came the read below returns -1 at once. The loop is then
    // skipped and the movedTo check fails instead of the test hanging.
    const int watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE (watch, 0);
    // The watch is on the folder, because a rename is reported there under the target's name. It
    // is added after the first write, so only the second one is recorded.
    ASSERT_GE (::inotify_add_watch (watch, home.home().getFullPathName().toRawUTF8(), IN_MOVED_TO | IN_MODIFY), 0);
    table.remember (uuidB, (const uint8_t*) "\4\5\6");
    ASSERT_TRUE (table.write (file));

    bool movedTo = false, modifiedInPlace = false;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas (inotify_event) char buffer[4096];
    const ssize_t got = ::read (watch, buffer, sizeof (buffer));
    for (ssize_t at = 0; at < got;)
    {
        const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
        const std::string name = event->len > 0 ? event->name : "";
        // Writing a temporary file also raises IN_MODIFY, but under another name. Only events for
        // the final name may count.
        if (name == "orskel_ble_proven.txt")
        {
            movedTo |= (event->mask & IN_MOVED_TO) != 0;
            modifiedInPlace |= (event->mask & IN_MODIFY) != 0;
        }
        // Records vary in length: the fixed header is followed by len bytes of name, so both must
        // be added to reach the next one.
        at += static_cast<ssize_t> (sizeof (inotify_event) + event->len);
    }
    ::close (watch);
    EXPECT_TRUE (movedTo);
    EXPECT_FALSE (modifiedInPlace);
    EXPECT_EQ (file.loadFileAsString().toStdString(), uuidA + " 010203\n" + uuidB + " 040506\n");
}

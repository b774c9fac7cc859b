// The pending-upload manifest: what is written as files are queued and uploaded (read back
// by Python), when nothing is written, and the reading rules a file must pass.

#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/upload/pending_upload_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Manifest = UploadManager::PendingUploadManifest;

/** Every upload succeeds, or fails, at once. */
class InstantUploader final : public UploadManager::FileUploader
{
public:
    // The task, the manager and the diagnostic outcome are all ignored, so a test steers the
    // result only through succeed and no network is touched.
    UploadManager::UploadResult uploadFile (UploadManager&, const UploadManager::UploadTask&, UploadManager::DiagUploadOutcome*) override
    {
        return succeed ? UploadManager::UploadResult::Success : UploadManager::UploadResult::Failed;
    }

    // Atomic because a test changes it from its own thread while the upload worker may be reading
    // it.
    std::atomic<bool> succeed { true };
};

/** Python's reading of the written file: key orders, line ends, time stamps and hash. */
juce::var pythonReading (const juce::File& file, const juce::String& email)
{
    juce::ChildProcess python;
    // The script gets the file as argv[1] and the address as argv[2] and prints one JSON object.
    // Python dicts keep insertion order, so list(d) gives the keys in the order they stand in the
    // file. The crlf value is true only when there is at least one CRLF and no newline lacks its
    // carriage return. A missing key raises an exception, and the expectations on the result then
    // fail.
    const juce::StringArray command { "/usr/bin/python3", "-c",
                                      "import datetime, hashlib, json, sys\n"
                                      "raw = open(sys.argv[1], 'rb').read()\n"
                                      "d = json.loads(raw)\n"
                                      "print(json.dumps({'keys': list(d), 'rowKeys': [list(r) for r in d['files']],\n"
                                      "  'crlf': raw.count(b'\\n') == raw.count(b'\\r\\n') and b'\\r\\n' in raw,\n"
                                      "  'stamps': bool(datetime.datetime.fromisoformat(d['createdAtIso']).tzinfo\n"
                                      "            and datetime.datetime.fromisoformat(d['updatedAtIso']).tzinfo),\n"
                                      "  'hash': d['userEmailHash'] == hashlib.sha256(sys.argv[2].strip().lower().encode()).hexdigest(),\n"
                                      "  'uploaded': [r['uploaded'] for r in d['files']], 'mtimes': [int(r['mtimeMs']) for r in d['files']]}))",
                                      file.getFullPathName(), email };
    // A Python that cannot start gives a void var, whose properties are void too, so the calling
    // test fails on its comparisons.
    if (! python.start (command))
        return {};
    return juce::JSON::parse (python.readAllProcessOutput());
}

// Builds a manifest as text, so that a test can break one detail of it. Two rows give /s/0.wav and
// /s/1.wav with the server names 0 and 1. A non-empty row stands in for each generated one, and
// extraTop goes in before "files", so it needs its own leading comma.
juce::String manifestJson (int rows, const juce::String& extraTop = {}, const juce::String& row = {})
{
    // The spacing matters: the tests alter this text with exact string replacement, for example of
    // "version": 1 and the comma after it. With other spacing the replacement would find nothing
    // and the case would test an unaltered manifest.
    juce::String text = R"({"version": 1, "measurementId": "m1", "baseUrl": "https://a", "userEmailHash": "h")" + extraTop + R"(, "files": [)";
    for (int i = 0; i < rows; ++i)
        text << (i > 0 ? "," : "") << (row.isNotEmpty() ? row : R"({"localPath": "/s/)" + juce::String (i) + R"(.wav", "serverBasename": ")" + juce::String (i) + R"(", "positionId": "p"})");
    return text + "]}";
}

// Gives each test its own home folder, capture folder and manager. The manager is driven on the
// message thread, while the test body waits for the uploads and then inspects the file.
class PendingManifestTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        UploadManager::Timing timing;
        timing.idleWaitMs = 20;
        // The manager takes ownership of the uploader, so the plain pointer is saved before the
        // move. It stays usable until TearDown resets the manager.
        auto instant = std::make_unique<InstantUploader>();
        uploader = instant.get();
        manager = std::make_unique<UploadManager> ("https://service.example", nullptr, &logger, std::move (instant), timing);
        session = home.home().getChildFile ("session");
        ASSERT_TRUE (session.createDirectory());
    }

    void TearDown() override
    {
        // On the message thread, as the wizard ends it: a manifest edit posted by the upload worker
        // may be running there, and its weak reference is only safe against a destructor on the
        // same thread.
        runOnMessageThread ([this] { manager.reset(); });
        // Runs after the manager is gone, so that messages it had posted are dealt with while the
        // fixture still exists, not during the next test.
        flushMessages();
    }

    // The content depends on the name alone, so a second call rewrites the same bytes:
    // "003002.wav" always gives the 18 bytes of "capture 003002.wav". It does renew the
    // modification time.
    juce::String capture (const juce::String& name)
    {
        const auto file = session.getChildFile (name);
        EXPECT_TRUE (file.replaceWithText ("capture " + name));
        return file.getFullPathName();
    }

    // The call is passed on by reference and the tests check its effects on the very next line, so
    // this relies on runOnMessageThread returning only after the call has run.
    void onMessageThread (const std::function<void (UploadManager&)>& call)
    {
        runOnMessageThread ([&] { call (*manager); });
    }

    juce::File manifestFile() const { return Wizard::pendingUploadManifestFile(); }

    // Declared first, so it is built before the other members and destroyed after them; the
    // session folder and the manifest both lie below this home.
    TempHome home;
    juce::File session;
    // Declared before the manager, which is given its address, so the logger outlives it.
    Wizard::WizardDebugLogger logger;
    InstantUploader* uploader = nullptr;
    std::unique_ptr<UploadManager> manager;
    // The padding and the capitals are deliberate: the hash must match the one Python makes after
    // stripping and lowercasing.
    const juce::String email { "  Ada@Example.TEST " };
};

TEST_F (PendingManifestTest, QueuedFilesAreRecordedAndMarkedAsTheyAreUploaded)
{
    // The owner is set before anything is queued, because rows without an owner are not written.
    // An ASSERT in this lambda leaves only the lambda; the test body goes on after it.
    onMessageThread ([&] (UploadManager& m) {
        m.setManifestOwner (UploadManager::userEmailHash (email));
        ASSERT_TRUE (m.adoptExistingMeasurement ("m1"));
        m.queueUpload (capture ("003002.wav"), "p1", "Left", "003002");
        m.queueUpload (capture ("arrivals.json"), "arrivals_sidecar", "sidecar", "arrivals.json");
    });
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadedCount() == 2; }));
    // The count can reach 2 before the matching edits of the manifest have run, since the worker
    // posts those to the message thread. Without the flush the file might still show a row as not
    // uploaded.
    flushMessages();
    ASSERT_TRUE (manifestFile().existsAsFile());
    EXPECT_EQ (manifestFile().getParentDirectory().getFullPathName(), home.home().getChildFile (".local/share/RezovErizo").getFullPathName());

    const auto reading = pythonReading (manifestFile(), email);
    // Compared as one-line JSON text, so a change in the order of the keys fails as well as a
    // missing or an added key.
    EXPECT_EQ (juce::JSON::toString (reading["keys"], true),
               R"(["version", "measurementId", "baseUrl", "userEmailHash", "createdAtIso", "updatedAtIso", "wizardVersion", "files"])");
    EXPECT_EQ (juce::JSON::toString (reading["rowKeys"][0], true),
               R"(["localPath", "serverBasename", "positionId", "channelName", "sizeBytes", "mtimeMs", "uploaded"])");
    EXPECT_TRUE (static_cast<bool> (reading["crlf"]));
    EXPECT_TRUE (static_cast<bool> (reading["stamps"]));
    EXPECT_TRUE (static_cast<bool> (reading["hash"]));
    // "003002" is the row of the file uploaded as "003002.wav".
    EXPECT_EQ (juce::JSON::toString (reading["uploaded"], true), "[true, true]");

    // The same file goes through the C++ reader too, so writer and reader are checked against each
    // other as well as against Python.
    Manifest read;
    ASSERT_TRUE (manager->readPendingUploadManifest (read));
    EXPECT_EQ (read.measurementId, "m1");
    EXPECT_EQ (read.baseUrl, "https://service.example");
    EXPECT_EQ (read.wizardVersion, "1.0.0");
    // Stops the test before the indexing below when a row is missing.
    ASSERT_EQ (read.files.size(), 2u);
    EXPECT_EQ (read.files[0].serverBasename, "003002");
    EXPECT_EQ (read.files[0].positionId, "p1");
    // Capturing again under the same name writes the same 18 bytes, so the size still equals the
    // one recorded when the file was queued.
    EXPECT_EQ (read.files[0].sizeBytes, juce::File (capture ("003002.wav")).getSize());
}

TEST_F (PendingManifestTest, RequeueingReplacesTheRowAndCancellingTheLastRowRemovesTheFile)
{
    // Reads the file afresh on each call and reduces it to position and uploaded flag in file
    // order, so the comparisons below check the order of the rows too.
    const auto rows = [&] {
        Manifest read;
        EXPECT_TRUE (manager->readPendingUploadManifest (read));
        std::vector<std::pair<std::string, bool>> seen;
        for (const auto& row : read.files)
            seen.emplace_back (row.positionId.toStdString(), row.uploaded);
        return seen;
    };
    using Rows = std::vector<std::pair<std::string, bool>>;
    onMessageThread ([&] (UploadManager& m) {
        m.setManifestOwner ("hash");
        ASSERT_TRUE (m.adoptExistingMeasurement ("m1"));
        m.queueUpload (capture ("a.wav"), "pa", "Left", "a");
        m.queueUpload (capture ("b.wav"), "pb", "Right", "b");
    });
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadedCount() == 2; }));
    flushMessages();
    EXPECT_EQ (rows(), (Rows { { "pa", true }, { "pb", true } }));

    // The same file key queued again: its row is replaced and waits for its upload.
    uploader->succeed = false;
    // The uploader is switched to failing before this call, so the worker cannot succeed with the
    // new task. The server name is now "a.wav" instead of "a", yet the row must be replaced, not
    // added, and must keep its place ahead of "pb".
    onMessageThread ([&] (UploadManager& m) { m.queueUpload (capture ("a.wav"), "pa", "Left", "a.wav"); });
    // Waiting for the failed state proves that the upload was tried; the false flag below is then
    // the result of a failure and not of a check made too early.
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadProgress ("pa").state == UploadManager::UploadProgress::failedState; }));
    flushMessages();
    EXPECT_EQ (rows(), (Rows { { "pa", false }, { "pb", true } }));

    // No flush follows the cancellations: the file has to be up to date when
    // cancelUploadsForPosition returns. Once the last row goes, the file is removed and not left
    // with an empty list.
    onMessageThread ([] (UploadManager& m) { m.cancelUploadsForPosition ("pa"); });
    EXPECT_EQ (rows(), (Rows { { "pb", true } }));
    onMessageThread ([] (UploadManager& m) { m.cancelUploadsForPosition ("pb"); });
    EXPECT_FALSE (manifestFile().exists());
}

TEST_F (PendingManifestTest, NothingIsWrittenWithoutRowsOrWithoutAnOwner)
{
    struct Case
    {
        const char* name;
        juce::String owner;
        juce::String measurementId;
        bool queue;
    };
    // Each entry lacks one of the two things a manifest needs. Both run on the same manager, so
    // the second also shows that the row queued under "m1" does not reach a file once owner and
    // measurement have changed.
    const Case cases[] = { { "no owner", {}, "m1", true }, { "no rows", "hash", "m2", false } };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        onMessageThread ([&] (UploadManager& m) {
            m.setManifestOwner (entry.owner);
            ASSERT_TRUE (m.adoptExistingMeasurement (entry.measurementId));
            if (entry.queue)
                m.queueUpload (capture ("a.wav"), "pa", "Left", "a");
            // An explicit write must refuse as well, not just the writes that queueing sets off.
            m.writePendingManifest();
        });
        flushMessages();
        EXPECT_FALSE (manifestFile().exists());
    }
}

TEST_F (PendingManifestTest, AnotherAccountStartsAFreshRecord)
{
    // All steps share one message-thread call, so no edit posted by the worker can run between
    // them. The count of 1 shows there was something to clear before the owner changes.
    onMessageThread ([&] (UploadManager& m) {
        m.setManifestOwner ("first");
        ASSERT_TRUE (m.adoptExistingMeasurement ("m1"));
        m.queueUpload (capture ("a.wav"), "pa", "Left", "a");
        EXPECT_EQ (m.getPendingManifest().files.size(), 1u);
        m.setManifestOwner ("second");
        EXPECT_TRUE (m.getPendingManifest().files.empty());
        EXPECT_TRUE (m.getPendingManifest().measurementId.isEmpty());
    });
}

TEST_F (PendingManifestTest, AFileIsReadOnlyWhenEveryRuleHolds)
{
    // Appends spaces, which JSON allows after the last bracket, so only the length changes. Each
    // pass adds at most 1048576 bytes: for 16777216, fifteen full passes and a sixteenth that is
    // shorter by the length of the original text. A text already long enough comes back unchanged.
    const auto padded = [] (juce::String text, juce::int64 size) {
        while (text.getNumBytesAsUTF8() < static_cast<size_t> (size))
            text << juce::String::repeatedString (" ", static_cast<int> (std::min<juce::int64> (1 << 20, size - static_cast<juce::int64> (text.getNumBytesAsUTF8()))));
        return text;
    };
    struct Case
    {
        const char* name;
        juce::String text;
        bool read;
    };
    // A refused entry departs from a readable manifest in one respect, and the limits on rows and
    // bytes are tested on both sides. Keep the order or adjust the index below: cases[12] must
    // remain the "13-digit time" entry.
    const Case cases[] = {
        { "one row", manifestJson (1), true },
        { "9900 rows", manifestJson (9900), true },
        { "9901 rows", manifestJson (9901), false },
        { "16777216 bytes", padded (manifestJson (1), 16777216), true },
        { "16777217 bytes", padded (manifestJson (1), 16777217), false },
        { "empty", {}, false },
        { "version 2", manifestJson (1).replace (R"("version": 1)", R"("version": 2)"), false },
        { "no version", manifestJson (1).replace (R"("version": 1, )", ""), false },
        { "blank hash", manifestJson (1).replace (R"("userEmailHash": "h")", R"("userEmailHash": "  ")"), false },
        { "no rows array", R"({"version": 1, "measurementId": "m1", "baseUrl": "https://a", "userEmailHash": "h"})", false },
        { "row without a path", manifestJson (1, {}, R"({"serverBasename": "a", "positionId": "p"})"), false },
        { "row not an object", manifestJson (1, {}, "3"), false },
        { "13-digit time", manifestJson (1, {}, R"({"localPath": "/a", "serverBasename": " a ", "positionId": "p", "mtimeMs": 1703123456789.0, "sizeBytes": 1.5e6})"), true },
        { "time out of range", manifestJson (1, {}, R"({"localPath": "/a", "serverBasename": "a", "positionId": "p", "mtimeMs": 1e300})"), false },
        { "size as text", manifestJson (1, {}, R"({"localPath": "/a", "serverBasename": "a", "positionId": "p", "sizeBytes": "12"})"), false },
        { "not JSON", "{", false },
        { "empty position", manifestJson (1, {}, R"({"localPath": "/a", "serverBasename": "a", "positionId": ""})"), false },
        { "blank server name", manifestJson (1, {}, R"({"localPath": "/a", "serverBasename": "   ", "positionId": "p"})"), false },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        ASSERT_TRUE (manifestFile().getParentDirectory().createDirectory());
        // The arguments ask for UTF-8 without a byte order mark and with line ends left alone, so
        // the file has exactly as many bytes as the text. The two size cases depend on that.
        ASSERT_TRUE (manifestFile().replaceWithText (entry.text, false, false, nullptr));
        Manifest read;
        // A marker: a refused read must leave the caller's manifest as it was, not half filled.
        read.measurementId = "untouched";
        EXPECT_EQ (manager->readPendingUploadManifest (read), entry.read);
        if (! entry.read)
            EXPECT_EQ (read.measurementId, "untouched");
    }
    Manifest read;
    // This entry is read again for its values: 1703123456789.0 and 1.5e6 become whole numbers, and
    // the server name " a " loses its spaces.
    ASSERT_TRUE (manifestFile().replaceWithText (cases[12].text, false, false, nullptr));
    ASSERT_TRUE (manager->readPendingUploadManifest (read));
    EXPECT_EQ (read.files[0].mtimeMs, 1703123456789);
    EXPECT_EQ (read.files[0].sizeBytes, 1500000);
    EXPECT_EQ (read.files[0].serverBasename, "a");
}

TEST_F (PendingManifestTest, AHostileFileIsRefusedWithoutBlockingOrCrashingAndIsKept)
{
    // Each case puts something at the manifest's name; reading must return at once with no manifest.
    struct Case
    {
        const char* name;
        std::function<bool (const juce::File&)> make;
    };
    // The returned lambdas keep their own copy of the string, because they run in the loop long
    // after text and link have returned.
    const auto text = [] (juce::String body) { return [body] (const juce::File& f) { return f.replaceWithText (body, false, false, nullptr); }; };
    const auto link = [] (juce::String target) { return [target] (const juce::File& f) { return ::symlink (target.toRawUTF8(), f.getFullPathName().toRawUTF8()) == 0; }; };
    // The content is valid, so when the link to it is refused, the link itself is the reason.
    const juce::File good = home.home().getChildFile ("good.json");
    ASSERT_TRUE (good.replaceWithText (manifestJson (1), false, false, nullptr));
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a plain
    // open and read would hang on these. The deep nesting would exhaust the stack of a parser that
    // recurses without a limit.
    const Case cases[] = {
        { "50000 nested brackets", text (juce::String::repeatedString ("[", 50000) + juce::String::repeatedString ("]", 50000)) },
        { "nested inside a row", text (manifestJson (1, {}, juce::String::repeatedString ("{\"a\":", 300) + "1" + juce::String::repeatedString ("}", 300))) },
        { "a FIFO", [] (const juce::File& f) { return ::mkfifo (f.getFullPathName().toRawUTF8(), 0600) == 0; } },
        { "a link to /dev/zero", link ("/dev/zero") },
        { "a link to a good manifest", link (good.getFullPathName()) },
        { "invalid UTF-8", [] (const juce::File& f) {
              // The byte 0x01 only holds the place until it is swapped for 0xC3. That byte opens a
              // two-byte UTF-8 sequence, but a quotation mark follows it, so the sequence is
              // broken. The result is written as raw data to keep the byte as it is.
              auto bytes = manifestJson (1).replace ("\"m1\"", "\"m\x01\"").toStdString();
              bytes[bytes.find ('\x01')] = '\xc3';
              return f.replaceWithData (bytes.data(), bytes.size()); } },
        { "a trailing comma", text (manifestJson (1).dropLastCharacters (1) + ",}") },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // The previous entry is unlinked before the next is made: mkfifo and symlink fail on a
        // name that exists, and writing text through a leftover link could reach its target.
        ASSERT_TRUE (manifestFile().getParentDirectory().createDirectory());
        ::unlink (manifestFile().getFullPathName().toRawUTF8());
        ASSERT_TRUE (entry.make (manifestFile()));
        Manifest read;
        read.measurementId = "untouched";
        EXPECT_FALSE (manager->readPendingUploadManifest (read));
        EXPECT_EQ (read.measurementId, "untouched");
        // lstat looks at the entry itself and does not follow a link, so this proves that the link
        // or FIFO is still there, whatever it points to.
        struct stat info {};
        EXPECT_EQ (::lstat (manifestFile().getFullPathName().toRawUTF8(), &info), 0) << "the file is the user's: it stays";
    }
    ::unlink (manifestFile().getFullPathName().toRawUTF8());
}

TEST_F (PendingManifestTest, AThirteenDigitTimeSurvivesAWriteAndARead)
{
    Manifest record;
    record.measurementId = "m1";
    record.baseUrl = "https://a";
    record.userEmailHash = "h";
    // The values are positional and must follow the member order: path, server name, size, time,
    // uploaded, position, channel. Size and time both exceed 32 bits, so a narrowing on the way
    // out or back would show.
    record.files.push_back ({ "/s/a.wav", "a", 123456789012, 1703123456789, false, "p", "Left" });
    ASSERT_TRUE (manifestFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (manifestFile().replaceWithText (Wizard::pendingManifestText (record), false, false, nullptr));
    Manifest read;
    ASSERT_TRUE (manager->readPendingUploadManifest (read));
    ASSERT_EQ (read.files.size(), 1u);
    EXPECT_EQ (read.files[0].mtimeMs, 1703123456789);
    EXPECT_EQ (read.files[0].sizeBytes, 123456789012);
    EXPECT_EQ (read.files[0].channelName, "Left");
}
TEST_F (PendingManifestTest, RowsReadWithTheirDefaultsAndAFolderIsNoManifest)
{
    ASSERT_TRUE (manifestFile().getParentDirectory().createDirectory());
    // The row leaves out mtimeMs, channelName and uploaded, which must read as 0, empty and false.
    // The size 2.4576e6 must become 2457600, and the padded measurementId is trimmed.
    const auto text = manifestJson (1, {}, R"({"localPath": "/a", "serverBasename": "a", "positionId": "p", "sizeBytes": 2.4576e6})")
                          .replace (R"("measurementId": "m1")", R"("measurementId": "  m1 ")");
    ASSERT_TRUE (manifestFile().replaceWithText (text, false, false, nullptr));
    Manifest read;
    ASSERT_TRUE (manager->readPendingUploadManifest (read));
    EXPECT_EQ (read.measurementId, "m1");
    ASSERT_EQ (read.files.size(), 1u);
    EXPECT_EQ (read.files[0].sizeBytes, 2457600);
    EXPECT_EQ (read.files[0].channelName, "");
    EXPECT_EQ (read.files[0].mtimeMs, 0);
    EXPECT_FALSE (read.files[0].uploaded);

    Wizard::deletePendingUploadManifestFile();
    EXPECT_FALSE (manifestFile().exists());
    // A folder now takes the manifest's name. Reading must refuse it, and the delete function,
    // which has just removed a regular file, must leave it in place.
    ASSERT_TRUE (manifestFile().createDirectory());
    EXPECT_FALSE (manager->readPendingUploadManifest (read));
    EXPECT_EQ (read.measurementId, "m1"); // the earlier reading, untouched
    Wizard::deletePendingUploadManifestFile();
    EXPECT_TRUE (manifestFile().isDirectory());

    struct Pair
    {
        const char *baseA, *hashA, *baseB, *hashB;
        bool same;
    };
    // Two sides match only when address and hash are both equal and neither is empty; two empty
    // values do not count as equal. The hash is compared with case, so "h" and "H" differ.
    const Pair pairs[] = {
        { "https://a", "h", "https://a", "h", true },   { "https://a", "h", "https://b", "h", false },
        { "https://a", "h", "https://a", "H", false },  { "", "h", "", "h", false },
        { "https://a", "", "https://a", "", false },    { "https://a", "h", "https://a", "", false },
    };
    for (const auto& pair : pairs)
        EXPECT_EQ (UploadManager::sameMeasurementAndServer (pair.baseA, pair.hashA, pair.baseB, pair.hashB), pair.same)
            << pair.baseA << " " << pair.hashA << " " << pair.baseB << " " << pair.hashB;
}

TEST_F (PendingManifestTest, DiscardingDeletesOnlyTheFileOfThatMeasurement)
{
    onMessageThread ([&] (UploadManager& m) {
        m.setManifestOwner ("hash");
        ASSERT_TRUE (m.adoptExistingMeasurement ("m1"));
        m.queueUpload (capture ("a.wav"), "pa", "Left", "a");
    });
    ASSERT_TRUE (waitUntil ([&] { return manager->getUploadedCount() == 1; }));
    flushMessages();
    ASSERT_TRUE (manifestFile().existsAsFile());
    // A foreign id must change neither the file nor the rows in memory. With the right id both go,
    // but the owner's hash stays in the record.
    onMessageThread ([] (UploadManager& m) { m.discardPendingManifest (juce::String ("m2")); });
    EXPECT_TRUE (manifestFile().existsAsFile());
    EXPECT_EQ (manager->getPendingManifest().files.size(), 1u);
    onMessageThread ([] (UploadManager& m) { m.discardPendingManifest (juce::String ("m1")); });
    EXPECT_FALSE (manifestFile().exists());
    EXPECT_TRUE (manager->getPendingManifest().files.empty());
    EXPECT_EQ (manager->getPendingManifest().userEmailHash, "hash");
}
TEST_F (PendingManifestTest, ARowKeepsTheMillisecondsOfTheFilesModificationTime)
{
    // The path is kept and used again below, because another capture would rewrite the file and
    // lose the time that Python sets.
    const auto path = capture ("a.wav");
    juce::ChildProcess python;
    // 1703123456789123456 ns is 1703123456789.123456 ms, so the row must hold 1703123456789. A
    // time kept in whole seconds would give 1703123456000.
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", "-c",
                                                   "import os, sys\nos.utime(sys.argv[1], ns=(1703123456789123456, 1703123456789123456))",
                                                   path }));
    ASSERT_TRUE (python.waitForProcessToFinish (30000));
    // The time has to be in place before the file is queued, since the row is checked in the same
    // call that queues it.
    ASSERT_EQ (python.getExitCode(), 0u);
    onMessageThread ([&] (UploadManager& m) {
        m.setManifestOwner ("hash");
        ASSERT_TRUE (m.adoptExistingMeasurement ("m1"));
        m.queueUpload (path, "pa", "Left", "a");
        ASSERT_EQ (m.getPendingManifest().files.size(), 1u);
        EXPECT_EQ (m.getPendingManifest().files[0].mtimeMs, 1703123456789);
        EXPECT_EQ (m.getPendingManifest().files[0].sizeBytes, juce::File (path).getSize());
    });
}
} // namespace

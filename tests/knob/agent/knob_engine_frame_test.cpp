// The knob engine's frame: construction (folders, host identity, host name, the link
// executable), the once-per-process folder tidying, and the link child's end of life
// (terminate, exit records, backoff, the exit watch) with real shell children.

#include "knob_engine_fixture.h"

#include "common/knob/knob_build_stamp.h"
#include "knob/agent/knob_authenticated_file.h"

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// The expected trace lines hold this dash as three UTF-8 bytes and are compared byte for byte, so
// a plain hyphen would not match. The events log words the same news with a hyphen, as the last
// test shows.
const std::string dash = "\xe2\x80\x94";

/** What a shell command prints on its standard output, as lines. */
std::vector<std::string> outputLines (const std::string& command)
{
    // Stays empty when popen fails, so a test that counts lines then finds 0 and fails on its
    // expectation. The command's exit status and its standard error are not returned.
    std::string out;
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        // fread gives 0 at the end of the output, which comes when every process holding the
        // pipe's write end has closed it. So this call returns after the command has stopped
        // printing, and pclose then waits for the shell.
        while (const auto got = std::fread (buffer, 1, sizeof (buffer), pipe))
            out.append (buffer, got);
        ::pclose (pipe);
    }
    std::vector<std::string> lines;
    // A last line without a newline is kept, because npos is brought down to the size; a closing
    // newline adds no empty line. For "a\n\n" the starts are 0 and 2, giving "a" and "", and start
    // 3 ends the loop.
    for (size_t start = 0; start < out.size();)
    {
        const auto end = std::min (out.find ('\n', start), out.size());
        lines.push_back (out.substr (start, end - start));
        start = end + 1;
    }
    return lines;
}

// Keeps the shell from splitting or expanding the text. This holds only for text without a single
// quote of its own, which would end the quoting early.
std::string quoted (const std::string& text) { return "'" + text + "'"; }

size_t countStarting (const std::vector<std::string>& lines, const std::string& start)
{
    // Searching backwards from position 0 can match at position 0 only, so this is a prefix test
    // that does not scan the rest of the line.
    return static_cast<size_t> (std::count_if (lines.begin(), lines.end(), [&] (const std::string& l) { return l.rfind (start, 0) == 0; }));
}

std::string hexOf (const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // The cast to uint8_t comes before the shift because char may be signed: a byte such as 0xe2
    // would otherwise be negative and index outside the digits. With the cast it gives 'e' and
    // '2'.
    for (const auto c : bytes)
        hex += std::string { digits[static_cast<uint8_t> (c) >> 4], digits[static_cast<uint8_t> (c) & 15] };
    return hex;
}

/** An engine in this process on a fake local service, keeping every reported line as
    it was reported. */
struct TracedEngine
{
    // Guards lines: the engine may report from its own thread while count and first read on the
    // test's thread.
    std::mutex lock;
    std::vector<std::string> lines;
    // Borrowed. The unique_ptr goes to the engine, so this pointer is good only for as long as the
    // engine keeps the server.
    FakeKnobIpcServer* server = nullptr;
    // Set when the engine asks for a local service and not cleared again, so a test can tell that
    // a refused start stopped before that step.
    bool serverMade = false;
    // Milliseconds that move only when a test stores a new value; used only when fakeClock is set.
    // Atomic because the engine may read it from another thread.
    std::atomic<int64_t> clock { 1000 };
    // Declared last so that it is destroyed first: the engine's seams capture this object, and
    // lines reported during its destruction still need lock and lines to exist.
    std::unique_ptr<KnobEngine> engine;

    explicit TracedEngine (const juce::File& folder = {}, HmacFunction hmac = nullptr, bool fakeClock = false)
    {
        KnobEngine::Seams seams;
        seams.makeIpcServer = [this] {
            auto made = std::make_unique<FakeKnobIpcServer>();
            server = made.get();
            serverMade = true;
            return made;
        };
        seams.trace = [this] (const juce::String& line) {
            std::lock_guard<std::mutex> hold (lock);
            lines.push_back (line.toStdString());
        };
        seams.hmac = hmac;
        // Without fakeClock the seam stays unset and clock has no effect on the engine.
        if (fakeClock)
            seams.clockMs = [this] { return clock.load(); };
        engine = std::make_unique<KnobEngine> (
            folder, [] {}, nullptr, seams);
    }

    size_t count (const std::string& start)
    {
        std::lock_guard<std::mutex> hold (lock);
        return countStarting (lines, start);
    }
    // Gives an empty string when no line matches, so comparing the result with a full expected
    // line fails the check instead of crashing.
    std::string first (const std::string& start)
    {
        std::lock_guard<std::mutex> hold (lock);
        for (const auto& l : lines)
            if (l.rfind (start, 0) == 0)
                return l;
        return {};
    }
};

// Writes the same 32 zero bytes for any key and message, so the engine's self-test cannot get the
// digest it expects. The engine object is still built, but it does not serve.
void brokenHmac (const uint8_t*, size_t, const uint8_t*, size_t, uint8_t* out) { std::fill (out, out + 32, uint8_t (0)); }

// The folder the engine uses when it is constructed with an empty File; a base folder passed to
// the constructor takes its place.
juce::File knobFolderOf (const TempHome& home) { return home.home().getChildFile (".config/RezovErizo/knob"); }
} // namespace

TEST (KnobEngineConstruction, HostIdentityFiles)
{
    // The text returned for a failed authentication cannot match the "h1" pattern below, so a
    // replaced file with a bad MAC fails the test as well as one with bad content.
    const auto content = [] (const juce::File& f) {
        auto read = readAuthenticatedFile (f, KnobFileLabel::hostId);
        return read.ok ? read.content : std::string ("(not authenticated)");
    };
    // Thirty-two digits make 16 bytes, from 0x01 to 0xef; those two ends are checked in the loaded
    // identity below.
    const std::string upper = "h1 0123456789ABCDEF0123456789ABCDEF";
    struct Case
    {
        const char* name;
        std::string written; // empty: no file
        bool reported;       // the unreadable-file line
        bool replaced;
    };
    // A missing file is replaced without the unreadable-file line. The 31-digit file carries a
    // valid MAC, so it is refused for its content alone. Upper-case digits are accepted as they
    // are, and the file is not rewritten in lower case.
    const std::vector<Case> cases {
        { "no host_id.dat", "", false, true },
        { "31 digits", "h1 0123456789abcdef0123456789abcde", true, true },
        { "upper-case digits", upper, false, false },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        const auto file = knobFolderOf (home).getChildFile ("host_id.dat");
        if (! c.written.empty())
        {
            ASSERT_TRUE (knobFolderOf (home).createDirectory());
            ASSERT_TRUE (writeAuthenticatedFile (file, c.written, KnobFileLabel::hostId));
        }
        // The raw text, MAC included, so the comparison below also catches a rewrite that keeps
        // the same identity.
        const auto before = file.loadFileAsString();
        TracedEngine t;
        ASSERT_TRUE (t.engine->isServing()) << c.name;
        EXPECT_EQ (t.count ("pairing store: host_id.dat is unreadable or its MAC does not verify"), c.reported ? 1u : 0u) << c.name;
        EXPECT_EQ (t.count ("pairing store: new host identity "), c.replaced ? 1u : 0u) << c.name;
        if (c.replaced)
        {
            EXPECT_TRUE (std::regex_match (content (file), std::regex ("h1 [0-9a-f]{32}"))) << c.name << ": " << content (file);
            // The trace shows the first eight of the 32 digits: substr (3, 8) skips "h1 " and
            // takes the next eight characters.
            EXPECT_EQ (t.first ("pairing store: new host identity "),
                       "pairing store: new host identity " + content (file).substr (3, 8) + "...");
        }
        else
        {
            EXPECT_EQ (file.loadFileAsString(), before) << c.name << ": the file is not rewritten";
            EXPECT_EQ (t.engine->store().hostIdentity[0], 0x01);
            EXPECT_EQ (t.engine->store().hostIdentity[15], 0xef);
        }
    }
}

TEST (KnobEngineConstruction, AFileWhereTheKnobFolderGoesServesNothingAndIsDestroyedQuietly)
{
    TempHome home;
    const auto base = home.home().getChildFile ("base");
    ASSERT_TRUE (base.createDirectory());
    // An ordinary file with the folder's name makes creating the folder fail whatever rights the
    // user running the test has.
    ASSERT_TRUE (base.getChildFile ("knob").replaceWithText ("not a folder"));
    {
        TracedEngine t (base);
        EXPECT_FALSE (t.engine->isServing());
        EXPECT_FALSE (t.serverMade);
        EXPECT_EQ (t.first ("pairing store: cannot create "),
                   "pairing store: cannot create " + base.getChildFile ("knob").getFullPathName().toStdString() + ": Not a directory");
        EXPECT_EQ (t.count ("knob: pairing store unusable " + dash + " the knob will not be served"), 1u);
        EXPECT_EQ (t.count ("knob: engine up"), 0u);
    }
    // Looked at after the engine is gone, so anything written by its destructor would show up too.
    // The blocking file must be untouched and still the only entry.
    EXPECT_EQ (base.getChildFile ("knob").loadFileAsString(), "not a folder");
    EXPECT_EQ (base.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    // A separate count for hidden names, since the count above leaves them out.
    EXPECT_EQ (base.getNumberOfChildFiles (juce::File::findFilesAndDirectories, ".*"), 0) << "no events file anywhere";
}

TEST (KnobEngineConstruction, AHostIdentityThatCannotBeWrittenServesNothing)
{
    TempHome home;
    // A folder in the way of the identity's temporary file fails the write for any user.
    ASSERT_TRUE (knobFolderOf (home).getChildFile ("host_id.dat.tmp/blocker").create().wasOk());
    {
        TracedEngine t;
        EXPECT_FALSE (t.engine->isServing());
        EXPECT_FALSE (t.serverMade);
        EXPECT_EQ (t.count ("pairing store: could not write " + knobFolderOf (home).getChildFile ("host_id.dat").getFullPathName().toStdString()),
                   1u);
        EXPECT_EQ (t.count ("knob: pairing store unusable " + dash + " the knob will not be served"), 1u);
        EXPECT_EQ (t.engine->notServedReason(), "not served: the host identity "
                                                    + knobFolderOf (home).getChildFile ("host_id.dat").getFullPathName()
                                                    + " can be neither read nor written");
    }
    // The engine has been destroyed by now, and its destructor forces the events log out, so the
    // log read below is complete.
    EXPECT_FALSE (knobFolderOf (home).getChildFile ("host_id.dat").exists());
    // The one line that tells a reader of the log why nothing is served.
    const auto log = knobFolderOf (home).getChildFile ("knob_events.log").loadFileAsString();
    // trimEnd drops the final newline, which addLines would otherwise turn into one more, empty
    // line and so break the count of 1.
    juce::StringArray lines;
    lines.addLines (log.trimEnd());
    ASSERT_EQ (lines.size(), 1) << log;
    EXPECT_TRUE (lines[0].endsWith (" helper not served: host_id.dat can be neither read nor written")) << log;
}

TEST (KnobEngineConstruction, AFailedSelfTestMakesNoFolderAndStartsNothing)
{
    TempHome home;
    TracedEngine t ({}, &brokenHmac);
    EXPECT_FALSE (t.engine->isServing());
    EXPECT_FALSE (t.serverMade);
    // Asking for the first line that begins with "knob: " also proves that no other such line was
    // reported before the failure.
    EXPECT_EQ (t.first ("knob: "), "knob: HMAC-SHA256 / HKDF self-test FAILED " + dash + " the knob will not be served");
    // The self-test comes before any folder is made; the same check after reset shows that
    // destruction does not create the folder either.
    EXPECT_FALSE (home.home().getChildFile (".config/RezovErizo/knob").exists());
    t.engine.reset(); // nothing to stop, nothing to flush
    EXPECT_FALSE (home.home().getChildFile (".config/RezovErizo/knob").exists());
}

TEST (KnobEngineConstruction, ABaseFolderHoldsTheKnobFolderAndItsFiles)
{
    TempHome home;
    // Not created here: the engine has to make this folder as well as the "knob" folder inside it.
    const auto base = home.home().getChildFile ("elsewhere");
    {
        TracedEngine t (base);
        ASSERT_TRUE (t.engine->isServing());
        EXPECT_EQ (t.engine->knobFolder(), base.getChildFile ("knob"));
        EXPECT_EQ (t.engine->store().pairingPath, base.getChildFile ("knob/pairing.dat"));
        EXPECT_EQ (t.engine->store().hostIdentityPath, base.getChildFile ("knob/host_id.dat"));
        EXPECT_TRUE (base.getChildFile ("knob/host_id.dat").existsAsFile());
    }
    // Read after the inner scope has destroyed the engine, because an event may wait in memory
    // until the destructor's forced flush.
    EXPECT_TRUE (base.getChildFile ("knob/knob_events.log").loadFileAsString().contains ("helper started, build "));
    EXPECT_FALSE (knobFolderOf (home).exists()) << "the default knob folder is not made";
}

TEST (KnobEngineConstruction, TheEngineUpLineNamesTheStampSessionAndChannel)
{
    TempHome home;
    TracedEngine t;
    const auto line = t.first ("knob: engine up");
    const std::string stamp (KnobBuildStamp::textOf (t.engine->helperBuildStamp.data()));
    // Room for the eight digits of a 32-bit value and the terminator. The number is not padded: 31
    // appears as 0x1f.
    char session[16];
    std::snprintf (session, sizeof (session), "%x", t.engine->hostSessionId());
    EXPECT_EQ (line, "knob: engine up, protocol v2, local v1, build \"" + stamp + "\", host session 0x" + session
                         + ", channel com.rezoverizo.knob.v1");
}

TEST (KnobEngineConstruction, HostNameFields)
{
    struct Case
    {
        const char* name;
        std::string system, kept;
    };
    const std::string euro = "\xe2\x82\xac";     // three bytes
    const std::string clef = "\xf0\x9d\x84\x9e"; // four bytes
    // The cut falls at 32 bytes but does not split a UTF-8 character. 30 letters and a three-byte
    // character need 33 bytes, so 30 are kept; 29 and three make exactly 32, so the character
    // stays and "yz" goes; 29 and a four-byte character need 33, so 29 are kept. One ".local" is
    // taken off the end in any letter case, while one in the middle stays.
    const std::vector<Case> cases {
        { "40 ASCII characters", std::string (40, 'a'), std::string (32, 'a') },
        { "32nd byte inside a three-byte character", std::string (30, 'b') + euro + "x", std::string (30, 'b') },
        { "a three-byte character ending at byte 32", std::string (29, 'c') + euro + "yz", std::string (29, 'c') + euro },
        { "32nd byte inside a four-byte character", std::string (29, 'd') + clef, std::string (29, 'd') },
        { "last .local only, any case", "studio.local.office.LoCaL", "studio.local.office" },
        { "no .local", "studio", "studio" },
        { "only .local", ".local", "" },
        { "empty", "", "" },
    };
    for (const auto& c : cases)
    {
        std::array<uint8_t, 32> field;
        // Filled with a non-zero byte first, so the check for zeros after the name proves that
        // composeHostName clears the rest of the field itself.
        field.fill (0x55);
        const auto kept = KnobEngine::composeHostName (c.system, field);
        // The return value counts bytes, not characters. At 32 the name fills the field and no
        // zero byte follows it.
        EXPECT_EQ (kept, c.kept.size()) << c.name;
        EXPECT_EQ (std::string (reinterpret_cast<const char*> (field.data()), kept), c.kept) << c.name;
        EXPECT_TRUE (std::all_of (field.begin() + static_cast<std::ptrdiff_t> (kept), field.end(), [] (uint8_t b) { return b == 0; }))
            << c.name;
    }
}

// The real gethostname, in a UTS namespace of the test's own with the name set by
// `hostname` (or by Python where `hostname` refuses the name: non-ASCII, empty).
TEST (KnobEngineConstruction, HostNameRowsUnderTheirOwnHostName)
{
    // Mapping the user to root in a new user namespace is what permits setting a host name there,
    // and some systems forbid it. The test is then skipped, as its rows could not be set up.
    if (::system ("unshare -r --uts true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "unshare -r --uts does not work here";
    struct Case
    {
        const char* name;
        std::string system, kept;
        bool byHostnameCommand;
    };
    const std::string euro = "\xe2\x82\xac";
    const std::vector<Case> cases {
        { "40 ASCII characters", std::string (40, 'k'), std::string (32, 'k'), true },
        { "a 32nd byte inside a three-byte character", std::string (30, 'm') + euro, std::string (30, 'm'), false },
        { "the last .local", "Studio.local.Office.LOCAL", "Studio.local.Office", true },
        { "empty", "", "", false },
    };
    for (const auto& c : cases)
    {
        TempHome home;
        // Python gets the name as hex digits, so non-ASCII bytes pass through two levels of shell
        // quoting unchanged.
        const std::string setName = c.byHostnameCommand
                                      ? "hostname " + quoted (c.system)
                                      : "/usr/bin/python3 -c 'import socket,sys; socket.sethostname(bytes.fromhex(sys.argv[1]))' "
                                            + quoted (hexOf (c.system));
        // The outer shell passes the single quotes on inside the double quotes, and the inner sh
        // applies them. If setting the name fails, && keeps the probe from running, so the counts
        // below are 0 rather than taken under the machine's own name. KNOB_ENGINE_PROBE is a
        // string literal joined to its neighbours.
        const auto lines = outputLines ("unshare -r --uts sh -c \"" + setName + " && exec " KNOB_ENGINE_PROBE "\"");
        // The probe prints the whole 32-byte field as 64 hex digits. A kept name of 30 bytes gives
        // 60 digits, followed here by 4 zeros.
        const auto field = hexOf (c.kept) + std::string (64 - 2 * c.kept.size(), '0');
        EXPECT_EQ (countStarting (lines, "engine 1 serving 1 host " + field), 1u) << c.name;
        if (c.kept.empty())
            EXPECT_EQ (countStarting (lines, "trace: knob: this computer reports no name " + dash
                                                 + " the knob's Host row will say 'Bound'"),
                       1u)
                << c.name;
        else
            EXPECT_EQ (countStarting (lines, "trace: knob: this computer's name for the knob's Host row: \"" + c.kept + "\" ("
                                                 + std::to_string (c.kept.size()) + " of 32 bytes)"),
                       1u)
                << c.name;
    }
}

TEST (KnobEngineConstruction, AMissingOrFolderOrskelRunsNoChildButTheChannelServes)
{
    TempHome home;
    // The copied probe gets a program folder of its own in which "Orskel" is a directory. The
    // engine looks beside the running program, so the copy meets the folder while the built probe
    // meets no entry at all.
    const auto copyFolder = home.home().getChildFile ("program");
    ASSERT_TRUE (copyFolder.createDirectory());
    const auto copy = copyFolder.getChildFile ("knob_engine_probe");
    ASSERT_TRUE (juce::File (KNOB_ENGINE_PROBE).copyFileTo (copy));
    ASSERT_TRUE (copy.setExecutePermission (true));
    ASSERT_TRUE (copyFolder.getChildFile ("Orskel").createDirectory());

    for (const auto& program : { juce::File (KNOB_ENGINE_PROBE), copy })
    {
        // With --wait-serving the probe holds its engine until the serving line is reported.
        // Otherwise it could destroy the engine before that line, or a spawn line, had a chance to
        // appear.
        const auto lines = outputLines (quoted (program.getFullPathName().toStdString()) + " --wait-serving");
        // Both programs must report the same "is missing" line: a directory with the right name
        // does not count as a link executable.
        const auto orskel = program.getSiblingFile ("Orskel").getFullPathName().toStdString();
        EXPECT_EQ (countStarting (lines, "trace: knob child: " + orskel + " is missing " + dash + " no device transports will run"),
                   1u)
            << orskel;
        EXPECT_EQ (countStarting (lines, "trace: knob: serving com.rezoverizo.knob.v1"), 1u) << orskel;
        EXPECT_EQ (countStarting (lines, "trace: knob child: spawned"), 0u) << orskel;
    }
}

// The tidying of older folders runs in the first engine of a process only; a second
// engine in the same process runs every other step again, the self-test too.
TEST (KnobEngineConstruction, TheFirstEngineOfAProcessTidiesOlderFoldersTheSecondOnlyRunsItsChecks)
{
    TempHome home;
    const auto shared = home.home().getChildFile (".config/RezovErizo");
    const auto logs = shared.getChildFile ("Logs");
    const auto older = home.home().getChildFile (".local/share/RezovErizo/Logs");
    const auto vasq = shared.getChildFile ("Vasq");
    ASSERT_TRUE (older.createDirectory() && logs.createDirectory() && vasq.createDirectory());
    for (const auto* name : { "tilmet.log", ".hidden_note", "same.txt" })
        ASSERT_TRUE (older.getChildFile (name).replaceWithText (juce::String ("old ") + name));
    // Same name but different text in both folders, so the contents show which file survived: the
    // current one stays and the older one is left where it was.
    ASSERT_TRUE (logs.getChildFile ("same.txt").replaceWithText ("current"));
    ASSERT_TRUE (older.getChildFile ("a folder").createDirectory());
    ASSERT_TRUE (vasq.getChildFile ("crash_consent.txt").replaceWithText ("yes"));
    // Of these four, only wizard_run.log is expected to move to Logs.
    for (const auto* name : { "wizard_run.log", "host.log", "settings.json", "wizard.hold" })
        ASSERT_TRUE (vasq.getChildFile (name).replaceWithText (name));

    // The probe writes this file after the first engine is gone and before the second is made, in
    // a folder that the first engine tidied. If it is still there at the end, no second tidying
    // took place.
    const auto between = older.getChildFile ("between.log");
    // Both engines run in one probe process, since the tidying happens once per process. Breaking
    // the self-test from engine 2 on makes that engine's own run of it visible as a failure line.
    const auto lines = outputLines (std::string (KNOB_ENGINE_PROBE) + " --engines 2 --break-self-test-from 2 --touch-between "
                                    + quoted (between.getFullPathName().toStdString()));

    EXPECT_EQ (logs.getChildFile ("tilmet.log").loadFileAsString(), "old tilmet.log");
    EXPECT_EQ (logs.getChildFile (".hidden_note").loadFileAsString(), "old .hidden_note");
    EXPECT_EQ (logs.getChildFile ("same.txt").loadFileAsString(), "current");
    EXPECT_EQ (older.getChildFile ("same.txt").loadFileAsString(), "old same.txt") << "a taken name stays behind";
    EXPECT_TRUE (older.getChildFile ("a folder").isDirectory()) << "folders are not moved";
    EXPECT_EQ (shared.getChildFile ("crash_consent.txt").loadFileAsString(), "yes");
    EXPECT_EQ (logs.getChildFile ("wizard_run.log").loadFileAsString(), "wizard_run.log");
    for (const auto* name : { "host.log", "settings.json", "wizard.hold" })
        EXPECT_TRUE (vasq.getChildFile (name).existsAsFile()) << name << " is the desktop host's own";

    EXPECT_EQ (countStarting (lines, "engine 1 serving 1"), 1u);
    EXPECT_EQ (countStarting (lines, "engine 2 serving 0"), 1u);
    EXPECT_EQ (countStarting (lines, "trace: knob: HMAC-SHA256 / HKDF self-test FAILED"), 1u) << "the second engine ran it";
    EXPECT_TRUE (between.existsAsFile()) << "the second engine did not tidy again";
}

TEST (KnobEngineConstruction, EmptyOlderFoldersAreDeletedAfterTheirFilesMoved)
{
    TempHome home;
    const auto shared = home.home().getChildFile (".config/RezovErizo");
    const auto older = home.home().getChildFile (".local/share/RezovErizo/Logs");
    const auto vasq = shared.getChildFile ("Vasq");
    ASSERT_TRUE (older.createDirectory() && vasq.createDirectory());
    ASSERT_TRUE (older.getChildFile ("one.log").replaceWithText ("1"));
    ASSERT_TRUE (vasq.getChildFile ("two.log").replaceWithText ("2"));
    const auto lines = outputLines (KNOB_ENGINE_PROBE);
    EXPECT_EQ (countStarting (lines, "engine 1 serving 1"), 1u);
    // Here the files moved leave nothing behind, so both source folders go. In the test above,
    // leftover files and a subfolder keep them in place.
    EXPECT_FALSE (older.exists());
    EXPECT_FALSE (vasq.exists());
    // The test did not make this Logs folder; moving the files has to create it.
    EXPECT_TRUE (shared.getChildFile ("Logs/one.log").existsAsFile());
    EXPECT_TRUE (shared.getChildFile ("Logs/two.log").existsAsFile());
}

namespace
{
/** An engine stopped at its self-test has no thread: the test drives its link-child
    record itself, with real shell children. */
struct ChildBench
{
    // Declared first so that the temporary home is in place before folder and the engine are made,
    // and is removed after the engine has been destroyed.
    TempHome home;
    juce::File folder = home.home().getChildFile ("children");
    std::unique_ptr<TracedEngine> traced;
    // Points into the engine that traced owns; not to be used once that engine is gone.
    KnobEngine::ChildSupervisor* child = nullptr;

    explicit ChildBench (bool fakeClock = false)
    {
        folder.createDirectory();
        traced = std::make_unique<TracedEngine> (juce::File(), &brokenHmac, fakeClock);
        child = &traced->engine->childSupervisor();
    }
    ~ChildBench()
    {
        // Runs before the members are destroyed, while the supervisor still exists. With no child
        // running terminateChild changes nothing, so tests that have already ended theirs are
        // unaffected.
        child->terminateChild ("shutdown", 0, 0);
        child->cancelExitWatch();
    }

    /** Spawns a shell script as the child; it writes "ready" beside itself first. */
    void spawn (const std::string& body)
    {
        const auto script = folder.getChildFile ("child.sh");
        const auto ready = folder.getChildFile ("ready");
        // A file left by an earlier spawn would let waitReady return before the new script has
        // reached its ready line.
        ready.deleteFile();
        // The token is read first: a child that ended before it was written would fail the spawn.
        script.replaceWithText ("#!/bin/sh\nhead -c 16 >/dev/null\n" + body + "\n", false, false, "\n");
        script.setExecutePermission (true);
        child->programPath = script.getFullPathName();
        // Clears any backoff left by an earlier child, so the supervise call below spawns at once.
        // The time passed to it is held at 0 or more so that it is not before this value.
        child->nextSpawnAt = 0;
        child->supervise (std::max<int64_t> (traced->engine->now(), 0));
        // A fatal assertion in a helper returns from the helper, not from the test. The last
        // traced line is added to the message because it is the likeliest to tell why the spawn
        // failed.
        ASSERT_TRUE (child->running) << (traced->lines.empty() ? std::string() : traced->lines.back());
    }
    bool waitReady()
    {
        return waitUntil ([&] { return folder.getChildFile ("ready").existsAsFile(); }, 30000);
    }
    // spawn does not add this itself: a test that calls waitReady puts it in the script body where
    // it is needed, for instance after a trap. The closing "; " lets the rest of the body follow
    // on the same line.
    std::string readyLine() const { return "echo > '" + folder.getChildFile ("ready").getFullPathName().toStdString() + "'; "; }
};
} // namespace

TEST (KnobLinkChild, HowEachChildEndsIsRecorded)
{
    struct Case
    {
        const char* name;
        std::string body; // after the ready line
        int grace;
        int code;
        std::string traced;
    };
    // A death by signal is recorded as 128 plus its number: 128 + 15 = 143 for SIGTERM and 128 + 9
    // = 137 for SIGKILL. exec puts sleep in the shell's own process, so the signal hits the
    // recorded pid; an ignored SIGTERM stays ignored across exec, which forces the SIGKILL. A
    // grace of 0 sends SIGTERM without waiting first.
    const std::vector<Case> cases {
        { "exits within the grace", "exit 7", 1000, 7, "knob child: its channel closed and it exited by itself (channel closed)" },
        { "ignores SIGTERM", "trap '' TERM; exec sleep 60", 0, 137, "knob child: terminating (channel closed)" },
        { "ends on SIGTERM", "exec sleep 60", 0, 143, "knob child: terminating (channel closed)" },
    };
    for (const auto& c : cases)
    {
        ChildBench bench;
        // For the trap row this text only selects the branch; the script is spelled out there so
        // that the ready line can go between the trap and the sleep.
        const auto& body = c.body;
        // The ready line comes after the trap, so SIGTERM never meets a shell without it.
        if (body.rfind ("trap", 0) == 0)
            bench.spawn ("trap '' TERM; " + bench.readyLine() + "exec sleep 60");
        else
            bench.spawn (bench.readyLine() + body);
        ASSERT_TRUE (bench.waitReady()) << c.name;
        if (c.grace > 0) // it has ended (not reaped) before the grace begins, however loaded the machine
            ASSERT_TRUE (waitUntil (
                [&] {
                    // WNOWAIT leaves the exit status in place for terminateChild to collect. With
                    // WNOHANG, waitid also returns 0 when the child has not ended, so info starts
                    // zeroed and si_pid decides.
                    siginfo_t info {};
                    return ::waitid (P_PID, static_cast<id_t> (bench.child->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                        && info.si_pid == bench.child->pid;
                },
                30000));
        const auto started = std::chrono::steady_clock::now();
        bench.child->terminateChild ("channel closed", c.grace, 0);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE (bench.child->running) << c.name;
        EXPECT_FALSE (bench.child->lingering) << c.name;
        EXPECT_EQ (bench.child->pid, 0) << c.name;
        EXPECT_EQ (bench.child->exitCount, 1) << c.name;
        EXPECT_EQ (bench.child->lastExitCode, c.code) << c.name;
        EXPECT_EQ (bench.traced->count (c.traced), 1u) << c.name;
        EXPECT_EQ (bench.traced->count ("knob child: exited (code " + std::to_string (c.code) + ") after "), 1u) << c.name;
        if (c.code == 137)
            EXPECT_GE (took, std::chrono::milliseconds (2000)) << "twenty polls 100 ms apart before SIGKILL";
        if (c.code == 7)
            EXPECT_EQ (bench.traced->count ("knob child: terminating"), 0u) << "no signal was sent";
    }
}

TEST (KnobLinkChild, AChildThatCannotBeWaitedForIsRecordedWithAnUnknownCode)
{
    ChildBench bench;
    bench.spawn (bench.readyLine() + "exit 5");
    ASSERT_TRUE (bench.waitReady());
    // Without WNOHANG this wait blocks until the script has ended and takes its status away. The
    // supervisor's own wait then finds no such child, so the 5 is lost and the unknown code is
    // recorded.
    int status = 0;
    ASSERT_EQ (::waitpid (bench.child->pid, &status, 0), bench.child->pid); // reaped behind its back
    bench.child->terminateChild ("channel closed", 1000, 0);
    EXPECT_FALSE (bench.child->running);
    EXPECT_EQ (bench.child->lastExitCode, KnobEngine::ChildSupervisor::unknownExitCode);
    EXPECT_EQ (bench.traced->count ("knob child: exited (code unknown) after "), 1u);
    EXPECT_EQ (bench.child->attempts, 1) << "the backoff rule is unchanged";
}

TEST (KnobLinkChild, ExitRecordsAndTerminatingWithNoChild)
{
    ChildBench bench (true);
    // No process is involved: the record is fed by hand. 11999 - 10000 is 1999 ms, reported as 1 s
    // because the seconds are cut off, not rounded.
    bench.child->spawnedAt = 10000;
    bench.child->noteChildExit (3, 11999);
    EXPECT_EQ (bench.traced->count ("knob child: exited (code 3) after 1 s"), 1u);
    EXPECT_EQ (bench.child->exitCount, 1);
    EXPECT_EQ (bench.child->lastExitCode, 3);

    // Values that a child's end would alter, so the checks below show that terminating with no
    // child leaves the backoff, the exit count and the trace alone.
    bench.child->attempts = 4;
    bench.child->nextSpawnAt = 12345;
    const auto tracedBefore = bench.traced->lines.size();
    bench.child->terminateChild ("shutdown", 1000, 20000);
    EXPECT_EQ (bench.child->attempts, 4);
    EXPECT_EQ (bench.child->nextSpawnAt, 12345);
    EXPECT_EQ (bench.child->exitCount, 1);
    EXPECT_EQ (bench.traced->lines.size(), tracedBefore);
}

TEST (KnobLinkChild, BackoffsAfterEachEndStayInTheirRangesAndAttemptsStopAt30)
{
    ChildBench bench (true);
    std::vector<int64_t> delays;
    // Goes past 30 ends so that the last four show attempts standing still at the limit.
    for (int end = 1; end <= 34; ++end)
    {
        // Moves the clock just past the delay that the last end set. It then stands still through
        // the spawn and the end, so the difference taken below is exactly the new delay.
        bench.traced->clock.store (bench.child->nextSpawnAt + 1);
        bench.spawn ("exec sleep 60");
        bench.child->terminateChild ("shutdown", 0, 0);
        ASSERT_FALSE (bench.child->running);
        delays.push_back (bench.child->nextSpawnAt - bench.traced->clock.load());
        EXPECT_LE (bench.child->attempts, 30);
    }
    EXPECT_EQ (bench.child->attempts, 30);
    struct Range
    {
        int64_t low, high;
    };
    for (size_t i = 0; i < delays.size(); ++i)
    {
        // Each range starts at twice the one before: 500, 1000, 2000, 4000, 8000. From the sixth
        // end on it stays at 15000 to 29941. For i = 2 the shifts give 1000 << 1 = 2000 and (2000
        // << 1) - 8 = 3992. The delays are random within a range, so the test checks bounds rather
        // than exact values.
        const auto range = i == 0 ? Range { 500, 998 }
                         : i == 4 ? Range { 8000, 15968 }
                         : i >= 5 ? Range { 15000, 29941 }
                                  : Range { 1000 << (i - 1), (2000 << (i - 1)) - (i == 1 ? 4 : i == 2 ? 8
                                                                                                      : 16) };
        EXPECT_GE (delays[i], range.low) << "end " << i + 1;
        EXPECT_LE (delays[i], range.high) << "end " << i + 1;
    }
}

TEST (KnobLinkChild, CancellingAWatchWhoseHandlerRunsWaitsForTheHandler)
{
    ChildBench bench;
    // wake is also called directly on the spawning thread. Blocking there would hang the test
    // before the watch could fire, so the handler returns at once for this thread.
    const auto testThread = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, release = false, finished = false, finishedBeforeCancelReturned = false;
    bench.child->wake = [&] {
        if (std::this_thread::get_id() == testThread)
            return; // the spawn's own "already exited?" check
        std::unique_lock<std::mutex> hold (lock);
        entered = true;
        changed.notify_all();
        // Waiting releases the lock, so the test can see entered and later set release while the
        // handler is still running.
        changed.wait (hold, [&] { return release; });
        finished = true;
    };
    bench.spawn ("exit 0");
    {
        std::unique_lock<std::mutex> hold (lock);
        ASSERT_TRUE (changed.wait_for (hold, std::chrono::seconds (30), [&] { return entered; }));
    }
    // Atomic because the test reads it without the lock while the canceller may be writing it.
    std::atomic<bool> cancelReturned { false };
    std::thread canceller ([&] {
        bench.child->cancelExitWatch();
        std::lock_guard<std::mutex> hold (lock);
        // Copied the moment the cancel returns. Had it not waited for the handler, finished could
        // still be false here.
        finishedBeforeCancelReturned = finished;
        cancelReturned = true;
    });
    std::this_thread::sleep_for (std::chrono::milliseconds (100)); // lets the cancel begin; not a check
    // The handler cannot finish before release is set, so a cancel that has already returned did
    // not wait for it.
    EXPECT_FALSE (cancelReturned.load());
    {
        // release changes under the lock, so the handler cannot miss the notification between
        // testing the condition and going to sleep.
        std::lock_guard<std::mutex> hold (lock);
        release = true;
        changed.notify_all();
    }
    // After the join the canceller's plain bool can be read without the lock.
    canceller.join();
    EXPECT_TRUE (finishedBeforeCancelReturned);
    EXPECT_FALSE (bench.child->exitWatchArmed);
}

// The destructor's order: the engine thread, the link child, the local service, then the
// forced flush of the events log and the writer.
TEST (KnobEngineConstruction, TheDestructorEndsTheChildThenTheServiceThenFlushes)
{
    struct OrderedServer : FakeKnobIpcServer
    {
        std::function<void()> onStop;
        void stop() override
        {
            // Empty until the engine runs and the test installs its hook. The hook comes before
            // the base class's stop, so it sees the state at the moment the engine begins to stop
            // the service.
            if (onStop)
                onStop();
            FakeKnobIpcServer::stop();
        }
    };
    TempHome home; // no local service there: the simulated child ends by itself soon
    std::atomic<int64_t> clock { 5000 };
    std::atomic<int> passes { 0 };
    // onPass copies the fact into an atomic so that the test thread need not read the supervisor's
    // plain counter while the engine thread changes it.
    std::atomic<bool> spawned { false }; // the supervisor's count, read on the engine thread
    OrderedServer* server = nullptr;
    KnobEngine::Seams seams;
    seams.makeIpcServer = [&server] {
        auto made = std::make_unique<OrderedServer>();
        server = made.get();
        return made;
    };
    seams.clockMs = [&clock] { return clock.load(); };
    seams.onPass = [&passes, &spawned] (KnobEngine& e, int64_t) {
        spawned = e.childSupervisor().spawnCount > 0;
        passes.fetch_add (1);
    };
    auto engine = std::make_unique<KnobEngine> (
        juce::File(), [] {}, nullptr, seams);
    ASSERT_TRUE (engine->isServing());
    ASSERT_TRUE (waitUntil ([&] { return spawned.load() && passes.load() > 2; }, 30000));
    const auto logFile = engine->knobFolder().getChildFile ("knob_events.log");
    // Waits for the first flush to be over, so that the event logged next is not carried out by
    // it.
    ASSERT_TRUE (waitUntil ([&] { return logFile.loadFileAsString().contains ("helper started"); }, 30000));
    engine->logEvent ("test", "said just before the end"); // the clock stands still: no flush is due

    // Each starts at the value that fails its check below, so the test cannot pass if stop is
    // never called.
    bool childGoneAtStop = false, flushedBeforeStop = true;
    int passesAtStop = -1;
    auto& child = engine->childSupervisor();
    // Runs inside engine.reset(), where the supervisor behind child must still exist. It captures
    // the test's locals by reference, and they outlive the engine.
    server->onStop = [&] {
        childGoneAtStop = ! child.running && child.pid == 0;
        flushedBeforeStop = logFile.loadFileAsString().contains ("said just before the end");
        passesAtStop = passes.load();
    };
    engine.reset();
    EXPECT_TRUE (childGoneAtStop);
    EXPECT_FALSE (flushedBeforeStop);
    // Equal counts mean that no loop pass ran between the service's stop and the end of the
    // destructor.
    EXPECT_EQ (passesAtStop, passes.load()) << "the engine thread had ended";
    // The event was absent from the file when the service stopped and is there now, so the flush
    // came after the stop.
    EXPECT_TRUE (logFile.loadFileAsString().contains ("said just before the end"));
}

// The destructor waits 5000 ms for the engine thread. A loop pass that never returns
// still holds the engine, so nothing of it is freed: the helper records why in its events
// log and ends with its own exit code, rather than hang or free what the thread uses.
TEST (KnobEngineConstruction, AnEngineThreadThatOverrunsTheStopBoundEndsTheHelperWithItsLogWritten)
{
    TempHome home;
    std::string out;
    // The pipe is read here rather than through outputLines because this test needs the exit
    // status, which that helper drops. The value -1 stands until pclose gives the real one.
    int status = -1;
    if (FILE* pipe = ::popen (KNOB_ENGINE_PROBE " --stall-at-quit", "r"))
    {
        char buffer[4096];
        while (const auto got = std::fread (buffer, 1, sizeof (buffer), pipe))
            out.append (buffer, got);
        status = ::pclose (pipe);
    }
    // pclose returns a wait status, not an exit code. WEXITSTATUS means something only after
    // WIFEXITED has confirmed a normal exit.
    ASSERT_TRUE (WIFEXITED (status)) << out;
    EXPECT_EQ (WEXITSTATUS (status), KnobEngine::kOverdueEngineExitCode) << out;
    EXPECT_NE (out.find ("probe: a pass hangs"), std::string::npos) << out;
    // The probe prints this line just after the engine's scope ends, so its absence shows that the
    // destructor did not return.
    EXPECT_EQ (out.find ("probe: the engine was destroyed"), std::string::npos) << out;
    EXPECT_NE (out.find ("trace: knob: the engine thread did not end within 5000 ms " + dash + " the helper quits now"),
               std::string::npos)
        << out;
    // The process ended without finishing the destructor, so finding the reason in the file shows
    // that the log was written out before the exit.
    const auto log = home.home().getChildFile (".config/RezovErizo/knob/knob_events.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("helper engine thread did not end within 5000 ms - the helper quits")) << log;
}

/*
 * Exercises KnobPairingStore on real files: which contents it loads, which it treats as damaged,
 * and what its edits leave in memory and on disk. Each test has a temporary folder with a machine
 * identity of its own and fixture files that a Python script writes for that identity. A test
 * copies a fixture over the pairing file, calls load, and then looks at the public fields, the
 * collected trace lines or the file text. The machine identity is shared by the whole process, so
 * two of these folders cannot be in use at once with different machines.
 */
#include "knob/agent/knob_authenticated_file.h"
#include "knob/agent/knob_pairing_store.h"
#include "platform/machine_identity.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <regex>
#include <sys/stat.h>

using namespace RezovErizo;

namespace
{
/** A knob folder of its own, this test's machine identity, and the fixture files written
    for that identity by the script in tests/support. */
class StoreFolder
{
public:
    // The machine is set before the script runs, because the script gets the identity as its last
    // argument and the fixtures verify only under it. A failing script is reported with EXPECT,
    // since gtest's ASSERT macros cannot be used in a constructor.
    explicit StoreFolder (const juce::String& machine = "machine-one")
    {
        base = root.getFile().getChildFile ("RezovErizo");
        base.getChildFile ("knob").createDirectory();
        useMachine (machine);
        fixtures = root.getFile().getChildFile ("fixtures");
        const auto command = juce::String ("/usr/bin/python3 '") + KNOB_STORE_FIXTURES + "' '" + fixtures.getFullPathName()
                             + "' '" + Platform::machineIdentity() + "'";
        EXPECT_EQ (std::system (command.toRawUTF8()), 0);
        store.setFolders (base);
        // Captures this, so the folder object must not be moved while its store is in use.
        store.trace = [this] (const juce::String& line) { traces.add (line); };
    }

    // Restores the default list of identity files and drops the cached value; otherwise the next
    // test would go on with an identity from a folder that is gone.
    ~StoreFolder()
    {
        Platform::setMachineIdFiles ({});
        forgetCachedMachineIdentity();
    }

    // Switches the identity for the rest of the test. The cached value is dropped last, so that
    // the next read goes to the new file.
    void useMachine (const juce::String& machine)
    {
        const auto file = root.getFile().getChildFile ("machine-id-" + machine);
        file.replaceWithText (machine + "\n");
        Platform::setMachineIdFiles ({ file });
        forgetCachedMachineIdentity();
    }

    // Replaces whatever the pairing file held, but the store sees it only at the next load. A
    // failed ASSERT returns from this function and not from the test that called it.
    void install (const juce::String& fixture)
    {
        ASSERT_TRUE (fixtures.getChildFile (fixture + ".dat").copyFileTo (store.pairingPath)) << fixture;
    }

    juce::String pairingText() const { return store.pairingPath.loadFileAsString(); }

    // Compares only the start of a line, so tests can leave out paths and other varying ends.
    // Lines pile up for the life of the folder, so a match may come from an earlier step.
    bool traced (const juce::String& start) const
    {
        for (const auto& t : traces)
            if (t.startsWith (start))
                return true;
        return false;
    }

    juce::TemporaryFile root { juce::File(), juce::TemporaryFile::useHiddenFile };
    juce::File base, fixtures;
    KnobPairingStore store;
    juce::StringArray traces;
};

// Reads 16 hex digits in text order, so "ab00cd0000000101" gives 0xab first and 0x01 last.
KnobPairingStore::Id idOf (const std::string& hex)
{
    KnobPairingStore::Id id {};
    for (size_t i = 0; i < 8; ++i)
        id[i] = static_cast<uint8_t> (std::stoul (hex.substr (2 * i, 2), nullptr, 16));
    return id;
}

// The id that stands for knob n in these tests: n = 1 gives "ab00cd0000000101" and n = 11 gives
// "ab00cd0000000b0b". The buffer holds 16 digits and the terminating zero.
std::string id (int n)
{
    char text[17];
    std::snprintf (text, sizeof (text), "%016llx", 0xAB00CD0000000000ull + static_cast<unsigned long long> (n) * 0x0101u);
    return text;
}

// The form a save must have: "k6", the active id and the count, then for each record an id, a
// 32-byte key, a number, a carrier from 1 to 3, another number, an address or "-", a flag and a
// digit. The second line is a 32-byte MAC. Only lower-case hex matches.
const std::regex savedForm (R"(^k6 [0-9a-f]{16} \d+( [0-9a-f]{16} [0-9a-f]{64} -?\d+ [123] -?\d+ (-|[0-9a-f]{12}0) [01] \d)*\n[0-9a-f]{64}\n$)");
} // namespace

TEST (KnobPairingStore, LoadsEveryFormatAndRefusesWhatItCannotTrust)
{
    struct Case
    {
        const char* fixture;
        bool damaged;
        size_t count;
        std::string active; // empty: none
    };
    // In each damaged row the count is 0 and no knob is active: a refused file yields nothing at
    // all, not the records before the fault.
    const Case cases[] = {
        { "k6_two", false, 2, id (1) },
        { "k5_one", false, 1, "" },
        { "k4_one", false, 1, "" },
        { "k3_one", false, 1, id (6) },
        { "k2", false, 1, id (7) },
        { "k6_empty", false, 0, "" },
        { "k6_ten", false, 10, "" },
        { "k6_eleven", true, 0, "" },
        { "k6_count_011", true, 0, "" },
        { "k6_count_01", false, 1, "" },
        { "k6_upper_hex", false, 1, id (11) },
        { "k6_mac_spaces", false, 2, "" },
        { "k6_crlf", false, 2, "" },
        { "k6_trailing_space", true, 0, "" },
        { "k6_active_unknown", true, 0, "" },
        { "k6_zero_id", true, 0, "" },
        { "k6_same_id_twice", true, 0, "" },
        { "k6_zero_address", true, 0, "" },
        { "k6_random_address_type", true, 0, "" },
        { "k6_carrier_4", true, 0, "" },
        { "k6_signed_time", true, 0, "" },
        { "k6_time_too_big", true, 0, "" },
        { "k6_time_largest", false, 1, "" },
        { "k7_newer", true, 0, "" },
        { "k6_changed_byte", true, 0, "" },
        { "k6_three_lines", true, 0, "" },
    };
    // One store serves all the cases, so each load must also replace what the one before it left.
    // After k6_two, for example, the active knob has to be cleared for k5_one.
    StoreFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fixture);
        folder.install (c.fixture);
        folder.store.load();
        EXPECT_EQ (folder.store.damaged, c.damaged);
        EXPECT_EQ (folder.store.records.size(), c.count);
        if (c.active.empty())
            EXPECT_TRUE (KnobPairingStore::isNone (folder.store.active.data()));
        else
            EXPECT_EQ (folder.store.active, idOf (c.active));
    }
}

TEST (KnobPairingStore, ReadsEveryFieldAndFillsWhatOlderFormatsLack)
{
    StoreFolder folder;
    auto& store = folder.store;

    folder.install ("k6_two");
    store.load();
    // Stops here when the count is wrong, because indexing past the end of records would be
    // undefined.
    ASSERT_EQ (store.records.size(), 2u);
    const auto& first = store.records[0];
    EXPECT_EQ (first.id, idOf (id (1)));
    EXPECT_EQ (first.key[0], 0x02);
    EXPECT_EQ (first.pairedAt, 1700000000001);
    EXPECT_EQ (first.carrier, 2);
    EXPECT_TRUE (first.hasAddress);
    EXPECT_EQ (first.address, (std::array<uint8_t, 6> { 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6 }));
    EXPECT_TRUE (first.bonded);
    EXPECT_EQ (first.armsSpent, 2);
    // The trace names the carrier as well: carrier 2 of the first record is printed as "(ble)".
    EXPECT_TRUE (folder.traced (juce::String ("pairing store: 2 knob(s) known: ") + id (1).c_str() + " (ble), " + id (2).c_str()
                                + " (wifi); active " + id (1).c_str()));

    folder.install ("k4_one");
    store.load();
    ASSERT_EQ (store.records.size(), 1u);
    EXPECT_EQ (store.records[0].lastSeen, 1700000009999);
    EXPECT_FALSE (store.records[0].hasAddress);

    // k3: last seen is the paired time, no Bluetooth facts; the next save writes k6.
    folder.install ("k3_one");
    store.load();
    ASSERT_EQ (store.records.size(), 1u);
    EXPECT_EQ (store.records[0].lastSeen, store.records[0].pairedAt);
    EXPECT_FALSE (store.records[0].bonded);
    ASSERT_TRUE (store.save());
    EXPECT_TRUE (std::regex_match (folder.pairingText().toStdString(), savedForm));
    EXPECT_TRUE (folder.pairingText().startsWith ("k6 " + juce::String (id (6)) + " 1 "));

    // Upper-case hex loads and saves in lower case.
    folder.install ("k6_upper_hex");
    store.load();
    ASSERT_TRUE (store.save());
    const auto saved = folder.pairingText().toStdString();
    EXPECT_TRUE (std::regex_match (saved, savedForm)) << saved;
    std::string lowerKey;
    for (int i = 0; i < 32; ++i)
        lowerKey += "0c";
    EXPECT_NE (saved.find (id (11) + " " + lowerKey + " "), std::string::npos) << saved;

    // A save reads back as what was in memory.
    folder.install ("k6_two");
    store.load();
    ASSERT_TRUE (store.save());
    EXPECT_TRUE (std::regex_match (folder.pairingText().toStdString(), savedForm));
    // Comparing the composed text covers all the fields a save writes in one step, including those
    // this test does not name.
    const auto before = store.composeContent();
    store.load();
    EXPECT_EQ (store.composeContent(), before);
    struct stat info {};
    ASSERT_EQ (::stat (store.pairingPath.getFullPathName().toRawUTF8(), &info), 0);
    // The mask removes the file type bits. The file holds pairing keys, so only its owner may read
    // or write it.
    EXPECT_EQ (info.st_mode & 0777, 0600u);
    // A write goes through a ".tmp" file beside the target, and none may remain after a successful
    // save.
    EXPECT_FALSE (juce::File (store.pairingPath.getFullPathName() + ".tmp").exists());
}

TEST (KnobPairingStore, AFileAbove64KiBOrAFolderIsNotRead)
{
    StoreFolder folder;
    folder.install ("k6_two");
    const auto text = folder.pairingText();
    // The same verified lines, padded past the read cap with blank lines.
    folder.store.pairingPath.replaceWithText (text + juce::String::repeatedString ("\n", 65536));
    folder.store.load();
    EXPECT_TRUE (folder.store.damaged);

    // The oversized file has to go before a folder can take its name. The load before this one
    // left damaged set, so the next one must also clear it.
    folder.store.pairingPath.deleteFile();
    ASSERT_TRUE (folder.store.pairingPath.createDirectory());
    folder.store.load();
    EXPECT_FALSE (folder.store.damaged); // a folder is not a present file
    EXPECT_TRUE (folder.store.records.empty());
}

TEST (KnobPairingStore, AMissingFileIsAnEmptyStoreWithoutATrace)
{
    StoreFolder folder;
    // Nothing was installed. A store that was never written is the normal first start, so it must
    // be neither damaged nor worth a log line.
    folder.store.load();
    EXPECT_FALSE (folder.store.damaged);
    EXPECT_TRUE (folder.store.records.empty());
    EXPECT_TRUE (folder.traces.isEmpty());
}

TEST (KnobPairingStore, AnotherMachineMakesBothFilesFailAndANewHostIdentity)
{
    StoreFolder folder;
    auto& store = folder.store;
    int draws = 0;
    // Counts its calls and makes each result differ: the first draw starts 41 42 43 44, which is
    // what the trace below shows, and the second starts 42.
    const auto random = [&draws] (uint8_t* out, size_t size) {
        ++draws;
        for (size_t i = 0; i < size; ++i)
            out[i] = static_cast<uint8_t> (0x40 + i + draws);
    };
    store.loadOrCreateHostIdentity (random);
    EXPECT_EQ (draws, 1);
    const auto hostText = store.hostIdentityPath.loadFileAsString();
    // The host identity is 16 bytes in hex, followed by a line with its 32-byte MAC.
    EXPECT_TRUE (std::regex_match (hostText.toStdString(), std::regex (R"(^h1 [0-9a-f]{32}\n[0-9a-f]{64}\n$)"))) << hostText;
    EXPECT_TRUE (folder.traced ("pairing store: new host identity 41424344..."));
    const auto identity = store.hostIdentity;

    // Read again on the same machine: the same identity, nothing drawn.
    KnobPairingStore again;
    again.setFolders (folder.base);
    again.loadOrCreateHostIdentity (random);
    EXPECT_EQ (draws, 1);
    EXPECT_EQ (again.hostIdentity, identity);

    // The fixture is valid for machine-one. After the switch the contents of both files are
    // unchanged, but their MACs no longer verify because the machine's identity goes into them.
    folder.install ("k6_two");
    folder.useMachine ("machine-two");
    store.load();
    EXPECT_TRUE (store.damaged);
    EXPECT_TRUE (store.records.empty());
    EXPECT_TRUE (folder.traced ("pairing store: pairing.dat is unreadable or its MAC does not verify"));
    store.loadOrCreateHostIdentity (random);
    // An identity file that fails its check is replaced by a new draw, whereas the pairing file
    // only marks the store as damaged.
    EXPECT_EQ (draws, 2);
    EXPECT_NE (store.hostIdentity, identity);
    EXPECT_TRUE (folder.traced ("pairing store: host_id.dat is unreadable or its MAC does not verify"));
}

TEST (KnobPairingStore, HostIdentityFixturesOfThisMachine)
{
    struct Case
    {
        const char* fixture;
        bool kept;
    };
    for (const auto& c : { Case { "host_id", true }, Case { "host_id_upper", true }, Case { "host_id_short", false } })
    {
        StoreFolder folder;
        ASSERT_TRUE (folder.fixtures.getChildFile (juce::String (c.fixture) + ".dat").copyFileTo (folder.store.hostIdentityPath));
        // The fallback fills the identity with 0xEE, which cannot pass for the fixture's bytes
        // 0x01 and 0xef below, so the check tells a kept identity from a new one.
        folder.store.loadOrCreateHostIdentity ([] (uint8_t* out, size_t size) { std::fill (out, out + size, uint8_t (0xEE)); });
        EXPECT_EQ (folder.store.hostIdentity[0] == 0x01 && folder.store.hostIdentity[7] == 0xef, c.kept) << c.fixture;
    }
}

TEST (KnobPairingStore, NoteSeenWritesAtMostOnceAMinute)
{
    StoreFolder folder;
    auto& store = folder.store;
    folder.install ("k6_two"); // last seen 1700000000001 and ...002
    store.load();
    const auto firstId = idOf (id (1));

    // 59999 ms after the last sighting is one short of a minute, so even memory stays as it was.
    // The next call, at 60000 ms, changes memory and file together.
    store.noteSeen (firstId.data(), 1700000000001 + 59999);
    EXPECT_EQ (store.records[0].lastSeen, 1700000000001);
    store.noteSeen (firstId.data(), 1700000000001 + 60000);
    EXPECT_EQ (store.records[0].lastSeen, 1700000060001);
    store.load();
    EXPECT_EQ (store.records[0].lastSeen, 1700000060001); // it was written

    // Already the most recently seen: nothing to write however late.
    store.noteSeen (firstId.data(), 1700009000000);
    EXPECT_EQ (store.records[0].lastSeen, 1700000060001);
}

TEST (KnobPairingStore, AFailedWriteLeavesMemoryAsItWas)
{
    StoreFolder folder;
    auto& store = folder.store;
    folder.install ("k6_two");
    store.load();
    const auto before = store.composeContent();
    const auto fileBefore = folder.pairingText();

    // A ".tmp" that cannot be deleted (a folder with something in it) refuses every write.
    const juce::File blocker (store.pairingPath.getFullPathName() + ".tmp");
    // Deleting a single file does not remove a folder with contents, so the store cannot clear the
    // way for its temporary file.
    ASSERT_TRUE (blocker.getChildFile ("inside").create().wasOk());

    const auto first = idOf (id (1));
    const auto second = idOf (id (2));
    const uint8_t address[6] = { 1, 2, 3, 4, 5, 6 };
    EXPECT_FALSE (store.save());
    EXPECT_FALSE (store.setActiveKnob (second.data()));
    // noteSeen is given a time far beyond the one-minute limit, so that it does try to write. Its
    // failure shows only in the trace checked below.
    store.noteSeen (first.data(), 1800000000000);
    EXPECT_FALSE (store.forget (second.data()));
    // noteBluetoothBond answers 3 when the write failed. In the test after this one it gives 1 for
    // a newly noted bond, 0 for one already noted and 2 for an unknown knob.
    EXPECT_EQ (store.noteBluetoothBond (second.data()), 3);
    EXPECT_FALSE (store.setBluetoothAddress (second.data(), address));
    // Each refused edit must have put its change back; otherwise memory would hold something the
    // file does not, and the next successful save would write it.
    EXPECT_EQ (store.composeContent(), before);
    EXPECT_EQ (folder.pairingText(), fileBefore);
    EXPECT_TRUE (folder.traced ("pairing store: could not write "));
    EXPECT_TRUE (folder.traced ("pairing store: could not record that device " + juce::String (id (1)) + " was seen"));

    // The load reports the leftover, and the next write once it is gone goes through.
    store.load();
    EXPECT_TRUE (folder.traced ("pairing store: " + blocker.getFullPathName() + " already exists. This is a WARNING"));
    ASSERT_TRUE (blocker.deleteRecursively());
    EXPECT_TRUE (store.setActiveKnob (second.data()));
    EXPECT_EQ (store.active, second);
}

TEST (KnobPairingStore, EditsAreWrittenAtOnce)
{
    StoreFolder folder;
    auto& store = folder.store;
    folder.install ("k6_two");
    store.load();
    const auto first = idOf (id (1));
    const auto second = idOf (id (2));
    const auto unknown = idOf (id (9));
    const uint8_t address[6] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };

    EXPECT_FALSE (store.setActiveKnob (unknown.data()));
    EXPECT_TRUE (store.setActiveKnob (second.data()));
    EXPECT_EQ (store.noteBluetoothBond (second.data()), 1);
    EXPECT_EQ (store.noteBluetoothBond (second.data()), 0);
    EXPECT_EQ (store.noteBluetoothBond (unknown.data()), 2);
    EXPECT_TRUE (store.setBluetoothAddress (second.data(), address));
    // The second knob is active by now, so forgetting the first must leave the active id alone.
    EXPECT_TRUE (store.forget (first.data()));

    // A second store on the same folder sees only what reached the file.
    KnobPairingStore reread;
    reread.setFolders (folder.base);
    reread.load();
    ASSERT_EQ (reread.records.size(), 1u);
    EXPECT_EQ (reread.active, second);
    EXPECT_TRUE (reread.records[0].bonded);
    EXPECT_TRUE (reread.records[0].hasAddress);
    EXPECT_EQ (reread.records[0].address[5], 0x66);

    EXPECT_TRUE (store.forget (second.data()));
    EXPECT_TRUE (folder.traced ("pairing store: forgot device " + juce::String (id (2)) + " (it was the active knob)"));
    // Forgetting the active knob clears the active id too, so it cannot name a knob without a
    // record.
    EXPECT_TRUE (KnobPairingStore::isNone (store.active.data()));
    EXPECT_FALSE (store.forget (second.data()));

    // forgetAll deletes the file; a DAMAGED store becomes an empty one.
    folder.install ("k6_trailing_space");
    store.load();
    ASSERT_TRUE (store.damaged);
    // A damaged store has no records, so even a knob named in the file counts as unknown.
    EXPECT_EQ (store.noteBluetoothBond (first.data()), 2);
    EXPECT_TRUE (store.forgetAll());
    EXPECT_FALSE (store.damaged);
    EXPECT_FALSE (store.pairingPath.exists());
}

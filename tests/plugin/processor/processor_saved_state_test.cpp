// The saved plug-in state: the RezovErizoState tree's keys, their order, version and
// child; what the reader clamps, validates and leaves alone; foreign blobs; the round
// trip between two instances, also between the four builds; and the calibration part
// written while a restore is pending or after one did not find its calibration.

#include "load_flow_test_support.h"

#include "plugin/snapshots/shared_snapshot_store.h"
#include "plugin/snapshots/snapshot_edit.h"
#include "plugin/snapshots/snapshot_slot_fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Set only when the compiler offers __has_feature and the address or thread sanitizer is on.
// Elsewhere the name stays undefined, which #if reads as 0: HeapPeak then returns -1 and the tests
// that measure heap skip themselves.
#define REZOVERIZO_HEAP_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Variant = RezovErizo::ChannelVariant;
using CalKeys = ConfigurationManager::SavedStateKeys;

// Compared as a whole array, so both the set of names and their order count: a key added to the
// saved state has to be added here at the same position. The calibration's npz keys are left out
// because a fresh processor writes none of them.
const juce::StringArray kRootKeys {
    "stateVersion", "volume", "bypass", "gainLimit", "dim", "dimAmountDb", "uiZoom", "autoBypassRendering",
    "showExtraChannels", "spectrumSource", "meterFullscreen", "userEQ", "snapshotActiveSlot", "snapshotActiveIdentity",
    "snapshotFaderMatchCal", "snapshotFaderMatchHasRef", "snapshotFaderMatchRefDb", "snapshotFaderMatchGroup",
    "snapshotFaderMatchOffset", "meterInputDisplayOverrides", "meterOutputDisplayOverrides", "meterInputMute",
    "meterInputSolo", "meterOutputMute", "meterOutputSolo",
};

// The bytes exactly as a host would receive them. Tests compare two of these to show that nothing
// in the state changed.
juce::MemoryBlock savedBlob (RezovErizoProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

// Parses the saved bytes back instead of looking at a tree in memory, so the types and the order
// that the tests check have been through the binary stream.
juce::ValueTree savedTree (RezovErizoProcessor& processor)
{
    const auto blob = savedBlob (processor);
    return juce::ValueTree::readFromData (blob.getData(), blob.getSize());
}

// Keeps the tree's own order, so comparing the result with a list checks the order of writing too.
juce::StringArray propertyNames (const juce::ValueTree& tree)
{
    juce::StringArray names;
    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.add (tree.getPropertyName (i).toString());
    return names;
}

/** A state as a host would hand it over: the given properties on a RezovErizoState root. */
juce::ValueTree stateWith (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // No stateVersion is added here: a test that doesn't pass one hands over a state without a
    // version, and the reader treats that as older than the versioned lists.
    juce::ValueTree state (CalKeys::stateType);
    for (const auto& [key, value] : properties)
        state.setProperty (key, value, nullptr);
    return state;
}

// Serves the mute and the solo flags alike. The channels come out in ascending order: with 0, 5
// and 127 set the result is "0,5,127", and with none set it is the empty string.
juce::String muteList (const std::array<std::atomic<bool>, ProcessorCore::kMeterChannels>& flags)
{
    juce::StringArray on;
    for (int c = 0; c < ProcessorCore::kMeterChannels; ++c)
        if (flags[(size_t) c].load())
            on.add (juce::String (c));
    return on.joinIntoString (",");
}

/** Hands the state to the processor as the host does and waits for its restore. */
void restoreState (RezovErizoProcessor& p, const juce::MemoryBlock& blob)
{
    // The call returns before the restore is finished; a worker does the rest, hence the wait on
    // restoreInProgress and the flush of messages after it.
    p.setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
    // A failed ASSERT leaves only this helper: after a timeout the test is marked as failed, but
    // the caller carries on with its next line.
    ASSERT_TRUE (waitUntil ([&p] { return ! p.core().controls.restoreInProgress.load(); }));
    flushMessages();
}

/** The most heap a call and the threads running meanwhile held above what was held when
    it began, seen through the sanitizer allocator's hooks (every malloc and free of the
    process, the JUCE memory blocks' included). -1 without a sanitizer. Blocks allocated
    before the call and freed during it lower the figure, so it never overstates. */
class HeapPeak
{
public:
    // The counters are shared by the whole process, so two measurements must not overlap. Holding
    // 16 bytes, freeing them and then holding 8 gives a peak of 16, not 24.
    template <typename Call>
    static std::int64_t during (Call&& call)
    {
#if REZOVERIZO_HEAP_HOOKS
        // Here the call has not run at all, so a caller must check for a negative result before it
        // looks at anything the call should have produced.
        if (! installHooks())
            return -1;
        // Both counters are reset while counting is still off, so that the allocations of the
        // measured call start from zero.
        live.store (0);
        peak.store (0);
        counting.store (true);
        call();
        counting.store (false);
        return peak.load();
#else
        // The call still runs without the hooks, so its effects are there although there is no
        // figure for them.
        call();
        return -1;
#endif
    }

#if REZOVERIZO_HEAP_HOOKS
private:
    /** Once per process: the allocator runs every pair installed, and takes only a few. */
    static bool installHooks()
    {
        // The static local makes the installation happen on the first use only, even with several
        // threads, and later calls reuse its outcome. The sanitizer returns 0 when it has no room
        // for another pair.
        static const bool installed = __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree) != 0;
        return installed;
    }
    // Runs inside malloc on whichever thread allocates, so it must not allocate itself; it touches
    // nothing but the atomics.
    static void onMalloc (const volatile void*, std::size_t size)
    {
        if (! counting.load (std::memory_order_relaxed))
            return;
        // fetch_add returns the value from before the addition, so the size is added once more to
        // get the new total: with 10 bytes live and 6 requested it returns 10, and now is 16.
        const auto now = live.fetch_add ((std::int64_t) size) + (std::int64_t) size;
        auto seen = peak.load();
        // Raises the peak without a lock. A failed exchange reloads seen with the current peak, so
        // the loop ends either when this total is stored or when another thread has stored one at
        // least as high.
        while (now > seen && ! peak.compare_exchange_weak (seen, now))
        {
        }
    }
    // The hook gets no size, so it asks the allocator, which still knows the block because the
    // hook runs before the block is released. A block from before the measurement is subtracted as
    // well, so live can drop below zero.
    static void onFree (const volatile void* pointer)
    {
        if (pointer != nullptr && counting.load (std::memory_order_relaxed))
            live.fetch_sub ((std::int64_t) __sanitizer_get_allocated_size (const_cast<const void*> (pointer)));
    }
    // Static because the allocator calls the hooks as plain functions, with no object to keep the
    // counts in.
    static inline std::atomic<std::int64_t> live { 0 };
    static inline std::atomic<std::int64_t> peak { 0 };
    static inline std::atomic<bool> counting { false };
#endif
};

/** Bytes of an embedded calibration large enough to stand out of everything else a save
    or a restore allocates; not an archive, so a restore refuses it at once. */
juce::MemoryBlock largeEmbeddedBytes()
{
    // 16 MiB, four times the slack the tests allow, so one surplus copy of these bytes cannot hide
    // in it.
    constexpr std::size_t kBytes = 16u << 20;
    juce::MemoryBlock bytes (kBytes);
    // The bytes vary with their position, starting with 0 and 187, so a block that comes back
    // shifted, cut or zeroed does not compare equal.
    auto* data = static_cast<std::uint8_t*> (bytes.getData());
    for (std::size_t i = 0; i < kBytes; ++i)
        data[i] = static_cast<std::uint8_t> ((i * 2654435761u) >> 13);
    return bytes;
}
/** What else a save or restore may allocate besides the embedded bytes. */
constexpr std::int64_t kHeapSlack = 4 << 20;

// Each test gets a fresh processor of the default build, made in SetUp, and hands it states as
// bytes, through the same entry point that a host uses.
class SavedState : public ProcessorInHome
{
protected:
    void SetUp() override { make(); }
    void restore (const juce::ValueTree& state) { restoreState (*processor, blobOf (state)); }
};
} // namespace

TEST_F (SavedState, WritesTheKeysInOrderWithVersionSevenAndTheAutoLoadSettings)
{
    const auto tree = savedTree (*processor);
    ASSERT_TRUE (tree.hasType ("RezovErizoState"));
    // The comparison of the whole list also proves that no npz key appears among the properties.
    EXPECT_EQ (propertyNames (tree), kRootKeys); // nothing loaded, nothing restored: no calibration property
    EXPECT_TRUE (tree["stateVersion"].isInt());
    EXPECT_EQ (static_cast<int> (tree["stateVersion"]), 7);
    EXPECT_TRUE (tree["volume"].isDouble());
    EXPECT_TRUE (tree["bypass"].isBool());
    EXPECT_TRUE (tree["spectrumSource"].isInt());
    // The identity has two parts joined by a bar. With no active snapshot both are empty and the
    // bar alone remains, which goes with slot -1.
    EXPECT_EQ (tree["snapshotActiveIdentity"].toString(), "|");
    EXPECT_EQ (static_cast<int> (tree["snapshotActiveSlot"]), -1);

    ASSERT_EQ (tree.getNumChildren(), 1);
    const auto settings = tree.getChild (0);
    EXPECT_TRUE (settings.hasType ("AutoLoadSettings"));
    EXPECT_EQ (propertyNames (settings), juce::StringArray ({ "enabled", "loadOnStartup", "checkForUpdates", "updateCheckInterval" }));
    EXPECT_TRUE (static_cast<bool> (settings["enabled"]));
    EXPECT_TRUE (static_cast<bool> (settings["loadOnStartup"]));
    EXPECT_FALSE (static_cast<bool> (settings["checkForUpdates"]));
    EXPECT_EQ (static_cast<int> (settings["updateCheckInterval"]), 60000);

    // Saving has to be repeatable to the byte, since other tests take equal blobs as proof of
    // equal settings; anything that varies from save to save would break them.
    EXPECT_EQ (savedBlob (*processor), savedBlob (*processor)); // the same state, the same bytes
}

TEST_F (SavedState, WritesTheLoadedCalibrationAfterTheListsAndBeforeTheChild)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (loadflowFixture (kNewestName)).wasOk());
    const auto tree = savedTree (*processor);
    auto expected = kRootKeys;
    // These four follow the last of the root keys. AutoLoadSettings is a child and not a property,
    // so it doesn't show up in this list.
    expected.addArray ({ "npzConfigPath", "npzFileName", "npzFileUuid", "npzCalibrationId" });
    EXPECT_EQ (propertyNames (tree), expected);
    EXPECT_EQ (tree["npzConfigPath"].toString(), loadflowFixture (kNewestName).getFullPathName());
    EXPECT_EQ (tree["npzFileUuid"].toString(), kNewestUuid);
    EXPECT_EQ (tree["npzCalibrationId"].toString(), "0a1b2c3d");
    EXPECT_FALSE (tree.hasProperty ("npzEmbeddedData")); // never made from a loaded calibration
    EXPECT_EQ (tree.getNumChildren(), 1);
}

TEST_F (SavedState, BlobsThatAreNoStateOfThisPlugInChangeNothing)
{
    // Volume and dim amount are moved to chosen values first, so a blob that was partly read, such
    // as one carrying the volume 0.1, would show up as a difference from the state saved here.
    setPlainValue (*processor->core().hostParams.volumeParam, 0.7f);
    processor->core().meteringPage.setDimAmountDb (-12.0f);
    const auto before = savedBlob (*processor);

    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random (5);
    juce::MemoryBlock noise (1000);
    for (size_t i = 0; i < noise.getSize(); ++i)
        noise[i] = static_cast<char> (random());
    // A well-formed tree with a property name that this plug-in also uses: only the type of its
    // root tells the reader to refuse it.
    juce::ValueTree foreign ("OtherPluginState");
    foreign.setProperty ("volume", 0.1, nullptr);
    const auto xmlText = juce::String ("<RezovErizoState volume=\"0.1\"/>");
    const juce::MemoryBlock xml (xmlText.toRawUTF8(), xmlText.getNumBytesAsUTF8()); // the tree as XML, not as its stream
    // JUCE's reader would loop over 2^31 - 1 properties of this one for minutes.
    const juce::MemoryBlock countless ("RezovErizoState\0\x04\xff\xff\xff\x7f", 21);
    // The first blob is empty, with no data and size 0. The last one needed its length spelled out
    // because the text holds a zero byte: 16 bytes for the type name with its terminator and 5 for
    // the count make 21.
    const juce::MemoryBlock blobs[] = { juce::MemoryBlock(), noise, blobOf (foreign), xml, countless };
    for (const auto& blob : blobs)
    {
        processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
        // Looked at straight after the call and without waiting, so the refusal has to happen
        // within setStateInformation and not later on a worker.
        EXPECT_FALSE (processor->core().sessionRestore.restorePending.load()) << blob.getSize();
        EXPECT_EQ (savedBlob (*processor), before) << blob.getSize();
    }
}

TEST_F (SavedState, ClampsAndDefaultsWhatItReads)
{
    struct Case
    {
        // One property is handed in, and another may be looked up in the next save. The two keys
        // differ where the case is about a property that is missing from the state.
        const char* key;
        juce::var written;
        const char* readKey;
        juce::var read;
    };
    // All cases run in order on one processor, so a default must replace what an earlier case left
    // behind. An unknown spectrumSource is not clamped to the nearest valid value: 2 becomes 0,
    // not 1.
    const Case cases[] = {
        { "dimAmountDb", 10.0, "dimAmountDb", 0.0 },
        { "dimAmountDb", -100.0, "dimAmountDb", -80.0 },
        { "dimAmountDb", -20.0, "dimAmountDb", -20.0 },
        { "uiZoom", 0.1, "uiZoom", 0.5 },
        { "uiZoom", 3.0, "uiZoom", 2.0 },
        { "spectrumSource", 2, "spectrumSource", 0 },
        { "spectrumSource", 1, "spectrumSource", 1 },
        { "volume", 0.5, "volume", 0.5 },
        { "volume", "0.25", "volume", 0.25 }, // another type still reads
        { "gainLimit", 0, "gainLimit", false },
        { "stateVersion", 3, "volume", 1.0 },  // a missing volume is unity gain
        { "stateVersion", 3, "gainLimit", true },
        { "stateVersion", 3, "autoBypassRendering", true },
    };
    for (const auto& c : cases)
    {
        restore (stateWith ({ { c.key, c.written } }));
        const auto read = savedTree (*processor)[c.readKey];
        // Numbers pass through float parameters, so they get a tolerance. The rest is compared as
        // text, where a JUCE bool reads "0" or "1" and a bool saved for a written 0 still matches.
        if (c.read.isDouble())
            EXPECT_NEAR (static_cast<double> (read), static_cast<double> (c.read), 1e-6) << c.key << " " << c.written.toString().toStdString();
        else
            EXPECT_EQ (read.toString(), c.read.toString()) << c.key << " " << c.written.toString().toStdString();
    }
    restore (stateWith ({ { "dimAmountDb", -20.0 } }));
    // The gain derived from the dim amount has to follow the restore as well: 10^(-20/20) = 0.1.
    EXPECT_NEAR (processor->core().controls.dimGain.load(), 0.1f, 1e-6f);
}

TEST_F (SavedState, TheVersionDecidesWhichListsAreRead)
{
    struct Case
    {
        juce::var version;
        bool names;
        bool flags;
    };
    // Names are read from version 4 on. The flags are not read at 4 but are at 6. A state without
    // a version behaves like 3 and gets neither list.
    const Case cases[] = { { juce::var(), false, false }, { 3, false, false }, { 4, true, false }, { 6, true, true }, { 7, true, true } };
    for (const auto& c : cases)
    {
        // The same content goes in for every version. Volume, bypass and dim do not depend on the
        // version, so they are expected each time.
        auto state = stateWith ({ { "volume", 0.25 },
                                  { "bypass", true },
                                  { "dim", true },
                                  { "meterInputDisplayOverrides", "[\"Left\", \"\", \"Centre\"]" },
                                  { "meterOutputDisplayOverrides", "[\"Sub\"]" },
                                  { "meterInputMute", "[2]" },
                                  { "meterOutputSolo", "[5]" } });
        // A void version means that the property is absent, not that it is present with an empty
        // value.
        if (! c.version.isVoid())
            state.setProperty ("stateVersion", c.version, nullptr);
        restore (state);

        const auto description = c.version.toString().toStdString();
        EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), 0.25f, 1e-6f) << description;
        EXPECT_TRUE (processor->core().controls.bypassState.load()) << description;
        EXPECT_GE (static_cast<juce::AudioProcessorParameter*> (processor->core().hostParams.dimParam)->getValue(), 0.5f) << description;
        const auto names = processor->core().displayNames.get();
        // The empty middle entry has to survive, because the position in the list is the channel:
        // without it "Centre" would move from channel 2 to channel 1.
        EXPECT_EQ (names.inputs, c.names ? juce::StringArray ({ "Left", "", "Centre" }) : juce::StringArray()) << description;
        EXPECT_EQ (names.outputs.size(), c.names ? 1 : 0) << description;
        EXPECT_EQ (muteList (processor->core().controls.inputMuteFlags), c.flags ? "2" : "") << description;
        EXPECT_EQ (muteList (processor->core().controls.outputSoloFlags), c.flags ? "5" : "") << description;
    }
}

TEST_F (SavedState, ReadsChannelListsLeniently)
{
    // In the first list 0 and 127 are kept, 128 and -1 lie outside the channels, the text "3" and
    // the bool are skipped, and 5.7 is cut to 5. Text that is not JSON, or an object in place of
    // an array, gives an empty list.
    restore (stateWith ({ { "stateVersion", 7 },
                          { "meterInputMute", "[0, 127, 128, -1, \"3\", 5.7, true]" },
                          { "meterInputSolo", "[0, 9]" }, // channel 0 is muted: it keeps the mute only
                          { "meterOutputMute", "not json" },
                          { "meterOutputSolo", "{\"4\": 1}" } }));
    EXPECT_EQ (muteList (processor->core().controls.inputMuteFlags), "0,5,127");
    EXPECT_EQ (muteList (processor->core().controls.inputSoloFlags), "9");
    EXPECT_EQ (muteList (processor->core().controls.outputMuteFlags), "");
    EXPECT_EQ (muteList (processor->core().controls.outputSoloFlags), "");

    const auto tree = savedTree (*processor);
    // Parsed and written again on one line, so the check is on the numbers and not on the spacing
    // the saver uses. The cleaned list is what gets saved, not the text that was read.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (tree["meterInputMute"].toString()), true), "[0, 5, 127]");
}

// A saved session can carry anything: JSON nested deeper than a recursive parser's stack
// allows, or what only a lenient parser reads, is ignored like any unreadable list.
TEST_F (SavedState, IgnoresJsonPropertiesNestedTooDeeplyOrNotStrictlyJson)
{
    // The brackets balance, so the text is well formed and only its depth can be the reason to
    // refuse it.
    const auto deep = juce::String::repeatedString ("[", 60000) + juce::String::repeatedString ("]", 60000);
    const auto eqBefore = processor->core().calibration.userEq.getStateJson();
    // The last two are shallow but not strict JSON: one has a trailing comma, the other single
    // quotes. A lenient reader that took the first would solo channels 0 and 9.
    restore (stateWith ({ { "stateVersion", 7 },
                          { "userEQ", deep },
                          { "meterInputDisplayOverrides", deep },
                          { "meterInputMute", deep },
                          { "meterInputSolo", "[0, 9, ]" },
                          { "meterOutputMute", "['1']" } }));
    EXPECT_EQ (muteList (processor->core().controls.inputMuteFlags), "");
    EXPECT_EQ (muteList (processor->core().controls.inputSoloFlags), "");
    EXPECT_EQ (muteList (processor->core().controls.outputMuteFlags), "");
    // An unreadable EQ leaves the current one in place, where an unreadable channel list leaves no
    // channel set.
    EXPECT_EQ (processor->core().calibration.userEq.getStateJson(), eqBefore);
    EXPECT_TRUE (savedTree (*processor).isValid());
}

TEST_F (SavedState, BelievesOnlyPlausibleFaderMatchLevels)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        bool hasRef;
        double refDb;
        const char* group;
        double offsetDb;
        // The kept fields are what the processor must hold after the restore; the ones before them
        // are what the state says.
        bool keptRef;
        double keptRefDb;
        double keptOffset;
    };
    // A reference needs its flag, a believable level and a group; if the level or the group fails,
    // flag and level both go. The offset is judged apart: 2.5 survives beside the level 500, while
    // 401 and minus infinity become 0. With the flag off, a believable level is still kept.
    const Case cases[] = {
        { true, -83.5, "den", 2.5, true, -83.5, 2.5 },
        { true, 500.0, "den", 2.5, false, 0.0, 2.5 },
        { true, inf, "den", 0.0, false, 0.0, 0.0 },
        { true, -83.5, "", 0.0, false, 0.0, 0.0 },
        { false, -83.5, "den", 401.0, false, -83.5, 0.0 },
        { false, 0.0, "", -inf, false, 0.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        restore (stateWith ({ { "snapshotFaderMatchCal", "  Cal:0a1b2c3d " },
                              { "snapshotFaderMatchHasRef", c.hasRef },
                              { "snapshotFaderMatchRefDb", c.refDb },
                              { "snapshotFaderMatchGroup", c.group },
                              { "snapshotFaderMatchOffset", c.offsetDb } }));
        const auto match = processor->core().position.faderMatch.get();
        // Only the blanks around the text are trimmed; the capital C stays.
        EXPECT_EQ (match.cal, "Cal:0a1b2c3d");
        EXPECT_EQ (match.hasRef, c.keptRef) << c.refDb << " " << c.group;
        EXPECT_EQ (match.refDb, c.keptRefDb) << c.refDb << " " << c.group;
        EXPECT_EQ (match.offsetDb, c.keptOffset) << c.offsetDb;
    }
}

TEST_F (SavedState, RestoresTheSnapshotPositionOnlyWhileTheSlotHoldsWhatWasRecalled)
{
    ASSERT_NE (processor->core().position.snapshotStore, nullptr);
    SnapshotEdit edit;
    edit.kind = SnapshotEdit::save;
    edit.slot = 3;
    edit.record.empty = false;
    edit.record.name = "Evening";
    edit.record.calFileUuid = kNewestUuid;
    edit.record.calibrationId = "0a1b2c3d";
    edit.record.calPath = "/cal/room.tessaly-recipe";
    edit.record.eqJson = "{\"bands\":[]}";
    edit.record.hasRefLoudness = true;
    edit.record.refLoudnessDb = -80.0;
    edit.record.loudnessGroup = "den";
    edit.record.loudnessOffsetDb = 1.5;
    // The slot has to be filled before any restore, because the reader compares the saved identity
    // with what the store holds at that moment.
    ASSERT_TRUE (processor->core().position.snapshotStore->applySlotEdit (edit));
    // Taken from the slot as the store returns it and not from the edit, so the identity matches
    // what the reader will compute from the same slot.
    const SnapshotSlotFingerprint fingerprint (processor->core().position.snapshotStore->getSlot (3));
    const auto identity = fingerprint.fileUuid + "|" + fingerprint.eqHash;

    struct Case
    {
        int slot;
        juce::String identity;
        int restored;
    };
    // The first case makes slot 3 active, so the next one must actively go back to -1. After it
    // each case spoils one thing: the bar, the file part, the hash (missing, then wrong), and
    // finally the slot itself.
    const Case cases[] = {
        { 3, identity, 3 },
        { 3, fingerprint.fileUuid + fingerprint.eqHash, -1 }, // no bar
        { 3, "|" + fingerprint.eqHash, -1 },
        { 3, fingerprint.fileUuid + "|", -1 },
        { 3, fingerprint.fileUuid + "|" + juce::String::repeatedString ("0", 64), -1 },
        { 4, identity, -1 },  // an empty slot
        { 16, identity, -1 }, // no such slot
    };
    for (const auto& c : cases)
    {
        restore (stateWith ({ { "snapshotActiveSlot", c.slot }, { "snapshotActiveIdentity", c.identity } }));
        EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), c.restored) << c.slot << " " << c.identity;
        // A refused position is not carried along: the next save writes the bare bar and not the
        // identity that was handed in.
        EXPECT_EQ (savedTree (*processor)["snapshotActiveIdentity"].toString(), c.restored >= 0 ? identity : "|") << c.identity;
    }

    // Without saved fader-match values they come from the restored slot.
    restore (stateWith ({ { "snapshotActiveSlot", 3 }, { "snapshotActiveIdentity", identity } }));
    const auto match = processor->core().position.faderMatch.get();
    // Built from the slot's calibration id with "cal:" in front, while level, group and offset are
    // the ones stored in the record.
    EXPECT_EQ (match.cal, "cal:0a1b2c3d");
    EXPECT_TRUE (match.hasRef);
    EXPECT_EQ (match.refDb, -80.0);
    EXPECT_EQ (match.group, "den");
    EXPECT_EQ (match.offsetDb, 1.5);
}

TEST_F (SavedState, ASaveWhileARestoreIsPendingReturnsTheCalibrationUnderRestore)
{
    const auto bytes = [] {
        juce::MemoryBlock block;
        loadflowFixture (kNewestName).loadFileAsData (block);
        return block;
    }();
    // The path leads nowhere, but the embedded bytes are a real calibration file, so the pending
    // save has every kind of calibration property to hand back.
    auto state = stateWith ({ { "npzConfigPath", "/gone/room.tessaly-recipe" },
                              { "npzFileName", "Living room" },
                              { "npzFileUuid", "AB-12" },
                              { "npzCalibrationId", "0a1b2c3d" },
                              { "npzEmbeddedData", bytes } });
    ConfigurationManager::AutoLoadSettings settings;
    // Differs from the default, which is on, so the child found in the pending save must be the
    // one handed in and not a freshly made one.
    settings.enabled = false;
    state.appendChild (settings.toValueTree(), nullptr);
    const auto blob = blobOf (state);

    juce::ValueTree whilePending;
    {
        // The restore worker waits for the engine lock, so the restore stays pending.
        const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
        processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
        // Has to be read while the lock is held: once it is released the worker may finish, and
        // the save would then describe the outcome of the restore and not its input.
        whilePending = savedTree (*processor);
    }
    EXPECT_EQ (whilePending["npzConfigPath"].toString(), "/gone/room.tessaly-recipe");
    EXPECT_EQ (whilePending["npzFileName"].toString(), "Living room");
    EXPECT_EQ (whilePending["npzFileUuid"].toString(), "AB-12"); // as saved, not yet normalised
    EXPECT_EQ (whilePending["npzCalibrationId"].toString(), "0a1b2c3d");
    // getBinaryData returns null for a value of another type, so the type is asserted before the
    // pointer is followed.
    ASSERT_TRUE (whilePending["npzEmbeddedData"].isBinaryData());
    EXPECT_EQ (*whilePending["npzEmbeddedData"].getBinaryData(), bytes);
    ASSERT_TRUE (whilePending.getChildWithName ("AutoLoadSettings").isValid());
    EXPECT_FALSE (static_cast<bool> (whilePending.getChildWithName ("AutoLoadSettings")["enabled"]));
    // The worker can only go on once the lock is gone, so the wait stands outside the block; it
    // keeps the test from ending in the middle of the restore.
    ASSERT_TRUE (waitUntil ([this] { return ! processor->core().controls.restoreInProgress.load(); }));
}

TEST_F (SavedState, ASaveWhileARestoreIsPendingHoldsNoCopyOfTheEmbeddedCalibrationButTheOneItHandsOver)
{
    const auto bytes = largeEmbeddedBytes();
    const auto size = (std::int64_t) bytes.getSize();
    auto state = stateWith ({ { "npzFileName", "Large room" }, { "npzCalibrationId", "0a1b2c3d" }, { "npzEmbeddedData", bytes } });
    state.appendChild (ConfigurationManager::AutoLoadSettings().toValueTree(), nullptr);
    const auto blob = blobOf (state);
    // Drops the tree with its copy of the bytes, leaving the serialised blob as the input.
    state = {};

    juce::MemoryBlock saved;
    std::int64_t peak = 0;
    {
        // The restore worker waits for the engine lock, so the restore stays pending.
        const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
        processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
        // Only the save is measured, as the restore was started before. The result goes into a
        // block that outlives the call, so the one copy handed over counts towards the peak.
        peak = HeapPeak::during ([&] { processor->getStateInformation (saved); });
    }
    // Stands before the skip, so that a build without the hooks also waits for the restore to end.
    ASSERT_TRUE (waitUntil ([this] { return ! processor->core().controls.restoreInProgress.load(); }));
    if (peak < 0)
        GTEST_SKIP() << "needs the sanitizer allocator's hooks";
    // With 16 MiB embedded the limit is 20 MiB; a second copy held at the same time would bring
    // the peak to at least 32.
    EXPECT_LE (peak, size + kHeapSlack) << "saving held " << peak / (1 << 20) << " MiB";

    // The blob is the one JUCE's writer makes of the same tree, with the bytes unchanged.
    const auto tree = juce::ValueTree::readFromData (saved.getData(), saved.getSize());
    ASSERT_TRUE (tree["npzEmbeddedData"].isBinaryData());
    EXPECT_TRUE (*tree["npzEmbeddedData"].getBinaryData() == bytes);
    EXPECT_EQ (tree["npzFileName"].toString(), "Large room");
    EXPECT_EQ (tree["npzCalibrationId"].toString(), "0a1b2c3d");
    EXPECT_TRUE (tree.getChildWithName ("AutoLoadSettings").isValid());
    // The embedded bytes come after every other property.
    EXPECT_EQ (propertyNames (tree).indexOf ("npzEmbeddedData"), tree.getNumProperties() - 1);
    // Writing the parsed tree again must give the same bytes, so a saver that streams the large
    // property itself still has to keep to JUCE's format exactly.
    EXPECT_TRUE (blobOf (tree) == saved);
}

TEST_F (SavedState, ARestoreHoldsTheEmbeddedCalibrationAtMostTwice)
{
    auto state = stateWith ({ { "volume", 0.5 }, { "npzFileName", "Large room" }, { "npzEmbeddedData", largeEmbeddedBytes() } });
    const auto blob = blobOf (state);
    state = {};
    const auto size = (std::int64_t) blob.getSize();

    // Covers the wait for the worker too, so what the restore allocates on its own thread is
    // counted. The limit comes to a little over 36 MiB: twice the blob of about 16, plus 4.
    const auto peak = HeapPeak::during ([&] { restoreState (*processor, blob); });
    if (peak < 0)
        GTEST_SKIP() << "needs the sanitizer allocator's hooks";
    // The tree read from the host's blob, which the restore keeps (JUCE's reader holds
    // the bytes twice for a moment).
    EXPECT_LE (peak, 2 * size + kHeapSlack) << "restoring held " << peak / (1 << 20) << " MiB";
    // The other settings are applied even though the embedded calibration is refused.
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), 0.5f);
    EXPECT_EQ (processor->core().calibration.configManager.getUnresolvedName(), "Large room"); // not an archive
}

TEST_F (SavedState, ASaveAfterARestoreThatFoundNothingKeepsTheSavedIdentity)
{
    // No calibration id is handed in. The one expected below, 5e1f0a03, is found in the file name
    // of the path.
    restore (stateWith ({ { "npzConfigPath", "/gone/calibration_5e1f0a03_room.tessaly-recipe" },
                          { "npzFileName", "Living room" },
                          { "npzFileUuid", " AB-12 " } }));
    EXPECT_FALSE (processor->core().calibration.configManager.isConfigurationLoaded.load());
    const auto tree = savedTree (*processor);
    EXPECT_EQ (tree["npzConfigPath"].toString(), "/gone/calibration_5e1f0a03_room.tessaly-recipe");
    EXPECT_EQ (tree["npzFileName"].toString(), "Living room");
    // Trimmed and put in lower case once the restore has run, unlike in a save made while it is
    // still pending, which returns the text as it came.
    EXPECT_EQ (tree["npzFileUuid"].toString(), "ab-12");
    EXPECT_EQ (tree["npzCalibrationId"].toString(), "5e1f0a03");
    // The state that was restored had no such child; the save writes one all the same.
    EXPECT_TRUE (tree.getChildWithName ("AutoLoadSettings").isValid());
}

//==============================================================================
// State saved by one instance restored by another, also of another build.

class SavedStateBetweenBuilds : public ProcessorInHome,
                                public ::testing::WithParamInterface<std::tuple<Variant, Variant>>
{
};

TEST_P (SavedStateBetweenBuilds, RestoresEverySettingAndTheCalibrationInAnotherInstance)
{
    const auto [from, to] = GetParam();
    make (from);
    auto& a = *processor;
    ASSERT_TRUE (a.core().loadFlow.runCalibrationLoad (loadflowFixture (kNewestName)).wasOk());
    // The settings from here on are moved to chosen values, so that a property which is lost on
    // the way to the other instance shows up in the final comparison.
    setPlainValue (*a.core().hostParams.volumeParam, 0.5f);
    a.core().hostParams.bypassParam->setValueNotifyingHost (1.0f);
    a.core().hostParams.dimParam->setValueNotifyingHost (1.0f);
    a.core().controls.gainLimit.store (false);
    a.core().meteringPage.setDimAmountDb (-20.0f);
    a.core().meteringPage.uiZoom = 1.5f;
    a.core().controls.autoBypassRendering.store (false);
    a.core().meteringPage.showExtraChannels = true;
    a.core().spectrumAnalyzer.setSourceIsOutput (true);
    a.core().meteringPage.meterFullscreen = true;
    a.core().position.faderMatch.set ({ "0a1b2c3d-0000-4000-8000-000000000001", true, -83.5, "den", 2.0 });
    a.core().displayNames.update ([] (ChannelDisplayNames& names) {
        names.inputs.set (0, "Front left");
        names.inputs.set (15, "Height");
    });
    // Four different channels, so lists that got swapped would be noticed. Mute and solo of the
    // inputs must not share a channel, since the reader keeps only the mute there. Channel 127 is
    // the last one, and it has to survive in every build.
    a.core().controls.inputMuteFlags[2].store (true);
    a.core().controls.inputSoloFlags[5].store (true);
    a.core().controls.outputMuteFlags[7].store (true);
    a.core().controls.outputSoloFlags[127].store (true);
    const auto saved = savedBlob (a);

    ProcessorPtr b (new RezovErizoProcessor (to));
    settleStartupAutoLoad (*b);
    restoreState (*b, saved);
    // Read from the live objects, to show that the second instance really took the values over and
    // does not merely hand the saved text back.
    EXPECT_EQ (b->core().calibration.configManager.getStateSnapshot().uuid, kNewestUuid);
    EXPECT_NEAR (b->core().hostParams.volumeParam->get(), 0.5f, 1e-6f);
    EXPECT_FALSE (b->core().controls.gainLimit.load());
    // Relies on saves being repeatable to the byte, and covers the settings not checked one by one
    // above. It also means that the state must not depend on the build that writes it.
    EXPECT_EQ (savedBlob (*b), saved); // every property restored to the same value
}

// All 16 ordered pairs, including a build restoring its own state.
INSTANTIATE_TEST_SUITE_P (FourBuilds, SavedStateBetweenBuilds,
                          ::testing::Combine (::testing::Values (Variant::plain, Variant::io16, Variant::io32, Variant::io64),
                                              ::testing::Values (Variant::plain, Variant::io16, Variant::io32, Variant::io64)),
                          [] (const auto& info) {
                              // GoogleTest accepts only letters, digits and underscores in these
                              // names, and they must differ from one another. The number is the
                              // enumerator's value, giving names of the form "PlainToIo" plus that
                              // number.
                              const auto name = [] (Variant v) -> std::string {
                                  return v == Variant::plain ? "Plain" : "Io" + std::to_string (static_cast<int> (v));
                              };
                              return name (std::get<0> (info.param)) + "To" + name (std::get<1> (info.param));
                          });


/*
 * Checks how linked state is compared, stored and changed. The rules report differences between
 * two records as a bit mask, copy single groups of fields and match calibrations by identity; the
 * file functions turn a record into JSON and back. Publishes are small change records:
 * coalesceLinkedPublish merges them into a queue, and applyLinkedPublishes plays a list of them
 * onto a record in order. Recall sequence numbers run through all of this, and decide whether a
 * change still belongs to the current recall or comes too late.
 */
#include "plugin/snapshots/linked_publish.h"
#include "plugin/snapshots/linked_state_file.h"
#include "plugin/snapshots/linked_state_rules.h"

#include <gtest/gtest.h>

#include <functional>

using namespace RezovErizo;
namespace Rules = RezovErizo::LinkedStateRules;

namespace
{
// diff reports just the kinds that the second record has marked as present, apart from sync, so
// without these bits most cases below would give 0.
LinkedState everythingPresent()
{
    LinkedState s;
    s.present = LinkedField::AllFields | LinkedField::SyncOn;
    return s;
}

// A sequence of 0 means that the change is not tied to a recall.
LinkedPublish fieldPublish (std::uint32_t kind, std::uint64_t seq = 0)
{
    LinkedPublish p;
    p.kind = kind;
    p.seq = seq;
    return p;
}

LinkedPublish volumePublish (double db, std::uint64_t seq = 0)
{
    auto p = fieldPublish (LinkedField::VolumeDb, seq);
    p.state.volumeDb = db;
    return p;
}

// The recall's number travels in state.recallSeq, while the publish's own seq stays 0.
LinkedPublish recallPublish (int slot, std::uint64_t recallSeq)
{
    auto p = fieldPublish (LinkedField::Recall);
    p.state.activeSlot = slot;
    p.state.recallSeq = recallSeq;
    p.advancesRecall = true;
    return p;
}

// A plain record switches sync and nothing else; a full one also carries the value of every group
// in its state.
LinkedPublish syncPublish (bool on, bool full = false)
{
    auto p = fieldPublish (LinkedField::SyncOn);
    p.syncOn = on;
    p.full = full;
    return p;
}
} // namespace

TEST (LinkedStateRules, DiffNamesEachDifferingFieldKind)
{
    struct Case { const char* what; std::function<void (LinkedState&)> change; std::uint32_t expected; };
    // The pair of dim amounts brackets the tolerance: 0.0004 is ignored and 0.001 counts. NaN must
    // count as a difference, which a plain "distance greater than tolerance" test would miss, as
    // comparisons with NaN are false. In the recall sequence case the identity, volume and EQ
    // values are equal, but their own sequences stay at 0 while the record moves to 4, so they are
    // reported too.
    const Case cases[] = {
        { "nothing", [] (LinkedState&) {}, 0 },
        { "sync", [] (LinkedState& s) { s.syncOn = true; }, LinkedField::SyncOn },
        { "file name", [] (LinkedState& s) { s.fileName = "b"; }, LinkedField::Identity },
        { "calibration id", [] (LinkedState& s) { s.calibrationId = "x"; }, LinkedField::Identity },
        { "dim amount 0.0004", [] (LinkedState& s) { s.dimAmountDb += 0.0004; }, 0 },
        { "dim amount 0.001", [] (LinkedState& s) { s.dimAmountDb += 0.001; }, LinkedField::DimAmountDb },
        { "volume NaN", [] (LinkedState& s) { s.volumeDb = std::numeric_limits<double>::quiet_NaN(); }, LinkedField::VolumeDb },
        { "gain limit", [] (LinkedState& s) { s.gainLimit = 1.0; }, LinkedField::GainLimit },
        { "dim, bypass, mute", [] (LinkedState& s) { s.dim = s.bypass = s.mute = true; },
          LinkedField::Dim | LinkedField::Bypass | LinkedField::Mute },
        { "user EQ", [] (LinkedState& s) { s.userEQ = "{}"; }, LinkedField::UserEq },
        { "active slot", [] (LinkedState& s) { s.activeSlot = 3; }, LinkedField::Recall },
        { "recall sequence makes every at-sequence field stale", [] (LinkedState& s) { s.recallSeq = 4; },
          LinkedField::Recall | LinkedField::Identity | LinkedField::VolumeDb | LinkedField::UserEq },
        { "revision and nonce do not count", [] (LinkedState& s) { s.revision = 9; s.writerNonce = "n"; }, 0 },
    };

    for (const auto& c : cases)
    {
        const auto a = everythingPresent();
        // Copying first means that the one change made by the case is the whole difference.
        auto b = a;
        c.change (b);
        EXPECT_EQ (Rules::diff (a, b), c.expected) << c.what;
    }
}

TEST (LinkedStateRules, DiffKeepsOnlyWhatTheSecondRecordCarriesPlusSync)
{
    LinkedState a = everythingPresent();
    LinkedState b;
    b.present = LinkedField::VolumeDb;
    b.volumeDb = -3;
    // The mute difference must vanish, because b does not carry mute. The sync difference must
    // stay, although b does not carry that either.
    a.mute = true;
    a.syncOn = true;

    // Present masks differ in many bits, but only VolumeDb (carried) and SyncOn survive.
    EXPECT_EQ (Rules::diff (a, b), LinkedField::VolumeDb | LinkedField::SyncOn);
}

TEST (LinkedStateRules, SetFieldCopiesOneGroupAndStampsItsSequence)
{
    LinkedState source;
    source.path = "/p";
    source.fileName = "f";
    source.fileUuid = "u";
    source.calibrationId = "c";
    source.volumeDb = -7;
    source.userEQ = "eq";
    source.activeSlot = 5;
    source.recallSeq = 11;
    source.mute = true;

    LinkedState target;
    // The last argument is stored as the sequence at which the group was written, here in
    // identityAtSeq. Volume is still at its default afterwards, so one call touches one group.
    Rules::setField (target, source, LinkedField::Identity, 3);
    EXPECT_EQ (target.path, "/p");
    EXPECT_EQ (target.calibrationId, "c");
    EXPECT_EQ (target.identityAtSeq, 3u);
    EXPECT_EQ (target.volumeDb, 0.0);

    Rules::setField (target, source, LinkedField::VolumeDb, 4);
    Rules::setField (target, source, LinkedField::UserEq, 5);
    // For a recall the argument 99 is ignored: the number comes from the source's own recallSeq,
    // 11.
    Rules::setField (target, source, LinkedField::Recall, 99);
    EXPECT_EQ (target.volumeDb, -7.0);
    EXPECT_EQ (target.volumeAtSeq, 4u);
    EXPECT_EQ (target.eqAtSeq, 5u);
    EXPECT_EQ (target.activeSlot, 5);
    EXPECT_EQ (target.recallSeq, 11u);
    EXPECT_FALSE (target.mute);

    const auto before = target;
    Rules::setField (target, source, LinkedField::SyncOn, 1);
    EXPECT_EQ (target.present, before.present | LinkedField::SyncOn) << "SyncOn only adds its bit";
    EXPECT_FALSE (target.syncOn);
    // The bit for sync is masked out because diff may report it whatever the records carry; the
    // other groups must be unchanged.
    EXPECT_EQ (Rules::diff (before, target) & ~LinkedField::SyncOn, 0u);
}

TEST (LinkedStateRules, IdentityKeysAndMatchesTryEveryForm)
{
    // The forms are tried in the order uuid, calibration id, path, and a blank one is skipped.
    // Uuid and id are trimmed and lowercased; a path is trimmed but keeps its case, since paths
    // may differ by case alone.
    EXPECT_EQ (Rules::makeIdentityKey ("  ABC-Def \t", "id", "/p"), "abc-def");
    EXPECT_EQ (Rules::makeIdentityKey ("", "  Cal-7 ", "/p"), "cal:cal-7");
    EXPECT_EQ (Rules::makeIdentityKey (" ", "", "  /Some/Path "), "path:/Some/Path");
    EXPECT_EQ (Rules::makeIdentityKey ("", "", ""), "");

    // The key was made when just the calibration id was known. It still matches after the uuid has
    // turned up, because it is compared with each form and not with the preferred one alone.
    EXPECT_TRUE (Rules::sameIdentity ("cal:7", "uuid-known-now", "7", ""));
    EXPECT_TRUE (Rules::sameIdentity ("abc", " ABC ", "", ""));
    EXPECT_TRUE (Rules::sameIdentity ("path:/x", "", "", " /x "));
    EXPECT_FALSE (Rules::sameIdentity ("path:/X", "", "", "/x"));
    // An empty key matches nothing, not even an empty identity; otherwise two unknown calibrations
    // would count as the same.
    EXPECT_FALSE (Rules::sameIdentity ("", "", "", ""));
    EXPECT_FALSE (Rules::sameIdentity ("", "u", "c", "/p"));
    EXPECT_FALSE (Rules::sameIdentity (" abc", "abc", "", "")) << "the key itself is not trimmed";
}

TEST (LinkedStateFile, WritesEveryMemberInOrderWithCountersAsText)
{
    LinkedState s;
    s.revision = 12;
    s.writerNonce = "0123456789abcdef0123456789abcdef";
    s.syncOn = true;
    s.present = 0x3FF;
    s.path = "/cal/a.tessaly-recipe";
    s.fileName = "a.tessaly-recipe";
    s.fileUuid = "uuid";
    s.calibrationId = "cal";
    s.dimAmountDb = -20.5;
    s.dim = true;
    s.mute = true;
    s.volumeDb = -3.25;
    s.gainLimit = 1.0;
    s.userEQ = "{\"b\":1}";
    s.activeSlot = 7;
    // The largest unsigned 64-bit value. It does not fit a signed 64-bit integer and a double
    // would round it, so it survives the round trip only as text.
    s.recallSeq = 18446744073709551615ull;
    s.identityAtSeq = 3;
    s.volumeAtSeq = 4;
    s.eqAtSeq = 5;

    const auto text = writeLinkedStateJson (s);
    const auto root = juce::JSON::parse (text);
    ASSERT_TRUE (root.isObject()) << text;

    juce::StringArray keys;
    // JUCE keeps an object's properties in the order in which they were added, so this list shows
    // the order in the file. The path, file name, uuid and calibration id are nested under
    // "identity" and do not appear here.
    for (auto& m : root.getDynamicObject()->getProperties())
        keys.add (m.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "revision,writerNonce,syncOn,present,identity,dimAmountDb,dim,bypass,mute,"
                                          "volumeDb,gainLimit,userEQ,activeSlot,recallSeq,identityAtSeq,volumeAtSeq,eqAtSeq");
    EXPECT_TRUE (root["revision"].isString());
    EXPECT_EQ (root["recallSeq"].toString(), "18446744073709551615");
    EXPECT_EQ (root["identity"]["fileName"].toString(), "a.tessaly-recipe");

    LinkedState back;
    parseLinkedStateJson (root, back);
    EXPECT_EQ (back.revision, 12);
    EXPECT_EQ (back.writerNonce, s.writerNonce);
    EXPECT_EQ (back.recallSeq, s.recallSeq);
    EXPECT_EQ (back.present, 0x3FFu);
    // Compared both ways because diff filters by what its second argument carries. It ignores
    // revision and nonce, so those are checked separately above.
    EXPECT_EQ (Rules::diff (s, back), 0u);
    EXPECT_EQ (Rules::diff (back, s), 0u);
}

TEST (LinkedStateFile, ReadsDefaultsAndToleratesOtherTypes)
{
    LinkedState fromNothing;
    // Set beforehand to show that parsing resets the record to its defaults even when the input is
    // not an object.
    fromNothing.activeSlot = 3;
    parseLinkedStateJson (juce::var ("not an object"), fromNothing);
    EXPECT_EQ (fromNothing.activeSlot, -1);
    EXPECT_EQ (fromNothing.present, 0u);

    LinkedState s;
    // Each value has an unexpected type or form. "42abc" is read up to its last leading digit, a
    // negative counter becomes 0, an identity that is not an object leaves its fields empty, and
    // the number 1 and the text "-6.5" are converted.
    parseLinkedStateJson (juce::JSON::parse (R"({"revision": 7, "recallSeq": "42abc", "volumeAtSeq": -5,
        "identity": "flat", "syncOn": 1, "volumeDb": "-6.5"})"), s);
    EXPECT_EQ (s.revision, 7) << "a JSON number is read through its text";
    EXPECT_EQ (s.recallSeq, 42u);
    EXPECT_EQ (s.volumeAtSeq, 0u);
    EXPECT_TRUE (s.path.isEmpty());
    EXPECT_TRUE (s.syncOn);
    EXPECT_EQ (s.volumeDb, -6.5);
    EXPECT_EQ (s.activeSlot, -1) << "absent activeSlot";
}

TEST (LinkedPublishes, FieldChangesApplyOnlyWhileSyncIsOnAndToTheCurrentRecall)
{
    LinkedState target;
    applyLinkedPublishes (target, { volumePublish (-10) });
    EXPECT_EQ (target.volumeDb, 0.0) << "sync off: skipped";
    EXPECT_EQ (target.present, 0u);

    // The list is applied in order, so the volume is accepted because the sync record stands
    // before it.
    applyLinkedPublishes (target, { syncPublish (true), volumePublish (-10) });
    EXPECT_TRUE (target.syncOn);
    EXPECT_EQ (target.volumeDb, -10.0);
    EXPECT_EQ (target.present, LinkedField::SyncOn | LinkedField::VolumeDb);

    applyLinkedPublishes (target, { recallPublish (4, 1) });
    EXPECT_EQ (target.activeSlot, 4);
    EXPECT_EQ (target.recallSeq, 1u);

    // The current recall is 1, so sequence 2 is refused. The same value with sequence 1 is taken
    // next and sets volumeAtSeq to 1, which in turn blocks the third try with that sequence.
    applyLinkedPublishes (target, { volumePublish (-20, 2) });
    EXPECT_EQ (target.volumeDb, -10.0) << "belongs to a recall that is not the current one";

    applyLinkedPublishes (target, { volumePublish (-20, 1) });
    EXPECT_EQ (target.volumeDb, -20.0);
    EXPECT_EQ (target.volumeAtSeq, 1u);

    applyLinkedPublishes (target, { volumePublish (-30, 1) });
    EXPECT_EQ (target.volumeDb, -20.0) << "the field was already written at this sequence";

    // The record is at 1 and the publish says 0, so the result is 1 + 1 = 2: a recall never moves
    // the number back or leaves it in place.
    applyLinkedPublishes (target, { recallPublish (6, 0) });
    EXPECT_EQ (target.recallSeq, 2u) << "a recall advances at least by one";
}

TEST (LinkedPublishes, FullSyncRecordCarriesEveryGroup)
{
    auto full = syncPublish (true, true);
    full.state.volumeDb = -4;
    full.state.fileUuid = "u";
    full.state.activeSlot = 2;
    full.state.recallSeq = 9;

    LinkedState target;
    // The target's sync is off, yet the fields are taken, because the record that switches sync on
    // brings them itself.
    applyLinkedPublishes (target, { full });
    EXPECT_EQ (target.present, 0x3FFu);
    EXPECT_EQ (target.volumeDb, -4.0);
    EXPECT_EQ (target.fileUuid, "u");
    EXPECT_EQ (target.recallSeq, 9u);

    applyLinkedPublishes (target, { syncPublish (false) });
    EXPECT_FALSE (target.syncOn);
    EXPECT_EQ (target.volumeDb, -4.0) << "a sync record without fields only switches";
}

TEST (LinkedPublishes, QueueCoalescesAsEachKindRequires)
{
    // Prints each entry's kind as a number, followed by "@" and the sequence if it has one. In the
    // results below, 16 is mute, 32 is volume and 512 is sync.
    const auto kinds = [] (const std::vector<LinkedPublish>& q) {
        juce::StringArray s;
        for (auto& p : q)
            s.add (juce::String (p.kind) + (p.seq != 0 ? "@" + juce::String ((juce::int64) p.seq) : juce::String()));
        return s.joinIntoString (" ");
    };

    std::vector<LinkedPublish> q;
    coalesceLinkedPublish (q, volumePublish (-1));
    coalesceLinkedPublish (q, fieldPublish (LinkedField::Mute));
    // The older volume is removed and the new one added at the end, so mute, queued between them,
    // now comes first.
    coalesceLinkedPublish (q, volumePublish (-2));
    EXPECT_EQ (kinds (q), "16 32");
    EXPECT_EQ (q.back().state.volumeDb, -2.0) << "only the later volume stays";

    coalesceLinkedPublish (q, syncPublish (true));
    coalesceLinkedPublish (q, syncPublish (false));
    EXPECT_EQ (kinds (q), "16 32 512") << "two plain sync records in a row leave one";
    EXPECT_FALSE (q.back().syncOn);

    // Merging across the sync record would move a change from one side of the switch to the other,
    // where it may be skipped instead of applied. So the second 32 is added after 512.
    coalesceLinkedPublish (q, volumePublish (-3));
    EXPECT_EQ (kinds (q), "16 32 512 32") << "entries before a sync record are not merged with";

    coalesceLinkedPublish (q, syncPublish (true, true));
    EXPECT_EQ (kinds (q), "512") << "a full sync record empties the queue";

    // A recall followed by a field change without sequence keeps the recall marker.
    q.clear();
    coalesceLinkedPublish (q, recallPublish (1, 5));
    auto plainRecall = recallPublish (2, 3);
    plainRecall.advancesRecall = false;
    // The merged entry mixes both: the newer slot 2, but the sequence 5 and the marker of the
    // first. Losing the marker would turn the recall into a plain field change.
    coalesceLinkedPublish (q, plainRecall);
    ASSERT_EQ (q.size(), 1u);
    EXPECT_TRUE (q[0].advancesRecall);
    EXPECT_EQ (q[0].state.recallSeq, 5u);
    EXPECT_EQ (q[0].state.activeSlot, 2);
}

TEST (LinkedPublishes, SequencedChangesOfSupersededRecallsAreDropped)
{
    std::vector<LinkedPublish> q;
    coalesceLinkedPublish (q, recallPublish (1, 7));
    // The queued recall is 7, so a change made for recall 6 is dropped before it enters the queue.
    coalesceLinkedPublish (q, volumePublish (-1, 6));
    EXPECT_EQ (q.size(), 1u) << "belongs to a superseded recall";

    coalesceLinkedPublish (q, volumePublish (-2, 7));
    ASSERT_EQ (q.size(), 2u);
    // The first entry of a sequence wins here, in line with applyLinkedPublishes, which refuses a
    // second write at the same sequence.
    coalesceLinkedPublish (q, volumePublish (-3, 7));
    EXPECT_EQ (q.size(), 2u);
    EXPECT_EQ (q.back().state.volumeDb, -2.0) << "an entry of the same sequence is not replaced";

    // Without a queued recall: a later sequence replaces an earlier one, an unsequenced entry stays.
    std::vector<LinkedPublish> r;
    coalesceLinkedPublish (r, volumePublish (-1, 3));
    coalesceLinkedPublish (r, volumePublish (-2, 4));
    ASSERT_EQ (r.size(), 1u);
    EXPECT_EQ (r[0].seq, 4u);

    std::vector<LinkedPublish> u;
    coalesceLinkedPublish (u, volumePublish (-1));
    // The unsequenced entry wins over sequence 4, and the new change is the one that is dropped.
    coalesceLinkedPublish (u, volumePublish (-2, 4));
    ASSERT_EQ (u.size(), 1u);
    EXPECT_EQ (u[0].seq, 0u);

    // An unsequenced entry before the recall is replaced by the recall's own value.
    std::vector<LinkedPublish> v;
    coalesceLinkedPublish (v, volumePublish (-1));
    coalesceLinkedPublish (v, recallPublish (2, 8));
    // Unlike in the case above, a recall is queued in between, so the unsequenced -1 gives way.
    // The new entry has to stand after the recall: applied before it, sequence 8 would not yet be
    // the current one.
    coalesceLinkedPublish (v, volumePublish (-5, 8));
    ASSERT_EQ (v.size(), 2u);
    EXPECT_EQ (v[0].kind, LinkedField::Recall);
    EXPECT_EQ (v[1].state.volumeDb, -5.0);
}

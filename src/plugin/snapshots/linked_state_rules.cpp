/*
 * Compares and merges LinkedState records one field group at a time, each kind being a bit in
 * `present`. diff turns two records into a mask of such bits, setField copies one group and sets
 * its bit, and isRedundant joins the two: it applies the own field to a copy of the stored record
 * and looks whether the mask shows that kind. Identity, volume and EQ also carry a recall
 * sequence, which isStale compares with the record's latest one. No state is kept between calls.
 */
#include "plugin/snapshots/linked_state_rules.h"

#include <cmath>

namespace RezovErizo::LinkedStateRules
{
namespace
{
constexpr double valueTolerance = 0.0005;

bool numbersDiffer (double a, double b) noexcept
{
    // Equal infinities differ as well, since their difference is NaN. -20.0 and -20.0004 agree,
    // -20.0 and -20.001 do not.
    return ! (std::abs (a - b) <= valueTolerance); // NaN differs
}

std::uint64_t atSeqOf (const LinkedState& state, std::uint32_t kind) noexcept
{
    switch (kind)
    {
        case LinkedField::Identity: return state.identityAtSeq;
        case LinkedField::VolumeDb: return state.volumeAtSeq;
        case LinkedField::UserEq:   return state.eqAtSeq;
        // Kinds without a sequence of their own get the latest one, so isStale is false for them.
        default:                    return state.recallSeq;
    }
}
} // namespace

bool isStale (const LinkedState& state, std::uint32_t kind)
{
    return atSeqOf (state, kind) < state.recallSeq;
}

std::uint32_t diff (const LinkedState& a, const LinkedState& b)
{
    std::uint32_t mask = a.present ^ b.present;

    if (a.syncOn != b.syncOn)
        mask |= LinkedField::SyncOn;
    if (a.path != b.path || a.fileName != b.fileName || a.fileUuid != b.fileUuid || a.calibrationId != b.calibrationId)
        mask |= LinkedField::Identity;
    if (numbersDiffer (a.dimAmountDb, b.dimAmountDb))
        mask |= LinkedField::DimAmountDb;
    if (a.dim != b.dim)
        mask |= LinkedField::Dim;
    if (a.bypass != b.bypass)
        mask |= LinkedField::Bypass;
    if (a.mute != b.mute)
        mask |= LinkedField::Mute;
    if (numbersDiffer (a.volumeDb, b.volumeDb))
        mask |= LinkedField::VolumeDb;
    if (numbersDiffer (a.gainLimit, b.gainLimit))
        mask |= LinkedField::GainLimit;
    if (a.userEQ != b.userEQ)
        mask |= LinkedField::UserEq;
    if (a.activeSlot != b.activeSlot || a.recallSeq != b.recallSeq)
        mask |= LinkedField::Recall;

    // Equal values can still differ in staleness: with recallSeq 5 in both records, volumeAtSeq 4
    // in a and 5 in b reports VolumeDb although volumeDb is the same.
    for (auto kind : { LinkedField::Identity, LinkedField::VolumeDb, LinkedField::UserEq })
        if (isStale (a, kind) != isStale (b, kind))
            mask |= kind;

    // A kind that only a carries was set by the exclusive-or above and is dropped here.
    return mask & (b.present | LinkedField::SyncOn);
}

void setField (LinkedState& target, const LinkedState& source, std::uint32_t kind, std::uint64_t seqValue)
{
    switch (kind)
    {
        case LinkedField::Identity:
            target.path = source.path;
            target.fileName = source.fileName;
            target.fileUuid = source.fileUuid;
            target.calibrationId = source.calibrationId;
            target.identityAtSeq = seqValue;
            break;
        case LinkedField::DimAmountDb: target.dimAmountDb = source.dimAmountDb; break;
        case LinkedField::Dim:         target.dim = source.dim; break;
        case LinkedField::Bypass:      target.bypass = source.bypass; break;
        case LinkedField::Mute:        target.mute = source.mute; break;
        case LinkedField::VolumeDb:
            target.volumeDb = source.volumeDb;
            target.volumeAtSeq = seqValue;
            break;
        case LinkedField::GainLimit:   target.gainLimit = source.gainLimit; break;
        case LinkedField::UserEq:
            target.userEQ = source.userEQ;
            target.eqAtSeq = seqValue;
            break;
        case LinkedField::Recall:
            // The at-sequences stay as they are, so a recall that raises recallSeq leaves
            // Identity, volume and EQ stale until each is set with the new sequence.
            target.activeSlot = source.activeSlot;
            target.recallSeq = source.recallSeq;
            break;
        default:
            break;
    }
    target.present |= kind;
}

bool isRedundant (const LinkedState& stored, std::uint32_t kind, const LinkedState& own, bool ownRecallRunning)
{
    const bool hasAtSeq = kind == LinkedField::Identity || kind == LinkedField::VolumeDb || kind == LinkedField::UserEq;
    if (hasAtSeq && isStale (stored, kind) && stored.recallSeq == own.recallSeq && ! ownRecallRunning)
        return false;

    auto copy = stored;
    // Passing the stored at-sequence keeps the copy exactly as stale as the original; another
    // number could make diff report the kind although the values agree.
    setField (copy, own, kind, hasAtSeq ? atSeqOf (stored, kind) : 0);
    if ((stored.present & kind) == 0)
        return false;
    return (diff (stored, copy) & kind) == 0;
}

juce::String makeIdentityKey (const juce::String& fileUuid, const juce::String& calibrationId, const juce::String& path)
{
    if (const auto u = fileUuid.trim().toLowerCase(); u.isNotEmpty())
        return u;
    if (const auto c = calibrationId.trim().toLowerCase(); c.isNotEmpty())
        return "cal:" + c;
    // The path keeps its letter case, unlike the other two forms.
    if (const auto p = path.trim(); p.isNotEmpty())
        return "path:" + p;
    return {};
}

bool sameIdentity (const juce::String& key, const juce::String& fileUuid, const juce::String& calibrationId, const juce::String& path)
{
    // makeIdentityKey gives an empty key when all three texts are blank; it matches nothing, not
    // even another calibration without identity.
    if (key.isEmpty())
        return false;

    // Each form is tried by itself, so the key "cal:a1" still matches a calibration with id "A1"
    // that also has a UUID, for which makeIdentityKey would return the UUID.
    if (const auto u = fileUuid.trim().toLowerCase(); u.isNotEmpty() && key == u)
        return true;
    if (const auto c = calibrationId.trim().toLowerCase(); c.isNotEmpty() && key == "cal:" + c)
        return true;
    if (const auto p = path.trim(); p.isNotEmpty() && key == "path:" + p)
        return true;
    return false;
}
} // namespace RezovErizo::LinkedStateRules

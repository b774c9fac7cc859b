/*
 * Turns a LinkedState into JSON text and back. The reader starts from a default record and fills
 * in what the object holds, so missing keys end as defaults. The 64-bit counters travel as decimal
 * text and are read back by their leading digits, and the two functions must stay in step on keys
 * and on this form.
 */
#include "plugin/snapshots/linked_state_file.h"

#include "plugin/snapshots/detail/json_values.h"

#include <limits>

namespace RezovErizo
{
namespace Keys = LinkedStateJsonKeys;

namespace
{
constexpr int linkedStateDecimalPlaces = 15;

juce::String textOf (const juce::var& value)
{
    return value.isVoid() ? juce::String() : value.toString();
}

juce::String counterText (std::uint64_t value)
{
    // juce::var has no unsigned 64-bit type, so a counter above the signed maximum would turn
    // negative as a number; as text it keeps its full range.
    return juce::String ((juce::uint64) value);
}
} // namespace

void parseLinkedStateJson (const juce::var& root, LinkedState& state)
{
    // Reset first, so nothing of the caller's earlier record remains; a root that is not an object
    // leaves exactly this default.
    state = LinkedState {};

    auto* object = root.getDynamicObject();
    if (object == nullptr)
        return;

    const auto& props = object->getProperties();
    const auto has = [&props] (const char* key) { return props.contains (key); };

    // The digits are read as unsigned and capped at the signed maximum before the cast, so a huge
    // stored revision cannot come out negative.
    if (has (Keys::revision))
        state.revision = (std::int64_t) juce::jmin (detail::leadingDecimal (props[Keys::revision]),
                                                    (std::uint64_t) std::numeric_limits<std::int64_t>::max());
    state.writerNonce = textOf (props[Keys::writerNonce]);
    state.syncOn = has (Keys::syncOn) && (bool) props[Keys::syncOn];
    // Read as 64 bits because the mask is unsigned: a value with bit 31 set would be clamped by
    // toInt32. The cast then keeps the low 32 bits, including bits that LinkedField does not name.
    state.present = has (Keys::present) ? (std::uint32_t) detail::toInt64 (props[Keys::present]) : 0u;

    // If identity is missing or is not an object, its four texts stay empty from the reset.
    if (auto* identity = props[Keys::identity].getDynamicObject())
    {
        state.path = textOf (identity->getProperty (Keys::path));
        state.fileName = textOf (identity->getProperty (Keys::fileName));
        state.fileUuid = textOf (identity->getProperty (Keys::fileUuid));
        state.calibrationId = textOf (identity->getProperty (Keys::calibrationId));
    }

    state.dimAmountDb = has (Keys::dimAmountDb) ? (double) props[Keys::dimAmountDb] : 0.0;
    state.dim = has (Keys::dim) && (bool) props[Keys::dim];
    state.bypass = has (Keys::bypass) && (bool) props[Keys::bypass];
    state.mute = has (Keys::mute) && (bool) props[Keys::mute];
    state.volumeDb = has (Keys::volumeDb) ? (double) props[Keys::volumeDb] : 0.0;
    state.gainLimit = has (Keys::gainLimit) ? (double) props[Keys::gainLimit] : 0.0;
    state.userEQ = textOf (props[Keys::userEQ]);
    // A missing key must give -1, the default of LinkedState; converting the void value would give
    // 0 instead.
    state.activeSlot = has (Keys::activeSlot) ? detail::toInt32 (props[Keys::activeSlot]) : -1;
    // These need no check for the key: a missing property is a void value, whose text has no
    // digits, so the result is 0.
    state.recallSeq = detail::leadingDecimal (props[Keys::recallSeq]);
    state.identityAtSeq = detail::leadingDecimal (props[Keys::identityAtSeq]);
    state.volumeAtSeq = detail::leadingDecimal (props[Keys::volumeAtSeq]);
    state.eqAtSeq = detail::leadingDecimal (props[Keys::eqAtSeq]);
}

juce::String writeLinkedStateJson (const LinkedState& state)
{
    juce::DynamicObject::Ptr identity = new juce::DynamicObject();
    identity->setProperty (Keys::path, state.path);
    identity->setProperty (Keys::fileName, state.fileName);
    identity->setProperty (Keys::fileUuid, state.fileUuid);
    identity->setProperty (Keys::calibrationId, state.calibrationId);

    juce::DynamicObject::Ptr root = new juce::DynamicObject();
    // A negative revision is written as 0. Cast directly, -3 would be stored as
    // 18446744073709551613 and read back as the largest signed value.
    root->setProperty (Keys::revision, counterText ((std::uint64_t) juce::jmax<std::int64_t> (0, state.revision)));
    root->setProperty (Keys::writerNonce, state.writerNonce);
    root->setProperty (Keys::syncOn, state.syncOn);
    // Widened to a signed 64-bit number, which holds any 32-bit mask without changing its sign.
    root->setProperty (Keys::present, (juce::int64) state.present);
    // The var shares ownership of the reference-counted object, so the nested identity lives as
    // long as the root that holds it.
    root->setProperty (Keys::identity, juce::var (identity.get()));
    root->setProperty (Keys::dimAmountDb, state.dimAmountDb);
    root->setProperty (Keys::dim, state.dim);
    root->setProperty (Keys::bypass, state.bypass);
    root->setProperty (Keys::mute, state.mute);
    root->setProperty (Keys::volumeDb, state.volumeDb);
    root->setProperty (Keys::gainLimit, state.gainLimit);
    root->setProperty (Keys::userEQ, state.userEQ);
    root->setProperty (Keys::activeSlot, (int) state.activeSlot);
    root->setProperty (Keys::recallSeq, counterText (state.recallSeq));
    root->setProperty (Keys::identityAtSeq, counterText (state.identityAtSeq));
    root->setProperty (Keys::volumeAtSeq, counterText (state.volumeAtSeq));
    root->setProperty (Keys::eqAtSeq, counterText (state.eqAtSeq));

    // Reals are written with at most 15 decimal places, so finer digits of the dB values are not
    // kept.
    return juce::JSON::toString (juce::var (root.get()),
                                 juce::JSON::FormatOptions {}
                                     .withSpacing (juce::JSON::Spacing::multiLine)
                                     .withIndentLevel (0)
                                     .withMaxDecimalPlaces (linkedStateDecimalPlaces));
}
} // namespace RezovErizo

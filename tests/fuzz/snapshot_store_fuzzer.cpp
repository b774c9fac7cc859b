// libFuzzer target: bytes as the snapshot store's files: snapshots.json (the document, its
// revision and nonce), snapshots.rev and linked_state.json, each read as a store file is.
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "fuzz_require.h"
#include "plugin/snapshots/linked_state_file.h"
#include "plugin/snapshots/store_files.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>

namespace
{
/** The same JSON values, numbers within a few units in the last place: the store's JSON
    reader converts numbers to within that (not correctly rounded), so a number written
    with all its digits may come back one unit off and be written one digit different. */
bool sameValues (const juce::var& a, const juce::var& b)
{
    if (a.isDouble() || b.isDouble())
    {
        const double x = a, y = b;
        return x == y || std::abs (x - y) <= 8.0 * std::numeric_limits<double>::epsilon() * std::max (std::abs (x), std::abs (y));
    }
    if (const auto* objectA = a.getDynamicObject())
    {
        const auto* objectB = b.getDynamicObject();
        if (objectB == nullptr || objectA->getProperties().size() != objectB->getProperties().size())
            return false;
        for (const auto& property : objectA->getProperties())
            if (! objectB->hasProperty (property.name) || ! sameValues (property.value, objectB->getProperty (property.name)))
                return false;
        return true;
    }
    if (a.isArray() || b.isArray())
    {
        if (! a.isArray() || ! b.isArray() || a.size() != b.size())
            return false;
        for (int i = 0; i < a.size(); ++i)
            if (! sameValues (a[i], b[i]))
                return false;
        return true;
    }
    return a == b;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo;

    juce::String text;
    if (decodeStrictUtf8 (data, size, text).failed())
        return 0; // the store refuses it as text (OutsideFile::readText)

    const auto loaded = parseSnapshotsJson (text);
    require (! loaded.error || loaded.message.isNotEmpty());
    require (loaded.loadedSlots >= 0 && loaded.rejectedSlots >= 0);
    SnapshotsDocument document;
    readRevisionAndNonce (loaded.rawRoot, document);
    require (document.revision >= 0);

    std::int64_t revision = 0;
    juce::String nonce;
    if (parseRevisionMarker (text, revision, nonce))
        require (revision >= 0 && nonce.isNotEmpty());

    LinkedState linked;
    parseLinkedStateJson (parseStrictJsonOrVoid (text, (std::size_t) maxStoreFileBytes), linked);
    const auto written = writeLinkedStateJson (linked);
    LinkedState again;
    parseLinkedStateJson (parseStrictJsonOrVoid (written), again);
    const auto rewritten = writeLinkedStateJson (again);
    require (rewritten == written || sameValues (parseStrictJsonOrVoid (rewritten), parseStrictJsonOrVoid (written)));
    return 0;
}

// libFuzzer target: bytes as the snapshot store's files: snapshots.json (the document, its
// revision and nonce), snapshots.rev and linked_state.json, each read as a store file is.
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "fuzz_require.h"
#include "plugin/snapshots/linked_state_file.h"
#include "plugin/snapshots/store_files.h"

#include <cstddef>
#include <cstdint>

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
    require (writeLinkedStateJson (again) == written);
    return 0;
}

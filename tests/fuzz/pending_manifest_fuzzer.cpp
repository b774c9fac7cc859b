// libFuzzer target: bytes as pending-upload.json, read from a real file as the welcome page
// reads it; a record read obeys every reading rule.
#include "fuzz_require.h"
#include "wizard/upload/pending_upload_manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo::Wizard;

    static const auto file = juce::File::createTempFile ("pending-upload.json");
    if (! file.replaceWithData (data, size))
        return 0;

    UploadManager::PendingUploadManifest read;
    read.measurementId = "untouched";
    if (! readPendingManifestFile (file, read))
    {
        require (read.measurementId == "untouched");
        return 0;
    }
    require (read.measurementId.isNotEmpty() && read.baseUrl.isNotEmpty() && read.userEmailHash.isNotEmpty());
    require (read.files.size() <= (std::size_t) maxManifestRows);
    for (const auto& row : read.files)
        require (row.localPath.isNotEmpty() && row.serverBasename.isNotEmpty() && row.positionId.isNotEmpty());
    return 0;
}

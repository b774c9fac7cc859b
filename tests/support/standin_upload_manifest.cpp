/*
 * Builds the list of recordings afresh for each GET: completeKeys copies the finished keys under
 * the store's lock, and answer filters and formats that copy after the lock is released.
 */
#include "support/standin_upload_manifest.h"

namespace RezovErizo::Testing
{
std::vector<std::string> StandinResumableStore::completeKeys() const
{
    const std::lock_guard<std::mutex> guard (mutex);
    std::vector<std::string> keys;
    for (const auto& [key, file] : store)
        if (file.complete)
            keys.push_back (key);
    return keys;
}

StandinUploadWavManifest::StandinUploadWavManifest (std::string measurementPath, const StandinResumableStore& files)
    : path (std::move (measurementPath)), store (files)
{
}

void StandinUploadWavManifest::serve (StandinService& service)
{
    service.handle ("GET", path + "/upload-wav-manifest", [this] (const StandinRequest&) { return answer(); });
}

StandinAnswer StandinUploadWavManifest::answer() const
{
    std::string names;
    for (const auto& key : store.completeKeys())
    {
        // Something must precede the suffix: "001001.wav" is listed, a bare ".wav" is not. The
        // match is case-sensitive.
        const bool wav = key.size() > 4 && key.compare (key.size() - 4, 4, ".wav") == 0;
        if (! wav)
            continue;
        names += (names.empty() ? "\"" : ", \"") + key + "\"";
    }
    return StandinAnswer::json (200, "{\"wav_filenames\": [" + names + "]}");
}
} // namespace RezovErizo::Testing

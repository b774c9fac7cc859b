#pragma once

#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
/** "pending-upload.json" in the user library folder ($XDG_DATA_HOME/RezovErizo): the
    record of the one measurement whose files are being uploaded, from which an
    interrupted upload is offered again. */
juce::File pendingUploadManifestFile();

/** Deletes the file; a folder of that name, or no file, is left as it is. */
void deletePendingUploadManifestFile();

inline constexpr int maxManifestRows = 9900;
inline constexpr juce::int64 maxManifestBytes = 16777216;

/** The record as the file holds it: the keys in their fixed order, CR LF line ends. */
juce::String pendingManifestText (const UploadManager::PendingUploadManifest& manifest);

/** Reads the file under the reading rules (size, version 1, the three identity texts,
    at most maxManifestRows rows, each with a path, a server name and a position); false,
    with `out` untouched, when any rule fails. */
bool readPendingManifestFile (const juce::File& file, UploadManager::PendingUploadManifest& out);
} // namespace RezovErizo::Wizard

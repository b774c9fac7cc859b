#pragma once

#include "wizard/upload/upload_manager.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** The rows of an interrupted upload's pending-upload manifest that can still be sent,
    and the counts the welcome page's offer shows. Only the ".wav" rows are counted;
    the kept rows are every usable row of any type, in manifest order. */
struct InterruptedUploadRows
{
    std::vector<UploadManager::PendingUploadManifest::FileRow> kept;
    int fileCount = 0;     // recordings not yet uploaded whose files are usable
    int uploadedCount = 0; // recordings marked uploaded, whatever their files
    int staleCount = 0;    // recordings not yet uploaded whose files are gone or changed
    juce::int64 totalBytes = 0; // recorded sizes of the fileCount rows
};

/** Why a manifest row's file may not be uploaded again; empty when it may. The manifest
    is a user-writable file, so its paths are trusted only when they lead to a regular
    file (no symbolic link) that the wizard itself wrote: under the "Sessions" or
    "BundleIngest" folder of sessionRoot, named ".wav" or ".json", with a server name
    that may go into a request path. With compareRecorded, a recorded size (1 or more)
    and modification time (1 or more, ms since the epoch) must match too. Reads file
    status only; any thread. */
juce::String uploadRowRefusal (const UploadManager::PendingUploadManifest::FileRow& row, const juce::File& sessionRoot,
                               bool compareRecorded = true);

inline bool isUsableUploadRow (const UploadManager::PendingUploadManifest::FileRow& row, const juce::File& sessionRoot)
{
    return uploadRowRefusal (row, sessionRoot).isEmpty();
}

/** Tests every row's file and counts the manifest's recordings. */
InterruptedUploadRows sortInterruptedUploadRows (const UploadManager::PendingUploadManifest& manifest, const juce::File& sessionRoot);

/** The offer's payload: "measurementId", "fileCount", "uploadedCount", "staleCount",
    "totalBytes", "createdAtIso", "localFolder" (the first kept row's folder, or empty),
    in that order. */
juce::var interruptedUploadOfferPayload (const UploadManager::PendingUploadManifest& manifest, const InterruptedUploadRows& rows);

/** The upload ordinal after the recordings already named: one more than the highest
    position ordinal among the names of the service's recording form (see
    parseGeoCaptureIndex), 0 when none; namesCounted says how many names had that form. */
struct UploadOrdinalScan
{
    int nextOrdinal = 0;
    int namesCounted = 0;
};
UploadOrdinalScan scanUploadOrdinals (const juce::StringArray& names);
} // namespace RezovErizo::Wizard

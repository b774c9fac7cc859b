#pragma once

#include "wizard/bundles/measurement_bundle_format.h"
#include "wizard/bundles/offline_capture_rows.h"

#include <cstdint>
#include <functional>

namespace RezovErizo::Wizard
{
/** Writing a measurement bundle folder from the rows of an offline capture session.
    Plain functions over the file system; writeMeasurementBundle runs on a writer thread
    of its own and touches nothing but its job and the disk. */

/** The name of the bundle folder for a measurement name: trimmed, without a trailing
    ".velkobundle" (any case), made a legal file name, "measurement" when nothing is left,
    at most 96 characters, then ".velkobundle". */
juce::String bundleFolderName (const juce::String& measurementName);

/** What one write works from: copies taken on the message thread. */
struct BundleWriteJob
{
    juce::File target;                   // the bundle folder to create
    juce::Array<OfflineCaptureRow> rows; // in recording order
    juce::var submitMetadata;            // an object: the measurement's upload metadata
    juce::String wizardVersion;
    juce::String sessionsRoot;   // the wizard's session files; bundles never go inside
    std::int64_t freeBytes = -1; // on the target's volume; negative when unknown
};

struct BundleWriteResult
{
    BundleStatus status = BundleStatus::ok;
    juce::String path;      // the target's full path
    int files = 0;          // members stored
    std::int64_t bytes = 0; // their stored bytes
    int skipped = 0;        // rows whose file was gone or unreadable
};

/** Called before each row with (rows done, rows to do) and once more at the end with
    (n, n); returning false cancels the write. */
using BundleWriteProgress = std::function<bool (int done, int total)>;

/** Free space kept beyond the recordings' own size. */
inline constexpr std::int64_t bundleFreeSpaceMargin = std::int64_t { 64 } << 20;

/** Writes the bundle: checks first (nothing on disk changes when one fails), then the
    members, the manifest and last the marker. A failure once the folder exists deletes
    it again, so no partial bundle is ever left. An existing folder of that name is
    replaced only when it is a real folder holding nothing but a bundle's entries (or
    nothing); anything else is refused and left untouched. */
BundleWriteResult writeMeasurementBundle (const BundleWriteJob& job, const BundleWriteProgress& progress);
} // namespace RezovErizo::Wizard

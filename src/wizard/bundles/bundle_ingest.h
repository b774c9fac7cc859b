#pragma once

#include "wizard/bundles/measurement_bundle_format.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace RezovErizo::Wizard
{
/** Ingesting a measurement bundle on a computer that can reach the service: every member
    is verified against the manifest, a new server measurement is made, and each member is
    expanded into a private working folder and handed on for upload under its server name.

    runBundleIngest runs on a worker thread of its own; it touches nothing but its job,
    the disk and the steps it is given, which the caller makes safe to call from there
    (they post to the message thread, or take the upload manager's own locks). */

/** What one ingest works from: copies taken on the message thread. */
struct BundleIngestJob
{
    juce::File bundleFolder;
    juce::File workingFolder; // private to this user; "expanded" goes inside
    juce::String measurementName;
    juce::String calibrationName;
};

/** What the worker asks of the world around it. */
struct BundleIngestSteps
{
    /** Before each member's verification (i, n) and once at the end (n, n); false cancels. */
    std::function<bool (int done, int total)> verifyProgress;
    /** Before each member's expansion (i, n) and once at the end (n, n). */
    std::function<void (int done, int total)> expandProgress;
    /** The controller is going: the worker stops at the next member. */
    std::function<bool()> cancelled;
    /** Bytes free on the working folder's volume; negative when unknown. */
    std::function<std::int64_t (const juce::File&)> freeBytes;
    /** Makes the new server measurement: empty text on success, else the failure's text;
        nothing when the upload service is gone. */
    std::function<std::optional<juce::String>()> createMeasurement;
    /** Queues one expanded member for upload. */
    std::function<void (const juce::File& expanded, const BundleFileEntry& entry)> queueUpload;
    /** Abandons the server measurement made for this ingest. */
    std::function<void()> abandonMeasurement;
};

/** How an ingest ended. */
struct BundleIngestOutcome
{
    enum class Kind
    {
        queued,  // every member is queued; submitMetadata and fileCount are set
        failed,  // error holds the page's text
        stopped, // the controller went while expanding: nobody is answered
    };
    Kind kind = Kind::failed;
    BundleStatus status = BundleStatus::ok; // the failure's status, when it has one
    juce::String error;
    juce::var submitMetadata;
    int fileCount = 0;
};

/** Room kept free beyond the expanded members' own size. */
inline constexpr std::int64_t bundleIngestFreeSpaceMargin = std::int64_t { 64 } << 20;

/** The name of member i in the working folder's "expanded": "%06d.bin". */
juce::String expandedMemberName (int index);

/** Checks one member against its entry: present as a regular file (no link anywhere on its
    path), of storedBytes, gzip framed with deflate, and of the recorded SHA-256. */
BundleStatus verifyBundleMember (const juce::File& bundleFolder, const BundleFileEntry& entry);

/** Expands one member into target (replaced): one whole gzip stream whose CRC-32 and
    length check out, with nothing after it, expanding to exactly sizeBytes (the expansion
    stops as soon as it passes that), from a source whose SHA-256 still is the recorded one.
    A failure leaves no target. expandedBytes, when given, receives the bytes the decoder
    delivered. */
BundleStatus expandBundleMember (const juce::File& bundleFolder, const BundleFileEntry& entry, const juce::File& target,
                                 std::int64_t* expandedBytes = nullptr);

/** The whole ingest, as described above. A failure or stop once the server measurement
    exists deletes the working folder (never following links) and abandons the measurement. */
BundleIngestOutcome runBundleIngest (const BundleIngestJob& job, const BundleIngestSteps& steps);
} // namespace RezovErizo::Wizard

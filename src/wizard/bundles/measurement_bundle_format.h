#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** A measurement bundle: a folder that carries one measurement's recordings to a computer
    that can reach the service. It holds `manifest.json` (the manifest below, UTF-8 JSON
    with CR LF line breaks), `complete` (the SHA-256 of the manifest's bytes, written
    last, so only a whole bundle is ever accepted) and `files/`, one gzip member per
    recording.

    Everything here is plain functions over files and juce::var trees: no threads, no
    logging, no exceptions; safe from any thread. Reads open the entries of the bundle
    folder without following links and without blocking, and a non-regular file counts
    as missing. */

namespace BundleKeys
{
inline constexpr const char* formatVersion = "bundleFormatVersion";
inline constexpr const char* createdAt = "createdAtIso";
inline constexpr const char* wizardVersion = "wizardVersion";
inline constexpr const char* submitMetadata = "submitMetadata";
inline constexpr const char* files = "files";
inline constexpr const char* relativePath = "relativePath";
inline constexpr const char* serverBasename = "serverBasename";
inline constexpr const char* positionId = "positionId";
inline constexpr const char* channelName = "channelName";
inline constexpr const char* sha256 = "sha256";
inline constexpr const char* sizeBytes = "sizeBytes";
inline constexpr const char* storedBytes = "storedBytes";
} // namespace BundleKeys

namespace BundleNames
{
inline constexpr const char* extension = ".velkobundle";
inline constexpr const char* manifest = "manifest.json";
inline constexpr const char* marker = "complete";
inline constexpr const char* membersFolder = "files";
} // namespace BundleNames

inline constexpr int bundleFormatVersion = 1;
inline constexpr int maxBundleFiles = 9900;
inline constexpr std::int64_t maxBundleManifestBytes = 33554432;
inline constexpr int maxBundleRelativePathLength = 200;
/** The largest recording a member may expand to: a WAV file cannot be larger, and uploads
    compress a file whole in memory. */
inline constexpr std::int64_t maxBundleSourceBytes = std::int64_t { 4 } << 30;
/** The largest stored member: the source's bound plus deflate's worst-case growth. */
inline constexpr std::int64_t maxBundleStoredBytes = maxBundleSourceBytes + (maxBundleSourceBytes >> 10) + (1 << 20);
/** How much of the completion marker is read: far more than its 64 digits. */
inline constexpr std::size_t maxBundleMarkerBytes = 4096;

enum class BundleStatus : int
{
    ok = 0,
    notADirectory,
    markerMissing,
    markerMismatch,
    manifestMissing,
    manifestTooLarge,
    manifestUnparseable,
    versionMismatch,
    versionTooNew,
    noFiles,
    tooManyFiles,
    rowIncomplete,
    unsafeRelativePath,
    unsafeServerBasename,
    duplicateServerBasename,
    duplicateRelativePath,
    forbiddenIdentityField,
    missingMetadata,
    memberMissing,
    memberSizeMismatch,
    memberHashMismatch,
    memberNotGzipFramed,
    expandedSizeMismatch,
    writeFailed,
    notEnoughFreeSpace,
    destinationNotEmpty,
    unsafeStagingLocation,
    cancelled,
    manifestEmpty,
};

/** One recording of the bundle. */
struct BundleFileEntry
{
    juce::String relativePath;   // inside the bundle folder, '/'-separated
    juce::String serverBasename; // the name it is uploaded under
    juce::String positionId;
    juce::String channelName;     // may be empty
    juce::String sha256;          // of the stored gzip member, lowercase hex
    std::int64_t sizeBytes = 0;   // of the source file
    std::int64_t storedBytes = 0; // of the gzip member
};

/** The content of manifest.json. */
struct MeasurementBundleManifest
{
    int bundleFormatVersion = 0;
    juce::String createdAtIso;
    juce::String wizardVersion;
    juce::var submitMetadata; // an object: the measurement's upload metadata
    std::vector<BundleFileEntry> files;
};

/** Reads and checks a bundle folder's manifest and marker (never its members); fills
    manifest only on ok. */
BundleStatus readMeasurementBundle (const juce::File& bundleFolder, MeasurementBundleManifest& manifest);

/** Applies the manifest rules to a manifest's UTF-8 bytes (strict JSON, bounded). */
BundleStatus parseBundleManifest (const void* utf8, std::size_t size, MeasurementBundleManifest& manifest);
BundleStatus parseBundleManifest (const juce::String& text, MeasurementBundleManifest& manifest);

/** The manifest as the writer stores it: keys in order, multi-line, CR LF. */
juce::String buildBundleManifestText (const MeasurementBundleManifest& manifest);

/** True when an object at any depth (arrays included) has a property named
    userEmailHash, baseUrl or measurementId. */
bool containsIdentityField (const juce::var& value);

/** envelopes.json, arrivals.json, geo/manifest.json, or six digits + ".wav" after an
    optional "geo/". Case-sensitive. */
bool isBundleServerBasename (const juce::String& name);

/** Non-empty, at most 200 characters, no '\' or ':', no leading or trailing '/', every
    segment non-empty, not "." or "..", and only ASCII letters, digits, '.', '-', '_'. */
bool isSafeBundleRelativePath (const juce::String& path);

/** Opens a member of the bundle for reading: every segment of the relative path is opened
    without following a link and without blocking, and the last must be a regular file.
    The descriptor (the caller closes it) and the file's size, or -1 for anything else. */
int openBundleMember (const juce::File& bundleFolder, const juce::String& relativePath, std::int64_t& size);

/** Lowercase hexadecimal digits of a digest. */
juce::String bundleDigestHex (const juce::MemoryBlock& digest);

juce::String sha256HexOfText (const juce::String& text);
juce::String sha256HexOfBytes (const void* data, std::size_t size);

/** "files/" + the zero-based index as six digits + ".gz". */
juce::String bundleMemberPath (int index);

/** The status's name for logs; "unknown" outside the table. */
juce::String bundleStatusName (BundleStatus status);
juce::String bundleStatusName (int status);

/** The page's text for a status: writing (unpacking false) or opening and ingesting. */
juce::String bundleUserMessage (BundleStatus status, bool unpacking);
} // namespace RezovErizo::Wizard

/*
 * Turns a bundle folder into a checked manifest, a manifest into the text a bundle stores, and a
 * status into words for logs and the page. Reading goes through readMeasurementBundle, which
 * compares the marker with the digest of the manifest's bytes and hands those same bytes to
 * parseBundleManifest; that applies the version, identity, metadata and entry rules in turn and
 * stops at the first that fails. Members are opened separately by openBundleMember, which relies
 * on paths that passed the entry rules. Nothing is kept between calls, and the caller's manifest
 * changes only on success.
 */
#include "wizard/bundles/measurement_bundle_format.h"

#include "common/files/outside_file.h"
#include "common/text/line_ends.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "platform/crypto.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
/** An open descriptor, closed when it goes. */
struct Descriptor
{
    explicit Descriptor (int fdIn) : fd (fdIn) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close (fd);
    }
    // A copy would close the same descriptor number a second time, when it may already belong to
    // another open file.
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    int fd;
};

/** A regular file directly inside the folder, opened without following a link and
    without blocking (a FIFO named like an entry must not hang the reader); -1 for
    anything else. */
int openEntry (int folderFd, const char* name, std::int64_t& size)
{
    int fd = -1;
    // A signal can interrupt the open, which is then tried again; any other error ends the loop.
    do
        fd = ::openat (folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat info
    {};
    // The type is asked of the open descriptor, not of the name, so it describes the very file
    // that will be read.
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        ::close (fd);
        return -1;
    }
    size = static_cast<std::int64_t> (info.st_size);
    return fd;
}

/** Up to wanted bytes from the start; false on a read error. */
bool readUpTo (int fd, std::size_t wanted, juce::MemoryBlock& bytes)
{
    bytes.setSize (wanted);
    const auto got = readInPieces (fd, 0, bytes.getData(), wanted);
    if (got < 0)
        return false;
    // A file shorter than wanted leaves a block of just the bytes read, which is how the caller
    // learns the real length.
    bytes.setSize (static_cast<std::size_t> (got));
    return true;
}

juce::String hexOf (const juce::MemoryBlock& digest)
{
    // Group size 0 keeps spaces out from between the bytes; with them no recorded digest would
    // compare equal.
    return juce::String::toHexString (digest.getData(), static_cast<int> (digest.getSize()), 0).toLowerCase();
}

/** A string value as text; anything else as empty. */
juce::String textOf (const juce::var& value) { return value.isString() ? value.toString() : juce::String(); }

/** A JSON number as a 64-bit integer (fractions truncated); 0 for anything else, and -1
    for a number no byte count can be (not finite, or beyond 2^62). */
std::int64_t integerOf (const juce::var& value)
{
    if (value.isInt() || value.isInt64())
        return static_cast<std::int64_t> (static_cast<juce::int64> (value));
    if (value.isDouble())
    {
        const double d = value;
        // The bound stays under 2^63, about 9.2e18, because converting a double outside the
        // integer's range is undefined.
        return std::isfinite (d) && std::fabs (d) < 4.6e18 ? static_cast<std::int64_t> (d) : -1;
    }
    return 0;
}

bool isDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

bool isSafeSegmentCharacter (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit (c) || c == '.' || c == '-' || c == '_';
}

BundleStatus readEntry (const juce::var& element, BundleFileEntry& entry)
{
    auto* object = element.getDynamicObject();
    if (object == nullptr || element.isArray())
        return BundleStatus::manifestUnparseable;
    entry.relativePath = textOf (object->getProperty (BundleKeys::relativePath)).trim();
    entry.serverBasename = textOf (object->getProperty (BundleKeys::serverBasename)).trim();
    entry.positionId = textOf (object->getProperty (BundleKeys::positionId)).trim();
    entry.channelName = textOf (object->getProperty (BundleKeys::channelName));
    entry.sha256 = textOf (object->getProperty (BundleKeys::sha256)).trim().toLowerCase();
    entry.sizeBytes = integerOf (object->getProperty (BundleKeys::sizeBytes));
    entry.storedBytes = integerOf (object->getProperty (BundleKeys::storedBytes));
    // A text field that was absent or of another type is empty by now, a count 0, and an
    // impossible number -1, so these tests catch them all. A sizeBytes of "1000" in quotes, for
    // example, reads as 0 and makes the row incomplete.
    if (entry.relativePath.isEmpty() || entry.serverBasename.isEmpty() || entry.positionId.isEmpty() || entry.sha256.isEmpty()
        || entry.sizeBytes <= 0 || entry.storedBytes <= 0 || entry.sizeBytes > maxBundleSourceBytes
        || entry.storedBytes > maxBundleStoredBytes)
        return BundleStatus::rowIncomplete;
    if (! isSafeBundleRelativePath (entry.relativePath))
        return BundleStatus::unsafeRelativePath;
    if (! isBundleServerBasename (entry.serverBasename))
        return BundleStatus::unsafeServerBasename;
    return BundleStatus::ok;
}
} // namespace

BundleStatus readMeasurementBundle (const juce::File& bundleFolder, MeasurementBundleManifest& manifest)
{
    const auto path = bundleFolder.getFullPathName();
    if (path.isEmpty())
        return BundleStatus::notADirectory;
    // Both entries are opened relative to this descriptor, so they come from one folder even if
    // its path is renamed or replaced in the meantime.
    const Descriptor folder (::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0)
        return BundleStatus::notADirectory;

    std::int64_t manifestSize = 0, markerSize = 0;
    // The manifest is looked for before the marker: a folder holding neither reports
    // manifestMissing, and markerMissing means that a manifest of acceptable size was there.
    const Descriptor manifestFile (openEntry (folder.fd, BundleNames::manifest, manifestSize));
    if (manifestFile.fd < 0)
        return BundleStatus::manifestMissing;
    if (manifestSize <= 0)
        return BundleStatus::manifestEmpty;
    if (manifestSize > maxBundleManifestBytes)
        return BundleStatus::manifestTooLarge;
    const Descriptor markerFile (openEntry (folder.fd, BundleNames::marker, markerSize));
    if (markerFile.fd < 0)
        return BundleStatus::markerMissing;

    // One byte more than the size seen: a manifest that grew while it was read is not the
    // one the marker describes.
    juce::MemoryBlock manifestBytes, markerBytes;
    // For a size of 500 bytes, 501 are asked for: getting 501 means the file grew, getting 499
    // that it shrank, and both are refused.
    if (! readUpTo (manifestFile.fd, static_cast<std::size_t> (manifestSize) + 1, manifestBytes)
        || static_cast<std::int64_t> (manifestBytes.getSize()) != manifestSize)
        return BundleStatus::manifestMissing;
    if (! readUpTo (markerFile.fd, maxBundleMarkerBytes, markerBytes))
        return BundleStatus::markerMissing;

    // Blanks around the digits and upper-case letters are tolerated, so a marker that ends in a
    // line break still matches. An empty marker never does, as the digest has 64 digits.
    const auto marker = strictUtf8OrEmpty (markerBytes.getData(), markerBytes.getSize()).trim().toLowerCase();
    if (marker != sha256HexOfBytes (manifestBytes.getData(), manifestBytes.getSize()))
        return BundleStatus::markerMismatch;
    // The buffer that was hashed is parsed, not the file read anew, so a later change on disk
    // cannot slip in between the check and the use.
    return parseBundleManifest (manifestBytes.getData(), manifestBytes.getSize(), manifest);
}

BundleStatus parseBundleManifest (const void* utf8, std::size_t size, MeasurementBundleManifest& manifest)
{
    juce::var root;
    // The size limit is applied here as well, since this function can be called without
    // readMeasurementBundle's own check before it.
    if (size == 0 || parseStrictJson (utf8, size, root, static_cast<std::size_t> (maxBundleManifestBytes)).failed())
        return BundleStatus::manifestUnparseable;
    auto* object = root.getDynamicObject();
    if (object == nullptr || root.isArray())
        return BundleStatus::manifestUnparseable;

    // The version is judged before any other field, so a bundle of a later format is reported as
    // too new and not as damaged. A missing version reads as 0 and is a mismatch.
    const auto version = integerOf (object->getProperty (BundleKeys::formatVersion));
    if (version > bundleFormatVersion)
        return BundleStatus::versionTooNew;
    if (version != bundleFormatVersion)
        return BundleStatus::versionMismatch;
    // The search covers the whole tree, submitMetadata and the file rows included, not just the
    // top level.
    if (containsIdentityField (root))
        return BundleStatus::forbiddenIdentityField;

    // Everything is gathered in a local manifest and moved out at the very end, so a failure in a
    // late row leaves the caller's manifest as it was.
    MeasurementBundleManifest read;
    read.bundleFormatVersion = bundleFormatVersion;
    read.createdAtIso = textOf (object->getProperty (BundleKeys::createdAt));
    read.wizardVersion = textOf (object->getProperty (BundleKeys::wizardVersion));
    read.submitMetadata = object->getProperty (BundleKeys::submitMetadata);
    if (read.submitMetadata.getDynamicObject() == nullptr || read.submitMetadata.isArray())
        return BundleStatus::missingMetadata;

    // Null both when the key is absent and when its value is not an array; an array without
    // elements gets a status of its own.
    const auto* files = object->getProperty (BundleKeys::files).getArray();
    if (files == nullptr)
        return BundleStatus::manifestUnparseable;
    if (files->isEmpty())
        return BundleStatus::noFiles;
    if (files->size() > maxBundleFiles)
        return BundleStatus::tooManyFiles;

    // Both names must be unique within the bundle. The comparison is of whole names and
    // case-sensitive: "000001.wav" and "geo/000001.wav" may stand side by side, but a second
    // "000001.wav" is refused.
    std::set<juce::String> basenames, paths;
    for (const auto& element : *files)
    {
        BundleFileEntry entry;
        if (const auto status = readEntry (element, entry); status != BundleStatus::ok)
            return status;
        if (! basenames.insert (entry.serverBasename).second)
            return BundleStatus::duplicateServerBasename;
        if (! paths.insert (entry.relativePath).second)
            return BundleStatus::duplicateRelativePath;
        read.files.push_back (std::move (entry));
    }
    manifest = std::move (read);
    return BundleStatus::ok;
}

BundleStatus parseBundleManifest (const juce::String& text, MeasurementBundleManifest& manifest)
{
    return parseBundleManifest (text.toRawUTF8(), text.getNumBytesAsUTF8(), manifest);
}

// The marker has to be the digest of this text's UTF-8 bytes exactly as stored, line breaks
// included; any change to the text after hashing makes the reader report markerMismatch.
juce::String buildBundleManifestText (const MeasurementBundleManifest& manifest)
{
    juce::Array<juce::var> files;
    for (const auto& entry : manifest.files)
    {
        // The var made from it below holds the reference that frees the object. Properties keep
        // the order in which they are set, so the order of these calls is the order of the keys in
        // the text.
        auto* object = new juce::DynamicObject();
        object->setProperty (BundleKeys::relativePath, entry.relativePath);
        object->setProperty (BundleKeys::serverBasename, entry.serverBasename);
        object->setProperty (BundleKeys::positionId, entry.positionId);
        object->setProperty (BundleKeys::channelName, entry.channelName);
        object->setProperty (BundleKeys::sha256, entry.sha256);
        // Byte counts go out as doubles; every reader takes any JSON number.
        object->setProperty (BundleKeys::sizeBytes, static_cast<double> (entry.sizeBytes));
        object->setProperty (BundleKeys::storedBytes, static_cast<double> (entry.storedBytes));
        files.add (juce::var (object));
    }
    auto* root = new juce::DynamicObject();
    root->setProperty (BundleKeys::formatVersion, manifest.bundleFormatVersion);
    root->setProperty (BundleKeys::createdAt, manifest.createdAtIso);
    root->setProperty (BundleKeys::wizardVersion, manifest.wizardVersion);
    // The var shares the manifest's metadata object instead of copying it; it is only read here.
    root->setProperty (BundleKeys::submitMetadata, manifest.submitMetadata);
    root->setProperty (BundleKeys::files, files);
    // The layout's line breaks are the only raw ones: strings escape theirs.
    return withLineEnds (juce::JSON::toString (juce::var (root), false));
}

bool containsIdentityField (const juce::var& value)
{
    if (const auto* array = value.getArray())
    {
        for (const auto& element : *array)
            if (containsIdentityField (element))
                return true;
        return false;
    }
    // Names are compared exactly, case included, and the value does not matter: an empty baseUrl
    // counts too. Other properties are searched inside, so {"submitMetadata": {"room": {"baseUrl":
    // ""}}} is found on the third level.
    if (auto* object = value.getDynamicObject())
        for (const auto& property : object->getProperties())
        {
            const auto name = property.name.toString();
            if (name == "userEmailHash" || name == "baseUrl" || name == "measurementId" || containsIdentityField (property.value))
                return true;
        }
    return false;
}

bool isBundleServerBasename (const juce::String& name)
{
    if (name == "envelopes.json" || name == "arrivals.json" || name == "geo/manifest.json")
        return true;
    // The prefix is taken off once, so "geo/000012.wav" leaves "000012.wav": ten characters, six
    // digits and the four of ".wav". "geo/geo/000012.wav" leaves fourteen and is refused.
    const auto stem = name.startsWith ("geo/") ? name.substring (4) : name;
    if (stem.length() != 10 || ! stem.endsWith (".wav"))
        return false;
    // The length and the ending are settled above, so the first six characters are all that is
    // left to check.
    for (int i = 0; i < 6; ++i)
        if (! isDigit (stem[i]))
            return false;
    return true;
}

bool isSafeBundleRelativePath (const juce::String& path)
{
    if (path.isEmpty() || path.length() > maxBundleRelativePathLength || path.containsAnyOf ("\\:")
        || path.startsWithChar ('/') || path.endsWithChar ('/'))
        return false;
    // Empty tokens are kept, so "files//a.gz" gives an empty middle segment and is refused. Dots
    // are allowed within a name, as in "a..b", but a segment that is only "." or ".." would walk
    // the tree.
    for (const auto& segment : juce::StringArray::fromTokens (path, "/", ""))
    {
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
        for (const auto c : segment)
            if (! isSafeSegmentCharacter (c))
                return false;
    }
    return true;
}

// Expects a path that passed isSafeBundleRelativePath: ".." is a real directory and not a link, so
// the flags used here would not stop it. The size is set only on success.
int openBundleMember (const juce::File& bundleFolder, const juce::String& relativePath, std::int64_t& size)
{
    const auto path = bundleFolder.getFullPathName();
    if (path.isEmpty() || relativePath.isEmpty())
        return -1;
    const auto segments = juce::StringArray::fromTokens (relativePath, "/", "");
    Descriptor folder (::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // O_NOFOLLOW guards just the last component of a path, so each folder is opened by itself,
    // relative to the one before. For "files/000003.gz" the loop opens "files", and openEntry then
    // opens "000003.gz" inside it.
    for (int i = 0; folder.fd >= 0 && i < segments.size() - 1; ++i)
    {
        // The parent is closed only after the child has been opened through it. A failed open
        // stores -1, which ends the loop and leaves the destructor nothing to close.
        const int next = ::openat (folder.fd, segments[i].toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close (std::exchange (folder.fd, next));
    }
    if (folder.fd < 0 || segments.isEmpty())
        return -1;
    return openEntry (folder.fd, segments[segments.size() - 1].toRawUTF8(), size);
}

juce::String bundleDigestHex (const juce::MemoryBlock& digest) { return hexOf (digest); }

juce::String sha256HexOfText (const juce::String& text) { return hexOf (Platform::sha256OfUtf8 (text)); }

juce::String sha256HexOfBytes (const void* data, std::size_t size) { return hexOf (Platform::sha256 (data, size)); }

// Index 3 gives "files/000003.gz", a path that isSafeBundleRelativePath accepts. Six digits are
// ample for maxBundleFiles.
juce::String bundleMemberPath (int index) { return "files/" + juce::String::formatted ("%06d", index) + ".gz"; }

// The table is indexed by the enumerator's value, so its order must follow BundleStatus exactly:
// manifestEmpty is 28 and its name stands at position 28. A status added in one place only, or at
// different positions, would shift the names in the logs.
juce::String bundleStatusName (int status)
{
    static const char* const names[] {
        "ok",
        "not_a_directory",
        "marker_missing",
        "marker_mismatch",
        "manifest_missing",
        "manifest_too_large",
        "manifest_unparseable",
        "version_mismatch",
        "version_too_new",
        "no_files",
        "too_many_files",
        "row_incomplete",
        "unsafe_relative_path",
        "unsafe_server_basename",
        "duplicate_server_basename",
        "duplicate_relative_path",
        "forbidden_identity_field",
        "missing_metadata",
        "member_missing",
        "member_size_mismatch",
        "member_hash_mismatch",
        "member_not_gzip_framed",
        "expanded_size_mismatch",
        "write_failed",
        "not_enough_free_space",
        "destination_not_empty",
        "unsafe_staging_location",
        "cancelled",
        "manifest_empty",
    };
    return status >= 0 && status < static_cast<int> (std::size (names)) ? names[status] : "unknown";
}

juce::String bundleStatusName (BundleStatus status) { return bundleStatusName (static_cast<int> (status)); }

// The same status can need different words on the two sides: noFiles means nothing was recorded
// when writing, but an unusable bundle when unpacking.
juce::String bundleUserMessage (BundleStatus status, bool unpacking)
{
    const juce::String unreadable ("This measurement bundle can't be read. Make a new bundle with the current version of the "
                                   "Ondrel, and check that it finished copying.");
    const juce::String notUnpacked ("The bundle could not be unpacked on this computer. Check there is free space on the "
                                    "system drive, then try again.");
    switch (status)
    {
        case BundleStatus::ok: return {};
        case BundleStatus::versionTooNew:
            return "This bundle was made by a newer version of the Ondrel. Update this computer's wizard, then upload it again.";
        case BundleStatus::notEnoughFreeSpace:
            return unpacking ? "There is not enough free space on this computer to unpack the bundle. Free some space and try again."
                             : "There is not enough free space on that drive for this measurement bundle.";
        case BundleStatus::destinationNotEmpty: return "That folder already contains something else. Choose a different name.";
        case BundleStatus::unsafeStagingLocation:
            // The text holds characters beyond ASCII, so it is decoded as UTF-8 explicitly; the
            // plain constructor used for the other texts takes ASCII.
            return juce::String::fromUTF8 ("The bundle can't be saved there. Choose a folder outside the wizard's temporary "
                                           "files \xe2\x80\x94 your Documents folder or a USB stick, for example.");
        case BundleStatus::noFiles:
        case BundleStatus::memberMissing:
            return unpacking ? unreadable : "There are no recordings left to save. Record at least one position first.";
        case BundleStatus::writeFailed:
            return unpacking ? notUnpacked
                             : "The bundle could not be written to that folder. Check the drive is still connected and not "
                               "write-protected, then try again.";
        case BundleStatus::expandedSizeMismatch:
            // Not a lack of space: a member inflated past (or short of) its recorded size,
            // as a compression bomb does.
            return unpacking ? "A recording in this bundle unpacks to more or less data than the bundle records for it, so the "
                               "bundle was not unpacked. The bundle is damaged or was altered: make a new bundle with the "
                               "current version of the Ondrel."
                             : unreadable;
        // Statuses without a text of their own, such as a wrong marker, a bad row or a digest that
        // differs, share one message; the exact cause is told apart by bundleStatusName.
        default: return unreadable;
    }
}
} // namespace RezovErizo::Wizard

/*
 * Checks a measurement bundle, unpacks its gzip members into a working folder and queues each for
 * upload. runBundleIngest verifies all members before it asks for a server measurement, so a
 * damaged bundle or a full disk is found while there is nothing to take back. Each member is then
 * read a second time by expandBundleMember, which hashes the stored bytes while inflating them,
 * because the file may have changed since verifyBundleMember read it. Contact with the server, the
 * progress display and cancellation goes through the callbacks in BundleIngestSteps.
 */
#include "wizard/bundles/bundle_ingest.h"

#include "platform/crypto.h"
#include "platform/private_folders.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
constexpr std::size_t readChunkBytes = 65536;
constexpr std::size_t writeChunkBytes = 32768;
constexpr const char* noRoomText =
    "There is not enough free space on this computer to unpack the bundle. Free some space and try again.";
constexpr const char* noServiceText = "Upload service not available";

/** An open descriptor, closed when it goes. */
struct Descriptor
{
    explicit Descriptor (int fdIn) : fd (fdIn) {}
    ~Descriptor() { close(); }
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    // Reports the result because a write error may surface only at close. Setting fd to -1 makes a
    // second call, such as the destructor's, do nothing and return true.
    bool close()
    {
        const bool ok = fd < 0 || ::close (fd) == 0;
        fd = -1;
        return ok;
    }
    int fd;
};

/** Up to size bytes; 0 at the end, -1 on an error. */
ssize_t readSome (int fd, void* buffer, std::size_t size)
{
    for (;;)
    {
        const auto n = ::read (fd, buffer, size);
        // A read interrupted by a signal before it got data is repeated; other errors reach the
        // caller as -1.
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// write may take only part of the data, so the loop moves on by what was accepted. A result of 0
// counts as failure, otherwise the loop could spin without progress.
bool writeAll (int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t> (n);
    }
    return true;
}

/** Hashes the rest of the source, reading at most up to limit bytes in all; false when
    it could not be read. */
bool hashRest (int fd, Platform::Sha256Stream& hash, std::int64_t& readSoFar, std::int64_t limit)
{
    std::vector<unsigned char> buffer (readChunkBytes);
    // readSoFar continues the caller's count, so limit covers the bytes read before this call as
    // well. Reaching the limit and reaching the end of the file both return true; the caller
    // compares the count.
    while (readSoFar < limit)
    {
        const auto wanted = static_cast<std::size_t> (std::min<std::int64_t> (limit - readSoFar, static_cast<std::int64_t> (buffer.size())));
        const auto n = readSome (fd, buffer.data(), wanted);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        hash.update (buffer.data(), static_cast<std::size_t> (n));
        readSoFar += n;
    }
    return true;
}

struct ZStream
{
    z_stream stream {};
    bool ready = false;
    // ready guards inflateEnd, which may only run on a stream that was set up. The zeroed stream
    // makes zlib use its own allocator.
    ZStream() { ready = inflateInit2 (&stream, 15 + 16) == Z_OK; } // gzip framing only
    ~ZStream()
    {
        if (ready)
            inflateEnd (&stream);
    }
};
} // namespace

// Built from the index alone, so no text from the manifest reaches the file name: index 7 gives
// 000007.bin.
juce::String expandedMemberName (int index)
{
    return juce::String::formatted ("%06d.bin", index);
}

BundleStatus verifyBundleMember (const juce::File& bundleFolder, const BundleFileEntry& entry)
{
    std::int64_t size = 0;
    Descriptor source (openBundleMember (bundleFolder, entry.relativePath, size));
    if (source.fd < 0)
        return BundleStatus::memberMissing;
    // Comparing sizes first spares hashing a file that cannot match.
    if (size != entry.storedBytes)
        return BundleStatus::memberSizeMismatch;

    std::vector<unsigned char> buffer (readChunkBytes);
    Platform::Sha256Stream hash;
    std::int64_t total = 0;
    for (;;)
    {
        const auto n = readSome (source.fd, buffer.data(), buffer.size());
        if (n < 0)
            return BundleStatus::memberMissing;
        // Tested on the first read only, while total is still 0, and before the end-of-file check,
        // so an empty member is reported as not gzip. n < 3 comes first to keep the byte tests
        // within what was read.
        if (total == 0 && (n < 3 || buffer[0] != 0x1f || buffer[1] != 0x8b || buffer[2] != 0x08))
            return BundleStatus::memberNotGzipFramed;
        if (n == 0)
            break;
        hash.update (buffer.data(), static_cast<std::size_t> (n));
        total += n;
        if (total > entry.storedBytes)
            return BundleStatus::memberSizeMismatch; // it grew while it was read
    }
    return bundleDigestHex (hash.finish()) == entry.sha256 ? BundleStatus::ok : BundleStatus::memberHashMismatch;
}

BundleStatus expandBundleMember (const juce::File& bundleFolder, const BundleFileEntry& entry, const juce::File& target,
                                 std::int64_t* expandedBytes)
{
    if (! isSafeBundleRelativePath (entry.relativePath))
        return BundleStatus::unsafeRelativePath;
    std::int64_t storedSize = 0;
    Descriptor source (openBundleMember (bundleFolder, entry.relativePath, storedSize));
    if (source.fd < 0)
        return BundleStatus::memberMissing;
    // O_EXCL below refuses a path that exists, so a leftover from an earlier run has to go first.
    // O_EXCL and O_NOFOLLOW also keep the open from writing through a link put there in between.
    if (! Platform::deleteWithoutFollowingLinks (target))
        return BundleStatus::writeFailed;
    Descriptor output (::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (output.fd < 0)
        return BundleStatus::writeFailed;

    std::int64_t written = 0;
    // Used once the output exists: it reports how far the expansion got, closes the file and
    // removes the partial result. The returns above it leave expandedBytes untouched.
    const auto fail = [&] (BundleStatus status) {
        if (expandedBytes != nullptr)
            *expandedBytes = written;
        output.close();
        Platform::deleteWithoutFollowingLinks (target);
        return status;
    };

    ZStream z;
    if (! z.ready)
        return fail (BundleStatus::writeFailed);
    std::vector<unsigned char> input (readChunkBytes), expanded (writeChunkBytes);
    Platform::Sha256Stream hash;
    std::int64_t readBytes = 0;
    // One byte more than the manifest states, so growth shows up. With storedBytes 1000, a longer
    // file gives readBytes 1001 and fails the comparison at the end.
    const std::int64_t readLimit = entry.storedBytes + 1;
    bool ended = false;
    BundleStatus damage = BundleStatus::ok;

    while (! ended && damage == BundleStatus::ok)
    {
        const auto n = readSome (source.fd, input.data(), static_cast<std::size_t> (std::min<std::int64_t> (readLimit - readBytes, static_cast<std::int64_t> (input.size()))));
        if (n < 0)
            return fail (BundleStatus::memberMissing);
        if (n == 0)
        {
            damage = BundleStatus::memberNotGzipFramed; // the stream ends early
            break;
        }
        hash.update (input.data(), static_cast<std::size_t> (n));
        readBytes += n;
        z.stream.next_in = input.data();
        z.stream.avail_in = static_cast<uInt> (n);
        // One input chunk can inflate to many output chunks, so it is fed until used up or the
        // stream ends.
        while (z.stream.avail_in > 0 && ! ended)
        {
            // Never more than one byte past the expected size: a bomb stops right there.
            const auto room = std::min<std::int64_t> (static_cast<std::int64_t> (expanded.size()), entry.sizeBytes + 1 - written);
            z.stream.next_out = expanded.data();
            z.stream.avail_out = static_cast<uInt> (room);
            const int result = inflate (&z.stream, Z_NO_FLUSH);
            // What inflate produced is written before its result is judged, because the call that
            // returns Z_STREAM_END can also deliver the last bytes.
            const auto produced = static_cast<std::size_t> (room) - z.stream.avail_out;
            if (produced > 0 && ! writeAll (output.fd, expanded.data(), produced))
                return fail (BundleStatus::writeFailed);
            written += static_cast<std::int64_t> (produced);
            if (written > entry.sizeBytes)
            {
                damage = BundleStatus::expandedSizeMismatch;
                break;
            }
            if (result == Z_STREAM_END)
                ended = true;
            else if (result != Z_OK && ! (result == Z_BUF_ERROR && produced > 0))
            {
                damage = BundleStatus::memberNotGzipFramed; // bad data, bad CRC-32 or length
                break;
            }
        }
        if (ended && z.stream.avail_in > 0)
            damage = BundleStatus::memberNotGzipFramed; // bytes after the stream's end
    }
    if (ended && damage == BundleStatus::ok)
    {
        unsigned char extra = 0;
        // The stream may end exactly where the chunk does, so one more byte is requested. Anything
        // but end of file, a read error included, counts as damage, and only then is the expanded
        // size compared.
        const auto n = readSome (source.fd, &extra, 1);
        if (n != 0)
            damage = BundleStatus::memberNotGzipFramed;
        else if (written != entry.sizeBytes)
            damage = BundleStatus::expandedSizeMismatch;
    }

    // A source that is not the one verified says so, whatever else went wrong with it.
    if (! hashRest (source.fd, hash, readBytes, readLimit))
        return fail (BundleStatus::memberMissing);
    // Comes before damage is returned, so a changed source is reported as a hash mismatch even if
    // it also failed to inflate. A file cut to 900 of 1000 bytes already fails on the count.
    if (readBytes != entry.storedBytes || bundleDigestHex (hash.finish()) != entry.sha256)
        return fail (BundleStatus::memberHashMismatch);
    if (damage != BundleStatus::ok)
        return fail (damage);
    // Success is reported only after the data has been flushed and the close has worked, since the
    // caller queues the file for upload right afterwards.
    if (::fsync (output.fd) != 0 || ! output.close())
        return fail (BundleStatus::writeFailed);
    if (expandedBytes != nullptr)
        *expandedBytes = written;
    return BundleStatus::ok;
}

BundleIngestOutcome runBundleIngest (const BundleIngestJob& job, const BundleIngestSteps& steps)
{
    BundleIngestOutcome outcome;
    // The lambdas fill the shared outcome and return a copy of it, so each failure can leave the
    // function in one statement.
    const auto failWith = [&outcome] (BundleStatus status) {
        outcome.kind = BundleIngestOutcome::Kind::failed;
        outcome.status = status;
        outcome.error = bundleUserMessage (status, true);
        return outcome;
    };
    const auto failWithText = [&outcome] (const juce::String& text) {
        outcome.kind = BundleIngestOutcome::Kind::failed;
        outcome.error = text;
        return outcome;
    };

    MeasurementBundleManifest manifest;
    if (const auto status = readMeasurementBundle (job.bundleFolder, manifest); status != BundleStatus::ok)
        return failWith (status);
    const int n = static_cast<int> (manifest.files.size());

    for (int i = 0; i < n; ++i)
    {
        // The callback also carries the user's stop: false before a member ends the run as failed
        // with status cancelled. The call after the loop only reports completion, and its result
        // is not used.
        if (! steps.verifyProgress (i, n))
            return failWith (BundleStatus::cancelled);
        if (const auto status = verifyBundleMember (job.bundleFolder, manifest.files[static_cast<std::size_t> (i)]);
            status != BundleStatus::ok)
            return failWith (status);
    }
    steps.verifyProgress (n, n);

    std::int64_t total = 0;
    for (const auto& entry : manifest.files)
        total += entry.sizeBytes; // each at most 4 GiB, at most 9900 of them
    // A negative answer counts as no free space. The test uses the sum of expanded sizes, because
    // all members may lie in the working folder at once.
    const auto free = std::max<std::int64_t> (0, steps.freeBytes (job.workingFolder));
    if (total + bundleIngestFreeSpaceMargin > free)
        return failWithText (noRoomText);

    // There are three outcomes: no value means there is no service, a text is an error to show,
    // and an empty string means the measurement was created.
    const auto created = steps.createMeasurement();
    if (! created.has_value())
        return failWithText (noServiceText);
    if (created->isNotEmpty())
        return failWithText (*created);

    // From here the server measurement exists: a failure or a stop takes it back.
    const auto undo = [&] {
        Platform::deleteWithoutFollowingLinks (job.workingFolder);
        steps.abandonMeasurement();
    };
    const auto expandedFolder = job.workingFolder.getChildFile ("expanded");
    if (! Platform::isOwnedRealFolder (job.workingFolder) || ! Platform::makePrivateFolder (expandedFolder))
    {
        undo();
        return failWith (BundleStatus::writeFailed);
    }
    for (int i = 0; i < n; ++i)
    {
        steps.expandProgress (i, n);
        // Looked at once before each member, so a stop lets the current expansion finish. Here the
        // outcome is stopped, not failed, and the undo runs first.
        if (steps.cancelled())
        {
            undo();
            outcome.kind = BundleIngestOutcome::Kind::stopped;
            return outcome;
        }
        const auto& entry = manifest.files[static_cast<std::size_t> (i)];
        const auto target = expandedFolder.getChildFile (expandedMemberName (i));
        if (const auto status = expandBundleMember (job.bundleFolder, entry, target); status != BundleStatus::ok)
        {
            undo();
            return failWith (status);
        }
        // Queued only after the member has passed its hash and size checks. The expanded files are
        // left in place on success, since the queue was given their paths.
        steps.queueUpload (target, entry);
    }
    steps.expandProgress (n, n);

    // A juce::var shares its object when copied, so clone keeps the name changes out of the
    // manifest. A blank name in the job leaves the bundle's own: "  " trims to nothing, while "
    // Room A " is stored as "Room A".
    auto metadata = manifest.submitMetadata.clone();
    if (const auto name = job.measurementName.trim(); name.isNotEmpty())
        metadata.getDynamicObject()->setProperty ("measurement_name", name);
    if (const auto name = job.calibrationName.trim(); name.isNotEmpty())
        metadata.getDynamicObject()->setProperty ("calibration_name", name);
    outcome.kind = BundleIngestOutcome::Kind::queued;
    outcome.submitMetadata = metadata;
    outcome.fileCount = n;
    return outcome;
}
} // namespace RezovErizo::Wizard

/*
 * Checks how calibration files are keyed by their bytes and how parsed configurations are shared
 * under those keys. The key tests compare the content hash with the output of the external tool
 * xxh128sum, which has to be installed, and pin the text of toString. The cache tests parse a
 * fixture, store the result under the key of the same bytes and look it up again. They compare
 * pointers, not contents, because two parses of the same bytes give distinct objects. The cache
 * does not own what it holds, so a test keeps a shared_ptr for as long as it expects a hit.
 */
#include "calibration_fixtures.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/calibration_cache_key.h"
#include "plugin/calibration/calibration_config_cache.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <thread>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
juce::String hexOf (const std::array<std::uint8_t, 16>& hash)
{
    // Group size 0 means no spaces between bytes, so 16 bytes become 32 lower-case digits in array
    // order, the form the tool's output is compared with.
    return juce::String::toHexString (hash.data(), static_cast<int> (hash.size()), 0);
}

// What Debian's xxh128sum prints for the file.
juce::String xxh128sumOf (const juce::File& file)
{
    juce::ChildProcess tool;
    // stdout only: the tool draws a progress line on stderr
    if (! tool.start (juce::StringArray { "xxh128sum", file.getFullPathName() }, juce::ChildProcess::wantStdOut))
        return "(xxh128sum did not start)";
    // Reading runs until the tool closes its output, so it comes before the wait: a tool blocked
    // on a full pipe would not finish.
    const auto output = tool.readAllProcessOutput();
    tool.waitForProcessToFinish (10000);
    // The line holds the digits, spaces and then the path; only the part before the first space is
    // the hash.
    return output.upToFirstOccurrenceOf (" ", false, false).trim();
}

// Repeatable filler: the same size gives the same bytes on each run, and size 0 gives an empty
// vector.
Bytes patternBytes (std::size_t size)
{
    Bytes bytes (size);
    std::uint32_t state = 0x9E3779B9u;
    for (auto& b : bytes)
    {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte of the state, because the low bits of such a generator repeat after
        // very short cycles; the lowest one merely alternates.
        b = static_cast<std::uint8_t> (state >> 24);
    }
    return bytes;
}

CalibrationCacheKey keyOf (const Bytes& bytes, bool slim = false)
{
    return CalibrationCacheKey::fromCalibrationBytes (bytes.data(), bytes.size(), slim);
}

std::shared_ptr<NPZConfigLoader> parsed (const Bytes& bytes)
{
    // Each call makes a new object, so equal pointers in the tests below can only come from
    // sharing.
    auto config = std::make_shared<NPZConfigLoader>();
    if (! loadNpzConfiguration (*config, bytes.data(), bytes.size()))
        ADD_FAILURE() << config->errorMessage;
    // ADD_FAILURE records the error without leaving the function, so the caller gets a non-null
    // object even after a failed load.
    return config;
}
} // namespace

TEST (CalibrationCacheKey, HashAgreesWithXxh128sumOnTheSameBytes)
{
    TempHome home;
    // XXH3 takes a different path for each of these length classes.
    for (std::size_t size : { 0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 100000, 1 << 20 })
    {
        SCOPED_TRACE (size);
        const auto bytes = patternBytes (size);
        const auto file = home.home().getChildFile ("bytes-" + juce::String (size));
        writeFileBytes (file, bytes);
        EXPECT_EQ (hexOf (calibrationContentHash (bytes.data(), bytes.size())), xxh128sumOf (file));
    }

    for (const char* name : { "structured_compressed.npz", "recipe_v3.tessaly-recipe" })
    {
        SCOPED_TRACE (name);
        const auto file = calibrationFixture (name);
        // The leading bar makes the whole last field count. For the recipe it also shows that the
        // hash covers the complete file, wrapper included, and not just the archive inside.
        EXPECT_TRUE (keyOf (readFileBytes (file)).toString().endsWith ("|" + xxh128sumOf (file)));
    }
}

TEST (CalibrationCacheKey, SpellsUuidSizeKindAndHash)
{
    const auto plain = readFixture ("structured_compressed.npz");
    const auto key = keyOf (plain);
    EXPECT_TRUE (key.valid);
    EXPECT_EQ (key.uuid, "");
    EXPECT_EQ (key.byteCount, static_cast<std::int64_t> (plain.size()));
    // Four fields joined by bars: uuid, byte count, kind, hash. A plain archive has no uuid, so
    // its text begins with the bar.
    EXPECT_EQ (key.toString(), "|" + juce::String (plain.size()) + "|full|" + hexOf (key.contentHash));
    // The slim flag changes the kind only; size and hash still describe the bytes of the full
    // file.
    EXPECT_EQ (keyOf (plain, true).toString(), "|" + juce::String (plain.size()) + "|slim|" + hexOf (key.contentHash));

    CalibrationCacheKey negative;
    // The count is signed and is printed as it stands, without clamping.
    negative.byteCount = -5;
    EXPECT_EQ (negative.toString(), "|-5|full|00000000000000000000000000000000");
}

TEST (CalibrationCacheKey, TakesTheRecipeUuidTrimmedAndLowerCase)
{
    const auto key = keyOf (readFixture ("recipe_v3.tessaly-recipe"));
    EXPECT_EQ (key.uuid, "ab12-cd");
    EXPECT_TRUE (key.toString().startsWith ("ab12-cd|"));
}

TEST (CalibrationCacheKey, SameBytesWithAndWithoutRecipeUuidDiffer)
{
    // version 2 and 3 wrap the same archive; only one carries a uuid here.
    auto withUuid = readFixture ("recipe_v3.tessaly-recipe");
    auto withoutUuid = withUuid;
    // Clears offsets 5 to 8, which leaves the length as it was but makes the key's uuid come out
    // empty. The bytes are hashed too, so the two keys differ in uuid and in hash.
    std::fill (withoutUuid.begin() + 5, withoutUuid.begin() + 9, 0);
    EXPECT_NE (keyOf (withUuid).toString(), keyOf (withoutUuid).toString());
    EXPECT_EQ (keyOf (withoutUuid).uuid, "");
}

TEST (CalibrationConfigCache, SameBytesFindTheSameParsedConfiguration)
{
    CalibrationConfigCache cache;
    const auto bytes = readFixture ("structured_compressed.npz");

    EXPECT_EQ (cache.lookup (keyOf (bytes)), nullptr);
    auto first = parsed (bytes);
    // Hands over a copy of the pointer; the test's own reference keeps the configuration alive for
    // the lookup below.
    const auto stored = cache.store (keyOf (bytes), std::shared_ptr (first));
    EXPECT_EQ (stored, first);

    // a second read of the same bytes, from a copy elsewhere in memory
    const auto again = readFixture ("structured_compressed.npz");
    EXPECT_EQ (cache.lookup (keyOf (again)), first);
}

TEST (CalibrationConfigCache, KeepsTheFirstLiveConfigurationOfAKey)
{
    CalibrationConfigCache cache;
    const auto bytes = readFixture ("structured_compressed.npz");
    auto first = parsed (bytes);
    auto second = parsed (bytes);

    EXPECT_EQ (cache.store (keyOf (bytes), std::shared_ptr (first)), first);
    // The second parse loses: store returns the configuration already held, so callers must go on
    // with the returned pointer and not with the one they passed in.
    EXPECT_EQ (cache.store (keyOf (bytes), std::shared_ptr (second)), first);
    EXPECT_EQ (cache.entryCount(), 1u);
}

TEST (CalibrationConfigCache, HoldsNoConfigurationAlive)
{
    CalibrationConfigCache cache;
    const auto bytes = readFixture ("structured_compressed.npz");
    auto config = parsed (bytes);
    std::weak_ptr<NPZConfigLoader> watch = config;
    // Gives away the only strong reference and ignores the result, so the configuration dies by
    // the end of this statement.
    cache.store (keyOf (bytes), std::move (config));

    EXPECT_TRUE (watch.expired());
    // entryCount includes dead entries. The lookup that follows finds this one expired, returns
    // null and removes it, which takes the count from 1 to 0.
    EXPECT_EQ (cache.entryCount(), 1u);
    EXPECT_EQ (cache.lookup (keyOf (bytes)), nullptr);
    EXPECT_EQ (cache.entryCount(), 0u);
}

TEST (CalibrationConfigCache, SweepsDeadEntriesWhenStoring)
{
    CalibrationConfigCache cache;
    const auto a = readFixture ("structured_compressed.npz");
    const auto b = readFixture ("text_compressed.npz");
    // The parsed temporary is gone after this statement, leaving a dead entry for the first file.
    cache.store (keyOf (a), parsed (a));
    EXPECT_EQ (cache.entryCount(), 1u);

    auto live = parsed (b);
    cache.store (keyOf (b), std::shared_ptr (live));
    // Still 1 and not 2: storing the second file removed the dead entry, though nobody looked that
    // key up.
    EXPECT_EQ (cache.entryCount(), 1u);
    EXPECT_EQ (cache.lookup (keyOf (b)), live);
}

TEST (CalibrationConfigCache, IgnoresInvalidKeys)
{
    CalibrationConfigCache cache;
    const auto bytes = readFixture ("structured_compressed.npz");
    auto config = parsed (bytes);
    cache.store (keyOf (bytes), std::shared_ptr (config));

    auto invalid = keyOf (bytes);
    // Everything but the flag equals the stored key, so a miss can only come from the flag.
    invalid.valid = false;
    EXPECT_EQ (cache.lookup (invalid), nullptr);

    auto other = parsed (bytes);
    // With an invalid key the caller gets its own object back, not the one held for the same
    // bytes. A null configuration under a valid key is ignored as well and does not displace the
    // live entry.
    EXPECT_EQ (cache.store (invalid, std::shared_ptr (other)), other);
    EXPECT_EQ (cache.store (keyOf (bytes), nullptr), nullptr);
    EXPECT_EQ (cache.entryCount(), 1u);
}

TEST (CalibrationConfigCache, KeepsFullAndSlimApart)
{
    CalibrationConfigCache cache;
    const auto bytes = readFixture ("structured_compressed.npz");
    auto full = parsed (bytes);

    // a slim key with a full configuration is refused and leaves the index alone
    EXPECT_EQ (cache.store (keyOf (bytes, true), std::shared_ptr (full)), full);
    EXPECT_EQ (cache.entryCount(), 0u);

    cache.store (keyOf (bytes), std::shared_ptr (full));
    EXPECT_EQ (cache.lookup (keyOf (bytes, true)), nullptr);

    // The key's slim flag has to agree with the flag of the configuration, so the copy is marked
    // before it is stored.
    auto slim = std::make_shared<NPZConfigLoader> (*full);
    slim->slim = true;
    EXPECT_EQ (cache.store (keyOf (bytes, true), std::shared_ptr (slim)), slim);
    EXPECT_EQ (cache.lookup (keyOf (bytes, true)), slim);
    EXPECT_EQ (cache.lookup (keyOf (bytes)), full);
    EXPECT_EQ (cache.entryCount(), 2u);
}

TEST (CalibrationConfigCache, FilesDifferingInOneByteDoNotShare)
{
    CalibrationConfigCache cache;
    const auto bytes = readFixture ("structured_compressed.npz");
    auto changed = bytes;
    // Flipping one bit keeps the size, so the hash alone has to tell the two files apart.
    changed[10] ^= 1; // the modification time of the first member: still loads

    auto config = parsed (bytes);
    cache.store (keyOf (bytes), std::shared_ptr (config));
    EXPECT_EQ (keyOf (changed).byteCount, keyOf (bytes).byteCount);
    EXPECT_NE (keyOf (changed).contentHash, keyOf (bytes).contentHash);
    EXPECT_EQ (cache.lookup (keyOf (changed)), nullptr);
}

TEST (CalibrationConfigCache, ConcurrentStoresOfOneFileShareOneConfiguration)
{
    CalibrationConfigCache cache;
    const auto bytes = readFixture ("text_compressed.npz");
    constexpr int threadCount = 8;
    // Sized before the threads start: each one writes only its own element and nothing
    // reallocates, so no lock is needed here.
    std::vector<std::shared_ptr<NPZConfigLoader>> results (threadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back ([&, i]
                              {
                                  const auto key = keyOf (bytes);
                                  auto hit = cache.lookup (key);
                                  // Several threads may miss and parse at once; store then settles
                                  // on one object. The results hold strong references, so that
                                  // object cannot expire before a later thread asks.
                                  results[static_cast<std::size_t> (i)] = hit ? hit : cache.store (key, parsed (bytes));
                              });
    for (auto& t : threads)
        t.join();

    for (const auto& r : results)
        EXPECT_EQ (r, results.front());
}

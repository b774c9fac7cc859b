// An upload whose process is killed mid-transfer, and the next process that offers it
// again: two helper processes (upload_peer) share one home and the stand-in service,
// which stalls the first PUT after some bytes and keeps them.

#include "support/helper_process.h"
#include "support/standin_account.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/network/service_settings.h"
#include "wizard/upload/gzip_file.h"
#include "wizard/upload/pending_upload_manifest.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr const char* filesPath = "/api/measurements/m1/files";
// The point at which the first PUT stalls, and the offset the next process must resume from. It
// has to be below the compressed size, which the test checks.
constexpr std::size_t keptBytes = 3000;

// The seed makes the content repeatable. One byte in three is random, 6667 of the 20000 in a
// capture, and random bytes do not compress, so the gzip form stays well above keptBytes.
std::string noisyBytes (int size, int seed)
{
    juce::Random random (seed);
    std::string bytes;
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char> (i % 3 == 0 ? random.nextInt (256) : 'a' + (i % 7));
    return bytes;
}

class UploadPeer
{
public:
    // Readiness is recorded, not asserted, because ASSERT macros cannot be used in a constructor;
    // a test has to check ready before it asks anything.
    UploadPeer() : process (UPLOAD_PEER) { ready = process.readLine (30000) == "ready"; }

    juce::String ask (const juce::String& command) { return process.request (command, 30000); }

    /** Polls a position's state until it is the one wanted. */
    bool waitForState (const juce::String& position, const juce::String& state)
    {
        return waitUntil ([&] { return ask ("state " + position) == "state " + state; }, 60000);
    }

    HelperProcess process;
    bool ready = false;
};

class KilledUploadTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        // The service has to run before its address is exported, and the address has to be
        // exported before a helper starts, since a process gets its environment at launch.
        ASSERT_TRUE (standin.start());
        account.serve (standin);
        store.serve (standin, { "first.wav", "second.wav" });
        measurement.serve (standin, R"({"upload_status": "uploading"})");
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv (Wizard::serverBaseUrlVariable);
        // Lets go of the stalled PUT first, so that stopping the service does not have to wait on
        // it.
        standin.releaseHangs();
        standin.stop();
    }

    juce::File capture (const juce::String& name, int seed)
    {
        const auto file = home.home().getChildFile ("session").getChildFile (name);
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        const auto bytes = noisyBytes (20000, seed);
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        return file;
    }

    juce::String signInLine() const
    {
        return juce::String ("signin ") + account.email() + " " + account.accessToken() + " " + account.refreshToken();
    }

    /** The "uploaded" flag of a row of the manifest file; void while there is no such row. */
    static juce::var uploadedFlag (const juce::String& serverName)
    {
        // Read straight from disk, as the helpers share this home. A missing or unreadable file
        // parses to void and falls through to the last return; void equals neither true nor false,
        // so an absent row cannot pass for either.
        const auto parsed = juce::JSON::parse (Wizard::pendingUploadManifestFile());
        if (auto* rows = parsed.getProperty ("files", {}).getArray())
            for (const auto& row : *rows)
                if (row.getProperty ("serverBasename", {}).toString() == serverName)
                    return row.getProperty ("uploaded", {});
        return {};
    }

    TempHome home;
    StandinAccount account { "ada@example.test", "Ada" };
    StandinService standin;
    StandinResumableStore store { filesPath };
    StandinMeasurement measurement { "/api/measurements/m1" };
};

TEST_F (KilledUploadTest, TheNextProcessResumesTheKilledTransferFromTheBytesTheServiceKept)
{
    const auto first = capture ("first.wav", 1);
    const auto second = capture ("second.wav", 2);
    juce::MemoryBlock compressed;
    ASSERT_TRUE (Wizard::gzipFileToMemory (second, compressed));
    const auto total = compressed.getSize();
    ASSERT_GT (total, keptBytes);
    const auto secondPath = std::string (filesPath) + "/second.wav";
    standin.faultBodies ("PUT", secondPath, { StandinBodyFault::stallAfter (keptBytes) });

    {
        UploadPeer killed;
        ASSERT_TRUE (killed.ready);
        ASSERT_EQ (killed.ask (signInLine()), "signedin");
        ASSERT_EQ (killed.ask ("adopt m1"), "adopted");
        ASSERT_EQ (killed.ask ("queue " + first.getFullPathName() + " p1 first"), "queued");
        ASSERT_EQ (killed.ask ("queue " + second.getFullPathName() + " p2 second"), "queued");
        // The kill has to come once two things hold: the service has exactly 3000 bytes of the
        // second file, and the manifest on disk marks the first as uploaded. Killing earlier could
        // leave nothing to resume.
        ASSERT_TRUE (waitUntil ([&] { return store.stored ("second.wav").size() == keptBytes; }, 60000));
        ASSERT_TRUE (waitUntil ([] { return uploadedFlag ("first") == juce::var (true); }));
        EXPECT_EQ (uploadedFlag ("second"), juce::var (false));
        killed.process.killHard();
    }
    // Copied out before the requests are cleared; its hash is compared with the resumed PUT's
    // further down.
    const auto firstPut = standin.requests ("PUT", secondPath).at (0);
    standin.clearRequests();

    UploadPeer next;
    ASSERT_TRUE (next.ready);
    ASSERT_EQ (next.ask (signInLine()), "signedin");
    // Both rows go again; the one the service holds complete costs one query and no bytes.
    EXPECT_EQ (next.ask ("resume-pending"), "resumed m1 2");
    ASSERT_TRUE (next.waitForState ("p2", "complete"));
    ASSERT_TRUE (next.waitForState ("p1", "complete"));

    EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/m1"), 1u); // the adopt's read
    EXPECT_EQ (standin.requestCount ("GET", std::string (filesPath) + "/first.wav/offset"), 1u);
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/first.wav"), 0u);
    EXPECT_EQ (standin.requestCount ("GET", secondPath + "/offset"), 1u);
    const auto puts = standin.requests ("PUT", secondPath);
    ASSERT_EQ (puts.size(), 1u);
    EXPECT_EQ (puts[0].header ("X-Upload-Offset"), std::to_string (keptBytes));
    EXPECT_EQ (puts[0].header ("X-Upload-Length"), std::to_string (total));
    // The resumed body is the remainder alone, while the offset and length headers place it within
    // the whole.
    EXPECT_EQ (puts[0].body.size(), total - keptBytes);
    // The two bodies differ but the hash is the same: it covers the whole compressed file, and the
    // second process compressed the capture to the same bytes.
    EXPECT_EQ (puts[0].header ("X-Content-SHA256"), firstPut.header ("X-Content-SHA256"));
    EXPECT_TRUE (store.isComplete ("second.wav"));
    EXPECT_EQ (store.stored ("second.wav"), std::string (static_cast<const char*> (compressed.getData()), total));
    EXPECT_TRUE (waitUntil ([] { return uploadedFlag ("second") == juce::var (true); }));
    EXPECT_TRUE (waitUntil ([] { return uploadedFlag ("first") == juce::var (true); }));
    EXPECT_EQ (next.process.finish (30000), 0);
}
} // namespace

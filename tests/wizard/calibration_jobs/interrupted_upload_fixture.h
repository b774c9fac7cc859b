#pragma once

// A signed-in page controller with the real upload manager against the stand-in service,
// whose measurement m1 has a record, a resumable file store, the list of the recordings
// it holds complete, and the submission actions; and a pending-upload manifest of m1
// whose recordings lie in the wizard's session folder: the fixture of the interrupted
// upload's offer, resume and resumed submit.

#include "wizard/shell/job_service_fixture.h"

#include "support/standin_upload_manifest.h"

#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/upload/gzip_file.h"
#include "wizard/upload/pending_upload_manifest.h"
#include "wizard/shell/page_navigator.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace RezovErizo::Testing
{
class InterruptedUploadTest : public JobServiceTest
{
public:
    using Row = Wizard::UploadManager::PendingUploadManifest::FileRow;
    using Manifest = Wizard::UploadManager::PendingUploadManifest;

    /** A meta the service would take for a submit. */
    static juce::String submittableMeta (const juce::String& extra = {})
    {
        return R"({"speaker_names": ["L", "R"], "is_subwoofer": [false, false], "sampling_rate": 48000,
                   "sweep_params": {"start_frequency": 20, "end_frequency": 20000, "start_silence": 0.5,
                                    "stop_silence": 1, "sweep_length": 4})" + extra + "}";
    }

    void SetUp() override
    {
        JobServiceTest::SetUp();
        store.serve (standin, { "000000.wav", "000001.wav", "001000.wav", "positions.json" });
        listing.serve (standin);
        // The measurement's record, as the service shows an unfinished upload.
        standin.handle ("GET", measurementPath, [this] (const StandinRequest&) {
            const std::lock_guard<std::mutex> lock (recordMutex);
            return recordAnswer;
        });
        setRecord (200, recordJson ("uploading", submittableMeta()));
        bindManifestOwner();
    }

    static std::string recordJson (const char* status, const juce::String& meta, const char* id = "m1", const char* more = "")
    {
        return (juce::String (R"({"measurement_id": ")") + id + R"(", "upload_status": ")" + status + R"(", "meta": )" + meta + more + "}")
            .toStdString();
    }

    void setRecord (int status, std::string body, const char* contentType = "application/json")
    {
        const std::lock_guard<std::mutex> lock (recordMutex);
        recordAnswer = StandinAnswer::json (status, std::move (body));
        recordAnswer.contentType = contentType;
    }

    void setRecordAnswer (StandinAnswer answer)
    {
        const std::lock_guard<std::mutex> lock (recordMutex);
        recordAnswer = std::move (answer);
    }

    /** Signs the account in, its manifest owner bound as the sign-in binds it. */
    void signIn()
    {
        JobServiceTest::signIn();
        bindManifestOwner();
    }

    void bindManifestOwner()
    {
        runOnMessageThread ([this] { wizard->realUploads->setManifestOwner (Wizard::UploadManager::userEmailHash (account.email().c_str())); });
    }

    void signOut()
    {
        runOnMessageThread ([&] { wizard->service->signOut(); });
    }

    /** A recording as the capture flow leaves one in the session folder, and its row. */
    Row recording (const juce::String& serverName, bool uploaded = false, int bytes = 6000)
    {
        const auto file = Wizard::sessionTemporaryRoot().getChildFile ("Sessions/s-1").getChildFile (serverName);
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        juce::MemoryOutputStream data;
        juce::Random random (serverName.hashCode());
        for (int i = 0; i < bytes; ++i)
            data.writeByte (static_cast<char> (i % 4 == 0 ? random.nextInt (256) : 'a' + i % 5));
        EXPECT_TRUE (file.replaceWithData (data.getData(), data.getDataSize()));
        return { file.getFullPathName(), serverName, file.getSize(), modificationMs (file), uploaded,
                 "pos-" + serverName.substring (0, 3), "Left" };
    }

    /** The modification time as the upload manager records it: to the millisecond. */
    static juce::int64 modificationMs (const juce::File& file)
    {
        struct stat info {};
        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return 0;
        return static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000 + static_cast<juce::int64> (info.st_mtim.tv_nsec) / 1000000;
    }

    Manifest manifestOf (std::vector<Row> rows, const juce::String& email = {})
    {
        Manifest manifest;
        manifest.measurementId = "m1";
        manifest.baseUrl = standin.baseUrl();
        manifest.userEmailHash = Wizard::UploadManager::userEmailHash (email.isNotEmpty() ? email : juce::String (account.email()));
        manifest.createdAtIso = "2026-12-01T10:00:00.000Z";
        manifest.updatedAtIso = manifest.createdAtIso;
        manifest.wizardVersion = "1.0.0";
        manifest.files = std::move (rows);
        return manifest;
    }

    static void writeManifest (const Manifest& manifest)
    {
        const auto file = Wizard::pendingUploadManifestFile();
        ASSERT_TRUE (file.getParentDirectory().createDirectory());
        ASSERT_TRUE (file.replaceWithText (Wizard::pendingManifestText (manifest)));
    }

    static bool manifestOnDisk() { return Wizard::pendingUploadManifestFile().existsAsFile(); }

    template <typename Reader>
    auto read (Reader reader)
    {
        decltype (reader (ControllerProbe::uploadOffer (*wizard->controller))) value {};
        runOnMessageThread ([&] { value = reader (ControllerProbe::uploadOffer (*wizard->controller)); });
        return value;
    }

    static void removeFile (const Row& row) { juce::File (row.localPath).deleteFile(); }

    /** The controller as before any welcome-page check. */
    void forgetOffer()
    {
        runOnMessageThread ([this] {
            auto& n = ControllerProbe::uploadOffer (*wizard->controller);
            n.offerCheckSettled = n.offerProbeRunning = n.offerRetryArmed = n.offerResumeArmed = false;
            n.storedOffer = n.offeredMeta = juce::var();
            n.offeredManifest = {};
        });
    }

    void welcomePage()
    {
        runOnMessageThread ([this] { ControllerProbe::handlePageChanged (*wizard->controller, 2); });
    }

    /** Arrives at the welcome page and waits until no probe runs. */
    void visitWelcomePage()
    {
        welcomePage();
        ASSERT_TRUE (waitUntil ([this] { return ! read ([] (auto& n) { return n.offerProbeRunning; }); }, 60000));
    }

    /** Offers the manifest: written, probed, offered. */
    void offer (const Manifest& manifest)
    {
        writeManifest (manifest);
        visitWelcomePage();
        ASSERT_EQ (events ("onInterruptedUploadFound").size(), 1u);
    }

    void call (const char* name, juce::Array<juce::var> args = {}) { wizard->call (name, std::move (args)); }
    std::vector<juce::var> events (const juce::String& name) const { return wizard->events (name); }

    /** Index of the first script that sends the event, -1 when none was sent. */
    int firstScriptOf (const juce::String& name) const
    {
        const auto scripts = wizard->scripts();
        for (int i = 0; i < scripts.size(); ++i)
            if (scripts[i].startsWith ("if(window.nativeBridge&&window.nativeBridge." + name + ")"))
                return i;
        return -1;
    }

    std::vector<juce::String> errors() const
    {
        std::vector<juce::String> found;
        for (const auto& update : events ("onJobUpdate"))
            if (update["status"].toString() == "error")
                found.push_back (update["error"].toString());
        return found;
    }

    /** The stored bytes of the key are the file's upload, whole. */
    bool holdsWhole (const Row& row) const
    {
        juce::MemoryBlock compressed;
        if (! Wizard::gzipFileToMemory (juce::File (row.localPath), compressed))
            return false;
        return store.isComplete (row.serverBasename.toStdString())
               && store.stored (row.serverBasename.toStdString()) == std::string (static_cast<const char*> (compressed.getData()), compressed.getSize());
    }

    StandinResumableStore store { filesPath };
    StandinUploadWavManifest listing { measurementPath, store };
    std::mutex recordMutex;
    StandinAnswer recordAnswer;
};
} // namespace RezovErizo::Testing

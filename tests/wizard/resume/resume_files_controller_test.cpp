// A resumed measurement's stored calibrations, recordings and recovery checks on the running
// controller, against the stand-in service.

#include "standin_controller_fixture.h"

#include "platform/folders.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <atomic>

#include <optional>

using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::NetworkHelper;
using Probe = ControllerProbe;

namespace
{
/** A short mono WAV file's bytes. */
std::string wavBytes (float level)
{
    // The writer lives in an inner scope because the WAV header is completed, and the block cut to
    // its final size, when writer and stream are destroyed. Reading the block before that could
    // give a wrong length.
    juce::MemoryBlock block;
    {
        // A raw pointer because the writer takes ownership of the stream and deletes it.
        auto* stream = new juce::MemoryOutputStream (block, false);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, 48000.0, 1, 16, {}, 0));
        // 4800 samples at 48000 Hz are a tenth of a second, enough for a real file and small
        // enough to serve quickly.
        juce::AudioBuffer<float> buffer (1, 4800);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (0, i, level * std::sin (0.05f * static_cast<float> (i)));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }
    // Built with an explicit size, since WAV data contains zero bytes that would end a C string.
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// Controller and speaker state is read and changed inside runOnMessageThread, because the
// controller works on that thread while the test runs on another.
class ResumeFilesTest : public StandinControllerTest
{
protected:
    void speakers (std::vector<bool> enabled, juce::StringArray names = {})
    {
        runOnMessageThread ([&] { setSpeakerTable (enabled, names); });
    }
    // Sets the id and the mode and leaves the other context fields as they are. An empty id is how
    // the tests put the controller outside a session.
    void resumed (const juce::String& id, const juce::String& mode = "resume")
    {
        runOnMessageThread ([&] {
            auto& context = Probe::resumeState (*controller);
            context.newMeasurementId = id;
            context.mode = mode;
        });
    }
    /** Calls a native function whose completion may come later and waits for it. */
    juce::var resolve (const char* name)
    {
        // The slot is shared with the completion, which may still run after the wait has given up.
        // The optional tells "not answered yet" from an answer that is itself void.
        auto result = std::make_shared<std::optional<juce::var>>();
        runOnMessageThread ([&] { native (name) ({}, [result] (juce::var value) { *result = value; }); });
        // The flag is polled on the message thread, so the read cannot overlap a completion
        // delivered there. A timeout fails the test and the function then returns a void value.
        EXPECT_TRUE (waitUntil ([&] {
            bool done = false;
            runOnMessageThread ([&] { done = result->has_value(); });
            return done;
        }, 60000)) << name;
        juce::var value;
        runOnMessageThread ([&] { value = result->value_or (juce::var()); });
        return value;
    }
    // Writes each group as name, "*" if the user locked it, main speaker, support speakers with a
    // comma after each, "lfe" if it is one, and the timing reference. "Group 1:5:4,:-1;" is thus
    // an unlocked group with main 5, support 4, no LFE and no timing reference.
    juce::String groupsText()
    {
        juce::String text;
        runOnMessageThread ([&] {
            for (const auto& group : state.speakerGroups)
            {
                text << group.name << (group.nameLockedByUser ? "*" : "") << ":" << group.mainSpeaker << ":";
                for (const auto member : group.supportSpeakers)
                    text << member << ",";
                text << (group.isLfe ? "lfe" : "") << ":" << group.lfeTimingReference << ";";
            }
        });
        return text;
    }

    /** Playbacks begun with the file loaded; no device is open here, so each stops at
        loading the recording, which tells the page so. */
    std::size_t playbackAttempts() const
    {
        std::size_t attempts = events ("onPlaybackStarted").size();
        // Just the load failure counts, because it means that the slot and its file were found.
        // Other playback errors mean that the attempt ended before loading.
        for (const auto& error : events ("onPlaybackError"))
            attempts += error.toString() == "Failed to load recording" ? 1 : 0;
        return attempts;
    }
};
} // namespace

TEST_F (ResumeFilesTest, ACalibrationsGroupingMapsCompactIndexesOntoTheEnabledOutputs)
{
    const struct
    {
        const char* name;
        const char* calibration;
        const char* groups;
        // How many skipped-group lines the case adds to the log. An empty group or an unknown
        // support index is dropped without one.
        int warnings;
    } cases[] {
        { "compact 0-4 are outputs 0, 1, 3, 4, 5", R"({"speaker_groups":[[4,3,5]]})", "Group 1:5:4,:-1;", 0 },
        { "named main, empty entry, invalid main", R"({"speaker_groups":[[0,1],[],[9]]})", "Left:0:1,:-1;", 1 },
        { "LFE ordinals count dropped groups", R"({"speaker_groups":[[9],[4]],"is_lfe_group":[true,true]})", "LFE 2:-1:5,lfe:-1;", 1 },
        { "a single LFE group", R"({"speaker_groups":[[2]],"is_lfe_group":[true],"lfe_timing_ref":[2]})", "LFE:-1:3,lfe:3;", 0 },
        { "digit-text member, digit-text timing reference", R"({"speaker_groups":[["1","2"]],"is_lfe_group":[true],"lfe_timing_ref":["1"]})",
          "LFE:-1:1,3,lfe:-1;", 0 },
        { "given names, blank ones default", R"({"speaker_groups":[[1],[2]],"group_names":[" Mains ","  "]})", "Mains*:1::-1;Group 2:3::-1;", 0 },
        { "a huge index is no index", R"({"speaker_groups":[[1e300, 1]]})", "", 1 },
    };
    // Output 2 is disabled, which makes compact and real indexes differ from 2 upwards. Only
    // output 0 has a name, so a group led by another output falls back to "Group" and its number.
    speakers ({ true, true, false, true, true, true }, { "Left" });
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The log grows over the whole test, so each case is measured by the difference.
        const int before = linesStartingWith ("WebWizard: resume skipped");
        call ("applyResumeCalibration", { json (c.calibration) });
        EXPECT_EQ (groupsText(), c.groups);
        EXPECT_EQ (linesStartingWith ("WebWizard: resume skipped") - before, c.warnings);
    }
    // The totals split the warnings by cause: the invalid mains are [9] in the second case and
    // [1e300, 1] in the last, and the LFE one is the dropped [9] in the third.
    EXPECT_EQ (linesStartingWith ("WebWizard: resume skipped group (invalid main compact index)"), 2);
    EXPECT_EQ (linesStartingWith ("WebWizard: resume skipped LFE group (no valid speaker indices after compact map)"), 1);
}

TEST_F (ResumeFilesTest, ABadCalibrationLeavesTheGroupsAndTheCrossoverFlag)
{
    speakers ({ true, true });
    call ("applyResumeCalibration", { json (R"({"speaker_groups":[[0,1]],"use_thx_crossovers":true})") });
    const auto groups = groupsText();
    bool thx = false;
    runOnMessageThread ([&] { thx = state.useThxCrossovers; });
    EXPECT_TRUE (thx);
    // Forgets the event of the first, good calibration, so the later checks count just what
    // follows.
    clearScripts();
    call ("applyResumeCalibration", {});
    // An object in place of the array is treated as if the key were missing. The groups stay and
    // no event is sent.
    call ("applyResumeCalibration", { json (R"({"speaker_groups":{"0":[0]}})") });
    EXPECT_EQ (groupsText(), groups);
    EXPECT_TRUE (events ("onSpeakerGroups").empty());
    EXPECT_EQ (linesStartingWith ("WebWizard: applyResumeCalibration - invalid data"), 1);
    EXPECT_EQ (linesStartingWith ("WebWizard: applyResumeCalibration - no speaker_groups"), 1);
    call ("applyResumeCalibration", { json (R"({"speaker_groups":[[1]]})") });
    runOnMessageThread ([&] { thx = state.useThxCrossovers; });
    EXPECT_TRUE (thx); // kept without the key
    call ("applyResumeCalibration", { json (R"({"speaker_groups":[[1]],"use_thx_crossovers":false})") });
    runOnMessageThread ([&] { thx = state.useThxCrossovers; });
    EXPECT_FALSE (thx);
    // Two good calibrations came after the clearing, each sending the groups once; the two bad
    // ones sent nothing.
    EXPECT_EQ (events ("onSpeakerGroups").size(), 2u);
}

TEST_F (ResumeFilesTest, CalibrationFetchesEchoTheirGeneration)
{
    // The generation lets the page match an answer to its request, so it must come back even when
    // there is nothing to list. Halves round to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    // Infinity, text and a missing argument give 0.
    const struct
    {
        juce::Array<juce::var> args;
        int generation;
    } cases[] { { {}, 0 }, { { 2.5 }, 2 }, { { 3.5 }, 4 }, { { std::numeric_limits<double>::infinity() }, 0 }, { { "7" }, 0 } };
    for (const auto& c : cases)
    {
        clearScripts();
        call ("fetchResumeCalibrations", c.args);
        // Read without waiting: with no measurement to ask about, the empty list is sent during
        // the call itself.
        const auto answers = events ("onResumeCalibrations");
        ASSERT_EQ (answers.size(), 1u);
        EXPECT_EQ (static_cast<int> (answers[0]["generation"]), c.generation);
        EXPECT_EQ (answers[0]["calibrations"].size(), 0);
    }

    signIn ("tok");
    // The answers are used in turn, the list for the first fetch and the 500 for the second. A
    // failed fetch reaches the page as an empty list under its own generation.
    standin.script ("GET", "/api/measurements/m1/resume-calibrations",
                    { StandinAnswer::json (200, R"([{"id":"c1","speaker_groups":[[0]]}])"), StandinAnswer::json (500, "[]") });
    clearScripts();
    // The spaces around the id must be trimmed, or the request would miss the scripted address.
    call ("fetchResumeCalibrations", { 5, "  m1 " });
    auto answer = waitForEvent ("onResumeCalibrations");
    EXPECT_EQ (static_cast<int> (answer["generation"]), 5);
    EXPECT_EQ (answer["calibrations"][0]["id"].toString(), "c1");
    resumed ("m1");
    // Without an id argument the session's measurement is used, which is why m1 is adopted just
    // before.
    call ("fetchResumeCalibrations", { 6 });
    // The first answer is still in the list, so this waits for the second.
    answer = waitForEvent ("onResumeCalibrations", 2);
    EXPECT_EQ (static_cast<int> (answer["generation"]), 6);
    EXPECT_EQ (answer["calibrations"].size(), 0);
    EXPECT_EQ (standin.requests ("GET", "/api/measurements/m1/resume-calibrations")[0].header ("Authorization"), "Bearer tok");
}

TEST_F (ResumeFilesTest, AStoredRecordingIsCachedOnceAndPlayedFromTheCache)
{
    signIn ("tok");
    resumed ("m1");
    speakers ({ true, true, true, true });
    runOnMessageThread ([&] {
        Wizard::RecordedPosition position;
        position.displayIndex = 3;
        position.stableId = 11;
        // The position has three channels, so valid ordinals are 0 to 2. An ordinal selects the
        // upload name at the same place in the list below.
        position.channels = { 1, 2, 3 };
        position.uploadNames = { "000000.wav", "000001.wav", "000002.wav" };
        Probe::captureState (*controller).recordedPositions = { position };
    });
    standin.script ("GET", "/api/measurements/m1/files/000000.wav/download", { StandinAnswer::bytes (200, wavBytes (0.2f)) });
    // Cached files are kept by measurement id, so equal upload names of two measurements do not
    // collide.
    const auto cached = Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile ("ResumeCache/m1/000000.wav");

    // Ordinal 7 is past the last of the three names and falls back to 0; both events report the
    // ordinal actually used.
    call ("downloadResumePositionFile", { 3, 7 });
    const auto started = waitForEvent ("onResumeDownloadStarted");
    EXPECT_EQ (static_cast<int> (started["channelOrdinal"]), 0);
    const auto complete = waitForEvent ("onResumeDownloadComplete");
    EXPECT_EQ (static_cast<int> (complete["channelOrdinal"]), 0);
    EXPECT_EQ (complete["localPath"].toString(), cached.getFullPathName());
    EXPECT_TRUE (cached.existsAsFile());
    // No device is open, so the attempt shows as a load failure. It comes after the completion
    // event and has to be waited for.
    EXPECT_TRUE (waitUntil ([&] { return playbackAttempts() == 1; }, 60000)); // played after the event

    // Cached: played at once, without a download or its events, also once signed out of the measurement.
    clearScripts();
    resumed ({});
    call ("downloadResumePositionFile", { 3, 0 });
    // Checked without waiting, since a cached recording is handed to playback within the call.
    EXPECT_EQ (playbackAttempts(), 1u);
    EXPECT_TRUE (events ("onResumeDownloadStarted").empty());
    EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/m1/files/000000.wav/download"), 1u);

    // Deleted from disk: fetched again, but only for an adopted measurement.
    ASSERT_TRUE (cached.deleteFile());
    clearScripts();
    call ("downloadResumePositionFile", { 3, 0 });
    // This refusal comes before a download starts and its payload is plain text. A download that
    // fails later sends an object with an "error" field instead.
    ASSERT_EQ (events ("onResumeDownloadError").size(), 1u);
    EXPECT_EQ (events ("onResumeDownloadError")[0].toString(), "Not authenticated");
    resumed ("m1");
    call ("downloadResumePositionFile", { 3, 0 });
    waitForEvent ("onResumeDownloadComplete");
    // The second request proves that the file on disk decides, not a memory of having fetched it
    // once.
    EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/m1/files/000000.wav/download"), 2u);
}

TEST_F (ResumeFilesTest, ADownloadedRecordingGoesIntoTheSlotPlaybackReads)
{
    // Channel 1's file was never stored: the one local slot holds ordinal 1 (output 2).
    signIn ("tok");
    resumed ("m1");
    speakers ({ true, true, true, true });
    // The path is recorded in the position but never created, so the slot exists while its file
    // does not.
    const auto gone = home.home().getChildFile ("gone/000001.wav");
    runOnMessageThread ([&] {
        Wizard::RecordedPosition position;
        position.displayIndex = 0;
        position.stableId = 5;
        position.channels = { 1, 2, 3 };
        position.files = { gone.getFullPathName() };
        // Says which ordinal each entry of files belongs to. Slot 0 holds ordinal 1, so a slot
        // number must not be used as a channel ordinal.
        position.fileChannelIndexes = { 1 };
        position.uploadNames = { "000000.wav", "000001.wav", "000002.wav" };
        Probe::captureState (*controller).recordedPositions = { position };
    });
    standin.setFallback (StandinAnswer::bytes (200, wavBytes (0.2f)));
    const auto cache = Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile ("ResumeCache/m1");

    struct Case
    {
        int ordinal;
        juce::StringArray files; // after the download
        juce::Array<int> slotOrdinals;
    };
    // Ordinal 1 already has a slot, so its dead path is replaced and the lists stay at one entry.
    // Ordinal 2 has none, so a path and its ordinal are appended together. Both lists must keep
    // equal length and order, or playback would pick another channel's file.
    const Case cases[] = {
        { 1, { cache.getChildFile ("000001.wav").getFullPathName() }, { 1 } },
        { 2, { cache.getChildFile ("000001.wav").getFullPathName(), cache.getChildFile ("000002.wav").getFullPathName() }, { 1, 2 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.ordinal);
        clearScripts();
        call ("downloadResumePositionFile", { 0, c.ordinal });
        waitForEvent ("onResumeDownloadComplete");
        EXPECT_TRUE (waitUntil ([&] { return playbackAttempts() == 1; }, 60000)) << "played from the slot it went into";
        // "Recording file not found" here would mean that the download was saved but the slot
        // still pointed at the old path.
        for (const auto& error : events ("onPlaybackError"))
            EXPECT_EQ (error.toString(), "Failed to load recording"); // found, not "Recording file not found"
        runOnMessageThread ([&] {
            const auto& position = Probe::captureState (*controller).recordedPositions[0];
            EXPECT_EQ (position.files, c.files);
            EXPECT_EQ (position.fileChannelIndexes, c.slotOrdinals);
        });
    }

    // Both are local now: played at once, nothing fetched again.
    clearScripts();
    call ("downloadResumePositionFile", { 0, 1 });
    EXPECT_TRUE (events ("onResumeDownloadStarted").empty());
    // Two downloads in all: the third call added none.
    EXPECT_EQ (standin.requestCount(), 2u);
}

TEST_F (ResumeFilesTest, DownloadRefusalsAndFailuresReachThePage)
{
    signIn ("tok");
    resumed ("m1");
    runOnMessageThread ([&] {
        // One position has names that are awkward as file names, the other has no names at all and
        // so nothing to fetch.
        Wizard::RecordedPosition named, bare;
        named.displayIndex = 1;
        named.stableId = 1;
        named.channels = { 0, 1, 2 };
        named.uploadNames = { "../a.wav", "..", "001002.wav" };
        bare.displayIndex = 2;
        bare.stableId = 2;
        Probe::captureState (*controller).recordedPositions = { named, bare };
    });
    call ("downloadResumePositionFile", { 9, 0 });
    call ("downloadResumePositionFile", { 2, 0 });
    // Both refusals are there as soon as the calls return, in call order, and both are plain text.
    const auto refusals = events ("onResumeDownloadError");
    ASSERT_EQ (refusals.size(), 2u);
    EXPECT_EQ (refusals[0].toString(), "Position not found");
    EXPECT_EQ (refusals[1].toString(), "No server files for position");

    // A name that walks out of the cache is kept to its last component; ".." is no name at all.
    standin.setFallback (StandinAnswer::bytes (200, wavBytes (0.1f)));
    call ("downloadResumePositionFile", { 1, 0 });
    const auto complete = waitForEvent ("onResumeDownloadComplete");
    const auto asked = standin.requests();
    ASSERT_EQ (asked.size(), 1u);
    EXPECT_EQ (asked[0].path, "/api/measurements/m1/files/../a.wav/download"); // as the service decodes it
    // Takes the file name part from the raw request target, before decoding, because the decoded
    // path above cannot show whether the slash was escaped.
    const juce::String segment = juce::String (asked[0].target).fromFirstOccurrenceOf ("/api/measurements/m1/files/", false, false)
                                                                 .upToLastOccurrenceOf ("/download", false, false);
    // An unescaped slash would turn the name into extra path steps and address another resource.
    // Decoding the segment has to give the stored name back unchanged.
    EXPECT_FALSE (segment.containsChar ('/')) << asked[0].target;
    EXPECT_EQ (juce::URL::removeEscapeChars (segment), "../a.wav");
    // The service is asked for the full name "../a.wav", but on disk it becomes a.wav inside the
    // measurement's own cache folder.
    EXPECT_EQ (complete["localPath"].toString(),
               Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile ("ResumeCache/m1/a.wav").getFullPathName());
    call ("downloadResumePositionFile", { 1, 1 });
    // The third error event, after the two refusals above. With no usable file name there is
    // nowhere to save, so the download ends before it asks the service.
    EXPECT_EQ (waitForEvent ("onResumeDownloadError", 3)["error"].toString(), "Could not save the downloaded recording");

    standin.setFallback (StandinAnswer::json (404, "{}"));
    call ("downloadResumePositionFile", { 1, 2 });
    const auto failed = waitForEvent ("onResumeDownloadError", 4);
    EXPECT_EQ (static_cast<int> (failed["positionIndex"]), 1);
    EXPECT_EQ (static_cast<int> (failed["channelOrdinal"]), 2);
    EXPECT_EQ (failed["error"].toString(), "HTTP 404");
    // The two requests are for "../a.wav" and "001002.wav".
    EXPECT_EQ (standin.requestCount(), 2u); // ".." was never sent
}

TEST_F (ResumeFilesTest, RecoveryChecksAreRefusedBeforeAnyRequest)
{
    const struct
    {
        const char* name;
        std::vector<bool> enabled;
        const char* id;
        const char* mode;
        bool signedIn;
        // Null skips the probe for that row. The probe names its reason by a short code, whereas
        // the check and the trim answer with sentences meant for a reader.
        const char* probe;
        const char* check;
    } cases[] {
        { "no enabled speaker", { false, false }, "m1", "resume", true, nullptr, "Enable at least one speaker and open a resume session first." },
        { "outside a session", { true }, "", "", true, "no_measurement_id", "Enable at least one speaker and open a resume session first." },
        { "no mode", { true }, "m1", "", true, nullptr, "Enable at least one speaker and open a resume session first." },
        { "an id that would change the address", { true }, "../m1", "resume", true, "no_measurement_id",
          "Enable at least one speaker and open a resume session first." },
        { "signed out", { true }, "m1", "resume", false, "not_authenticated", "Not authenticated" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        speakers (c.enabled);
        resumed (c.id, c.mode);
        // Sign-in is set again for each row, since the state would otherwise carry over from the
        // row before.
        if (c.signedIn)
            signIn();
        else
            runOnMessageThread ([&] { service->signOut(); });
        if (c.probe != nullptr)
            EXPECT_EQ (resolve ("probeRecoveryMeasurementWavSampleRate")["error"].toString(), c.probe);
        for (const char* name : { "checkRecoveryWavSpeakerAlignment", "trimRecoveryIncompletePositionWavs" })
        {
            const auto answer = resolve (name);
            EXPECT_FALSE (static_cast<bool> (answer["ok"]));
            EXPECT_EQ (answer["error"].toString(), c.check);
        }
    }
    // Counted over all rows, so a single request from any refused call fails the test.
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (ResumeFilesTest, RecoveryAnswersAreReadAsTheServiceMeansThem)
{
    signIn ("tok");
    speakers ({ true, false, true });
    resumed ("m1");
    const struct
    {
        const char* name;
        const char* native;
        const char* method;
        const char* path;
        int status;
        const char* body;
        const char* answer;
        // The rate the session must hold afterwards; -1 is the marker set before each call and
        // means that it was left alone.
        int expectedRate;
    } cases[] {
        { "probe, whole rate", "probeRecoveryMeasurementWavSampleRate", "GET", "/api/measurements/m1/recovery-first-wav-sample-rate", 200,
          R"({"sample_rate_hz": 48000})", R"({"ok": true, "sampleRateHz": 48000, "noWavFiles": false})", 48000 },
        { "probe, half a hertz", "probeRecoveryMeasurementWavSampleRate", "GET", "/api/measurements/m1/recovery-first-wav-sample-rate", 200,
          R"({"sample_rate_hz": 44100.5})", R"({"ok": true, "sampleRateHz": 44100, "noWavFiles": false})", 44100 },
        { "probe, null", "probeRecoveryMeasurementWavSampleRate", "GET", "/api/measurements/m1/recovery-first-wav-sample-rate", 200,
          R"({"sample_rate_hz": null})", R"({"ok": true, "sampleRateHz": 0, "noWavFiles": true})", 0 },
        { "probe, out of range", "probeRecoveryMeasurementWavSampleRate", "GET", "/api/measurements/m1/recovery-first-wav-sample-rate", 200,
          R"({"sample_rate_hz": 1e40})", R"({"ok": true, "sampleRateHz": 0, "noWavFiles": true})", 0 },
        { "probe, 404 with a text detail", "probeRecoveryMeasurementWavSampleRate", "GET",
          "/api/measurements/m1/recovery-first-wav-sample-rate", 404, R"({"detail": "No recordings"})",
          R"({"ok": false, "error": "No recordings"})", -1 },
        { "check, 500 empty", "checkRecoveryWavSpeakerAlignment", "POST", "/api/measurements/m1/recovery-wav-speaker-check", 500, "",
          R"({"ok": false, "error": "HTTP 500"})", -1 },
        { "check, 422 array detail", "checkRecoveryWavSpeakerAlignment", "POST", "/api/measurements/m1/recovery-wav-speaker-check", 422,
          R"({"detail": [{"msg": "bad"}]})", R"({"ok": false, "error": "HTTP 422"})", -1 },
        { "check, verdict", "checkRecoveryWavSpeakerAlignment", "POST", "/api/measurements/m1/recovery-wav-speaker-check", 200,
          R"({"aligned": false, "wav_count": 5, "remainder": 1})", R"({"ok": true, "aligned": false, "wav_count": 5, "remainder": 1})", -1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The marker makes a write visible, even a write of 0, and keeps one row's rate from
        // passing for the next one's.
        runOnMessageThread ([&] { Probe::resumeState (*controller).expectedSampleRate = -1; });
        // Several rows share an address, so the record is emptied to let each expect exactly one
        // request.
        standin.clearRequests();
        standin.script (c.method, c.path, { StandinAnswer::json (c.status, c.body) });
        EXPECT_EQ (juce::JSON::toString (resolve (c.native), true), c.answer);
        const auto requests = standin.requests (c.method, c.path);
        ASSERT_EQ (requests.size(), 1u);
        EXPECT_EQ (requests[0].header ("Authorization"), "Bearer tok");
        // Outputs 0 and 2 are enabled, so the service is told 2 speakers. Parsing and rewriting
        // the body leaves its spacing out of the comparison.
        if (juce::String (c.method) == "POST")
            EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (requests[0].body), true), R"({"num_speakers": 2})");
        int rate = 0;
        runOnMessageThread ([&] { rate = Probe::resume (*controller).expectedSampleRate; });
        EXPECT_EQ (rate, c.expectedRate);
    }
}

TEST_F (ResumeFilesTest, ATrimRebuildsThePositionBookkeepingOnlyForTheCurrentSession)
{
    signIn ("tok");
    speakers ({ true, true });
    resumed ("m1");
    // Fills the bookkeeping with values that must not survive the trim: one position, a count of 1
    // and an id counter at 5.
    runOnMessageThread ([&] {
        Wizard::RecordedPosition position;
        position.displayIndex = 1;
        Probe::captureState (*controller).recordedPositions = { position };
        Probe::captureState (*controller).recordedPositionCount = 1;
        Probe::captureState (*controller).positionSidCounter = 5;
        Probe::streamingUpload (*controller).uploadGridHighWater = 1;
    });
    const char* path = "/api/measurements/m1/recovery-trim-incomplete-position-wavs";
    // The reported count of 9 disagrees with the three names on purpose, to show which of them the
    // session trusts.
    standin.script ("POST", path,
                    { StandinAnswer::json (200, R"({"existing_file_count": 9, "removed": 2, "remaining_wav_filenames": ["000001.wav", "000002.wav", "001001.wav"]})") });
    // The page gets the service's own numbers, but the list of remaining names is kept back.
    EXPECT_EQ (juce::JSON::toString (resolve ("trimRecoveryIncompletePositionWavs"), true),
               R"({"ok": true, "existing_file_count": 9, "removed": 2})");
    runOnMessageThread ([&] {
        // Three, from the names, although the answer to the page says 9.
        EXPECT_EQ (Probe::resume (*controller).existingFileCount, 3);
        const auto& flow = Probe::resumeFlow (*controller);
        EXPECT_TRUE (Probe::capture (*controller).recordedPositions.isEmpty());
        EXPECT_EQ (Probe::capture (*controller).recordedPositionCount, 0);
        EXPECT_EQ (Probe::capture (*controller).positionSidCounter, 0) << "the stable ids start again";
        // The remaining names start with 000 and 001, so two positions are already taken on the
        // server. A lower mark could let a new upload reuse one of their names.
        EXPECT_GE (Probe::streamingUpload (*controller).uploadGridHighWater, 2);
        EXPECT_FALSE (flow.serverFileListUnknown);
    });
    ASSERT_FALSE (events ("onResumePositions").empty());
    // The page has to be told that its positions are gone; either a void value or an empty list
    // says so.
    EXPECT_TRUE (events ("onResumePositions").back().isVoid() || events ("onResumePositions").back().size() == 0);

    // Names without position numbers leave the list unknown.
    standin.script ("POST", path, { StandinAnswer::json (200, R"({"remaining_wav_filenames": ["a.wav", "b.wav"]})") });
    resolve ("trimRecoveryIncompletePositionWavs");
    // "a.wav" and "b.wav" give no position, so the flow records that it does not know what the
    // server holds instead of treating the list as understood.
    runOnMessageThread ([&] { EXPECT_TRUE (Probe::resumeFlow (*controller).serverFileListUnknown); });

    // An answer that arrives after the flow ended changes nothing.
    runOnMessageThread ([&] {
        Wizard::RecordedPosition position;
        position.displayIndex = 4;
        Probe::captureState (*controller).recordedPositions = { position };
    });
    auto held = StandinAnswer::json (200, R"({"remaining_wav_filenames": []})");
    // The service takes the request but holds its answer, which leaves time to end the session in
    // between.
    held.hang = true;
    standin.script ("POST", path, { held });
    standin.clearRequests();
    auto result = std::make_shared<std::optional<juce::var>>();
    // Called directly, since resolve would block here until the held answer arrived.
    runOnMessageThread ([&] { native ("trimRecoveryIncompletePositionWavs") ({}, [result] (juce::var value) { *result = value; }); });
    // The session may end only after the request has arrived. Ended earlier, the call would be
    // refused at the start and the late answer never tested.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::milliseconds (60000)));
    resumed ({}, {});
    standin.releaseHangs();
    ASSERT_TRUE (waitUntil ([&] {
        bool done = false;
        runOnMessageThread ([&] { done = result->has_value(); });
        return done;
    }, 60000));
    // The caller still gets its completion, with "session_changed" as the reason, while the
    // recorded position stays untouched.
    runOnMessageThread ([&] {
        EXPECT_EQ ((*result)->getProperty ("error", {}).toString(), "session_changed");
        EXPECT_EQ (Probe::captureState (*controller).recordedPositions.size(), 1);
    });
}

TEST_F (ResumeFilesTest, PlaybackSaysWhyARecordingCannotBePlayed)
{
    const auto file = juce::File::createTempFile (".wav");
    // The file exists but holds no audio, which separates "cannot be loaded" from "not found".
    ASSERT_TRUE (file.replaceWithText ("not audio"));
    runOnMessageThread ([&] {
        Wizard::RecordedPosition position;
        position.displayIndex = 2;
        position.channels = { 4, 6 };
        // The only slot belongs to ordinal 1, that is channel 6. Channel 4 was recorded but has no
        // local file.
        position.fileChannelIndexes = { 1 };
        position.files = { file.getFullPathName() };
        // This position has no slot ordinals, and its file is still found for its first channel:
        // the last row reports a missing file, not a missing recording.
        Wizard::RecordedPosition missing;
        missing.displayIndex = 3;
        missing.channels = { 4 };
        missing.files = { file.getSiblingFile ("gone.wav").getFullPathName() };
        Probe::captureState (*controller).recordedPositions = { position, missing };
    });
    const struct
    {
        const char* name;
        int position, channel;
        const char* error;
    } cases[] {
        { "a channel the position did not record", 2, 5, "No recording for this speaker" },
        { "a channel whose slot holds no file", 2, 4, "No recording for this speaker" },
        { "the slot of the second channel, not loadable", 2, 6, "Failed to load recording" },
        { "a file gone from disk", 3, 4, "Recording file not found" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        clearScripts();
        runOnMessageThread ([&] { Probe::playbackPosition (*controller, c.position, c.channel); });
        const auto errors = events ("onPlaybackError");
        ASSERT_EQ (errors.size(), 1u);
        EXPECT_EQ (errors[0].toString(), c.error);
    }
    clearScripts();
    runOnMessageThread ([&] { Probe::playbackPosition (*controller, 8, 0); });
    // An unknown position is only logged; the page gets no error event for it.
    EXPECT_TRUE (events ("onPlaybackError").empty());
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: playbackPosition \xe2\x80\x94 position 8 not found")), 1);
    file.deleteFile();
}

namespace RezovErizo::Testing
{
namespace
{
TEST_F (ResumeFilesTest, ARecoveryAnswerAfterTheControllerIsGoneAnswersNobody)
{
    signIn ("tok");
    speakers ({ true, true });
    resumed ("m1");
    const char* path = "/api/measurements/m1/recovery-wav-speaker-check";
    standin.script ("POST", path, { StandinAnswer::hanging() });
    // The counter is shared with the completion, so a completion that ran late would still have
    // valid memory to count in.
    auto answered = std::make_shared<std::atomic<int>> (0);
    runOnMessageThread ([&] { native ("checkRecoveryWavSpeakerAlignment") ({}, [answered] (juce::var) { ++*answered; }); });
    // The request must have reached the service before the controller goes, or no answer would be
    // on its way.
    ASSERT_TRUE (waitUntil ([&] { return standin.requests ("POST", path).size() == 1; }, 60000));
    // The page and its controller go while the service still holds the answer.
    runOnMessageThread ([&] {
        options.reset();
        controller.reset();
    });
    // The service now answers 503, which is final for a POST (it is never sent twice): the
    // worker ends with it and posts its answer to the message thread, where it must reach
    // nobody. The message thread is turned for a few seconds meanwhile.
    standin.releaseHangs();
    // 150 turns of 20 ms are about three seconds. Something that must not happen gives no signal
    // to wait for, so the loop runs its full length, and the empty calls make sure that the
    // message thread keeps handling what is posted to it.
    for (int turn = 0; turn < 150; ++turn)
    {
        runOnMessageThread ([] {});
        juce::Thread::sleep (20);
    }
    // One request shows that the 503 did not cause a second POST; the zero below shows that the
    // completion was dropped along with the controller.
    EXPECT_EQ (standin.requests ("POST", path).size(), 1u);
    EXPECT_EQ (answered->load(), 0);
}
} // namespace
} // namespace RezovErizo::Testing

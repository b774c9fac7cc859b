// The adoption of a stored measurement as the live session and the flow's reset on their own:
// what a resume and a fork take in from the stored record (the flow's record, the imported
// positions, the upload grid, whether the stored file names are known, the stored layout), what
// is skipped (a count no measurement reaches, a speaker map that cannot be healed), and in which
// order the rest of the wizard and the page are told, with a host that records its requests.

#include "wizard/resume/session_adoption.h"

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/calibration_jobs/metadata_sources.h"
#include "wizard/resume/stored_sweep_profile.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/shell/wizard_neighbours.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request by name (page events by name only; the last payload of each is kept). */
struct RecordingAdoptionHost final : Wizard::SessionAdoptionHost
{
    // The level ends up in the recorded text: the tests look for lines that start with "log " and,
    // for a refusal, with "log? ", so a message logged at another level no longer matches.
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    // The event name goes into the shared call list, where its place among the other requests can
    // be checked. The payload is looked up by event name instead, and a second push of the same
    // event replaces the first payload.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back ("page " + event.toStdString());
        payloads.set (event, payload);
    }
    void setMultiTakeSessionMode (bool multiTake) override { calls.push_back (multiTake ? "multiTake on" : "multiTake off"); }
    // Tells a profile from none, but not which profile was passed.
    void freezeMultiTakeProfile (const Wizard::MultiTakeProfile* profile) override
    {
        calls.push_back (profile != nullptr ? "freeze profile" : "freeze none");
    }
    void dropPreviousMeasurementCaptures() override { calls.push_back ("dropPrevious"); }
    void discardPendingTakes() override { calls.push_back ("discardTakes"); }
    void freeCaptureScratchWhenIdle() override { calls.push_back ("freeScratch"); }
    void bumpCaptureSessionGeneration() override { calls.push_back ("bumpGeneration"); }
    void archiveHeldDiagnosticRecords() override { calls.push_back ("archiveDiagnostics"); }
    void clearSessionSampleRate (const char* reason) override { calls.push_back (std::string ("clearRate ") + reason); }
    void pushSessionRateState() override { calls.push_back ("rateState"); }
    // The argument is dropped, so a changed text here does not fail a test.
    void invalidateLeftTimingReference (const juce::String&) override { calls.push_back ("invalidateLeft"); }
    // Builds one line from the context and the fallback channels, for example "loadSpeakerMap m-1
    // 0 3". With an empty fallback the line ends after the context, which is how a map that stayed
    // compact shows up. The meta itself is not recorded.
    void loadSpeakerMapFromMeta (const juce::var&, const juce::String& context, const juce::Array<int>& fallback) override
    {
        std::string line = "loadSpeakerMap " + context.toStdString();
        for (const int channel : fallback)
            line += " " + std::to_string (channel);
        calls.push_back (line);
    }
    void clearStoredSpeakerBookkeeping() override { calls.push_back ("clearRemovalBookkeeping"); }
    void resetSpeakerGroups() override { calls.push_back ("resetGroups"); }
    void hydrateEnvelopeSidecar (const juce::String& id) override { calls.push_back ("hydrateEnvelopes " + id.toStdString()); }
    void cancelArrivalsHydration() override { calls.push_back ("cancelArrivals"); }
    void hydrateArrivals (const juce::String& id) override { calls.push_back ("hydrateArrivals " + id.toStdString()); }

    // Hands over the lines so far and empties the list, so the next call returns just what was
    // requested in between. The payloads are not cleared and can still be read afterwards.
    std::vector<std::string> take() { return std::exchange (calls, {}); }
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test. Unlike take(), it leaves the list as it is.
    std::vector<std::string> linesStartingWith (const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& call : calls)
            if (call.rfind (prefix, 0) == 0)
                found.push_back (call);
        return found;
    }

    // One list for all requests, in call order; the order tests depend on no request having a list
    // of its own.
    std::vector<std::string> calls;
    juce::NamedValueSet payloads;
};

/** One adoption over fresh state and no upload manager; the speaker table has four rows, the
    second switched off. */
struct Rig
{
    // Leaves rows 0, 2 and 3 enabled. The gap at row 1 makes a row's index differ from its place
    // among the enabled rows, so mixing up the two becomes visible.
    Rig()
    {
        wizardState.speakerTable.enabled = { true, false, true, true };
    }

    // The profile pointer is set even when multiTake is false. A legacy session must therefore
    // freeze none because of the flag, not because the pointer happens to be null. The pointer
    // refers to a member of the rig, so it stays valid after the local sweep is gone.
    void adopt (const char* recordJson, const char* mode, const char* original, bool multiTake = true)
    {
        Wizard::StoredSweepProfile sweep;
        sweep.multiTake = multiTake;
        sweep.profile = &profileRow;
        adoption.adoptMeasurementSession (juce::JSON::parse (recordJson), mode, original, sweep);
    }

    RecordingAdoptionHost host;
    Wizard::ResumeFlow flow;
    Wizard::WizardState wizardState;
    Wizard::ListeningCaptureState capture;
    Wizard::SessionTiming timing;
    Wizard::MeasurementUploads uploads;
    Wizard::SpeakerRemovalState removal;
    Wizard::JobSubmission job;
    Wizard::SessionDevices devices;
    Wizard::SessionFilesState files;
    Wizard::MetadataSources inputs;
    Wizard::MultiTakeProfile profileRow {};
    // Must stay the last member: members are constructed in declaration order, and this one is
    // built from the others and already calls devices.state() while doing so. It is also destroyed
    // first, before anything it was given.
    Wizard::SessionAdoption adoption { host, flow, wizardState, capture, timing, uploads, nullptr, removal, job,
                                       devices.state(), files, inputs };
};

// Every case starts from a new rig, so nothing adopted in one row can reach the next.
TEST (SessionAdoptionRules, WhatAResumeAndAForkTakeInFromTheStoredRecord)
{
    struct Case
    {
        const char* name;
        const char* mode;
        // The id the caller passes in. For a fork it differs from the record's own measurement_id,
        // and the flow has to keep both.
        const char* original;
        const char* record;
        // The flow's record.
        const char* newId;
        // The count is expected exactly as stored, even the 20000 that is too large to be
        // believed; the doubt is expressed by fileListUnknown alone.
        int existingFiles;
        // The stored files and positions.
        bool fileListUnknown;
        int gridHighWater; // next free upload ordinal
        std::vector<int> positionOrdinals; // per imported position; -1: no numbered name
        std::vector<int> positionChannels; // of every position
    };
    // The first three digits of a stored name are the upload ordinal: 003000.wav and 003001.wav
    // give 3, 007000.wav gives 7, so the next free ordinal is 8. The channels come from the meta
    // and not from the number of files, which is why the extra position with its single file still
    // gets { 0, 2 }. An unknown list does not rule out a grid: 002000.wav beside a count of 20000
    // still moves it to 3, while left.wav yields ordinal -1 and leaves it at 0.
    const std::vector<Case> cases {
        { "a resume's named files put the grid past the highest one", "resume", "m-1",
          R"({"measurement_id": "m-1", "measurement_name": "Den", "existing_file_count": 3,
              "meta": {"speaker_names": ["L", "R"], "speaker_channels": [0, 2]},
              "positions": [{"wav_filenames": ["003000.wav", "003001.wav"]}, {"type": "extra", "wav_filenames": ["007000.wav"]}]})",
          "m-1", 3, false, 8, { 3, 7 }, { 0, 2 } },
        { "a fork adopts the clone under its own id", "fork", "m-1",
          R"({"measurement_id": "m-2", "measurement_name": "Den copy", "existing_file_count": 1,
              "meta": {"speaker_names": ["L"], "speaker_channels": [1]},
              "positions": [{"wav_filenames": ["001000.wav"]}]})",
          "m-2", 1, false, 2, { 1 }, { 1 } },
        { "a bare count names files the upload grid cannot place: the list is unknown", "resume", "m-3",
          R"({"measurement_id": "m-3", "existing_file_count": 4, "meta": {}})", "m-3", 4, true, 0, {}, {} },
        { "a count past any real measurement names nothing and leaves the list unknown", "resume", "m-4",
          R"({"measurement_id": "m-4", "existing_file_count": 20000, "meta": {}})", "m-4", 20000, true, 0, {}, {} },
        { "such a count leaves the list unknown even beside named files", "resume", "m-8",
          R"({"measurement_id": "m-8", "existing_file_count": 20000, "meta": {},
              "positions": [{"wav_filenames": ["002000.wav"]}]})",
          "m-8", 20000, true, 3, { 2 }, {} },
        { "stored files whose names carry no number leave the list unknown", "fork", "m-5",
          R"({"measurement_id": "m-6", "existing_file_count": 1, "meta": {"speaker_names": ["L"], "speaker_channels": [0]},
              "positions": [{"wav_filenames": ["left.wav"]}]})",
          "m-6", 1, true, 0, { -1 }, { 0 } },
        { "no stored files: nothing unknown, the grid starts at zero", "resume", "m-7",
          R"({"measurement_id": "m-7", "existing_file_count": 0, "meta": {}})", "m-7", 0, false, 0, {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        // A planted 42 is higher than every expected value, so an adoption that merely raised the
        // mark to the larger number would fail in each case.
        rig.uploads.streaming().uploadGridHighWater = 42; // the previous session's grid goes
        rig.adopt (c.record, c.mode, c.original);

        const auto& resume = rig.flow.context();
        EXPECT_EQ (resume.mode, c.mode);
        EXPECT_EQ (resume.originalMeasurementId, c.original);
        EXPECT_EQ (resume.newMeasurementId, c.newId);
        EXPECT_EQ (resume.existingFileCount, c.existingFiles);
        EXPECT_EQ (rig.flow.serverFileListUnknown(), c.fileListUnknown);
        EXPECT_EQ (rig.uploads.streaming().uploadGridHighWater, c.gridHighWater);
        // The job and the session files have to follow the adopted id too; in a fork that is the
        // clone's m-2, not the original's m-1.
        EXPECT_EQ (rig.job.selectedMeasurementId(), c.newId);
        EXPECT_EQ (rig.files.flowMeasurementId, c.newId);

        const auto& positions = rig.capture.recordedPositions;
        // This has to be an ASSERT: the loop below indexes positionOrdinals by the number of
        // adopted positions and would read past its end if there were more of them than expected.
        ASSERT_EQ (positions.size(), (int) c.positionOrdinals.size());
        EXPECT_EQ (rig.capture.recordedPositionCount, positions.size());
        // Stable ids run from 1 to the number of positions, so the counter equals the last id
        // handed out.
        EXPECT_EQ (rig.capture.positionSidCounter, positions.size());
        for (int i = 0; i < positions.size(); ++i)
        {
            const auto& position = positions.getReference (i);
            // The index and the stable id follow the order in the record, not the number in the
            // file names: the positions with ordinals 3 and 7 become 1 and 2.
            EXPECT_EQ (position.displayIndex, i + 1);
            EXPECT_EQ (position.stableId, i + 1);
            EXPECT_TRUE (position.imported);
            EXPECT_EQ (position.uploadOrdinal, c.positionOrdinals[(size_t) i]);
            EXPECT_EQ (std::vector<int> (position.channels.begin(), position.channels.end()), c.positionChannels);
        }
    }
}

// Each row changes the device_info part of an otherwise equal record, so a difference in the
// flow's record comes from the device facts alone.
TEST (SessionAdoptionRules, TheStoredDeviceFactsAndWhatIsLeftUnknownWithoutThem)
{
    struct Case
    {
        const char* name;
        const char* deviceInfo;
        int inputs, outputs; // -1: no device facts
        // These flags are separate from the counts: the third case knows 2 inputs and 2 outputs,
        // yet neither the selected input, which is absent, nor the gain, which is text.
        bool micInputKnown, micGainKnown;
        const char* calMic;
    };
    // The deviceInfo texts are JSON fragments. In the raw string the \n is two characters that the
    // JSON parser turns into a newline, so the microphone's name arrives with white space on both
    // sides and is expected trimmed.
    const std::vector<Case> cases {
        { "no device facts at all", "null", -1, -1, false, false, "" },
        { "device facts with the microphone", R"({"interface": "Studio", "input_channels": 2, "output_channels": 8,
              "selected_input": 1, "mic_gain_db": 12.5, "mic_name": "  UMIK-1\n"})",
          2, 8, true, true, "UMIK-1" },
        { "a gain that is not a number is not known", R"({"input_channels": 2, "output_channels": 2, "mic_gain_db": "loud"})",
          2, 2, false, false, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        // The record is joined from text, with the fragment as the value of device_info. The raw
        // pointer belongs to a temporary string that lives until the end of this statement, hence
        // the joining inside the call; a pointer kept in a variable first would dangle.
        rig.adopt ((juce::String (R"({"measurement_id": "m-1", "meta": {"sampling_rate": 48000, "device_info": )") + c.deviceInfo
                    + "}}")
                       .toRawUTF8(),
                   "resume", "m-1");
        const auto& resume = rig.flow.context();
        // The rate is stored beside device_info and not in it, so it is known even when the device
        // facts are null.
        EXPECT_EQ (resume.expectedSampleRate, 48000);
        EXPECT_EQ (resume.expectedInputCount, c.inputs);
        EXPECT_EQ (resume.expectedOutputCount, c.outputs);
        EXPECT_EQ (resume.preflightMicInputKnown, c.micInputKnown);
        EXPECT_EQ (resume.preflightMicGainKnown, c.micGainKnown);
        EXPECT_EQ (resume.preflightCalMic, c.calMic);
    }
}

// Healing takes the channels from geo_measured_channels when the meta has speaker names but no
// channels. It needs one output per speaker, and each output has to lie within the recorded output
// count.
TEST (SessionAdoptionRules, AMissingSpeakerMapIsHealedFromTheNearfieldListOrLeftCompact)
{
    struct Case
    {
        const char* name;
        const char* record;
        const char* speakerMapLoad; // what the speaker map is loaded with
        const char* mapLine;        // the start of the one line about the map; empty: none
    };
    // In the healed case the list [3, 0] is loaded as 0 3, in ascending order. With 8 recorded
    // outputs the valid channels are 0 to 7, so the 9 is refused with a log line of another level.
    // One channel for two names is passed over without any line. In both of the last cases the map
    // is loaded without channels.
    const std::vector<Case> cases {
        { "stored channels are used as they are",
          R"({"measurement_id": "m-1", "meta": {"speaker_names": ["L", "R"], "speaker_channels": [0, 3]}})",
          "loadSpeakerMap m-1 0 3", "" },
        { "no stored channels: the nearfield list gives them",
          R"({"measurement_id": "m-1", "geo_measured_channels": [3, 0],
              "meta": {"speaker_names": ["L", "R"], "device_info": {"output_channels": 8}}})",
          "loadSpeakerMap m-1 0 3", "log WebWizard: meta has no speaker_channels" },
        { "a nearfield list past the recorded outputs is refused, and said so",
          R"({"measurement_id": "m-1", "geo_measured_channels": [0, 9],
              "meta": {"speaker_names": ["L", "R"], "device_info": {"output_channels": 8}}})",
          "loadSpeakerMap m-1", "log? WebWizard: refused to heal the physical speaker map" },
        { "a nearfield list without one output per speaker is not tried",
          R"({"measurement_id": "m-1", "geo_measured_channels": [3],
              "meta": {"speaker_names": ["L", "R"], "device_info": {"output_channels": 8}}})",
          "loadSpeakerMap m-1", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        rig.adopt (c.record, "resume", "m-1");
        // Comparing the whole list also proves that the map is loaded exactly once, healed or not.
        EXPECT_EQ (rig.host.linesStartingWith ("loadSpeakerMap"), std::vector<std::string> { c.speakerMapLoad });
        // Both kinds of line are collected in every case, so a healing that should have been
        // silent, or that logs a success and a refusal together, is caught by the count.
        auto mapLines = rig.host.linesStartingWith ("log WebWizard: meta has no");
        for (const auto& line : rig.host.linesStartingWith ("log? WebWizard: refused to heal"))
            mapLines.push_back (line);
        // Looks at the first character of the expected text: an empty text means that no line
        // about the map may appear.
        ASSERT_EQ (mapLines.size(), *c.mapLine != 0 ? 1u : 0u);
        if (! mapLines.empty())
            EXPECT_EQ (mapLines.front().rfind (c.mapLine, 0), 0u) << mapLines.front();
    }
}

// Two names give a layout of two channels although three rows are enabled.
TEST (SessionAdoptionRules, TheStoredLayoutNamesTheEnabledRowsInOrder)
{
    Rig rig; // rows 0, 2 and 3 enabled
    // A leftover from an earlier session, to show that the layout is replaced.
    rig.removal.storedSpeakerLayout = "stale";
    rig.adopt (R"({"measurement_id": "m-1", "meta": {"speaker_names": ["L", "R"], "speaker_channels": [0, 2]}})", "resume", "m-1");
    // Compared as one-line JSON text, so the order of the two properties counts as well as their
    // values.
    EXPECT_EQ (juce::JSON::toString (rig.removal.storedSpeakerLayout, true),
               R"({"speaker_names": ["L", "R"], "speaker_channels": [0, 2]})");

    Rig none;
    // Without stored speakers the layout is still an object with two empty lists, neither void nor
    // filled from the enabled rows.
    none.adopt (R"({"measurement_id": "m-1", "meta": {}})", "fork", "m-0");
    EXPECT_EQ (juce::JSON::toString (none.removal.storedSpeakerLayout, true), R"({"speaker_names": [], "speaker_channels": []})");
}

// Both session formats must make the same requests in the same order; only the freeze, the mode
// and the format line differ.
TEST (SessionAdoptionRules, TheRestOfTheWizardAndThePageAreToldInOrder)
{
    struct Case
    {
        const char* name;
        bool multiTake;
        const char* freeze;
        const char* formatLine;
        bool captureMultiTake;
    };
    const std::vector<Case> cases {
        { "a multi-take session freezes its profile", true, "freeze profile",
          "log WebWizard: resume/fork session format = multi-take", true },
        { "a legacy session freezes none", false, "freeze none", "log WebWizard: resume/fork session format = legacy single-sweep",
          false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Rig rig;
        // The calibration slots, the pin and the ready flags are set away from their cleared
        // values first, otherwise the checks at the end would pass without the adoption doing
        // anything.
        for (auto& slot : rig.inputs.micCal)
            slot.removal = true;
        rig.devices.state().leftPinChannel = 2;
        rig.files.envelopesReady = rig.files.arrivalsReady = true;
        rig.adopt (R"({"measurement_id": "m-2", "geo_measured_channels": [0, 1], "existing_mic_cal": {"0deg": "a.txt"},
                       "meta": {"speaker_names": ["L"], "speaker_channels": [0]}})",
                   "fork", "m-1", c.multiTake);
        // The full list is compared, so an extra request fails as much as a missing one. The rate
        // state is pushed twice, before and after the speaker map is loaded. The page hears
        // nothing until the map is in place, the running arrivals load is cancelled before the new
        // one starts, and onResumeReady closes the sequence.
        EXPECT_EQ (rig.host.take(), (std::vector<std::string> {
                                        c.freeze,
                                        "dropPrevious",
                                        "clearRate a resume/fork started",
                                        c.multiTake ? "multiTake on" : "multiTake off",
                                        "discardTakes",
                                        c.formatLine,
                                        "invalidateLeft",
                                        "rateState",
                                        "loadSpeakerMap m-2 0",
                                        "clearRemovalBookkeeping",
                                        "rateState",
                                        "page onResumeState",
                                        "page onResumePositions",
                                        "hydrateEnvelopes m-2",
                                        "cancelArrivals",
                                        "hydrateArrivals m-2",
                                        "page onResumeGeoPositions",
                                        "page onResumeMicCalUsable",
                                        "page onResumeMicCalFiles",
                                        "page onResumeReady",
                                    }));
        // The host just records the mode request, so this flag shows that the adoption also writes
        // the capture state itself.
        EXPECT_EQ (rig.capture.multiTakeSessionMode, c.captureMultiTake);
        EXPECT_EQ (juce::JSON::toString (rig.host.payloads["onResumeGeoPositions"], true), "[0, 1]");
        EXPECT_TRUE (rig.flow.hasGeoMeasuredChannels());
        // The usable map goes out empty although a stored file is listed for 0deg; the file names
        // travel in an event of their own.
        EXPECT_EQ (juce::JSON::toString (rig.host.payloads["onResumeMicCalUsable"], true), "{}");
        EXPECT_EQ (juce::JSON::toString (rig.host.payloads["onResumeMicCalFiles"], true), R"({"0deg": "a.txt"})");
        for (const auto& slot : rig.inputs.micCal)
            EXPECT_FALSE (slot.removal);
        EXPECT_EQ (rig.devices.state().leftPinChannel, -1);
        // The hydration requests are recorded but load nothing here, so the flags stay as the
        // adoption left them.
        EXPECT_FALSE (rig.files.envelopesReady);
        EXPECT_FALSE (rig.files.arrivalsReady);
    }
}

// The adoption before the reset is chosen to leave traces: a legacy format, a count that makes the
// file list unknown, and a position with ordinal 5, which moves the upload grid to 6.
TEST (SessionAdoptionRules, TheResetLeavesAFreshMeasurementAndTellsTheRestInOrder)
{
    Rig rig;
    rig.adopt (R"({"measurement_id": "m-1", "existing_file_count": 20000,
                   "meta": {"speaker_names": ["L"], "speaker_channels": [0]},
                   "positions": [{"wav_filenames": ["005000.wav"]}]})",
               "resume", "m-1", false);
    rig.capture.positionRecordingFiles.add ("/tmp/one.wav");
    rig.uploads.streaming().uploadWaitsForCreate = true;
    rig.inputs.micCal[0].removal = true;
    // Without these two the checks for false after the reset would prove nothing.
    ASSERT_TRUE (rig.flow.isActive());
    ASSERT_TRUE (rig.flow.serverFileListUnknown());
    // Drops the adoption's own requests, so the next list holds those of the reset alone.
    rig.host.take();

    rig.adoption.resetResumeOrForkFlow();
    // Here the rate state is pushed before the rate is cleared, the other way round than in an
    // adoption. No page event is expected.
    EXPECT_EQ (rig.host.take(), (std::vector<std::string> { "archiveDiagnostics", "bumpGeneration", "clearRemovalBookkeeping",
                                                            "multiTake on", "freeze none", "discardTakes", "freeScratch",
                                                            "rateState", "clearRate the resume/fork ended", "resetGroups" }));
    EXPECT_FALSE (rig.flow.isActive());
    EXPECT_FALSE (rig.flow.serverFileListUnknown());
    // The adopted session was single-sweep, so true means that the reset went back to multi-take
    // and did not keep the old format.
    EXPECT_TRUE (rig.capture.multiTakeSessionMode);
    EXPECT_TRUE (rig.capture.recordedPositions.isEmpty());
    EXPECT_TRUE (rig.capture.positionRecordingFiles.isEmpty());
    EXPECT_EQ (rig.capture.recordedPositionCount, 0);
    EXPECT_EQ (rig.capture.positionSidCounter, 0);
    EXPECT_EQ (rig.uploads.streaming().uploadGridHighWater, 0);
    EXPECT_FALSE (rig.uploads.streaming().uploadWaitsForCreate);
    EXPECT_FALSE (rig.inputs.micCal[0].removal);
}
} // namespace
} // namespace RezovErizo::Testing

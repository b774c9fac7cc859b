// The session files alone, with a recording host, nobody signed in and no upload manager
// (so only offline capture opens the gate): the manifest carries the host's device facts
// and the enabled speakers, each file is written only while its flags allow, a hydrate
// answer of an older request is ignored, a refused re-ask is logged once, and
// session_metadata.json's record falls back where the upload metadata is silent.

#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/audio/capture/session_metadata.h"
#include "wizard/session_files/session_files.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
// Answers the session files from fields a test sets beforehand and appends what they report to
// lists the test reads afterwards. It is a plain value, so remake() can clear the whole record
// with one assignment.
struct RecordingFilesHost final : Wizard::SessionFilesHost
{
    struct Event
    {
        juce::String name;
        juce::var payload;
    };

    void pushToPage (const juce::String& event, const juce::var& payload) override { events.push_back ({ event, payload }); }
    void log (int, const juce::String& message) override { logLines.add (message); }
    Wizard::GeoManifestInputs geoManifestInputs() override { return manifestInputs; }
    Wizard::MeasurementManager* measurementManager() override { return nullptr; }
    juce::var uploadMetadata() override { return metadata; }
    juce::String applicationVersion() const override { return "9.9.9"; }
    juce::AudioIODevice* openAudioDevice() override { return nullptr; }
    double deviceSampleRate() const override { return 48000.0; }
    int pageMicInputChannel() const override { return micInput; }
    bool useThxCrossovers() const override { return true; }
    void describeSessionSweep (int samplingRateHz) override { sweepRates.push_back (samplingRateHz); }

    // Matches by prefix so that a test need not spell out a line's variable tail, and returns a
    // count rather than a yes so that "logged once" can be told from "logged twice".
    int linesStartingWith (const juce::String& start) const
    {
        int count = 0;
        for (const auto& line : logLines)
            count += line.startsWith (start) ? 1 : 0;
        return count;
    }

    Wizard::GeoManifestInputs manifestInputs;
    juce::var metadata;
    // -1 stands for no input chosen on the page; the metadata's selected_input is then the one
    // that counts.
    int micInput = -1;
    std::vector<Event> events;
    juce::StringArray logLines;
    std::vector<int> sweepRates;
};

class SessionFilesRules : public ::testing::Test
{
protected:
    // The authentication service must exist before remake(), which dereferences auth to construct
    // the session files.
    void SetUp() override
    {
        runOnMessageThread ([this] { auth = std::make_unique<Wizard::AuthenticationService>(); });
        remake();
    }

    // The reverse of the set-up: the session files were constructed with a reference to the
    // service, so they go first, and both go on the message thread where they were made.
    void TearDown() override
    {
        runOnMessageThread ([this] {
            files.reset();
            auth.reset();
        });
    }

    /** A fresh object (a session folder of its own) with a fresh host record. */
    void remake()
    {
        runOnMessageThread ([this] {
            files.reset();
            // Assigned in place, so the host keeps its address for the next SessionFiles. The old
            // one is destroyed a line earlier and cannot see its record wiped.
            host = RecordingFilesHost {};
            files = std::make_unique<Wizard::SessionFiles> (host, *auth, nullptr, nullptr);
        });
    }

    Wizard::SessionFilesState& state() { return files->state(); }

    // Callers rely on the work being finished when this returns: sessionFile() uses the folder
    // straight away, and the lambdas capture locals by reference.
    void onFiles (const std::function<void (Wizard::SessionFiles&)>& work)
    {
        runOnMessageThread ([&] { work (*files); });
    }

    // The path is the one on disk, whose folders are capitalised ("Geo/manifest.json"), unlike the
    // server name of the same file in the offline rows ("geo/manifest.json").
    juce::File sessionFile (const char* relativePath)
    {
        juce::File folder;
        onFiles ([&] (auto& f) { folder = f.getSessionFolder(); });
        return folder.getChildFile (relativePath);
    }

    /** "server name position channel" of each offline row, comma separated. */
    juce::String offlineRows()
    {
        juce::StringArray names;
        for (const auto& row : state().offlineCaptureRows.rows())
            names.add (row.serverBasename + " " + row.positionId + " " + row.channelName);
        return names.joinIntoString (",");
    }

    // Declared first and so destroyed last, after the session files and the service that live in
    // it.
    TempHome home;
    RecordingFilesHost host;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::SessionFiles> files;
};

TEST_F (SessionFilesRules, TheManifestCarriesTheHostsDeviceFactsAndTheEnabledSpeakersRoles)
{
    // The manifest's fs is a whole number, 44100, although the host reports 44100.4.
    host.manifestInputs = { false, 44100.4, "Desk Out", "USB Mic", true };
    onFiles ([this] (auto& f) {
        state().offlineCaptureArmed = true;
        // A row's index is its output channel, and a disabled row leaves a gap instead of moving
        // the later ones up: rows 0, 2 and 3 come out as channels 0, 2 and 3. The nameless row 2
        // is called "CH2" after its index, and the last two flags turn the role from front into
        // sub or height.
        state().speakerTable = { { true, "Left", false, false },
                                 { false, "Gone", false, false },
                                 { true, "", true, false },
                                 { true, "Top", false, true } };
        Wizard::GeoCapture capture;
        // Row and output channel differ on purpose: the recording's out_ch must come out as 3, the
        // channel, and not as 0, the row.
        capture.row = 0;
        capture.outputChannel = 3;
        capture.captureRateHz = 44100;
        state().geoCaptures.add (capture);
        f.writeGeoManifest();
    });

    const auto manifest = juce::JSON::parse (sessionFile ("Geo/manifest.json").loadFileAsString());
    EXPECT_EQ (manifest["schema"].toString(), "geo/v2"); // a single-take session
    EXPECT_EQ ((int) manifest["fs"], 44100);
    const auto capture = manifest["capture"];
    EXPECT_EQ (capture["playback_device"].toString(), "Desk Out");
    EXPECT_EQ (capture["mic_device"].toString(), "USB Mic");
    EXPECT_TRUE ((bool) capture["clock_locked"]);
    EXPECT_FALSE (capture.hasProperty ("multi_take"));
    juce::StringArray speakers;
    // If the list is missing, speakers stays empty and the comparison below fails with a readable
    // difference instead of a null dereference.
    if (const auto* list = manifest["speakers"].getArray())
        for (const auto& speaker : *list)
            speakers.add (speaker["ch"].toString() + " " + speaker["name"].toString() + " " + speaker["role"].toString());
    EXPECT_EQ (speakers.joinIntoString (","), "0 Left front,2 CH2 sub,3 Top height");
    EXPECT_EQ ((int) manifest["recordings"][0]["out_ch"], 3);
    EXPECT_EQ (host.linesStartingWith ("WebWizard: queued geo/manifest.json (3 speakers, 1 recordings)"), 1);
    EXPECT_EQ (offlineRows(), "geo/manifest.json geo_manifest manifest");
}

// Each case makes the same three writes on a fresh object. The closed gate stops them even when
// forced, and a sidecar whose ready flag is down is held back, which force does not override for
// the arrivals. Force matters only for empty content: without it an empty sidecar is skipped, with
// it the empty file is written. The manifest has no such condition beyond the gate.
TEST_F (SessionFilesRules, EachFileIsWrittenOnlyWhileItsFlagsAllow)
{
    const struct
    {
        const char* name;
        bool armed, envelopesReady, arrivalsReady, withContent, force;
        const char* rows; // the offline rows the three writes leave
    } cases[] = {
        { "gate shut", false, true, true, true, true, "" },
        { "envelopes wait for hydration", true, false, true, true, false,
          "geo/manifest.json geo_manifest manifest,arrivals.json arrivals_sidecar sidecar" },
        { "arrivals wait for their layout", true, true, false, true, true,
          "geo/manifest.json geo_manifest manifest,envelopes.json envelopes_sidecar sidecar" },
        { "nothing to write", true, true, true, false, false, "geo/manifest.json geo_manifest manifest" },
        { "nothing, forced", true, true, true, false, true,
          "geo/manifest.json geo_manifest manifest,envelopes.json envelopes_sidecar sidecar,arrivals.json arrivals_sidecar sidecar" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        remake();
        onFiles ([&] (auto& f) {
            auto& s = f.state();
            s.offlineCaptureArmed = c.armed;
            s.envelopesReady = c.envelopesReady;
            s.arrivalsReady = c.arrivalsReady;
            if (c.withContent)
            {
                // One preview and one arrival are enough to make both sidecars count as having
                // content.
                s.envelopePreviews.set ("000000.wav", juce::Array<juce::var> { 0.5 });
                s.positionArrivals.add (juce::JSON::parse (R"({"position": 0})"));
            }
            f.writeGeoManifest();
            f.writeEnvelopesSidecar (c.force);
            f.writeArrivalsSidecar (c.force);
        });
        EXPECT_EQ (offlineRows(), c.rows);
        const juce::String rows (c.rows);
        // The expected rows also decide which sidecars exist on disk, so a file written without
        // being queued, or queued without being written, fails here.
        EXPECT_EQ (sessionFile ("Envelopes/envelopes.json").existsAsFile(), rows.contains ("envelopes.json"));
        EXPECT_EQ (sessionFile ("Arrivals/arrivals.json").existsAsFile(), rows.contains ("arrivals.json"));
        // One log line goes with each queued row; three comma-separated rows mean three lines.
        EXPECT_EQ (host.linesStartingWith ("WebWizard: queued "), rows.isEmpty() ? 0 : juce::StringArray::fromTokens (rows, ",", "").size());
    }
}

// The generation number ties an answer to its request, and only equality counts: with 2
// outstanding, both 1 and 3 are dropped without a trace. Of the answers that count, success and
// not-found both release the file for writing, since each settles what the server holds, while a
// failure leaves it held back and logs a warning.
TEST_F (SessionFilesRules, AHydrateAnswerCountsOnlyForTheNewestRequest)
{
    // Names another recording than the local preview set below, so a merge shows as two previews
    // and an overwrite would show as one.
    const auto answer = juce::JSON::parse (R"({"items": [{"name": "000001.wav", "env": [2]}]})");
    const struct
    {
        const char* name;
        int generation;
        bool ok, notFound;
        bool ready, written, pushed, warned;
    } cases[] = {
        { "an older request's answer", 1, true, false, false, false, false, false },
        { "a newer generation than any asked", 3, true, false, false, false, false, false },
        { "the newest request's answer", 2, true, false, true, true, true, false },
        { "the newest request's not-found", 2, false, true, true, true, false, false },
        { "the newest request failed", 2, false, false, false, false, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        remake();
        onFiles ([&] (auto& f) {
            auto& s = f.state();
            s.offlineCaptureArmed = true;
            s.envelopePreviews.set ("000000.wav", juce::Array<juce::var> { 1 });
            s.envelopesReady = false;
            // Sets the state up as if request 2 were on its way, without any download.
            s.envelopeHydrateGeneration = 2;
            s.envelopeReaskInFlight = true;
            f.handleEnvelopeHydrateResult (c.ok ? answer : juce::var(), c.ok, c.notFound, c.generation); // as the download hands it over
        });
        const bool current = c.generation == 2;
        // An ignored answer must leave the flag up, because request 2 is still outstanding; the
        // current answer lowers it even when it is a failure.
        EXPECT_EQ (state().envelopeReaskInFlight, ! current);
        EXPECT_EQ (state().envelopesReady, c.ready);
        EXPECT_EQ (sessionFile ("Envelopes/envelopes.json").existsAsFile(), c.written);
        // Two is the local 000000.wav plus the downloaded 000001.wav. Not-found keeps the one
        // local preview and still writes the file.
        EXPECT_EQ (state().envelopePreviews.size(), c.pushed ? 2 : 1);
        // Asserted rather than expected, because events[0] is read next.
        ASSERT_EQ (host.events.size(), c.pushed ? 1u : 0u);
        if (c.pushed)
        {
            EXPECT_EQ (host.events[0].name, "onResumeEnvelopes");
            // The page gets the bare items array with the downloaded entries only, not the object
            // around it and not the local preview.
            EXPECT_EQ (juce::JSON::toString (host.events[0].payload, true), R"([{"name": "000001.wav", "env": [2]}])");
        }
        EXPECT_EQ (host.linesStartingWith ("WebWizard: envelopes.json hydrate failed"), c.warned ? 1 : 0);
    }
}

// The envelopes are latched to m1 while the flow has another measurement open, or none, which the
// log spells "<fresh>". Hydrating then would bring in the envelopes of the wrong measurement, so
// the write neither asks again nor marks them ready.
TEST_F (SessionFilesRules, AReaskForAnotherMeasurementIsRefusedAndLoggedOnce)
{
    const struct
    {
        const char* flow;
        // Compared as a prefix up to the semicolon; the rest of the line is left open.
        const char* line;
    } cases[] = {
        { "m2", "WebWizard: refusing envelopes.json re-ask -- the latched measurement (m1) is not the one this flow opened (m2);" },
        { "", "WebWizard: refusing envelopes.json re-ask -- the latched measurement (m1) is not the one this flow opened (<fresh>);" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.flow);
        remake();
        onFiles ([&] (auto& f) {
            auto& s = f.state();
            s.offlineCaptureArmed = true;
            s.envelopePreviews.set ("000000.wav", juce::Array<juce::var> { 1 });
            s.envelopesReady = false;
            s.envelopeLatchedMeasurementId = "m1";
            s.flowMeasurementId = c.flow;
            // Two attempts, the second forced, must leave one line between them. As that is the
            // only line in the log, it also shows that neither attempt queued the file.
            f.writeEnvelopesSidecar (false);
            f.writeEnvelopesSidecar (true);
        });
        EXPECT_EQ (host.linesStartingWith (c.line), 1);
        EXPECT_EQ (host.logLines.size(), 1);
        EXPECT_EQ (state().envelopeReaskCount, 0);
        EXPECT_FALSE (state().envelopesReady);
    }
}

TEST_F (SessionFilesRules, SignedOutThereIsNothingToHydrate)
{
    // Starts as true so that the false below can only come from the call.
    bool issued = true;
    onFiles ([&] (auto& f) {
        f.state().envelopesReady = false;
        f.state().envelopeReaskSuspended = true;
        issued = f.hydrateEnvelopeSidecar ("m7");
    });
    EXPECT_FALSE (issued);
    // Ready although nothing was fetched: no answer will ever come, and a flag left down would
    // hold the sidecar back as in the "envelopes wait for hydration" case.
    EXPECT_TRUE (state().envelopesReady);
    EXPECT_FALSE (state().envelopeReaskSuspended);
    EXPECT_FALSE (state().envelopeReaskInFlight);
    EXPECT_TRUE (state().envelopeLatchedMeasurementId.isEmpty()); // nothing latched without a request to make
}

// The two cases take opposite sides of each choice. With -1 from the page the metadata's input 4
// stands, but a page input of 1 wins over it. A rate of 96000 is kept, while 0 counts as silent
// and gives way to the host's 48000. Separate input and output devices leave the interface empty.
TEST_F (SessionFilesRules, TheMetadataRecordFallsBackWhereTheUploadMetadataIsSilent)
{
    const struct
    {
        const char* name;
        const char* metadata;
        int pageMic;
        bool separate;
        const char* interface;
        int selectedInput, rate;
    } cases[] = {
        { "one interface, the metadata's rate and input",
          R"({"measurement_name": "Den", "sampling_rate": 96000,
              "device_info": {"interface": "Box", "driver": "ALSA", "selected_input": 4}})",
          -1, false, "Box", 4, 96000 },
        { "separate devices, no rate, the page's input",
          R"({"measurement_name": "Den", "sampling_rate": 0,
              "device_info": {"input_device": "Mic", "output_device": "Amp", "selected_input": 4}})",
          1, true, "", 1, 48000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        remake();
        // Set after remake(), which would otherwise replace the host and lose both values.
        host.metadata = juce::JSON::parse (c.metadata);
        host.micInput = c.pageMic;
        Wizard::SessionMetadata record;
        juce::File folder;
        onFiles ([&] (auto& f) {
            f.fillSessionMetadata (record);
            folder = f.getSessionFolder();
        });
        EXPECT_EQ (record.session_id, state().sessionId);
        EXPECT_EQ (record.sessionFolder, folder);
        EXPECT_EQ (record.wizard_version, "9.9.9");
        EXPECT_EQ (record.measurement_name, "Den");
        EXPECT_EQ (record.separateDevices, c.separate);
        EXPECT_EQ (record.interface, c.interface);
        EXPECT_EQ (record.input_device, c.separate ? "Mic" : "");
        EXPECT_EQ (record.selected_input, c.selectedInput);
        EXPECT_EQ (record.sampling_rate, c.rate);
        EXPECT_TRUE (record.use_thx_crossovers);
        // Exactly one call, with the rate that was settled on: in the second case 48000 and not
        // the metadata's 0.
        EXPECT_EQ (host.sweepRates, std::vector<int> { c.rate }); // the manager hears the record's rate
    }
}
} // namespace
} // namespace RezovErizo::Testing

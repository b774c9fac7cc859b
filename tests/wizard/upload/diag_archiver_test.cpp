// The diagnostic archive: a record's WAV and one-line sidecar in the output folder, the
// order in which the pair reaches the upload sink, the refused recordings, and what is
// left on disk when the worker ends with or without a sink.

#include <gtest/gtest.h>

#include "common/diagnostics/wizard_debug_logger.h"
#include "support/wait_until.h"
#include "wizard/upload/diag_archiver.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <condition_variable>
#include <mutex>

namespace
{
using namespace RezovErizo;
using RezovErizo::Testing::waitUntil;

// createTempFile only picks an unused path, so the constructor has to create the directory. The
// member is initialised before the constructor body runs, although it is declared below it.
struct ScratchFolder
{
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
    juce::File folder = juce::File::createTempFile ("diag");
};

// A sine with a faint ramp added, the same in each channel. The samples use the low bits of a
// float, so writing them in 16 bits would change them and show in the byte comparison. Zero
// samples give the empty recording that the refusal test needs.
juce::AudioBuffer<float> recording (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (ch, i, std::sin (0.013f * (float) i) * 0.6f + 1.0e-7f * (float) i);
    return buffer;
}

// The start time and sequence form the file stem, so 12 and 7 lead to "12_7". The paths and upload
// names are left for the archiver to fill in.
Wizard::DiagRecord record (juce::int64 epoch, int sequence)
{
    Wizard::DiagRecord r;
    r.startMs = epoch;
    r.sequence = sequence;
    r.kind = "listening";
    r.fs = 48000;
    r.disposition = 0;
    r.serverName = "pos1_L.wav";
    return r;
}

/** A sink that records what it was handed, with the files present at that moment. */
struct RecordingSink
{
    // The callback holds the sink's address, so the sink has to outlive the last call. Whether the
    // files exist is noted inside the call, because that is the moment the archiver promises them.
    std::function<void (const Wizard::DiagRecord&)> callback()
    {
        return [this] (const Wizard::DiagRecord& r) {
            const std::lock_guard<std::mutex> lock (mutex);
            handed.add (r.wavFile.getFileName() + (r.wavFile.existsAsFile() ? " present" : " missing"));
            handed.add (r.jsonFile.getFileName() + (r.jsonFile.existsAsFile() ? " present" : " missing"));
        };
    }
    // Returns a copy made under the lock, so the test can poll it while the worker is still adding
    // to the list.
    juce::StringArray got() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return handed;
    }
    mutable std::mutex mutex;
    juce::StringArray handed;
};

class DiagArchiverTest : public ::testing::Test
{
public:
    juce::StringArray errorLines() const { return errorLinesOf (logger); }

    // Static and given its logger, so a test can check one of its own as well as the fixture's.
    // Only errors on the general channel count; other lines do not disturb the checks.
    static juce::StringArray errorLinesOf (const Wizard::WizardDebugLogger& log)
    {
        juce::StringArray lines;
        for (const auto& entry : log.snapshot().lines)
            if (entry.level == Wizard::WizardDebugLogger::error && entry.channel == Wizard::WizardDebugLogger::gen)
                lines.add (entry.message);
        return lines;
    }

    ScratchFolder scratch;
    Wizard::WizardDebugLogger logger;
};

TEST_F (DiagArchiverTest, ARecordBecomesItsWavThenItsSidecarAndReachesTheSinkInThatOrder)
{
    RecordingSink sink;
    Wizard::DiagArchiver archiver (&logger);
    archiver.setRecordCallback (sink.callback());
    archiver.setOutputFolder (scratch.folder);

    auto r = record (12, 7);
    const auto audio = recording (1, 4801);
    // Fills in the record's paths and upload names before returning, while the writing is left to
    // the worker. The record is therefore changed by the call and must be the same one passed to
    // the second step.
    archiver.archive (r, audio);
    EXPECT_EQ (r.wavFile, scratch.folder.getChildFile ("12_7.wav"));
    EXPECT_EQ (r.jsonFile, scratch.folder.getChildFile ("12_7.json"));
    EXPECT_EQ (r.wavUploadName, "diag/raw/12_7.wav");
    EXPECT_EQ (r.jsonUploadName, "diag/raw/12_7.json");

    r.disposition = Wizard::DiagDisposition::listeningMalformed; // the fate, known later
    archiver.archiveTakeCapture (r);
    // One call of the sink adds two entries, so a size of 2 means that the pair was handed over
    // once and together.
    ASSERT_TRUE (waitUntil ([&] { return sink.got().size() == 2; }, 60000));
    EXPECT_EQ (sink.got(), juce::StringArray ("12_7.wav present", "12_7.json present"));

    // The audio as written: mono 32-bit float at the record's rate, every sample unchanged.
    juce::WavAudioFormat wav;
    // The reader takes over the stream released here; the second argument has it deleted as well
    // if no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (r.wavFile.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 1u);
    EXPECT_EQ (reader->bitsPerSample, 32u);
    EXPECT_TRUE (reader->usesFloatingPointData);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    ASSERT_EQ (reader->lengthInSamples, 4801);
    juce::AudioBuffer<float> back (1, 4801);
    ASSERT_TRUE (reader->read (&back, 0, 4801, 0, true, false));
    // Compares bytes and not values within a tolerance, so even a rounding in the last bit fails.
    EXPECT_EQ (std::memcmp (back.getReadPointer (0), audio.getReadPointer (0), sizeof (float) * 4801), 0);

    // The sidecar: one line, the final disposition, 25 keys from schema_version to server_name.
    const auto text = r.jsonFile.loadFileAsString();
    // Rules out a line break at the end as well as inside the text.
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    const auto sidecar = juce::JSON::parse (text);
    const auto& keys = sidecar.getDynamicObject()->getProperties();
    // An assertion, because the look-up of key 24 below needs all 25 to be there.
    ASSERT_EQ (keys.size(), 25);
    EXPECT_EQ (keys.getName (0).toString(), "schema_version");
    EXPECT_EQ (keys.getName (24).toString(), "server_name");
    EXPECT_EQ (sidecar["disposition"].toString(), "listening_malformed");
    EXPECT_EQ (sidecar["server_name"].toString(), "pos1_L.wav");
    EXPECT_TRUE (errorLines().isEmpty());
}

TEST_F (DiagArchiverTest, RefusedRecordingsLeaveNoFilesAndTheirSidecarStepCallsNoSink)
{
    struct Case
    {
        const char* name;
        int channels, samples;
        const char* error;
    };
    const Case cases[] = {
        { "stereo", 2, 480, "Recording must be mono (mic only) for export" },
        { "empty", 1, 0, "Recording is empty" },
    };
    int sequence = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case has its own logger, so waiting for one error line cannot be satisfied by the
        // case before.
        Wizard::WizardDebugLogger caseLogger;
        RecordingSink sink;
        Wizard::DiagArchiver archiver (&caseLogger);
        archiver.setRecordCallback (sink.callback());
        archiver.setOutputFolder (scratch.folder);
        auto r = record (5, sequence);
        // Files left at the record's places by an earlier run go too.
        const auto stem = "5_" + juce::String (sequence++);
        scratch.folder.getChildFile (stem + ".wav").replaceWithText ("old");
        scratch.folder.getChildFile (stem + ".json").replaceWithText ("{}");
        archiver.archive (r, recording (c.channels, c.samples));
        // The refusal happens on the worker, so its log line is the sign that the job is done. The
        // WAV must be gone by then, as it is checked without a further wait.
        ASSERT_TRUE (waitUntil ([&] { return errorLinesOf (caseLogger).size() == 1; }, 60000));
        EXPECT_EQ (errorLinesOf (caseLogger)[0], juce::String::fromUTF8 ("Diag archive: WAV write failed (") + c.error
                                        + juce::String::fromUTF8 (") \xe2\x80\x94 dropping ") + r.wavFile.getFileName());
        EXPECT_FALSE (r.wavFile.existsAsFile());
        // The second step still runs for a refused recording. It clears the old sidecar but must
        // not hand anything to the sink, which would otherwise receive a record without audio.
        archiver.archiveTakeCapture (r);
        ASSERT_TRUE (waitUntil ([&] { return ! r.jsonFile.existsAsFile(); }, 60000));
        archiver.stop();
        EXPECT_TRUE (sink.got().isEmpty());
    }
}

TEST_F (DiagArchiverTest, NothingIsQueuedWithoutAFolderOrAfterStop)
{
    Wizard::DiagArchiver archiver (&logger);
    RecordingSink sink;
    archiver.setRecordCallback (sink.callback());

    auto unplaced = record (3, 1);
    archiver.archive (unplaced, recording (1, 64)); // no output folder yet
    // The record is left without paths, which is how the next step can tell that it was never
    // archived.
    EXPECT_EQ (unplaced.wavFile, juce::File());
    archiver.archiveTakeCapture (unplaced); // never archived: no paths
    archiver.setOutputFolder (scratch.folder);

    archiver.stop();
    EXPECT_TRUE (archiver.isStopped());
    auto late = record (3, 2);
    archiver.archive (late, recording (1, 64));
    EXPECT_EQ (late.wavFile, juce::File());
    // Counts folders as well as files, so neither call may have left anything behind.
    EXPECT_EQ (scratch.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_TRUE (sink.got().isEmpty());
}

TEST_F (DiagArchiverTest, StopDiscardsTheQueuedJobs)
{
    // The sink holds the worker on the first pair while three more jobs are queued; each
    // of them would log a refusal if the worker took it.
    std::mutex gate;
    std::condition_variable released;
    bool open = false, entered = false;
    // Declared outside the block, because its paths are needed after the archiver is gone.
    Wizard::DiagRecord first = record (9, 1);
    {
        Wizard::DiagArchiver archiver (&logger);
        // Runs on the worker and keeps it there. Waiting gives up the gate, so the test can take
        // it, and the 60 second limit keeps a failed test from hanging for good.
        archiver.setRecordCallback ([&] (const Wizard::DiagRecord&) {
            std::unique_lock<std::mutex> lock (gate);
            entered = true;
            // One condition variable serves both directions, "entered" for the test and "open" for
            // the worker, so each side waits with its own predicate.
            released.notify_all();
            released.wait_for (lock, std::chrono::seconds (60), [&] { return open; });
        });
        archiver.setOutputFolder (scratch.folder);

        archiver.archive (first, recording (1, 256));
        archiver.archiveTakeCapture (first);
        {
            std::unique_lock<std::mutex> lock (gate);
            // Past this point the worker is inside the sink and cannot take another job, so the
            // three queued below are certain to be waiting when stop is called.
            ASSERT_TRUE (released.wait_for (lock, std::chrono::seconds (60), [&] { return entered; }));
        }
        for (int sequence = 2; sequence <= 4; ++sequence)
        {
            auto queued = record (9, sequence);
            // Two channels make each job one that is refused with an error line, which turns a job
            // wrongly taken into something visible.
            archiver.archive (queued, recording (2, 256));
        }
        // Has to come before the gate opens, or the freed worker could take the queued jobs first.
        // It must also return while the worker is still held, since the gate is opened only
        // afterwards.
        archiver.stop();
        {
            const std::lock_guard<std::mutex> lock (gate);
            open = true;
        }
        released.notify_all();
    } // the destructor waits for the worker to end

    EXPECT_TRUE (errorLines().isEmpty()) << errorLines().joinIntoString ("\n");
    // The handed pair belongs to the sink now (the upload routing deletes it once uploaded).
    EXPECT_TRUE (first.wavFile.existsAsFile());
    EXPECT_TRUE (first.jsonFile.existsAsFile());
}

TEST_F (DiagArchiverTest, WithoutASinkThePairStaysWhileTheWorkerRunsAndGoesWhenItEnds)
{
    auto r = record (0, -4); // values below 1 are written as 0
    {
        Wizard::DiagArchiver archiver (&logger);
        archiver.setOutputFolder (scratch.folder);
        archiver.archive (r, recording (1, 128));
        EXPECT_EQ (r.wavFile.getFileName(), "0_0.wav");
        archiver.archiveTakeCapture (r);
        // The sidecar is written after the WAV, so once it exists the WAV needs no wait of its
        // own.
        ASSERT_TRUE (waitUntil ([&] { return r.jsonFile.existsAsFile(); }, 60000));
        EXPECT_TRUE (r.wavFile.existsAsFile());
    }
    // Nobody took the pair over, so the archiver removes it when it ends. In the test above the
    // files stay, because there a sink had received them.
    EXPECT_FALSE (r.wavFile.existsAsFile());
    EXPECT_FALSE (r.jsonFile.existsAsFile());
}
} // namespace

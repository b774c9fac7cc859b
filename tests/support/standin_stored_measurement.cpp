/*
 * Plays one stored measurement of the web service by joining a submissions part, a resumable file
 * store and a manifest under one path. A gate sees each request under that path first and can
 * refuse it; the rest go on to those parts or to the recovery and resume handlers here. Recordings
 * are not listed separately: counts, positions and channels are worked out from the names of the
 * store's complete keys each time. The speaker lists live in the meta that submissions holds. The
 * handlers capture this object, so it must outlive the serving.
 */
#include "support/standin_stored_measurement.h"

#include "support/gunzip_bytes.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <map>
#include <set>

namespace RezovErizo::Testing
{
namespace
{
// Text that is not JSON gives a void var, whose properties read as void and convert to 0, so
// callers need no separate parse check.
juce::var parsed (const std::string& json)
{
    return juce::JSON::parse (juce::String::fromUTF8 (json.data(), static_cast<int> (json.size())));
}

std::string jsonOf (const juce::var& value)
{
    return juce::JSON::toString (value, true).toStdString();
}

juce::var object()
{
    return juce::var (new juce::DynamicObject());
}

/** The meta as an object (an empty one when none was saved). */
juce::var metaObject (const std::string& metaJson)
{
    // A meta that is valid JSON but no object, such as a list, is replaced by an empty object too,
    // so callers can read and set properties without a test.
    auto meta = metaJson.empty() ? juce::var() : parsed (metaJson);
    return meta.isObject() ? meta : object();
}

/** Six digits and ".wav": the name of a listening position's recording. */
bool isPositionName (const std::string& name, int& position, int& channel)
{
    // The length is tested first because the steps after it index into the name. "000102.wav"
    // gives position 0 and channel 102; "geo/000102.wav" fails on its length, so callers strip
    // that prefix themselves. On false, position and channel are left as they were.
    if (name.size() != 10 || name.compare (6, 4, ".wav") != 0
        || ! std::all_of (name.begin(), name.begin() + 6, [] (char c) { return c >= '0' && c <= '9'; }))
        return false;
    position = std::stoi (name.substr (0, 3));
    channel = std::stoi (name.substr (3, 3));
    return true;
}

// A missing number or an unreadable body comes out as 0, which both callers refuse with a 422.
int numSpeakers (const StandinRequest& request)
{
    return static_cast<int> (parsed (request.body)["num_speakers"]);
}

// Here "detail" is an object with a code and a message, unlike the plain text in this file's other
// error answers.
StandinAnswer refusal (int status, const std::string& code, const std::string& message)
{
    auto detail = object();
    detail.getDynamicObject()->setProperty ("code", juce::String (code));
    detail.getDynamicObject()->setProperty ("message", juce::String (message));
    auto body = object();
    body.getDynamicObject()->setProperty ("detail", detail);
    return StandinAnswer::json (status, jsonOf (body));
}
} // namespace

// Each step uses an earlier one: path needs id, the parts need path, and manifest needs store.
// Members are initialised in the order the class declares them, so that order must stay the same
// as here.
StandinStoredMeasurement::StandinStoredMeasurement (std::string measurementId, std::string prefix, std::string created)
    : id (std::move (measurementId)),
      path ("/api/measurements/" + id),
      jobPrefix (std::move (prefix)),
      createdAt (std::move (created)),
      submissions (path, jobPrefix),
      store (path + "/files"),
      manifest (path, store)
{
    submissions.setKeepsMeta (true);
    // record() works from the meta it is handed and does not ask submissions for it.
    submissions.setReopenRecord ([this] (const std::string& metaJson) { return record (metaJson); });
}

void StandinStoredMeasurement::serve (StandinService& service, Authorisation authorised, UploadGate uploadGate)
{
    submissions.serve (service);
    store.serveEveryKey (service);
    manifest.serve (service);
    // The order matters: an unauthorised request gets its 401 without reaching uploadGate or
    // learning that the measurement is deleted, while an authorised PUT to a deleted one still
    // passes uploadGate before its 404. Either function may be empty, which skips its step. The
    // gate runs without the service's lock, so uploadGate may wait.
    service.gate (path, [this, authorised, uploadGate] (const StandinRequest& request) -> std::optional<StandinAnswer> {
        if (authorised && ! authorised (request))
            return StandinAnswer::json (401, R"({"detail": "unauthorized"})");
        if (uploadGate && request.method == "PUT" && request.path.rfind (path + "/files/", 0) == 0)
            uploadGate (request);
        if (deleted)
            return StandinAnswer::json (404, R"({"detail": "Measurement not found"})");
        return std::nullopt;
    });
    service.handle ("GET", path + "/recovery-first-wav-sample-rate", [this] (const StandinRequest&) { return sampleRate(); });
    service.handle ("POST", path + "/recovery-wav-speaker-check", [this] (const StandinRequest& r) { return speakerCheck (r); });
    service.handle ("POST", path + "/recovery-trim-incomplete-position-wavs", [this] (const StandinRequest& r) { return trim (r); });
    service.handle ("POST", path + "/remove-speaker", [this] (const StandinRequest& r) { return removeSpeaker (r); });
    service.handle ("GET", path + "/resume-calibrations", [] (const StandinRequest&) { return StandinAnswer::json (200, "[]"); });
    service.handle ("POST", path + "/discard-resume-draft", [] (const StandinRequest&) { return StandinAnswer::json (200, "{}"); });
    service.handle ("POST", path + "/finalize-resume", [this] (const StandinRequest&) {
        submissions.setStored (true);
        return StandinAnswer::json (200, "{}");
    });
}

std::string StandinStoredMeasurement::listEntry() const
{
    auto entry = object();
    entry.getDynamicObject()->setProperty ("measurement_id", juce::String (id));
    entry.getDynamicObject()->setProperty ("created_at", juce::String (createdAt));
    entry.getDynamicObject()->setProperty ("meta", metaObject (submissions.meta()));
    return jsonOf (entry);
}

// Only complete files count, not uploads under way. Keys come in text order, and with fixed-width
// digits that is also the order of position, then channel, so the front entry is the first
// position's lowest channel.
std::vector<StandinStoredMeasurement::Recording> StandinStoredMeasurement::recordings() const
{
    std::vector<Recording> held;
    for (const auto& key : store.completeKeys())
    {
        Recording recording { key };
        if (isPositionName (key, recording.position, recording.channel))
            held.push_back (recording);
    }
    return held;
}

std::string StandinStoredMeasurement::record (const std::string& metaJson) const
{
    const auto meta = metaObject (metaJson);
    std::map<int, juce::Array<juce::var>> byPosition;
    const auto held = recordings();
    for (const auto& recording : held)
        byPosition[recording.position].add (juce::String (recording.name));
    juce::Array<juce::var> positions;
    for (const auto& [number, names] : byPosition)
    {
        auto position = object();
        // Positions are numbered from 1 without gaps, whatever the file names say: with files for
        // positions 0 and 2, the entries get index 1 and 2.
        position.getDynamicObject()->setProperty ("index", positions.size() + 1);
        position.getDynamicObject()->setProperty ("type", "main");
        position.getDynamicObject()->setProperty ("wav_filenames", names);
        positions.add (position);
    }
    // A set, since several rows can hold the same channel: "geo/000003.wav" and "geo/001003.wav"
    // list channel 3 once.
    std::set<int> geoChannels;
    for (const auto& key : store.completeKeys())
    {
        int row = 0, channel = 0;
        if (key.rfind ("geo/", 0) == 0 && isPositionName (key.substr (4), row, channel))
            geoChannels.insert (channel);
    }
    juce::Array<juce::var> geo;
    for (const int channel : geoChannels)
        geo.add (channel);

    auto answer = object();
    auto* fields = answer.getDynamicObject();
    fields->setProperty ("measurement_id", juce::String (id));
    fields->setProperty ("measurement_name", meta["measurement_name"].toString());
    fields->setProperty ("upload_status", "uploading");
    // Counts the position recordings alone; geo files and other keys are left out.
    fields->setProperty ("existing_file_count", static_cast<int> (held.size()));
    fields->setProperty ("positions", positions);
    fields->setProperty ("geo_measured_channels", geo);
    fields->setProperty ("meta", meta);
    return jsonOf (answer);
}

// Adds to what this measurement holds rather than replacing it: its other files stay, and so does
// its meta when the original has none. Uploads the original holds incomplete are not copied.
void StandinStoredMeasurement::copyFrom (const StandinStoredMeasurement& original)
{
    if (const auto meta = original.submissions.meta(); ! meta.empty())
        submissions.setMeta (meta);
    for (const auto& key : original.store.completeKeys())
        store.keep (key, original.store.stored (key));
}

void StandinStoredMeasurement::remove()
{
    // Set before the files go, so that requests reaching the gate from here on get a 404 instead
    // of a measurement with half its files.
    deleted = true;
    for (const auto& key : store.completeKeys())
        store.drop (key);
}

StandinAnswer StandinStoredMeasurement::sampleRate() const
{
    const auto held = recordings();
    if (held.empty())
        return StandinAnswer::json (200, R"({"sample_rate_hz": null})");
    const auto bytes = store.stored (held.front().name);
    // The wizard uploads its recordings gzip-compressed; a plain one is read as it is.
    auto data = bytes.size() > 2 && static_cast<unsigned char> (bytes[0]) == 0x1f && static_cast<unsigned char> (bytes[1]) == 0x8b
                    ? gunzipped (bytes)
                    : juce::MemoryBlock (bytes.data(), bytes.size());
    juce::WavAudioFormat wav;
    // The stream reads from data without copying it, so data must be declared before the reader
    // and outlive it. The reader owns the stream; the last argument has it deleted when no reader
    // can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (new juce::MemoryInputStream (data, false), true));
    if (reader == nullptr)
        return StandinAnswer::json (422, R"({"detail": "The first recording is not a WAV file"})");
    return StandinAnswer::json (200, R"({"sample_rate_hz": )" + std::to_string (static_cast<int> (reader->sampleRate)) + "}");
}

StandinAnswer StandinStoredMeasurement::speakerCheck (const StandinRequest& request) const
{
    const int speakers = numSpeakers (request);
    // Also keeps the remainder below from dividing by zero.
    if (speakers < 1)
        return StandinAnswer::json (422, R"({"detail": "num_speakers must be at least 1"})");
    std::map<int, int> perPosition;
    const auto held = recordings();
    for (const auto& recording : held)
        ++perPosition[recording.position];
    // Each position must hold exactly this many files; the total alone would not show it. With 2
    // speakers and positions of 3 and 1 files, the remainder is 0 but aligned is false. With no
    // recordings at all, aligned is true.
    const bool whole = std::all_of (perPosition.begin(), perPosition.end(), [speakers] (const auto& p) { return p.second == speakers; });
    const auto count = static_cast<int> (held.size());
    return StandinAnswer::json (200, std::string (R"({"aligned": )") + (whole ? "true" : "false") + R"(, "wav_count": )"
                                         + std::to_string (count) + R"(, "remainder": )" + std::to_string (count % speakers) + "}");
}

StandinAnswer StandinStoredMeasurement::trim (const StandinRequest& request)
{
    const int speakers = numSpeakers (request);
    if (speakers < 1)
        return StandinAnswer::json (422, R"({"detail": "num_speakers must be at least 1"})");
    auto held = recordings();
    std::map<int, int> perPosition;
    for (const auto& recording : held)
        ++perPosition[recording.position];
    int removed = 0;
    // Only the highest position is looked at, and it goes as a whole when it is short. With 3
    // speakers, 3 files at position 0 and 2 at position 1, both files of position 1 are dropped
    // and 3 remain. A short position before the last one stays.
    if (! perPosition.empty() && perPosition.rbegin()->second < speakers)
    {
        const int last = perPosition.rbegin()->first;
        for (const auto& recording : held)
            if (recording.position == last)
            {
                store.drop (recording.name);
                ++removed;
            }
        // Read again, because held is a copy taken before the drops and the answer lists what is
        // left.
        held = recordings();
    }
    juce::Array<juce::var> remaining;
    for (const auto& recording : held)
        remaining.add (juce::String (recording.name));
    auto answer = object();
    answer.getDynamicObject()->setProperty ("existing_file_count", remaining.size());
    answer.getDynamicObject()->setProperty ("removed", removed);
    answer.getDynamicObject()->setProperty ("remaining_wav_filenames", remaining);
    return StandinAnswer::json (200, jsonOf (answer));
}

StandinAnswer StandinStoredMeasurement::removeSpeaker (const StandinRequest& request)
{
    const auto body = parsed (request.body);
    const int channel = static_cast<int> (body["physical_channel"]);
    const int before = static_cast<int> (body["speaker_count_before"]);
    auto meta = metaObject (submissions.meta());
    // Both pointers lead into meta's own arrays, so removing an entry edits meta itself. They are
    // null when the property is missing or no array; a missing channel list is refused like a
    // wrong count.
    auto* names = meta["speaker_names"].getArray();
    auto* channels = meta["speaker_channels"].getArray();
    if (channels == nullptr || channels->size() != before)
        return refusal (409, "speaker_count_mismatch", "The measurement's speakers changed elsewhere.");
    const int at = channels->indexOf (channel);
    if (at < 0)
        return refusal (409, "speaker_mismatch", "That speaker is not in this measurement.");
    // The two lists run in parallel, so the same index goes from both: channel 2 of [1, 2, 5] is
    // at index 1, which leaves [1, 5] and takes out the second name.
    channels->remove (at);
    if (names != nullptr && at < names->size())
        names->remove (at);
    // The refusals above return before this point, so a refused request leaves both meta and files
    // unchanged.
    submissions.setMeta (jsonOf (meta));

    int deletedFiles = 0, geoDeleted = 0;
    for (const auto& key : store.completeKeys())
    {
        int position = 0, keyChannel = 0;
        const bool geo = key.rfind ("geo/", 0) == 0;
        // For channel 2, "000002.wav" counts as deleted and "geo/000002.wav" as geo_deleted. The
        // other files keep their names, since these carry the physical channel and not the place
        // in the list; hence "renumbered" is 0.
        if (isPositionName (geo ? key.substr (4) : key, position, keyChannel) && keyChannel == channel)
        {
            store.drop (key);
            ++(geo ? geoDeleted : deletedFiles);
        }
    }
    return StandinAnswer::json (200, R"({"status": "removed", "speaker_count": )" + std::to_string (before - 1)
                                         + R"(, "counts": {"deleted": )" + std::to_string (deletedFiles)
                                         + R"(, "renumbered": 0, "geo_deleted": )" + std::to_string (geoDeleted) + "}}");
}
} // namespace RezovErizo::Testing

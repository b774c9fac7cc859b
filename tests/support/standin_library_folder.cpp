/*
 * Turns a library's saved state into a folder of plain files and back. save() takes one snapshot,
 * writes the file bytes that the written map does not yet list at that size, then puts the JSON
 * index in place and finally deletes what the index stopped naming. load() walks the same layout
 * the other way and fills the map too, so that the next save does not write again what was just
 * read. Both hold the mutex while they use the map, and both build a path from an id and a key
 * through escaped(), so a change to the layout has to be made in both.
 */
#include "support/standin_library_folder.h"

#include <cstdio>
#include <fstream>

namespace RezovErizo::Testing
{
namespace
{
constexpr const char* indexName = "library.json";

// The var shares ownership of the new DynamicObject, so a copy of the var, such as the one added
// to an array, still refers to the same properties.
juce::var object()
{
    return juce::var (new juce::DynamicObject());
}

// Reads the bytes as UTF-8, the encoding that text() gives back, so that a key with characters
// outside ASCII is the same key after a save and a load.
juce::Array<juce::var> texts (const std::vector<std::string>& items)
{
    juce::Array<juce::var> array;
    for (const auto& item : items)
        array.add (juce::String::fromUTF8 (item.data(), static_cast<int> (item.size())));
    return array;
}

// A property that is absent gives a void var, whose text is empty; load() relies on this to notice
// entries without an id.
std::string text (const juce::var& value)
{
    return value.toString().toStdString();
}
} // namespace

StandinLibraryFolder::StandinLibraryFolder (juce::File f) : folder (std::move (f)) {}

// For example "mics/a.wav" becomes "mics%2Fa.wav" and ".." becomes "%2E.", so a name can neither
// add a folder level nor climb out of one. A percent sign is itself written as %25, which keeps a
// literal "%2F" in a key apart from a slash. With a leading dot escaped, no result can meet the
// dotted temporary names of writeWhole().
juce::String StandinLibraryFolder::escaped (const std::string& name)
{
    juce::String out;
    for (std::size_t i = 0; i < name.size(); ++i)
    {
        const auto c = static_cast<unsigned char> (name[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
                           || (c == '.' && i > 0);
        out << (plain ? juce::String::charToString (static_cast<juce::juce_wchar> (c)) : "%" + juce::String::toHexString (c).paddedLeft ('0', 2).toUpperCase());
    }
    // An empty name would otherwise give a path that ends at the parent folder itself.
    return out.isEmpty() ? juce::String ("%00") : out;
}

// True once the new bytes stand under the file's name; after a failed write the name still has
// what it had. The temporary name depends on the file name alone, so two calls for the same file
// must not overlap; save() makes its calls with the mutex held.
bool StandinLibraryFolder::writeWhole (const juce::File& file, const void* data, std::size_t size)
{
    if (! file.getParentDirectory().createDirectory())
        return false;
    // Written beside its name and renamed over it: the name holds the old bytes or the new, whole.
    const auto temporary = file.getSiblingFile ("." + file.getFileName() + ".part");
    {
        // Truncation discards whatever an interrupted write left in the temporary file.
        std::ofstream out (temporary.getFullPathName().toStdString(), std::ios::binary | std::ios::trunc);
        out.write (static_cast<const char*> (data), static_cast<std::streamsize> (size));
        out.flush();
        // Tested after the flush, because a full disk may show only when buffered bytes are handed
        // over. The stream's scope ends before the rename, so the file is closed by then.
        if (! out)
            return false;
    }
    return std::rename (temporary.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0;
}

bool StandinLibraryFolder::open (std::string& error)
{
    if (folder.isDirectory() || folder.createDirectory())
        return true;
    error = "cannot make the folder " + folder.getFullPathName().toStdString();
    return false;
}

// Each false return sets error. By then held may already have some of the entries, so after a
// failure it is not a usable state.
bool StandinLibraryFolder::load (StandinLibrary::Saved& held, std::string& error)
{
    const auto index = folder.getChildFile (indexName);
    // Without an index the folder counts as new: the load succeeds and held stays as the caller
    // passed it.
    if (! index.existsAsFile())
        return true;
    // Text that does not parse gives a void var, so broken JSON and valid JSON of another kind end
    // in the same error.
    const auto root = juce::JSON::parse (index.loadFileAsString());
    if (! root.isObject())
    {
        error = index.getFullPathName().toStdString() + " is not a JSON object";
        return false;
    }
    // A counter missing from the index converts to 0.
    held.measurementsCreated = static_cast<int> (root["measurements_created"]);
    held.calibrationsMade = static_cast<int> (root["calibrations_made"]);
    held.clonesMade = static_cast<int> (root["clones_made"]);
    const std::lock_guard<std::mutex> guard (mutex);
    if (const auto* measurements = root["measurements"].getArray())
        for (const auto& entry : *measurements)
        {
            // The values follow the field order of Saved::Measurement, so a field added or moved
            // there has to be matched here. The model stays null: on this way the bytes travel in
            // the files map.
            StandinLibrary::Saved::Measurement m { text (entry["measurement_id"]), text (entry["job_prefix"]), text (entry["created_at"]),
                                                   text (entry["meta"]), static_cast<bool> (entry["stored"]), nullptr, {}, {}, 0, {} };
            // A measurement without an id is passed over, whereas a calibration without one fails
            // the load further down.
            if (m.id.empty())
                continue;
            m.liveJob = text (entry["live_job"]);
            m.jobsQueued = static_cast<int> (entry["jobs_queued"]);
            if (const auto* cancelled = entry["cancelled_jobs"].getArray())
                for (const auto& id : *cancelled)
                    m.cancelledJobs.push_back (text (id));
            if (const auto* keys = entry["files"].getArray())
                for (const auto& key : *keys)
                {
                    // The path uses the escaped key while the files map keeps the plain one: key
                    // "a/b.wav" of "m-1" is read from files/m-1/a%2Fb.wav and held as "a/b.wav".
                    const auto relative = "files/" + escaped (m.id) + "/" + escaped (text (key));
                    juce::MemoryBlock bytes;
                    if (! folder.getChildFile (relative).loadFileAsData (bytes))
                    {
                        error = "the file " + relative.toStdString() + " that " + indexName + " names is missing";
                        return false;
                    }
                    m.files[text (key)].assign (static_cast<const char*> (bytes.getData()), bytes.getSize());
                    // Recording the size tells the next save that these bytes are on disk, and
                    // lets it delete the file once the measurement is gone.
                    written[relative.toStdString()] = bytes.getSize();
                }
            held.measurements.push_back (std::move (m));
        }
    if (const auto* calibrations = root["calibrations"].getArray())
        for (const auto& entry : *calibrations)
        {
            StandinLibrary::Saved::Calibration c { text (entry["calibration_id"]), text (entry["name"]), text (entry["created_at"]), {} };
            const auto relative = "calibrations/" + escaped (c.id);
            juce::MemoryBlock bytes;
            if (c.id.empty() || ! folder.getChildFile (relative).loadFileAsData (bytes))
            {
                error = "the calibration " + relative.toStdString() + " that " + indexName + " names is missing";
                return false;
            }
            c.bytes.assign (static_cast<const char*> (bytes.getData()), bytes.getSize());
            written[relative.toStdString()] = bytes.getSize();
            held.calibrations.push_back (std::move (c));
        }
    if (const auto* jobs = root["jobs"].getArray())
        for (const auto& entry : *jobs)
        {
            StandinLibrary::Saved::Job job { text (entry["job_id"]), text (entry["measurement_id"]), text (entry["calibration_id"]),
                                             text (entry["meta"]), static_cast<int> (entry["status_reads"]) };
            if (! job.id.empty() && ! job.measurementId.empty())
                held.jobs.push_back (std::move (job));
        }
    // The index holds the groupings as real JSON, but the library keeps each entry as text, so
    // each one is turned back into a single line.
    if (auto* groupings = root["resume_calibrations"].getDynamicObject())
        for (const auto& member : groupings->getProperties())
            if (const auto* entries = member.value.getArray())
                for (const auto& entry : *entries)
                    held.resumeCalibrations[member.name.toString().toStdString()].push_back (juce::JSON::toString (entry, true).toStdString());
    return true;
}

bool StandinLibraryFolder::save (const StandinLibrary& library)
{
    const auto held = library.saved();
    const std::lock_guard<std::mutex> guard (mutex);
    // The paths this snapshot needs, whether written now or earlier; the removal at the end keeps
    // these and deletes the other recorded ones.
    std::map<std::string, std::size_t> named;
    bool ok = true;
    // A failure is remembered and the remaining files are still tried. Those that succeed are
    // recorded, so a later save has less left to write.
    auto keepFile = [&] (const juce::String& relative, const std::string& bytes) {
        const auto path = relative.toStdString();
        named[path] = bytes.size();
        if (const auto at = written.find (path); at != written.end() && at->second == bytes.size())
            return;
        if (writeWhole (folder.getChildFile (relative), bytes.data(), bytes.size()))
            written[path] = bytes.size();
        else
            ok = false;
    };

    auto root = object();
    auto* r = root.getDynamicObject();
    r->setProperty ("measurements_created", held.measurementsCreated);
    r->setProperty ("calibrations_made", held.calibrationsMade);
    r->setProperty ("clones_made", held.clonesMade);
    juce::Array<juce::var> measurements;
    for (const auto& m : held.measurements)
    {
        std::vector<std::string> keys;
        // Uploads still under way are left out. The bytes come from the live model here, not from
        // the files map, which serves load().
        for (const auto& key : m.model->store.completeKeys())
        {
            keepFile ("files/" + escaped (m.id) + "/" + escaped (key), m.model->store.stored (key));
            keys.push_back (key);
        }
        auto entry = object();
        entry.getDynamicObject()->setProperty ("measurement_id", juce::String (m.id));
        entry.getDynamicObject()->setProperty ("job_prefix", juce::String (m.jobPrefix));
        entry.getDynamicObject()->setProperty ("created_at", juce::String (m.createdAt));
        entry.getDynamicObject()->setProperty ("meta", juce::String::fromUTF8 (m.meta.data(), static_cast<int> (m.meta.size())));
        entry.getDynamicObject()->setProperty ("stored", m.stored);
        entry.getDynamicObject()->setProperty ("files", texts (keys));
        entry.getDynamicObject()->setProperty ("live_job", juce::String (m.liveJob));
        entry.getDynamicObject()->setProperty ("jobs_queued", m.jobsQueued);
        entry.getDynamicObject()->setProperty ("cancelled_jobs", texts (m.cancelledJobs));
        measurements.add (entry);
    }
    // Set after the loop because the var takes a copy of the array; entries added later would not
    // reach the root.
    r->setProperty ("measurements", measurements);
    juce::Array<juce::var> calibrations;
    for (const auto& c : held.calibrations)
    {
        keepFile ("calibrations/" + escaped (c.id), c.bytes);
        auto entry = object();
        entry.getDynamicObject()->setProperty ("calibration_id", juce::String (c.id));
        entry.getDynamicObject()->setProperty ("name", juce::String (c.name));
        entry.getDynamicObject()->setProperty ("created_at", juce::String (c.createdAt));
        calibrations.add (entry);
    }
    r->setProperty ("calibrations", calibrations);
    juce::Array<juce::var> jobs;
    for (const auto& job : held.jobs)
    {
        auto entry = object();
        entry.getDynamicObject()->setProperty ("job_id", juce::String (job.id));
        entry.getDynamicObject()->setProperty ("measurement_id", juce::String (job.measurementId));
        entry.getDynamicObject()->setProperty ("calibration_id", juce::String (job.calibrationId));
        entry.getDynamicObject()->setProperty ("meta", juce::String::fromUTF8 (job.meta.data(), static_cast<int> (job.meta.size())));
        entry.getDynamicObject()->setProperty ("status_reads", job.statusReads);
        jobs.add (entry);
    }
    r->setProperty ("jobs", jobs);
    auto groupings = object();
    for (const auto& [id, entries] : held.resumeCalibrations)
    {
        juce::Array<juce::var> parsed;
        // Parsed first, so that the index holds objects and not quoted strings of JSON.
        for (const auto& entry : entries)
            parsed.add (juce::JSON::parse (juce::String (entry)));
        groupings.getDynamicObject()->setProperty (juce::Identifier (juce::String (id)), parsed);
    }
    r->setProperty ("resume_calibrations", groupings);
    if (! ok)
        return false; // the last index stays, naming files that are whole
    const auto index = juce::JSON::toString (root).toStdString();
    if (! writeWhole (folder.getChildFile (indexName), index.data(), index.size()))
        return false;
    // Files the index no longer names (a deleted measurement's, a trimmed recording).
    for (auto at = written.begin(); at != written.end();)
    {
        if (named.count (at->first) != 0)
        {
            ++at;
            continue;
        }
        // Reached only with the new index in place; deleting earlier could leave the old index
        // naming a file that is gone.
        folder.getChildFile (at->first).deleteFile();
        // erase() gives the next position, which is why the loop header does not advance.
        at = written.erase (at);
    }
    return true;
}
} // namespace RezovErizo::Testing

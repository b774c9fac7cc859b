/*
 * Plays a stored recording of a resumed position, fetching it from the service into a local cache
 * when no local file is found. The checks run on the message thread, a worker then downloads and
 * writes the file, and the result is posted back to the message thread, where the path is entered
 * in the position and playback starts. A channel ordinal ties it together: it picks the upload
 * name, the channel and the local file slot. The page learns of progress and failures through
 * events, not through the completion of its call.
 */
#include "wizard/resume/resume_recording_download.h"

#include "common/network/network_helper.h"
#include "platform/folders.h"
#include "platform/private_folders.h"
#include "wizard/calibration_jobs/server_error_messages.h"
#include "wizard/resume/resume_files.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/localization/live_locate_run.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
namespace
{
const char* const saveFailedText = "Could not save the downloaded recording";

/** Writes the bytes as the measurement's cached file: whole into a private scratch file
    first, then moved into place, so that a cut write never stands as the recording. The
    full path, or empty on failure. */
juce::String storeInResumeCache (const juce::String& measurementId, const juce::String& fileName, const juce::MemoryBlock& data)
{
    // Both values come from outside this function, so each is cut down to one name component;
    // neither can then lead out of the cache folder.
    const auto folderName = cacheNameComponent (measurementId);
    const auto name = cacheNameComponent (fileName);
    if (folderName.isEmpty() || name.isEmpty())
        return {};
    const auto folder = Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile ("ResumeCache").getChildFile (folderName);
    const auto scratchFolder = Platform::namedFolder (Platform::NamedFolder::Cache).getChildFile ("ResumeDownloads");
    if (! Platform::ensureFolderExists (folder, 0700) || ! Platform::makePrivateFolder (scratchFolder))
        return {};
    // A name not yet in use keeps this write off a scratch file that another download has left or
    // is still filling.
    const auto scratch = scratchFolder.getNonexistentChildFile (name, ".part", false);
    if (! scratch.replaceWithData (data.getData(), data.getSize()))
    {
        scratch.deleteFile();
        return {};
    }
    const auto target = folder.getChildFile (name);
    // A file already cached under this name is replaced by the move.
    if (! scratch.moveFileTo (target))
    {
        scratch.deleteFile();
        return {};
    }
    return target.getFullPathName();
}
/** The local path slot of a position that holds the recording of a channel ordinal: the ordinal
    itself when the position keeps no slot ordinals, else the slot listing it, or -1. */
int slotHoldingOrdinal (const RecordedPosition& position, int ordinal)
{
    // With slot ordinals {2, 0}, ordinal 0 is found in slot 1 and ordinal 1 gives -1, meaning it
    // has no local file yet.
    return position.fileChannelIndexes.isEmpty() ? ordinal : position.fileChannelIndexes.indexOf (ordinal);
}

/** Stores a downloaded recording where playback looks for it. With slot ordinals the path goes
    into the slot of its ordinal, or into a new slot listed with it, so that the two lists keep
    one entry per file; without them, path i holds ordinal i. */
void storeDownloadedRecording (RecordedPosition& position, int ordinal, const juce::String& path)
{
    if (position.fileChannelIndexes.isEmpty())
    {
        // Pads with empty paths up to the ordinal: for ordinal 2 an empty list grows to three
        // entries and the last is set. An empty path fails namesExistingFile, so the padded
        // ordinals are still downloaded when asked for.
        while (position.files.size() <= ordinal)
            position.files.add ({});
        position.files.set (ordinal, path);
        return;
    }
    const int slot = position.fileChannelIndexes.indexOf (ordinal);
    if (slot >= 0 && slot < position.files.size())
        return position.files.set (slot, path);
    position.files.add (path);
    position.fileChannelIndexes.add (ordinal);
}
} // namespace

ResumeRecordingDownload::ResumeRecordingDownload (Host& hostToUse, const ResumeFlow& resume) : host (hostToUse), resumeFlow (resume) {}

// The result points into the given array, so it holds only until that array changes; the first
// match wins.
const RecordedPosition* ResumeRecordingDownload::positionWithIndex (const juce::Array<RecordedPosition>& positions, int index)
{
    for (const auto& position : positions)
        if (position.displayIndex == index)
            return &position;
    return nullptr;
}

bool ResumeRecordingDownload::namesExistingFile (const juce::String& path)
{
    // The absolute test comes before the juce::File is made, because that constructor expects an
    // absolute path.
    return path.isNotEmpty() && juce::File::isAbsolutePath (path) && juce::File (path).existsAsFile();
}

void ResumeRecordingDownload::nativeDownloadResumePositionFile (const juce::Array<juce::var>& args, Completion completion)
{
    // An argument that is missing or not a whole number falls back to index -1 or ordinal 0, and
    // the call still goes on to download, which reports an unknown position.
    int index = -1, ordinal = 0;
    if (! args.isEmpty() && ! readWholeInteger (args[0], index))
        index = -1;
    if (args.size() > 1 && ! readWholeInteger (args[1], ordinal))
        ordinal = 0;
    download (index, ordinal);
    // The page gets no result here; the outcome arrives later as events or as playback.
    completion (juce::var());
}

void ResumeRecordingDownload::download (int positionIndex, int requestedOrdinal)
{
    const auto* position = positionWithIndex (host.recordedPositions(), positionIndex);
    if (position == nullptr)
        return host.pushToPage ("onResumeDownloadError", "Position not found");
    const auto& names = position->uploadNames;
    if (names.isEmpty())
        return host.pushToPage ("onResumeDownloadError", "No server files for position");
    // With three names, ordinal 5 or -1 becomes 0. The events carry this corrected ordinal, not
    // the one asked for.
    const int ordinal = requestedOrdinal >= 0 && requestedOrdinal < names.size() ? requestedOrdinal : 0;
    const auto fileName = names[ordinal];
    // The channel list may be shorter than the name list; channel 0 stands in then.
    const int channel = ordinal < position->channels.size() ? position->channels[ordinal] : 0;
    const int slot = slotHoldingOrdinal (*position, ordinal);
    if (slot >= 0 && namesExistingFile (position->files[slot]))
        return host.playbackPosition (positionIndex, channel);

    // The id goes into the address unescaped, unlike the file name, so it has to pass isSafeId
    // here. An unusable id and a missing sign-in give the page the same text.
    const auto measurementId = resumeFlow.context().newMeasurementId;
    if (measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId) || ! host.isSignedIn())
        return host.pushToPage ("onResumeDownloadError", "Not authenticated");
    // The host may be called on the message thread only, so the token and the base address are
    // fetched here and the worker gets copies.
    const auto token = host.signInToken();
    host.pushToPage ("onResumeDownloadStarted", makeVarObject ({ { "positionIndex", positionIndex }, { "channelOrdinal", ordinal } }));

    // Captures nothing and takes all it needs as arguments, so the worker can hold a copy. The
    // weak reference is resolved only inside the posted call, on the message thread, where this
    // object lives.
    auto fail = [] (juce::WeakReference<ResumeRecordingDownload> self, int index, int used, const juce::String& error) {
        juce::MessageManager::callAsync ([self, index, used, error] {
            if (auto* owner = self.get())
                owner->host.pushToPage ("onResumeDownloadError",
                                        makeVarObject ({ { "positionIndex", index }, { "channelOrdinal", used }, { "error", error } }));
        });
    };
    // Copied because the position pointer must not be used later: the array can change while the
    // download runs.
    const int stableId = position->stableId;
    const auto self = juce::WeakReference<ResumeRecordingDownload> (this);
    const bool started = juce::Thread::launch ([self, token, base = host.serviceBaseAddress(), measurementId, fileName, positionIndex,
                                                ordinal, stableId, fail] {
        // The name goes into the address as one escaped segment and into the cache as its last
        // component; one that has none ("", ".", "..") is never sent or written.
        if (cacheNameComponent (fileName).isEmpty() || fileName == "." || fileName == "..")
            return fail (self, positionIndex, ordinal, saveFailedText);
        constexpr int downloadTimeoutMs = 60000;
        const auto url = base + "/api/measurements/" + measurementId + "/files/" + urlPathSegment (fileName) + "/download";
        const auto response = NetworkHelper::getBinaryWithAuth (url, token, downloadTimeoutMs, nullptr, nullptr, {});
        // An empty body counts as a failure even with a success status, so no empty file enters
        // the cache.
        if (response.statusCode < 200 || response.statusCode > 299 || response.data.getSize() == 0)
            return fail (self, positionIndex, ordinal, userMessageForServerError (response.statusCode, {}));
        // Still on the worker, which keeps the disk write off the message thread.
        const auto path = storeInResumeCache (measurementId, fileName, response.data);
        if (path.isEmpty())
            return fail (self, positionIndex, ordinal, saveFailedText);
        juce::MessageManager::callAsync ([self, positionIndex, ordinal, stableId, path] {
            auto* owner = self.get();
            if (owner == nullptr)
                return;
            // Sent before the position is looked up, so the page hears of the finished file even
            // when the position is gone by now; nothing is played in that case.
            owner->host.pushToPage ("onResumeDownloadComplete",
                                    makeVarObject ({ { "positionIndex", positionIndex }, { "channelOrdinal", ordinal }, { "localPath", path } }));
            for (auto& position : owner->host.recordedPositions())
            {
                if (position.stableId != stableId)
                    continue;
                // The path has to be in the position before playback is asked for, as playback
                // looks for it there.
                storeDownloadedRecording (position, ordinal, path);
                const int channel = ordinal < position.channels.size() ? position.channels[ordinal] : 0;
                // Uses the position's present display index, which may differ from the one the
                // page asked with. The return also ends the loop at the first match.
                return owner->host.playbackPosition (position.displayIndex, channel);
            }
        });
    });
    // No worker will report back in this case, so the error that follows the "started" event is
    // pushed from here, directly, as this is still the message thread.
    if (! started)
        host.pushToPage ("onResumeDownloadError", makeVarObject ({ { "positionIndex", positionIndex }, { "channelOrdinal", ordinal },
                                                                   { "error", "Could not start the download" } }));
}
} // namespace RezovErizo::Wizard

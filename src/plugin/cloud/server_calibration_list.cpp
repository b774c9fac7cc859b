/*
 * Fetches the account's calibration list on a worker, hands it to the message thread for the cache
 * and the page, and then brings the local copies up to date. A request runs through runListRequest
 * and ends in listArrived or listFailed; an arrived list is pushed first, and then
 * autoDownloadMissingCalibrations reads the probe record to choose between a probe, a download
 * walk and nothing. A probe that finds a version above 1 posts back into that same method, which
 * then meets a fresh record and starts the walk. Workers get copies of the cached list and id
 * lists and return results by host posts.
 */
#include "plugin/cloud/server_calibration_list.h"

#include "common/files/atomic_file_writer.h"
#include "common/network/client_identity.h"
#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "platform/folders.h"
#include "plugin/cloud/calibration_download_gate.h"
#include "plugin/cloud/calibration_selection.h"
#include "plugin/cloud/downloaded_calibration_files.h"

namespace RezovErizo
{
using Wizard::NetworkHelper;

namespace
{
// Key of the handled and refreshed id lists: "ABCDEF12-99" gives "abcdef12", so ids that agree in
// their first eight characters, whatever the case, share one entry.
juce::String shortId (const juce::String& calibrationId)
{
    return calibrationId.substring (0, 8).toLowerCase();
}

// Tolerates any JSON element: one that is no object, or has no status, counts as not completed.
bool isCompleted (const juce::var& element)
{
    return element.getDynamicObject() != nullptr && element.getProperty ("status", {}).toString() == "completed";
}
} // namespace

juce::String ServerCalibrationList::failureText (int status)
{
    // Status 0 means no answer came. A status outside this group shows its number, so 500 reads
    // "Failed to load calibrations (error 500)".
    if (status == 0 || status == 502 || status == 503 || status == 504)
        return unavailableText;
    return "Failed to load calibrations (error " + juce::String (status) + ")";
}

juce::File ServerCalibrationList::recipeProbeFile()
{
    return Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile (probeFileName);
}

std::optional<ServerCalibrationList::ProbeRecord> ServerCalibrationList::readProbeRecord (const juce::File& file)
{
    // A record is two short numbers, so a larger file cannot be one and is not loaded.
    if (! file.existsAsFile() || file.getSize() > 64)
        return std::nullopt;
    juce::StringArray pieces;
    pieces.addTokens (file.loadFileAsString(), ",", {});
    if (pieces.size() != 2)
        return std::nullopt;
    // Text that is no number reads as 0: "x,2" still yields a record, with time 0, which isFresh
    // then turns down.
    return ProbeRecord { pieces[0].trim().getLargeIntValue(), pieces[1].trim().getIntValue() };
}

bool ServerCalibrationList::isFresh (const ProbeRecord& record, juce::int64 nowMs)
{
    // With a record time of 1000, a clock of 86400999 is still fresh and 86401000 is not. A later
    // record time gives a negative difference, which passes.
    return record.timeMs > 0 && nowMs - record.timeMs <= probeValidityMs;
}

int ServerCalibrationList::probedVersion (int status, const juce::String& headerValue)
{
    // A missing or non-numeric header reads as 0, so a 200 without it gives 0, while a 409 gives
    // 3, or 5 when the header says 5.
    const auto version = headerValue.trim().getIntValue();
    if (status == 200)
        return version;
    return status == 409 ? juce::jmax (3, version) : 0;
}

//==============================================================================
void ServerCalibrationList::fetchAndPushCalibrations()
{
    if (! host.isSignedIn())
        return;
    auto token = host.accessToken (false);
    if (token.isEmpty())
    {
        owed.noToken();
        return;
    }
    owed.started();
    // When no worker starts, no answer will ever be posted, so the failure is noted here. The -1
    // keeps it apart from status 0, and the page gets no error event.
    if (! host.launchWorker ([this, token] { runListRequest (token); }))
        owed.failed (-1, token);
}

void ServerCalibrationList::fetchOwedCalibrations (const juce::String& heldToken)
{
    // The sign-in test comes first, so a call while signed out does not reach owed.take.
    if (host.isSignedIn() && owed.take (heldToken))
        fetchAndPushCalibrations();
}

// Worker. Tries the list at most twice, the second time only after a 401 and a renewed token, then
// asks for the quota. Either outcome is posted, since the cache and owed belong to the message
// thread.
void ServerCalibrationList::runListRequest (juce::String token)
{
    const auto base = Wizard::serverBaseUrl();
    auto answer = NetworkHelper::getWithAuth (base + listPath, token, listTimeoutMs, nullptr, &requests);
    if (answer.statusCode == 401)
    {
        const auto renewed = host.accessToken (true);
        if (renewed.isNotEmpty())
        {
            // Replaces the token for the rest of the run: the quota request uses it, and a failure
            // is reported with the token that was really refused. If the renewal gave nothing, the
            // 401 stands and goes to listFailed.
            token = renewed;
            answer = NetworkHelper::getWithAuth (base + listPath, token, listTimeoutMs, nullptr, &requests);
        }
    }

    if (answer.statusCode < 200 || answer.statusCode > 299)
    {
        host.post ([this, status = answer.statusCode, token] { listFailed (status, token); });
        return;
    }

    const auto list = parseStrictJsonOrVoid (answer.body);

    juce::StringPairArray headers;
    headers.set ("Authorization", "Bearer " + token);
    const auto quotaAnswer = NetworkHelper::get (base + quotaPath, headers, quotaTimeoutMs, nullptr, &requests);
    // Stays void unless the answer is a 2xx holding a JSON object. A quota failure therefore never
    // holds back the list, beyond the wait for its shorter timeout.
    juce::var quota;
    if (quotaAnswer.statusCode >= 200 && quotaAnswer.statusCode <= 299)
        if (const auto parsed = parseStrictJsonOrVoid (quotaAnswer.body); parsed.getDynamicObject() != nullptr)
            quota = parsed;

    host.post ([this, list, quota] { listArrived (list, quota); });
}

void ServerCalibrationList::listFailed (int status, const juce::String& tokenUsed)
{
    // Noted before the page is looked at, so a failure counts as owed even when the editor has
    // closed meanwhile.
    owed.failed (status, tokenUsed);
    if (host.hasPage())
        host.pushToPage (errorEvent, failureText (status));
}

void ServerCalibrationList::listArrived (const juce::var& list, const juce::var& quota)
{
    owed.arrived();
    if (! host.hasPage())
        return; // the editor went away: the cache keeps what it had
    // Both are replaced together, so a list that came without a quota also drops the quota of the
    // list before.
    serverCalibrationList = list;
    serverCalibrationQuota = quota;
    pushCalibrationList();
    autoDownloadMissingCalibrations();
}

void ServerCalibrationList::pushCalibrationList()
{
    if (! host.hasPage())
        return;

    // No owner until the var in the last line takes the reference, so no early return may be added
    // in between.
    auto* record = new juce::DynamicObject();
    // The page gets an array in any case: a void or non-array list goes out as an empty one. An
    // unknown quota is left out instead of being sent as a null.
    record->setProperty ("calibrations", serverCalibrationList.isArray() ? serverCalibrationList : juce::var (juce::Array<juce::var>()));
    record->setProperty ("currentConfig", host.loadedCalibrationFileName());
    if (! serverCalibrationQuota.isVoid())
        record->setProperty ("quota", serverCalibrationQuota);
    juce::Array<juce::var> updateRequired;
    for (const auto& id : CalibrationDownloadGate::instance().getUpdateRequiredIds())
        updateRequired.add (id);
    record->setProperty ("updateRequiredIds", updateRequired);
    host.pushToPage (listEvent, juce::var (record));
}

void ServerCalibrationList::autoDownloadMissingCalibrations()
{
    if (! host.isSignedIn() || serverCalibrationList.isVoid())
        return;
    const auto token = host.accessToken (false);
    if (token.isEmpty())
        return;

    // A fresh record settles the matter in either direction: version 2 starts a walk, while 0 or 1
    // starts nothing, not even a new probe, until the record expires.
    if (const auto record = readProbeRecord (recipeProbeFile()); record && isFresh (*record, juce::Time::currentTimeMillis()))
    {
        bool idle = false;
        // The version is tested first so that the flag is taken only when a walk is to run. The
        // walk gives the flag back itself; if its worker does not start, it must be cleared here
        // or no later walk could begin.
        if (record->version > 1 && autoDownloadRunning.compare_exchange_strong (idle, true))
            if (! host.launchWorker ([this, list = serverCalibrationList, token, refreshed = refreshedCalibrationIds,
                                      handled = autoDownloadHandledIds] { runDownloadWalk (list, token, refreshed, handled); }))
                autoDownloadRunning.store (false);
        return;
    }

    // One finished calibration is enough to learn the version, so the loop ends at the first, even
    // if its id is empty.
    if (const auto* list = serverCalibrationList.getArray())
        for (const auto& element : *list)
            if (isCompleted (element))
            {
                const auto id = element.getProperty ("calibration_id", {}).toString();
                if (id.isNotEmpty())
                    host.launchWorker ([this, token, id] { runProbe (token, id); });
                return;
            }
}

void ServerCalibrationList::runProbe (juce::String token, juce::String calibrationId)
{
    const juce::StringArray headers { "Authorization: Bearer " + token,
                                      juce::String (Wizard::clientHeaderName) + ": " + host.clientIdentifier() };
    const auto answer = NetworkHelper::headOnce (ServerCalibrationDownload::downloadAddress (calibrationId), headers,
                                                 probeTimeoutMs, nullptr, &requests);
    const auto version = probedVersion (answer.statusCode, answer.headers[ServerCalibrationDownload::recipeVersionHeader]);

    // The record is written for a failed probe as well: status 0 stores version 0, which holds off
    // further probes while the record is fresh.
    const auto file = recipeProbeFile();
    Platform::ensureFolderExists (file.getParentDirectory());
    const auto text = (juce::String (juce::Time::currentTimeMillis()) + "," + juce::String (version)).toStdString();
    const bool written = AtomicFileWriter::replaceContent (file, text.data(), text.size(), AtomicFileWriter::Access::ownerOnly);
    // Posting back needs the record on disk. Without it autoDownloadMissingCalibrations would find
    // nothing fresh and probe again, round and round.
    if (version > 1 && written)
        host.post ([this] {
            if (host.hasPage())
                autoDownloadMissingCalibrations();
        });
}

// Worker; entered with autoDownloadRunning already taken, and each way out must release it. It
// reads the id lists as copied at launch and gathers its own additions in walkHandled and
// walkRefreshed, which addHandled merges on the message thread.
void ServerCalibrationList::runDownloadWalk (juce::var list, juce::String token, juce::StringArray refreshed,
                                             juce::StringArray handled)
{
    auto& gate = CalibrationDownloadGate::instance();
    juce::StringArray walkHandled;
    juce::StringArray walkRefreshed;
    bool changed = false;

    if (const auto* elements = list.getArray())
        for (const auto& element : *elements)
        {
            // Leaves the loop, not the method, so that the files fetched so far are still reported
            // and the flag is released.
            if (host.isStopping())
                break;
            if (! isCompleted (element))
                continue;

            const auto id = element.getProperty ("calibration_id", {}).toString();
            const auto key = shortId (id);
            const auto version = calibrationFileVersion (findNewestLocalCalibration (id));
            // Version 0 stands for no local copy and goes to the first branch below; an older copy
            // goes on to the replacement branch.
            if (id.isEmpty() || version >= LocalCalibrationFiles::currentFormatVersion)
                continue;

            // A 200 whose body was refused, broke off or came too slowly: the page says so.
            // A body refused for what it holds is not asked for again by this instance; one
            // that broke off or was too slow is tried again with the next list.
            const auto refusedBody = [&] (ServerCalibrationDownload::Failure why) {
                const bool refused = ServerCalibrationDownload::isRefusedBody (why);
                if (! refused && why != ServerCalibrationDownload::Failure::cutShort
                    && why != ServerCalibrationDownload::Failure::stalled && why != ServerCalibrationDownload::Failure::tooSlow)
                    return false;
                if (refused)
                    walkHandled.addIfNotAlreadyThere (key);
                // The message is put together inside the post because it asks the host for the
                // loaded file name, as the message thread does elsewhere.
                host.post ([this, why] {
                    host.pushWarningDialog (CalibrationSelection::downloadFailedTitle,
                                            CalibrationSelection::downloadFailureMessage (why, host.loadedCalibrationFileName()));
                });
                return true;
            };
            // Any other failure (a status after the attempts, a redirect loop, no answer)
            // leaves the page as it is, but not the log: one line per list that tried it.
            const auto failedQuietly = [&] (ServerCalibrationDownload::Failure why, int status) {
                if (refusedBody (why))
                    return;
                if (why != ServerCalibrationDownload::Failure::none && why != ServerCalibrationDownload::Failure::stopped)
                    host.logLine (ServerCalibrationDownload::automaticFailureLine (id, why, status));
            };
            auto why = ServerCalibrationDownload::Failure::none;
            int status = 0;

            if (version == 0)
            {
                // walkHandled is checked too, since the copied list cannot know keys added during
                // this walk, for instance when two elements share a short id.
                if (handled.contains (key) || walkHandled.contains (key))
                    continue;
                if (download.ensureServerCalibrationFileLocal (id, token, false, false, &why, &status).existsAsFile())
                    changed = true;
                else
                {
                    failedQuietly (why, status);
                    // Refused bodies were already added by refusedBody. Of the other failures only
                    // those the gate marks are put aside; the rest are tried again with the next
                    // list.
                    if (! ServerCalibrationDownload::isRefusedBody (why) && (gate.isUpdateRequired (id) || gate.isRateLimited (id)))
                        walkHandled.addIfNotAlreadyThere (key);
                }
                continue;
            }

            if (refreshed.contains (key) || handled.contains (key) || walkHandled.contains (key))
                continue;
            if (! download.ensureServerCalibrationFileLocal (id, token, false, true, &why, &status).existsAsFile())
                failedQuietly (why, status);
            else
            {
                // Handled even if the new copy is still version 1, so it is not fetched again with
                // each list. Only a copy that reads back above 1 counts as refreshed.
                walkHandled.addIfNotAlreadyThere (key);
                changed = true;
                if (calibrationFileVersion (findNewestLocalCalibration (id)) > 1)
                    walkRefreshed.addIfNotAlreadyThere (key);
            }
        }

    if (changed)
    {
        host.post ([this, walkHandled, walkRefreshed] {
            // The keys are merged before the flag is released: a walk started in between would
            // copy lists without them and repeat the downloads.
            addHandled (walkHandled, walkRefreshed);
            autoDownloadRunning.store (false);
            if (host.hasPage())
            {
                pushCalibrationList();
                host.refreshLocalCalibrationList();
            }
        });
        return;
    }
    // No file changed, so the local list needs no refresh, but the push also carries the
    // update-required ids, which may have grown.
    if (! walkHandled.isEmpty())
        host.post ([this, walkHandled] {
            addHandled (walkHandled, {});
            if (host.hasPage())
                pushCalibrationList();
        });
    autoDownloadRunning.store (false);
}

// Message thread. Merges without duplicates and removes nothing, so overlapping keys from several
// walks do no harm.
void ServerCalibrationList::addHandled (const juce::StringArray& handled, const juce::StringArray& refreshed)
{
    for (const auto& key : handled)
        autoDownloadHandledIds.addIfNotAlreadyThere (key);
    for (const auto& key : refreshed)
        refreshedCalibrationIds.addIfNotAlreadyThere (key);
}
} // namespace RezovErizo

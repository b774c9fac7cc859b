// Deleting a measurement's files on the service, on counted worker threads.

#include "wizard/upload/upload_manager.h"
#include "common/text/strict_json.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/http_exchange.h"
#include "common/network/offline_capture_mode.h"
#include "wizard/upload/upload_paths.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int deleteTimeoutMs = 30000;
constexpr const char* filesPath = "/files";

/** The chunks' shared completion: the chunk that finishes last posts onDone once. */
struct BulkDeleteState
{
    // The count starts at the number of chunks planned, not of those started, so a fast first
    // chunk cannot bring it to zero while later ones are still being launched. It must be at least
    // 1, which holds because removeServerFilesBulk turns an empty list away earlier.
    explicit BulkDeleteState (int chunks, std::function<void (bool)> done) : remaining (chunks), onDone (std::move (done)) {}

    std::atomic<int> remaining;
    std::atomic<bool> ok { true };
    std::function<void (bool)> onDone;
};

bool isSuccess (int status)
{
    return status >= 200 && status < 300;
}

/** Whether the service says every file went: a 2xx whose "failed" list, when the answer
    is an object that has one, is empty. */
bool allFilesGone (int status, const juce::String& body)
{
    if (! isSuccess (status))
        return false;
    const auto answer = parseStrictJsonOrVoid (body);
    // An answer that is no object, or whose "failed" is no array, leaves the pointer null and
    // counts as success. A 200 with {"failed":["a.wav"]} gives false; a 200 with {} gives true.
    const auto* failed = answer.isObject() ? answer.getProperty ("failed", {}).getArray() : nullptr;
    return failed == nullptr || failed->isEmpty();
}

// Posts the result to the message thread even when it is known at once, so onDone does not run
// inside the call that was given it. It is dropped when there is no message manager or its loop is
// stopping, so nothing that must happen at exit may hang on it.
void complete (std::function<void (bool)> onDone, bool success)
{
    if (onDone == nullptr)
        return;
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (messages == nullptr || messages->hasStopMessageBeenSent())
        return;
    juce::MessageManager::callAsync ([onDone = std::move (onDone), success] { onDone (success); });
}

void chunkFinished (const std::shared_ptr<BulkDeleteState>& state, bool success)
{
    // ok is only ever lowered, and before the count drops, so the chunk that reaches zero sees
    // every earlier failure. With three chunks of which the second fails, the last to finish posts
    // false.
    if (! success)
        state->ok = false;
    if (--state->remaining == 0)
        complete (std::move (state->onDone), state->ok);
}
} // namespace

bool UploadManager::isSafeFileKey (const juce::String& key)
{
    // The key goes into an address unescaped, so characters that would begin a query, a fragment
    // or an escape are refused, and the backslash with them.
    if (key.isEmpty() || key.containsAnyOf ("?#%\\"))
        return false;
    for (auto p = key.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    // An empty segment means a leading, trailing or doubled slash, and dot segments could lead out
    // of the measurement's files. "geo/a.wav" passes; "/a.wav", "a//b" and "a/../b" do not.
    for (const auto& segment : juce::StringArray::fromTokens (key, "/", {}))
        if (segment.isEmpty() || segment == "." || segment == "..")
            return false;
    return true;
}

bool UploadManager::launchDelete (juce::String url, juce::MemoryBlock body, juce::StringArray headerLines,
                                  std::function<void (int, const juce::String&)> finished, int timeoutMs)
{
    // The worker captures this copy and plain values, not the manager, so its body touches no
    // member of the manager.
    auto workers = deleteWorkers;
    {
        // Counted before the launch, so that a wait on idle cannot see zero between the launch and
        // the worker's first step.
        const std::lock_guard<std::mutex> lock (workers->mutex);
        ++workers->running;
    }
    const auto done = [workers] {
        const std::lock_guard<std::mutex> lock (workers->mutex);
        --workers->running;
        workers->idle.notify_all();
    };
    const bool launched = juce::Thread::launch ([workers, url, body, headerLines, finished, done, timeoutMs] {
        HttpExchange::Request request;
        request.method = "DELETE";
        request.url = url;
        if (body.getSize() > 0) // JUCE copies an empty block through a null pointer
            request.body = body;
        request.headerLines = headerLines;
        request.timeoutMs = timeoutMs;
        request.maxBodyBytes = NetworkHelper::maxTextBodyBytes; // an answer is a small JSON object
        HttpExchange exchange (&workers->cancelToken, nullptr);
        const auto result = exchange.perform (request);
        // The callback runs on the worker thread and before done(), so running still counts this
        // worker meanwhile. An exchange that did not complete is reported as status 0 with an
        // empty body, which isSuccess rejects.
        if (finished != nullptr)
        {
            const bool answered = result.outcome == HttpExchange::Outcome::complete;
            finished (answered ? result.status : 0, answered ? result.body.toString() : juce::String());
        }
        done();
    });
    // A worker that did not start cannot lower the count itself. The false result also tells the
    // caller that finished will not be called.
    if (! launched)
        done();
    return launched;
}

void UploadManager::removeServerFileForMeasurement (const juce::String& id, const juce::String& fileName)
{
    if (offlineCaptureMode || id.isEmpty())
        return;
    if (fileName.startsWith ("geo/"))
    {
        // These names travel in the bulk request's JSON body instead of the address. The bulk
        // method checks id and name itself, which is why the test below can come later.
        removeServerFilesBulk (id, juce::StringArray (fileName), {});
        return;
    }
    if (! isSafeId (id) || ! isSafeFileKey (fileName))
    {
        log (WizardDebugLogger::error, "Server delete refused, unsafe name: " + fileName.quoted());
        return;
    }
    const auto token = getValidAuthToken (false);
    if (token.isEmpty())
        return;
    log (WizardDebugLogger::info, "Requesting server delete: " + fileName + " from " + id);
    launchDelete (baseUrl + measurementsPath() + id + filesPath + "/" + fileName, {}, { "Authorization: Bearer " + token }, {},
                  deleteTimeoutMs);
}

void UploadManager::removeServerFilesBulk (const juce::String& id, const juce::StringArray& fileNames,
                                           std::function<void (bool)> onDone)
{
    // Offline mode and an empty id are reported as failure, while an empty list is a success
    // because nothing had to go.
    if (offlineCaptureMode || id.isEmpty())
        return complete (std::move (onDone), false);
    if (fileNames.isEmpty())
        return complete (std::move (onDone), true);
    // One unsafe name refuses the whole list, and this is settled before the first chunk leaves,
    // so a refusal deletes nothing.
    const bool safe = isSafeId (id) && std::all_of (fileNames.begin(), fileNames.end(), [] (const juce::String& name) {
        return isSafeFileKey (name);
    });
    if (! safe)
    {
        log (WizardDebugLogger::error, "Bulk server delete refused, unsafe name in " + juce::String (fileNames.size()) + " file(s)");
        return complete (std::move (onDone), false);
    }
    const auto token = getValidAuthToken (false);
    if (token.isEmpty())
        return complete (std::move (onDone), false);

    // Rounds up so that a partly filled last chunk is counted. If deleteChunkNames were 100, 250
    // names would give (250 + 99) / 100 = 3 chunks, of 100, 100 and 50 names.
    const int chunks = (fileNames.size() + deleteChunkNames - 1) / deleteChunkNames;
    log (WizardDebugLogger::info, "Requesting bulk server delete: " + juce::String (fileNames.size()) + " file(s) from " + id
                                      + (chunks >= 2 ? " in " + juce::String (chunks) + " chunks" : juce::String()));
    auto state = std::make_shared<BulkDeleteState> (chunks, std::move (onDone));
    const auto url = baseUrl + measurementsPath() + id + filesPath;
    const juce::StringArray headers { "Content-Type: application/json", "Authorization: Bearer " + token };
    for (int first = 0; first < fileNames.size(); first += deleteChunkNames)
    {
        const int count = std::min (deleteChunkNames, fileNames.size() - first);
        juce::Array<juce::var> names;
        for (int i = first; i < first + count; ++i)
            names.add (fileNames[i]);
        auto* body = new juce::DynamicObject();
        body->setProperty ("filenames", names);
        const auto text = juce::JSON::toString (juce::var (body));
        // The memory block copies the text's bytes, so the request does not depend on the local
        // string that goes away with this pass of the loop.
        if (! launchDelete (url, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), headers,
                            [state] (int status, const juce::String&) { chunkFinished (state, isSuccess (status)); },
                            deleteTimeoutMs))
        {
            log (WizardDebugLogger::info, "Bulk DELETE chunk thread failed to start (" + juce::String (count) + " file(s) not deleted)");
            // A chunk without a thread is counted as a failed one; otherwise remaining would stay
            // above zero and onDone would not be posted.
            chunkFinished (state, false);
        }
    }
}

void UploadManager::removeAllServerFiles (const juce::String& id, std::function<void (bool)> onDone)
{
    if (offlineCaptureMode || id.isEmpty())
        return complete (std::move (onDone), false);
    if (! isSafeId (id))
    {
        log (WizardDebugLogger::error, "Bulk server delete refused, unsafe measurement id");
        return complete (std::move (onDone), false);
    }
    const auto token = getValidAuthToken (false);
    if (token.isEmpty())
        return complete (std::move (onDone), false);
    log (WizardDebugLogger::info, "Requesting bulk server delete of ALL measurement files from " + id);
    const juce::String body = R"({"all": true})";
    const juce::StringArray headers { "Content-Type: application/json", "Authorization: Bearer " + token };
    // Held in a shared pointer because both the worker's answer and the failed launch below need
    // the callback. Just one of them moves it out: when launchDelete returns false, its worker has
    // not run.
    auto done = std::make_shared<std::function<void (bool)>> (std::move (onDone));
    const bool launched = launchDelete (baseUrl + measurementsPath() + id + filesPath,
                                        juce::MemoryBlock (body.toRawUTF8(), body.getNumBytesAsUTF8()), headers,
                                        [done] (int status, const juce::String& answer) {
                                            complete (std::move (*done), allFilesGone (status, answer));
                                        },
                                        deleteTimeoutMs);
    if (! launched)
    {
        log (WizardDebugLogger::info, "Bulk DELETE all thread failed to start (nothing deleted)");
        complete (std::move (*done), false);
    }
}
} // namespace RezovErizo::Wizard

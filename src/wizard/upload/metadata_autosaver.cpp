/*
 * Turns a run of dirty marks into one PATCH at a time: markDirty arms a timer, timerCallback
 * compares the provider's metadata with lastSaved through changedKeys, and
 * runPatchOnBackgroundThread sends the difference. handlePatchResult takes the answer on the
 * message thread, where success makes inFlightMeta the new baseline and failure drops it. The
 * flags dirty, inFlight and resaveRequested carry control between these steps, and generation
 * tells an aborted request's result from a current one. While lastSaved is void, the next save
 * sends the whole metadata.
 */
#include "wizard/upload/metadata_autosaver.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/client_identity.h"
#include "wizard/upload/upload_paths.h"

namespace RezovErizo::Wizard
{
namespace
{
// JSON with up to 15 decimal places; it is both the PATCH body and the text that sameValue
// compares.
juce::String singleLine (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15);
}

/** Equal shapes and values: objects by their members, arrays element by element. */
bool structurallyEqual (const juce::var& a, const juce::var& b)
{
    if (a.isObject() || b.isObject())
    {
        if (! (a.isObject() && b.isObject()))
            return false;
        // An object var may hold no object, or one that is not a DynamicObject: those are
        // equal only when they are the same.
        const auto* oa = a.getDynamicObject();
        const auto* ob = b.getDynamicObject();
        if (oa == nullptr || ob == nullptr)
            return a.getObject() == b.getObject();
        const auto& pa = oa->getProperties();
        const auto& pb = ob->getProperties();
        // With equal sizes, finding each member of a in b proves the key sets equal, so b needs no
        // pass of its own.
        if (pa.size() != pb.size())
            return false;
        for (const auto& member : pa)
            if (! pb.contains (member.name) || ! structurallyEqual (member.value, pb[member.name]))
                return false;
        return true;
    }
    if (a.isArray() || b.isArray())
    {
        if (! (a.isArray() && b.isArray()) || a.size() != b.size())
            return false;
        for (int i = 0; i < a.size(); ++i)
            if (! structurallyEqual (a[i], b[i]))
                return false;
        return true;
    }
    // var's own == converts between kinds, so the number 1 equals the string "1"; the kinds are
    // compared first to keep those apart.
    if (a.isVoid() != b.isVoid() || a.isBool() != b.isBool() || a.isString() != b.isString())
        return false;
    return a == b;
}

bool sameValue (const juce::String& key, const juce::var& a, const juce::var& b)
{
    if (key == "mic_cal_0deg_parsed" || key == "mic_cal_90deg_parsed")
        return a == b; // objects only when they are the same object
    if (key == "sweep_params")
        return structurallyEqual (a, b);
    if (a.isString() && b.isString())
        return a.toString() == b.toString();
    // As JSON text, a number and a string of the same digits differ by the quotes, and objects
    // with the same members in another order count as changed. Such a difference merely sends the
    // key again.
    return singleLine (a) == singleLine (b);
}
} // namespace

// A debounce of zero or less becomes defaultDebounceMs. A measurement id given here starts no
// save; the first markDirty does.
MetadataAutosaver::MetadataAutosaver (const Setup& setup)
    : baseUrl (setup.serviceBaseUrl),
      authService (setup.authService),
      provider (setup.metadataProvider),
      stateCallback (setup.stateCallback),
      logger (setup.logger),
      debounceMs (setup.debounceMs > 0 ? setup.debounceMs : defaultDebounceMs),
      measurementId (setup.measurementId)
{
    shared->authService = setup.authService;
    shared->logger = setup.logger;
}

MetadataAutosaver::~MetadataAutosaver()
{
    stopTimer();
    shared->cancelToken.cancel();
    // From here on the weak references held by the PATCH thread and by posted calls give null, so
    // a late result finds no autosaver.
    masterReference.clear();
    settleQueue.clear(); // dropped, never run
}

void MetadataAutosaver::log (int level, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, WizardDebugLogger::ui, text);
}

void MetadataAutosaver::setMeasurementId (const juce::String& id)
{
    bool changed = false;
    {
        const std::lock_guard<std::mutex> hold (idLock);
        if (measurementId != id)
        {
            measurementId = id;
            changed = true;
        }
    }
    // The baseline describes one measurement, so another id must start without it. Voiding
    // inFlightMeta matters too: if a PATCH for the old id still succeeds, handlePatchResult copies
    // void into lastSaved and the new measurement's next save stays a full one.
    if (changed)
    {
        lastSaved = juce::var();
        inFlightMeta = juce::var();
    }
    if (id.isEmpty())
    {
        stopTimer();
        dirty.exchange (false);
        resaveRequested.exchange (false);
        updateState (State::Idle, {});
    }
}

juce::String MetadataAutosaver::getMeasurementId() const
{
    const std::lock_guard<std::mutex> hold (idLock);
    return measurementId;
}

void MetadataAutosaver::markDirty()
{
    dirty.exchange (true);
    // Without a measurement the mark is kept but no timer starts.
    if (getMeasurementId().isEmpty())
        return;
    // The timer stays off during a PATCH; handlePatchResult turns this request into a new debounce
    // after a success.
    if (inFlight.load())
    {
        resaveRequested.exchange (true);
        return;
    }
    // Starting a running timer restarts its countdown: with 250 ms, marks at 0, 100 and 200 ms
    // lead to one save at about 450 ms.
    if (juce::MessageManager::existsAndIsCurrentThread())
        startTimer (juce::jmax (1, debounceMs));
    else
        juce::MessageManager::callAsync ([weak = juce::WeakReference<MetadataAutosaver> (this)] {
            if (auto* self = weak.get())
                self->startTimer (juce::jmax (1, self->debounceMs));
        });
    updateState (State::Pending, {});
}

void MetadataAutosaver::abort()
{
    stopTimer();
    dirty.exchange (false);
    resaveRequested.exchange (false);
    // The running PATCH carries the older number, so its result is recognised as stale. inFlight
    // stays set until that result arrives, which keeps a second PATCH from overlapping it.
    ++generation;
    lastSaved = juce::var();
    inFlightMeta = juce::var();
    if (inFlight.load())
        log (WizardDebugLogger::info, "MetadataAutosaver: aborting in-flight PATCH; result will be ignored.");
    updateState (State::Idle, {});
}

void MetadataAutosaver::idle()
{
    stopTimer();
    dirty.exchange (false);
    resaveRequested.exchange (false);
    // With a PATCH running the state stays as it is, and the result reports the next one.
    if (! inFlight.load())
        updateState (State::Idle, {});
}

// Work runs synchronously inside this call or later in queue order; an empty function is ignored.
void MetadataAutosaver::runWhenPatchSettles (std::function<void()> work)
{
    if (! work)
        return;
    if (! inFlight.load())
        work();
    else
        settleQueue.push_back (std::move (work));
}

void MetadataAutosaver::updateState (State newState, const juce::String& message)
{
    // Reposting the whole call keeps both the write of state and the callback on the message
    // thread.
    if (! juce::MessageManager::existsAndIsCurrentThread())
    {
        juce::MessageManager::callAsync ([weak = juce::WeakReference<MetadataAutosaver> (this), newState, message] {
            if (auto* self = weak.get())
                self->updateState (newState, message);
        });
        return;
    }
    state = newState;
    if (stateCallback)
        stateCallback (newState, message);
}

// Both arguments must hold a DynamicObject, as their properties are read without a check. For
// example, next {a:1, b:2} against last {a:1, c:3} gives {b:2, c:void}.
juce::var MetadataAutosaver::changedKeys (const juce::var& next, const juce::var& last)
{
    auto changes = juce::var (new juce::DynamicObject());
    auto* out = changes.getDynamicObject();
    const auto& now = next.getDynamicObject()->getProperties();
    const auto& before = last.getDynamicObject()->getProperties();
    for (const auto& member : now)
        if (! before.contains (member.name) || ! sameValue (member.name.toString(), member.value, before[member.name]))
            out->setProperty (member.name, member.value);
    // A void value is written as null in the JSON body, which is how a removed key gets into the
    // request.
    for (const auto& member : before)
        if (! now.contains (member.name))
            out->setProperty (member.name, juce::var());

    // The speaker table's and the groups' parallel arrays are only read together.
    static const juce::StringArray groups[] = {
        { "speaker_names", "is_subwoofer", "is_height" },
        { "speaker_groups", "is_lfe_group", "lfe_timing_ref", "group_names" },
    };
    for (const auto& group : groups)
    {
        // A removed key counts as touched too. If is_height alone changed, speaker_names and
        // is_subwoofer go along with their present values; a key in neither save is left out.
        const bool touched = std::any_of (group.begin(), group.end(), [out] (const juce::String& key) { return out->hasProperty (key); });
        if (! touched)
            continue;
        for (const auto& key : group)
        {
            const juce::Identifier name (key);
            if (now.contains (name))
                out->setProperty (name, now[name]);
            else if (before.contains (name))
                out->setProperty (name, juce::var());
        }
    }
    return changes;
}

void MetadataAutosaver::timerCallback()
{
    // A JUCE timer repeats until stopped, and this one is to fire once per quiet interval.
    stopTimer();
    if (! dirty.load() || inFlight.load())
        return;
    const auto id = getMeasurementId();
    if (id.isEmpty() || ! provider)
        return;

    const auto next = provider();
    if (! next.isObject())
    {
        dirty.exchange (false);
        updateState (State::Idle, {});
        return;
    }
    // There is no baseline before the first success, after a failure or abort, or for a new
    // measurement; everything is sent then.
    const auto meta = lastSaved.isObject() ? changedKeys (next, lastSaved) : next;
    // Edits that were undone within the interval end here: the state becomes Saved without a
    // request.
    if (meta.isObject() && meta.getDynamicObject()->getProperties().isEmpty())
    {
        dirty.exchange (false);
        updateState (State::Saved, {});
        return;
    }

    auto* bodyObject = new juce::DynamicObject();
    juce::var body (bodyObject);
    bodyObject->setProperty ("meta", meta);
    bodyObject->setProperty ("wizard_version", clientIdentity().version);

    // Set before the Saving report, so a markDirty from that callback asks for a follow-up save
    // instead of arming the timer.
    inFlight.exchange (true);
    dirty.exchange (false);
    // The whole metadata is kept, not the difference, because it becomes the next baseline.
    inFlightMeta = next;
    updateState (State::Saving, {});

    bool registered = false;
    // beginWorker is matched by one endWorker, on the thread or below when the launch fails.
    // Unregistered, the thread still starts and reports the failure through the usual result path.
    if (shared->authService != nullptr && ! shared->authService->isShuttingDown())
    {
        shared->authService->beginWorker();
        registered = true;
    }
    if (! runPatchOnBackgroundThread (singleLine (body), id, generation.load(), registered))
    {
        // Nothing was sent, so lastSaved still holds and stays, unlike after a failed PATCH.
        inFlight.exchange (false);
        dirty.exchange (true);
        inFlightMeta = juce::var();
        if (registered)
            shared->authService->endWorker();
        updateState (State::Failed, "could not start autosave worker");
    }
}

bool MetadataAutosaver::runPatchOnBackgroundThread (juce::String body, juce::String id, std::int64_t patchGeneration,
                                                    bool registered)
{
    auto url = baseUrl + measurementsPath() + id + "/meta";
    return juce::Thread::launch ([weak = juce::WeakReference<MetadataAutosaver> (this), state = shared, body, url,
                                  patchGeneration, registered] {
        Outcome outcome;
        // This test comes first because an unregistered run may have no sign-in service at all.
        // The early exits leave status at 0, which is later reported as NoResponse.
        if (! registered)
            outcome.message = "auth service shutting down";
        else if (state->cancelToken.isCancelled())
            outcome.message = {};
        else if (! state->authService->refreshTokenIfNeeded (state->logger, false)
                 || state->authService->getAccessToken().isEmpty())
            outcome.message = "no access token";
        else
        {
            const auto token = state->authService->getAccessToken();
            // With the helper's retry of no connection and 502, 503, 504.
            // Like the upload manager's own requests, without the client header.
            const auto response = NetworkHelper::patchJSONWithAuth (url, body, token, patchTimeoutMs, state->logger,
                                                                    &state->cancelToken, NetworkHelper::ClientHeader::omit);
            outcome.status = response.statusCode;
            outcome.ok = response.statusCode >= 200 && response.statusCode < 300;
            outcome.message = response.body.substring (0, messageChars);
        }
        // Comes after the thread's last use of the sign-in service.
        if (registered)
            state->authService->endWorker();

        // During shutdown the result is dropped; asking without creating keeps this thread from
        // making a message manager.
        auto* messages = juce::MessageManager::getInstanceWithoutCreating();
        if (messages == nullptr || messages->hasStopMessageBeenSent())
            return;
        juce::MessageManager::callAsync ([weak, outcome, patchGeneration] {
            if (auto* self = weak.get())
                self->handlePatchResult (outcome, patchGeneration);
        });
    });
}

void MetadataAutosaver::handlePatchResult (const Outcome& outcome, std::int64_t resultGeneration)
{
    // Cleared before any report, so a markDirty from the state callback can arm the timer again.
    inFlight.exchange (false);
    if (resultGeneration != generation.load())
    {
        log (WizardDebugLogger::info, "MetadataAutosaver: dropping stale PATCH result (aborted)");
    }
    else if (outcome.ok)
    {
        lastSaved = inFlightMeta;
        inFlightMeta = juce::var();
        updateState (State::Saved, {});
        if (resaveRequested.exchange (false))
        {
            dirty.exchange (true);
            startTimer (juce::jmax (1, debounceMs));
            updateState (State::Pending, {});
        }
    }
    else
    {
        // After a failure it is unknown what the service stored, so the next save sends
        // everything.
        lastSaved = juce::var();
        inFlightMeta = juce::var();
        const auto message = "HTTP " + juce::String (outcome.status) + " " + outcome.message;
        updateState (outcome.status == 0 ? State::NoResponse : State::Failed, message);
        log (WizardDebugLogger::warning, "MetadataAutosaver: PATCH failed: " + message);
        // The change stays marked, but no timer starts: the next markDirty brings the retry.
        dirty.exchange (true);
        resaveRequested.exchange (false);
    }

    // A settle function may queue another; this round runs the ones queued so far.
    auto settled = std::move (settleQueue);
    // A moved-from vector has no guaranteed content, hence the clear. The queued work runs after a
    // success, a failure and a stale result alike.
    settleQueue.clear();
    for (auto& work : settled)
        work();
}
} // namespace RezovErizo::Wizard

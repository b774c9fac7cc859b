// Notices from the engine flows to the editor and the page. Any thread may call them; the
// work that touches the editor, the page or the snapshot records runs on the message
// thread, through posts that hold only the processor's weak reference.

#include "plugin/processor/processor_core.h"

#include "plugin/snapshots/linked_state_rules.h"

using RezovErizo::ProcessorCore;

namespace
{
// Configuration changes, snapshot refreshes and warnings pass through here on their way to
// listeners and the page. A configuration change moves its counters on the calling thread, then a
// posted second half brings the fader match, the pending recall and the active snapshot into line
// with the loaded calibration before listeners hear of it. The page notices post themselves again
// when called from another thread. An engine warning raised without a page waits in
// pendingEngineWarning until attachPage flushes it.
constexpr int kJsonDecimalPlaces = 15;
} // namespace

// True means the caller must return, because the task was posted in its place; it does not promise
// that the task will run. False means the caller is already on the message thread and does the
// work itself, since the task is not run here.
bool ProcessorCore::hopToMessageThread (std::function<void()> task)
{
    if (juce::MessageManager::existsAndIsCurrentThread())
        return false;
    // Dropped when no message manager exists or it is shutting down.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ProcessorCore> (this), task = std::move (task)] {
        if (weak.get() != nullptr)
            task();
    });
    return true;
}

void ProcessorCore::notifyConfigurationChanged()
{
    // The counters move before the post, so other threads can see a new version while the
    // reconciling half is still queued.
    ++pageStateVersion;
    ++configGeneration;
    configurationChangePending.store (true);
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ProcessorCore> (this)] {
        if (auto* p = weak.get())
            p->notifyConfigurationChangedOnMessageThread();
    });
}

void ProcessorCore::notifyConfigurationChangedOnMessageThread()
{
    using namespace RezovErizo;
    const auto snapshot = calibration.configManager.getStateSnapshot();
    // Stays empty when nothing is loaded, so an active snapshot that names a uuid then counts as
    // stale below.
    const juce::String uuidKey = snapshot.loaded ? snapshot.uuid.trim().toLowerCase() : juce::String();

    const PendingRecallIdentity pending = pendingRecallIdentity.get();

    // When the calibration that just loaded is the one a running recall waits for, the fader match
    // and the pending identity stay as they are; the branch below could otherwise zero the offset
    // during the recall.
    const bool recallBringsItsOwn = recallInFlight.load() != 0 && pending.pending && snapshot.loaded
                                    && LinkedStateRules::sameIdentity (pending.key, snapshot.uuid, snapshot.calibrationId, snapshot.configPath);
    if (! recallBringsItsOwn)
    {
        faderMatch.update ([&] (FaderMatch& match) {
            const auto key = LinkedStateRules::makeIdentityKey (snapshot.uuid, snapshot.calibrationId, snapshot.configPath);
            if (snapshot.loaded)
            {
                if (match.cal.isNotEmpty()
                    && LinkedStateRules::sameIdentity (match.cal, snapshot.uuid, snapshot.calibrationId, snapshot.configPath))
                {
                    // Same calibration: only the key is rewritten, and the offset and reference
                    // survive.
                    match.cal = key;
                }
                else if (match.cal.isEmpty() && (match.hasRef || match.offsetDb != 0.0))
                {
                    match.cal = key; // a record restored without its key belongs to the loaded calibration
                }
                else
                {
                    // Another calibration, or an empty record: an offset of -3 dB goes back to 0,
                    // while the reference is replaced only if the calibration has both a loudness
                    // and a group.
                    match.cal = key;
                    if (snapshot.hasRefLoudness && snapshot.loudnessGroup.isNotEmpty())
                    {
                        match.hasRef = true;
                        match.refDb = snapshot.refLoudnessDb;
                        match.group = snapshot.loudnessGroup;
                    }
                    match.offsetDb = 0.0;
                }
            }
        });
        if (snapshot.loaded && pending.pending)
            pendingRecallIdentity.update ([&] (PendingRecallIdentity& current) {
                // Compared again inside the update, because another recall may have stored its
                // identity since the copy above was taken; only the identity judged here is
                // cleared.
                if (current.pending == pending.pending && current.key == pending.key)
                    current = {};
            });
    }

    if (recallInFlight.load() == 0)
    {
        // Case and outer spaces are ignored, so " A1" matches "a1". An identity without a uuid is
        // never stale.
        const bool stale = activeSnapshotIdentity.update ([&] (SnapshotIdentity& identity) {
            const auto activeUuid = identity.calFileUuid.trim().toLowerCase();
            const bool differs = activeUuid.isNotEmpty() && activeUuid != uuidKey;
            if (differs)
                identity = {};
            return differs;
        });
        if (stale)
        {
            activeSnapshotSlot.store (-1);
            snapshotUiDirty.store (true);
            refreshSnapshotUi();
        }
    }

    processorListeners.call ([] (ProcessorListener& listener) { listener.configurationChanged(); });
}

void ProcessorCore::refreshSnapshotUi()
{
    // Set before the hop, so the flag stands even when the post is dropped or no page is attached.
    snapshotUiDirty.store (true);
    if (hopToMessageThread ([this] { refreshSnapshotUi(); }))
        return;
    if (page != nullptr)
        page->pushState (false);
}

void ProcessorCore::showEnginePrepareFailedWarning (const juce::String& detail)
{
    if (hopToMessageThread ([this, detail] { showEnginePrepareFailedWarning (detail); }))
        return;
    if (! applyChain.enginePrepareWarningShown.load())
        return; // a successful prepare since the failure made it stale
    // Only one text is parked: a later failure replaces an earlier one.
    if (page != nullptr)
        pushWarningDialog (kEnginePrepareWarningTitle, detail);
    else
        pendingEngineWarning = detail;
}

void ProcessorCore::pushWarningDialog (const juce::String& title, const juce::String& message)
{
    if (page == nullptr)
        return;
    // The var built below takes shared ownership of this object, so it needs no delete.
    auto* object = new juce::DynamicObject();
    object->setProperty ("title", title);
    object->setProperty ("message", message);
    pushToPage (kWarningDialogEvent, juce::var (object));
}

void ProcessorCore::pushToPage (const juce::String& name, const juce::var& object)
{
    if (page == nullptr)
        return;
    const auto json = juce::JSON::toString (object, false, kJsonDecimalPlaces);
    // The name is spliced in as script source and must be a plain property name. A page that lacks
    // the function ignores the call.
    page->evaluateJavascript ("if(window.nativeBridge&&window.nativeBridge." + name + ")window.nativeBridge." + name + "(" + json + ")");
}

void ProcessorCore::attachPage (RezovErizo::PageSink* newPage)
{
    // A null page detaches; the flush then returns early and keeps the parked warning.
    page = newPage;
    flushPendingEngineWarning();
}

void ProcessorCore::flushPendingEngineWarning()
{
    if (page == nullptr || pendingEngineWarning.isEmpty())
        return;
    // Cleared before showing, so a warning that gets parked again during the call is not wiped.
    const auto parked = pendingEngineWarning;
    pendingEngineWarning.clear();
    showEnginePrepareFailedWarning (parked);
}

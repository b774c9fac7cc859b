// Notices from the instance's flows to its editors and its page. Any thread may call the
// notices; the work that touches the editor, the page or the snapshot records runs on the
// message thread, through posts that hold only this record's weak reference.

#include "plugin/processor/page_notices.h"

#include "plugin/processor/calibration_core.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/snapshots/linked_state_rules.h"

namespace RezovErizo
{
namespace
{
constexpr int kJsonDecimalPlaces = 15;
} // namespace

PageNotices::PageNotices (CalibrationCore& calibrationToUse, SnapshotPosition& positionToUse)
    : calibration (calibrationToUse), position (positionToUse)
{
}

bool PageNotices::hopToMessageThread (std::function<void()> task)
{
    // This is also false where no message manager exists, so such a caller takes the posting path.
    // A true result means the caller must leave the work alone; whether the post succeeded is not
    // passed on.
    if (juce::MessageManager::existsAndIsCurrentThread())
        return false;
    post (std::move (task));
    return true;
}

bool PageNotices::post (std::function<void()> task)
{
    // Tasks may capture a raw this: the weak reference is tested on the message thread just before
    // the task runs, and a cleared one skips it.
    return juce::MessageManager::callAsync ([weak = juce::WeakReference<PageNotices> (this), task = std::move (task)] {
        if (weak.get() != nullptr)
            task();
    });
}

void PageNotices::notifyConfigurationChanged()
{
    // Raised on the calling thread before the post, so a reader of the counters or the flag need
    // not wait for the message loop.
    ++pageStateVersion;
    ++configGeneration;
    configurationChangePending.store (true);
    juce::MessageManager::callAsync ([weak = juce::WeakReference<PageNotices> (this)] {
        if (auto* notices = weak.get())
            notices->followConfigurationChange();
    });
}

void PageNotices::followConfigurationChange()
{
    using FaderMatch = RezovErizo::FaderMatch;
    using PendingRecallIdentity = SnapshotPosition::PendingRecallIdentity;
    using SnapshotIdentity = SnapshotPosition::SnapshotIdentity;

    // Read when the post runs, not when the change was notified, so several quick notifications
    // all work from the state current by then.
    const auto snapshot = calibration.configManager.getStateSnapshot();
    const juce::String uuidKey = snapshot.loaded ? snapshot.uuid.trim().toLowerCase() : juce::String();

    const PendingRecallIdentity pending = position.pendingRecallIdentity.get();

    // A recall in flight whose pending identity names the loaded calibration keeps its records:
    // neither the fader match nor the pending identity is touched below.
    const bool recallBringsItsOwn = position.recallInFlight.load() != 0 && pending.pending && snapshot.loaded
                                    && LinkedStateRules::sameIdentity (pending.key, snapshot.uuid, snapshot.calibrationId, snapshot.configPath);
    if (! recallBringsItsOwn)
    {
        position.faderMatch.update ([&] (FaderMatch& match) {
            const auto key = LinkedStateRules::makeIdentityKey (snapshot.uuid, snapshot.calibrationId, snapshot.configPath);
            if (snapshot.loaded)
            {
                // The same calibration again: only the key is rewritten to its current form, and
                // offset and reference stay.
                if (match.cal.isNotEmpty()
                    && LinkedStateRules::sameIdentity (match.cal, snapshot.uuid, snapshot.calibrationId, snapshot.configPath))
                {
                    match.cal = key;
                }
                else if (match.cal.isEmpty() && (match.hasRef || match.offsetDb != 0.0))
                {
                    match.cal = key; // a record restored without its key belongs to the loaded calibration
                }
                else
                {
                    // Another calibration, or a record with no key, reference or offset. An offset
                    // of -3.5 dB held for one calibration becomes 0.0 when another loads; the
                    // reference is replaced only if the new one has both a loudness and a group.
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
            position.pendingRecallIdentity.update ([&] (PendingRecallIdentity& current) {
                // The pending identity was read before this update, and a new recall may have
                // replaced it since, so only the one examined above is cleared.
                if (current.pending == pending.pending && current.key == pending.key)
                    current = {};
            });
    }

    if (position.recallInFlight.load() == 0)
    {
        const bool stale = position.activeSnapshotIdentity.update ([&] (SnapshotIdentity& identity) {
            const auto activeUuid = identity.calFileUuid.trim().toLowerCase();
            // With nothing loaded uuidKey is empty, so any active snapshot that names a
            // calibration counts as stale; one that names none never does.
            const bool differs = activeUuid.isNotEmpty() && activeUuid != uuidKey;
            if (differs)
            {
                identity = {};
                position.activeSnapshotSlot.store (-1);
            }
            return differs;
        });
        // Runs after the update has returned, because it calls out to the host's callback and the
        // page.
        if (stale)
            refreshSnapshotUi();
    }

    // Told last, so listeners find the snapshot records already brought in line.
    processorListeners.call ([] (ProcessorListener& listener) { listener.configurationChanged(); });
}

void PageNotices::notifyParameterChanged (const juce::String& id)
{
    // Posted even from the message thread, so listeners never run inside the caller's call; id is
    // copied because the caller's string may be gone by then.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<PageNotices> (this), id] {
        if (auto* notices = weak.get())
            notices->processorListeners.call ([&id] (ProcessorListener& listener) { listener.parameterChanged (id); });
    });
}

void PageNotices::refreshSnapshotUi()
{
    position.snapshotUiDirty.store (true);
    // The posted task enters this function again on the message thread and then does the part
    // below.
    if (hopToMessageThread ([this] { refreshSnapshotUi(); }))
        return;
    if (onSnapshotsChanged)
        onSnapshotsChanged();
    if (page != nullptr)
        page->pushState (false);
}

void PageNotices::showCalibrationGateBlocked (const juce::String& reason)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("reason", reason);
    const juce::var event (object);
    // The page pointer belongs to the message thread, so it is tested inside the lambda, not
    // before the hop. The var shares ownership of the object until the lambda is gone.
    const auto push = [this, event, reason] {
        if (page == nullptr)
            pendingCalibrationGateReason = reason;
        pushToPage (kCalibrationGateBlockedEvent, event);
    };
    if (! hopToMessageThread (push))
        push();
}

void PageNotices::showCalibrationResolveFailed (const juce::String& name)
{
    {
        const std::lock_guard<std::mutex> lock (calibration.configManager.stateMutex);
        calibration.configManager.resolveFailureName = name;
    }
    // Raised after the name is stored, so a state built for the new version can already include
    // it.
    ++pageStateVersion;
    auto* object = new juce::DynamicObject();
    object->setProperty ("name", name);
    const juce::var event (object);
    const auto push = [this, event, name] {
        // Recorded only when a page is there to show it.
        if (page != nullptr)
            reportedResolveFailureName = name;
        pushToPage (kCalibrationLoadFailedEvent, event);
    };
    if (! hopToMessageThread (push))
        push();
}

void PageNotices::showOrParkWarning (const juce::String& title, const juce::String& message)
{
    if (page != nullptr)
        pushWarningDialog (title, message);
    else if (parkedWarnings.size() < maxParkedWarnings)
        parkedWarnings.emplace_back (title, message);
}

void PageNotices::flushParkedWarnings()
{
    if (page == nullptr)
        return;
    // The list is emptied before the first dialog, so a warning parked meanwhile goes into a fresh
    // list and does not disturb this loop.
    for (const auto& [title, message] : std::exchange (parkedWarnings, {}))
        pushWarningDialog (title, message);
}

void PageNotices::pushWarningDialog (const juce::String& title, const juce::String& message)
{
    if (page == nullptr)
        return;
    auto* object = new juce::DynamicObject();
    object->setProperty ("title", title);
    object->setProperty ("message", message);
    pushToPage (kWarningDialogEvent, juce::var (object));
}

void PageNotices::pushToPage (const juce::String& name, const juce::var& object)
{
    if (page == nullptr)
        return;
    const auto json = juce::JSON::toString (object, false, kJsonDecimalPlaces);
    // The script tests for the function first, so a page that has not defined it ignores the
    // event. The name is inserted unescaped and must be a plain JavaScript property name, such as
    // onWarningDialog.
    page->evaluateJavascript ("if(window.nativeBridge&&window.nativeBridge." + name + ")window.nativeBridge." + name + "(" + json + ")");
}

void PageNotices::diagnostic (const juce::String& line) const
{
    // Calling an empty std::function would throw.
    if (diagnosticLog)
        diagnosticLog (line);
}
} // namespace RezovErizo

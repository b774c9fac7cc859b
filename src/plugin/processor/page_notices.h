#pragma once

#include "plugin/processor/page_sink.h"
#include "plugin/processor/processor_listener.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace RezovErizo
{
struct CalibrationCore;
struct SnapshotPosition;

/** The way from one plug-in instance to its page and its editors: the page attached while
    it exists, the editors' listener list, the page-function calls and warning dialogs,
    the notices of a configuration or parameter change, and the notices parked while no
    page exists.

    Threads: hopToMessageThread, post, notifyConfigurationChanged, notifyParameterChanged,
    refreshSnapshotUi, the calibration notices and diagnostic on any thread (each moves
    its work to the message thread, through posts that hold only this record's weak
    reference, cleared by detach at teardown); everything else, and the parked texts, on
    the message thread. The version counters and the change flag are atomics read
    anywhere. */
class PageNotices
{
public:
    static constexpr const char* kWarningDialogEvent = "onWarningDialog";
    static constexpr const char* kCalibrationLoadFailedEvent = "onCalibrationLoadFailed";
    static constexpr const char* kCalibrationGateBlockedEvent = "onCalibrationGateBlocked";
    /** Warnings kept while no page exists; later ones are dropped. */
    static constexpr std::size_t maxParkedWarnings = 8;

    PageNotices (CalibrationCore& calibration, SnapshotPosition& position);

    /** False on the message thread (the caller does the work itself); otherwise posts the
        task (run only while the instance exists) and returns true. */
    bool hopToMessageThread (std::function<void()> task);
    /** Posts the task to the message thread, run only while the instance exists; false
        when it could not be posted (no message manager, or it is shutting down). */
    bool post (std::function<void()> task);

    /** The calibration or its engine changed: the page gets the whole state again, the
        snapshot records that no longer match the loaded calibration are cleared, and the
        editors are told (on the message thread). */
    void notifyConfigurationChanged();
    /** Tells the open editors that a parameter or setting changed (posted to the message
        thread; dropped when there is none). */
    void notifyParameterChanged (const juce::String& id);
    /** Marks the snapshot part of the page dirty and pushes the page's state. */
    void refreshSnapshotUi();

    /** A calibration this build cannot run ("onCalibrationGateBlocked"; parked for the next
        state push while no page exists), and a saved calibration that was not found
        ("onCalibrationLoadFailed"). */
    void showCalibrationGateBlocked (const juce::String& reason);
    void showCalibrationResolveFailed (const juce::String& name);

    /** Shows a warning dialog on the page; nothing while there is none. Message thread. */
    void pushWarningDialog (const juce::String& title, const juce::String& message);
    /** Like pushWarningDialog, but a warning that finds no page is parked and shown by
        flushParkedWarnings once one is attached. Message thread. */
    void showOrParkWarning (const juce::String& title, const juce::String& message);
    void flushParkedWarnings();
    /** Calls a page function with one JSON object, when the page exists. Message thread. */
    void pushToPage (const juce::String& name, const juce::var& object);

    /** The page that receives events and state pushes; null while there is none. Message
        thread. */
    void attachPage (PageSink* newPage) noexcept { page = newPage; }
    PageSink* getPage() const noexcept { return page; }
    bool hasPage() const noexcept { return page != nullptr; }
    /** Pushes the page's state, when the page exists. Message thread. */
    void pushPageState()
    {
        if (page != nullptr)
            page->pushState (false);
    }

    /** Told "mute" or "dim" after the page or the knob changed them (other callers:
        "volume", "bypass", and "snapshot." with the slot's number, 1 to 16, after the
        page or the knob started its recall); empty in the plug-in, set by a host that
        embeds the processor. Message thread. */
    std::function<void (const juce::String&)> onUserParameterEdit;
    /** Told when the snapshot slots or the active slot may have changed (refreshSnapshotUi).
        Message thread. */
    std::function<void()> onSnapshotsChanged;
    void userParameterEdited (const juce::String& key) const
    {
        if (onUserParameterEdit)
            onUserParameterEdit (key);
    }

    void addProcessorListener (ProcessorListener* listener) { processorListeners.add (listener); }
    void removeProcessorListener (ProcessorListener* listener) { processorListeners.remove (listener); }

    /** Receives the flows' diagnostic lines; empty by default: the lines are dropped. Set
        before the flows run. */
    std::function<void (const juce::String&)> diagnosticLog;
    void diagnostic (const juce::String& line) const;

    /** Teardown: continuations still queued find nothing from here on. Message thread. */
    void detach() { masterReference.clear(); }

    /** Incremented whenever the page must receive the whole state again. */
    std::atomic<int> pageStateVersion { 0 };
    /** Incremented by every configuration change and engine publication. */
    std::atomic<int> configGeneration { 0 };
    /** A configuration change happened; the engine health poll consumes it. */
    std::atomic<bool> configurationChangePending { false };

    // Message thread: an engine warning parked while no page existed, the gate reason of
    // a load that found no page (the next state push shows it), and the missing snapshot
    // calibration last shown there.
    juce::String pendingEngineWarning;
    juce::String pendingCalibrationGateReason;
    juce::String reportedResolveFailureName;
    std::vector<std::pair<juce::String, juce::String>> parkedWarnings; // title, message

private:
    void followConfigurationChange();

    CalibrationCore& calibration;
    SnapshotPosition& position;
    PageSink* page = nullptr; // message thread
    juce::ListenerList<ProcessorListener> processorListeners;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PageNotices)
    JUCE_DECLARE_NON_COPYABLE (PageNotices)
};
} // namespace RezovErizo

// The engine page's functions: engine, GPU device, latency and hybrid choices, the
// remembered-settings and keep-alive preferences, the out-of-memory notice, and the
// auto-bypass, gain-limit and constant-latency switches. Each runs on the message thread,
// reads only the first element of the page's argument list (a call without one changes
// nothing), and completes once with no value, after pushing the page state where its
// change shows there.

#include "plugin/processor/engine_modes.h"

#include "plugin/processor/processor_core.h"

#include "plugin/engine_mode/engine_page_settings.h"
#include "plugin/engine_mode/engine_resolution.h"
#include "plugin/snapshots/shared_snapshot_store.h"

using RezovErizo::EngineModes;
using RezovErizo::ProcessorCore;

namespace
{
// The handlers here turn an untyped page argument into a change of engine settings, preferences or
// switches. The engine, device, latency and hybrid handlers derive a new request from the current
// one and apply it only if the helper returns one. The two preference handlers compare and write
// under the preferences' lock and notify after releasing it. The out-of-memory handlers accept an
// answer only for the current build generation. Every handler ends in completePageFunction.
const juce::var* firstArgument (const juce::Array<juce::var>& args)
{
    // Points into the caller's array, so it is valid only while args lives and is not changed.
    return args.isEmpty() ? nullptr : &args.getReference (0);
}

/** The notice functions read a missing generation as 0. */
int generationArgument (const juce::Array<juce::var>& args)
{
    const auto* arg = firstArgument (args);
    return arg != nullptr ? static_cast<int> (*arg) : 0;
}
} // namespace

void EngineModes::completePageFunction (const PageCompletion& completion, bool push)
{
    // The push comes first, so it has been issued by the time the page's call completes. An empty
    // completion is allowed.
    if (push)
        pushEnginePageState();
    if (completion)
        completion (juce::var());
}

void EngineModes::setRememberEngineSettings (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = firstArgument (args))
    {
        const bool on = static_cast<bool> (*arg);
        bool changed = false;
        {
            // The lock covers only the compare and the write; storing the cell and notifying
            // happen after its release. Setting the value it already has stores and notifies
            // nothing, but the page state is still pushed.
            const std::lock_guard<std::mutex> lock (enginePrefs.getLock());
            if (on != enginePrefs.getRemember())
            {
                enginePrefs.setRememberLocally (on);
                changed = true;
            }
        }
        if (changed)
        {
            if (on)
            {
                // What runs now becomes the cell's remembered choice.
                const auto cell = pageEngineCell();
                const auto settings = getEngineRequest();
                // Settings in force during an offline render are not stored as the cell's choice,
                // nor are those isRememberableCell rejects. The preference itself stays on in
                // these cases.
                if (cell.isValid() && ! core.audioPath.isRenderingOffline() && RezovErizo::isRememberableCell (settings))
                    enginePrefs.setCell (cell, settings);
            }
            core.notices.notifyParameterChanged ("engineSettings");
        }
    }
    completePageFunction (completion, true);
}

void EngineModes::clearEngineOomNotice (const juce::Array<juce::var>& args, PageCompletion completion)
{
    const int generation = generationArgument (args);
    // An answer for build 4 that arrives once build 5 has started is ignored, so it cannot dismiss
    // the later build's notice. A missing argument reads as 0 and matches only while the counter
    // is 0.
    if (generation == core.calibration.engine.buildsStarted.load())
        core.calibration.engine.acknowledgedBuilds[kOomNoticeDismissedSlot].store (generation);
    completePageFunction (completion, true);
}

void EngineModes::reportEngineOomNoticeSeen (const juce::Array<juce::var>& args, PageCompletion completion)
{
    const int generation = generationArgument (args);
    // The same generation test as for dismissal, but with a slot of its own, so a notice can be
    // recorded as seen without counting as dismissed.
    if (generation == core.calibration.engine.buildsStarted.load())
        core.calibration.engine.acknowledgedBuilds[kOomNoticeSeenSlot].store (generation);
    completePageFunction (completion, false);
}

void EngineModes::setClockKeepAlive (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = firstArgument (args))
    {
        const bool on = static_cast<bool> (*arg);
        bool changed = false;
        {
            const std::lock_guard<std::mutex> lock (enginePrefs.getLock());
            if (on != enginePrefs.getClockKeepAlive())
            {
                enginePrefs.setClockKeepAliveLocally (on);
                changed = true;
            }
        }
        if (changed)
        {
            // Runs only on a real change and after the lock above is released; the health poll is
            // refreshed before the notification goes out.
            core.healthPoll.refreshClockKeepAlive();
            core.notices.notifyParameterChanged ("engineSettings");
        }
    }
    completePageFunction (completion, true);
}

void EngineModes::setLatencyQ (const juce::Array<juce::var>& args, PageCompletion completion)
{
    // An empty result leaves the request alone. The page state is pushed even then, so the page
    // can return to the settings in force.
    if (const auto* arg = firstArgument (args))
        if (const auto changed = RezovErizo::EnginePageSettings::withLatencyQ (getEngineRequest(), pageEngineCell(), static_cast<int> (*arg)))
            applyEngineSettings (*changed);
    completePageFunction (completion, true);
}

void EngineModes::setHybridMode (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = firstArgument (args))
        if (const auto changed = RezovErizo::EnginePageSettings::withHybridMode (getEngineRequest(), static_cast<int> (*arg)))
            applyEngineSettings (*changed);
    completePageFunction (completion, true);
}

void EngineModes::setGpuDevice (const juce::Array<juce::var>& args, PageCompletion completion)
{
    // The device arrives as text and is judged against the capability verdict as it stands at this
    // call.
    if (const auto* arg = firstArgument (args))
        if (const auto changed = RezovErizo::EnginePageSettings::withGpuDevice (getEngineRequest(), arg->toString(), gpuCapability->snapshotVerdict()))
            applyEngineSettings (*changed);
    completePageFunction (completion, true);
}

void EngineModes::setEngine (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = firstArgument (args))
    {
        // The two results are independent: a word can ask for a rebuild with no settings change,
        // for a change alone, for both or for neither. A rebuild is scheduled before any change is
        // applied.
        const auto choice = RezovErizo::EnginePageSettings::withEngineWord (getEngineRequest(), arg->toString(), pageEngineCell(),
                                                                             getEngineStatusReason());
        if (choice.retryBuild)
            scheduleEngineModeRebuild();
        if (choice.changed.has_value())
            applyEngineSettings (*choice.changed);
    }
    completePageFunction (completion, true);
}

void EngineModes::setAutoBypassRendering (const juce::Array<juce::var>& args, PageCompletion completion)
{
    if (const auto* arg = firstArgument (args))
    {
        // Stored without comparing, so a repeated value notifies again.
        core.controls.autoBypassRendering.store (static_cast<bool> (*arg));
        core.notices.notifyParameterChanged ("autoBypassRendering");
    }
    completePageFunction (completion, true);
}

void EngineModes::setGainLimit (const juce::Array<juce::var>& args, PageCompletion completion)
{
    // Declared ahead of the writes so that it stays alive through the volume change, the publish
    // and the completion, and ends only on return.
    const RezovErizo::LinkedUserEditScope userEdit;
    if (const auto* arg = firstArgument (args))
    {
        const bool on = static_cast<bool> (*arg);
        core.controls.gainLimit.store (on);
        // Switching the limit on pulls a gain of 1.5 down to 1.0 and leaves 0.8 alone. Switching
        // it off does not restore the earlier gain.
        if (on && core.hostParams.volumeParam->get() > 1.0f)
            core.setVolumeGain (1.0f);
        core.notices.notifyParameterChanged ("gainLimit");
        core.linked.publishLinked (RezovErizo::LinkedField::GainLimit, 0);
    }
    completePageFunction (completion, true);
}

void EngineModes::setConstantLatency (const juce::Array<juce::var>& args, PageCompletion completion)
{
    // Like the snapshot functions: whatever fails, the page still gets its completion.
    bool push = false;
    try
    {
        if (const auto* arg = firstArgument (args))
        {
            const bool on = static_cast<bool> (*arg);
            // The store holds the settings every instance shares; it writes the change
            // and tells the others.
            auto settings = core.position.snapshotStore != nullptr ? core.position.snapshotStore->getSettings() : core.position.sharedSettings.get();
            // Only this field of the copy changes; the other settings go back as they were read.
            // Without a store the copy comes from sharedSettings and is applied to this instance
            // alone.
            settings.constantLatency = on;
            if (core.position.snapshotStore != nullptr)
                core.position.snapshotStore->setSettings (settings);
            core.applyLinkedSettings (settings);
            if (! on)
            {
                // Held just for the reset and released before the latency update below. The mutex
                // is recursive, so a thread that already owns it can enter.
                const std::lock_guard<std::recursive_mutex> lock (core.calibration.configApplyLock);
                core.applyChain.pinnedLatencySamples = -1;
            }
            // Must follow the reset: when the switch goes off, the update then finds -1 and not
            // the earlier pinned length.
            core.applyChain.updateReportedLatencyFromConfig();
        }
        // Reached only if nothing threw, so a failed change completes without a push. A call
        // without an argument gets here too and still pushes.
        push = true;
    }
    catch (...)
    {
    }
    completePageFunction (completion, push);
}

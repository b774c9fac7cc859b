/*
 * Turns one page argument into a changed copy of the shared settings and carries it through a
 * fixed sequence: store, this instance, extra work, page push. The three page functions differ in
 * the field their first callback sets and in the work their second callback does; the sequence is
 * the same for all of them. A call without arguments stops before the first step, so neither the
 * store nor the page hears of it.
 */
#include "plugin/processor/shared_settings_functions.h"

#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/snapshots/detail/json_values.h"
#include "plugin/snapshots/shared_snapshot_store.h"

using RezovErizo::SharedSettingsFunctions;
using RezovErizo::SnapshotSettings;

SharedSettingsFunctions::SharedSettingsFunctions (SnapshotPosition& positionToUse, PageNotices& noticesToUse, LinkedInstances& linkedToUse,
                                                  AudioBlockPath& audioPathToUse, EngineResidency& residencyToUse,
                                                  std::function<void()> rehydrateLiveToUse)
    : position (positionToUse),
      notices (noticesToUse),
      linked (linkedToUse),
      audioPath (audioPathToUse),
      residency (residencyToUse),
      rehydrateLive (std::move (rehydrateLiveToUse))
{
}

bool SharedSettingsFunctions::changeSettings (const juce::var& args, const std::function<void (SnapshotSettings&, const juce::var&)>& change,
                                              const std::function<void (const SnapshotSettings&, const SnapshotSettings&)>& extra)
{
    // A var that holds no array gives a null pointer, so it is refused in the same way as an empty
    // list.
    const auto* list = args.getArray();
    if (list == nullptr || list->isEmpty())
        return false;

    // What this instance held until now, which can differ from the store. The extra work compares
    // against it, so it judges a change from this instance's side.
    const auto before = position.sharedSettings.get();
    // The edit starts from the store's copy, so a field that another instance has changed is not
    // written back with this instance's older value.
    auto settings = position.snapshotStore != nullptr ? position.snapshotStore->getSettings() : before;
    change (settings, list->getReference (0));
    // The store writes only the fields that differ, and tells the other instances.
    if (position.snapshotStore != nullptr)
        position.snapshotStore->setSettings (settings);
    // Comes before the extra work, because a preload started there asks this instance's own
    // settings whether calibrations are kept in memory.
    linked.applyLinkedSettings (settings);
    extra (before, settings);
    notices.pushPageState();
    return true;
}

bool SharedSettingsFunctions::setSnapshotHostParamMode (const juce::var& args)
{
    return changeSettings (
        args,
        [] (SnapshotSettings& settings, const juce::var& value) { settings.hostParamMode = SnapshotSettings::hostParamModeFromText (value.toString()); },
        [this] (const SnapshotSettings&, const SnapshotSettings&) {
            // Also when the mode stays: the next block records the parameters' values and
            // recalls nothing from them.
            audioPath.unprimeSnapshotTriggers();
        });
}

bool SharedSettingsFunctions::setShareCalibrationMemory (const juce::var& args)
{
    return changeSettings (
        args, [] (SnapshotSettings& settings, const juce::var& value) { settings.shareMemory = detail::truthOf (value); },
        [] (const SnapshotSettings&, const SnapshotSettings&) {});
}

bool SharedSettingsFunctions::setKeepSnapshotsInMemory (const juce::var& args)
{
    return changeSettings (
        args, [] (SnapshotSettings& settings, const juce::var& value) { settings.keepInMemory = detail::truthOf (value); },
        [this] (const SnapshotSettings& before, const SnapshotSettings& after) {
            // Decided by the new value, not by a change: switching on what is already on starts
            // the preload again but leaves the growth ceiling as it is.
            if (after.keepInMemory)
            {
                // The user asks again: a shortage met while it was off no longer holds the
                // preload back.
                if (! before.keepInMemory)
                    residency.calibrationCache.getAccounting().liftGrowthCeiling();
                residency.startSnapshotPreloadIfEnabled();
            }
            else
            {
                rehydrateLive();
            }
        });
}

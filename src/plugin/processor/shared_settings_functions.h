#pragma once

#include "plugin/snapshots/snapshot_settings.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo
{
class AudioBlockPath;
class EngineResidency;
class LinkedInstances;
class PageNotices;
struct SnapshotPosition;

/** The page functions of one plug-in instance that change the settings every instance of
    the user shares: how the host's snapshot parameters recall slots, whether calibration
    memory is shared between instances, and whether snapshot calibrations are kept in
    memory. A change is written through the shared store (which tells the other
    instances), applied to this instance at once and followed by a push of the page
    state. The extra work of a change runs only in the instance whose page made it: the
    host parameters' baseline is recorded anew, switching keeping in memory on lifts an
    earlier memory shortage and starts the snapshot preload, switching it off reads the
    live calibration's dropped payload from its file again.

    Each body takes the page's arguments as one array var and answers true once it made
    the change (also when the value was already in force), false when it was called
    without an argument (nothing changes then).

    Threads: the message thread. */
class SharedSettingsFunctions
{
public:
    /** rehydrateLive: reads the live calibration's dropped payload again, on a counted
        thread of its own (nothing while no calibration is loaded or the instance goes). */
    SharedSettingsFunctions (SnapshotPosition& position, PageNotices& notices, LinkedInstances& linked, AudioBlockPath& audioPath,
                             EngineResidency& residency, std::function<void()> rehydrateLive);

    SharedSettingsFunctions (const SharedSettingsFunctions&) = delete;
    SharedSettingsFunctions& operator= (const SharedSettingsFunctions&) = delete;

    /** Exactly "triggers" selects the trigger parameters; any other value the discrete one. */
    bool setSnapshotHostParamMode (const juce::var& args);
    bool setShareCalibrationMemory (const juce::var& args);
    bool setKeepSnapshotsInMemory (const juce::var& args);

private:
    /** The common steps: change (settings, argument 0) sets the function's field in a copy
        of the shared settings, which is stored and applied; then the extra work runs with
        the settings before and after, and the page state is pushed. */
    bool changeSettings (const juce::var& args, const std::function<void (SnapshotSettings&, const juce::var&)>& change,
                         const std::function<void (const SnapshotSettings& before, const SnapshotSettings& after)>& extra);

    SnapshotPosition& position;
    PageNotices& notices;
    LinkedInstances& linked;
    AudioBlockPath& audioPath;
    EngineResidency& residency;
    const std::function<void()> rehydrateLive;
};
} // namespace RezovErizo

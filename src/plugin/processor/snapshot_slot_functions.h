#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
class EngineResidency;
class PageNotices;
class SnapshotRecall;
struct AudioControls;
struct CalibrationCore;
struct HostParameters;
struct SnapshotPosition;

/** The page functions of one plug-in instance on the 16 shared snapshot slots: recall a
    slot, save the live state into it, clear, rename and colour it, choose how a recall
    treats the volume and the mute/solo flags, and set its loudness offset, alone or on
    every slot made from the same measurement.

    Each body takes the page's arguments as one array var (the first is the slot, 0 to
    15) and answers whether it did what it was asked; a refused change leaves the slot as
    it was. Every change goes through the shared store at once (written to its file
    later) and is followed by a push of the page state. Saving and clearing are refused
    while a recall runs, so that the slot the recall completes with stays the one it
    started from.

    Threads: the message thread. The store and the position's guarded records lock
    themselves; the mute/solo flags and the volume parameter are read without a lock. */
class SnapshotSlotFunctions
{
public:
    SnapshotSlotFunctions (CalibrationCore& calibration, AudioControls& controls, HostParameters& hostParams, SnapshotPosition& position,
                           PageNotices& notices, SnapshotRecall& recall, EngineResidency& residency);

    SnapshotSlotFunctions (const SnapshotSlotFunctions&) = delete;
    SnapshotSlotFunctions& operator= (const SnapshotSlotFunctions&) = delete;

    /** The largest slot index the reader gives (an index beyond it is no more wrong). */
    static constexpr int kSlotArgumentMax = 1000000;
    static constexpr const char* kSnapshotNotSavedTitle = "Snapshot not saved";
    static constexpr const char* kSnapshotNotChangedTitle = "Snapshot not changed";

    /** The slot of element 0 of args: an integer (below 0 gives -1, above kSlotArgumentMax
        gives kSlotArgumentMax), a finite real (clamped likewise, truncated toward zero) or
        a text of decimal digits only between blanks (an empty one is 0). False for any
        other value, and when args is no array or is empty. The index may be -1 or above
        15: the functions that use it refuse those. */
    static bool readSlotArgument (const juce::var& args, int& slot);

    /** The mute/solo flags as a saved slot holds them: {"im", "is", "om", "os"}, each the
        ascending list of the channels whose flag is set, on one line. */
    static juce::String muteSoloText (const AudioControls& controls);

    // The page functions (args: the page's argument array).
    bool snapshotRecall (const juce::var& args);
    bool snapshotSave (const juce::var& args);
    bool snapshotClear (const juce::var& args);
    bool snapshotRename (const juce::var& args);
    bool snapshotSetColor (const juce::var& args);
    bool snapshotSetVolumeMode (const juce::var& args);
    bool snapshotSetMuteSoloMode (const juce::var& args);
    bool snapshotSetLoudnessOffset (const juce::var& args);
    bool snapshotApplyLoudnessOffsetToMeasurement (const juce::var& args);

    /** Saves the live calibration, EQ, volume and mute/solo flags into the slot, keeping
        its name, colour, modes and loudness offset, and makes it the current slot; false
        while a recall runs, for a slot out of range and for a record the slot bounds
        refuse (nothing changes then). */
    bool snapshotSaveAs (int slot);
    /** Sets an occupied slot's loudness offset (at most 24 dB either way). */
    bool setSnapshotLoudnessOffset (int slot, double offsetDb);

private:
    /** The common steps of the functions that set one field of an occupied slot from
        argument 1: fill turns it into the edit's field, false when the value is not one
        the function accepts. */
    template <typename Fill>
    bool editOccupiedSlot (const juce::var& args, std::int32_t kind, Fill&& fill);
    /** Argument 1 of args; false when there is none. */
    static bool readSecondArgument (const juce::var& args, juce::var& value);
    bool isOccupied (int slot) const;
    /** True, with a warning on the page, when the store cannot take an edit now. */
    bool storeRefuses (const char* title);

    CalibrationCore& calibration;
    AudioControls& controls;
    HostParameters& hostParams;
    SnapshotPosition& position;
    PageNotices& notices;
    SnapshotRecall& recall;
    EngineResidency& residency;
};
} // namespace RezovErizo

#pragma once

#include "platform/priority_inheriting_mutex.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace velko::vasq
{
/** Which source rows (channels of the system-audio and hardware-input sources, ids "sys:..." and
    "hw:...") feed which output columns.

    The shape (rows and columns) is fixed at construction, on the message thread, before the audio
    thread sees the matrix. The message thread edits its own copy of the cells and publishes it;
    the audio thread reads only what was published, so it never waits or allocates: the per-row
    bit masks (atomics) for single cells, and for the graph an immutable Snapshot with each
    column's switched-on rows. Columns are limited to maxColumns.

    Snapshots: publish (message thread) builds a new one, exchanges it into current, and frees
    every retired one except the snapshot the audio thread declared in inUse. acquireSnapshot
    (audio thread, lock-free) stores current into inUse and re-reads current until the two agree,
    so the snapshot it uses is never freed under it. retireMutex guards retired only and is never
    taken on the audio thread. Released snapshots are poisoned (cells 0xAA, row lists 0xFF) so a
    reader that kept one too long reads garbage a test can see.

    Stored form in settings.json: {"rows": [row ids], "cols": column count, "cells": [[row id,
    column], ...]} listing the cells that are on. */
class RoutingMatrix
{
public:
    static constexpr int maxColumns = 64;

    struct Row
    {
        juce::String id;    // "sys:0", "hw:1", ...
        juce::String label; // shown on the page
        juce::String group; // "sys" or "hw"
    };

    /** An immutable published state of the cells. */
    struct Snapshot
    {
        std::int32_t numRows = 0;
        std::int32_t numColumns = 0;
        std::vector<std::uint8_t> cells;                    // row-major, 0 off
        std::vector<std::vector<std::int32_t>> columnSources; // per column, its rows in order
    };

    RoutingMatrix (std::vector<Row> rows, int columns);
    ~RoutingMatrix();
    RoutingMatrix (const RoutingMatrix&) = delete;
    RoutingMatrix& operator= (const RoutingMatrix&) = delete;

    /** Audio thread: the snapshot to use for one chunk, marked in use; never null. */
    const Snapshot& acquireSnapshot() noexcept;
    /** Message thread: how many replaced snapshots still wait to be freed (at most one). */
    int retiredCount();

    /** Message thread, while no audio thread reads the matrix (the engine's sink is stopped): a
        new shape with every cell off, published. Columns beyond maxColumns are dropped. */
    void setShape (std::vector<Row> newRows, const juce::StringArray& newColumnLabels, const juce::String& newColumnIdPrefix);
    const juce::StringArray& getColumnLabels() const noexcept { return columnLabels; }
    const juce::String& getColumnIdPrefix() const noexcept { return columnIdPrefix; }

    int numRows() const noexcept { return (int) rows.size(); }
    int numColumns() const noexcept { return columns; }
    /** Message thread: goes up by one with every setShape, also one that keeps the size (new
        rows in place of old ones), so a reader can tell that the shape was set anew. */
    int shapeGeneration() const noexcept { return generation; }
    const std::vector<Row>& getRows() const noexcept { return rows; }

    /** Message thread: the unpublished cell. */
    bool cell (int row, int column) const noexcept;
    /** Message thread: sets one cell and publishes; false when the cell is outside the matrix. */
    bool setCell (int row, int column, bool on);

    /** Audio thread: the published cell. */
    bool routes (int row, int column) const noexcept;

    /** Clears the cells, switches on those the stored matrix lists (unknown rows and columns
        outside the matrix are skipped) and publishes. */
    void restoreCells (const juce::var& stored);
    /** Clears every cell and, unless clearOnly, routes the rows of the chosen group ("hw" rows when
        hardwareRows, else every other row) one to one onto the columns in order; publishes. */
    void applyPreset (bool hardwareRows, bool clearOnly);
    /** Switches off every cell of the rows whose id starts with prefix, publishes, and returns how
        many cells were on. */
    int clearRowsWithPrefix (const juce::String& prefix);

    juce::var toSettingsVar() const;
    /** rows [{id, label, group}], cols (the column count) and cells [[row index, column]]. */
    juce::var toPageVar() const;

    /** True when a stored matrix has the same rows (ids, in order) and columns as this one. */
    bool sameShape (const juce::var& stored) const;

private:
    void publish();

    std::vector<Row> rows;
    int columns = 0;
    int generation = 0;             // message thread
    juce::StringArray columnLabels; // shown on the page; may be empty
    juce::String columnIdPrefix;
    std::vector<std::uint64_t> edited;                      // message thread
    std::unique_ptr<std::atomic<std::uint64_t>[]> published; // read by the audio thread
    std::atomic<Snapshot*> current { nullptr };
    std::atomic<Snapshot*> inUse { nullptr }; // written by the audio thread only
    std::vector<Snapshot*> retired;           // guarded by retireMutex
    RezovErizo::Platform::PriorityInheritingMutex retireMutex;
};

/** The output device's channels: their JUCE channel set, for each device channel (and matrix
    column) the processor buffer channel it maps to (its type's position in the set in ascending
    type order), and a name per channel (type abbreviations when named, else "1", "2", ...). */
struct ChannelLayout
{
    juce::AudioChannelSet channelSet;
    std::vector<std::int32_t> order;
    bool named = false;
    juce::StringArray names;

    /** 2: stereo L R; 1 or less: mono C; otherwise n discrete channels named by number. */
    static ChannelLayout forChannelCount (int n);
    /** One channel per speaker code (0 front left ... 17 top back right); codes above 17 or
        repeated codes give the numbered layout of that many channels, none gives mono. */
    static ChannelLayout fromSpeakerCodes (const std::vector<std::uint8_t>& codes);
};

/** True when the stored matrix has no "cells" (a default routes system audio) or routes any "sys:"
    row. */
bool matrixUsesSystemAudio (const juce::var& stored);
} // namespace velko::vasq

/*
 * Holds a routing grid as one 64-bit mask per row and converts it to and from stored settings.
 * Changes go into `edited` first; publish then copies the masks to per-row atomics for routes and
 * builds an immutable snapshot for acquireSnapshot. Replaced snapshots wait in `retired` until
 * `inUse` no longer names them, so a reader needs no lock. Restoring matches rows by id, so cells
 * survive a change in row order. The last functions derive channel names and ordering from a
 * channel count or a list of speaker codes.
 */
#include "desktop/audio/routing_matrix.h"

namespace velko::vasq
{
namespace
{
// The column must be 0 to 63, as a wider shift is undefined; callers check or clamp it first.
// Column 3 gives mask 8.
std::uint64_t bit (int column) noexcept { return std::uint64_t { 1 } << column; }

/** Overwrites a snapshot's storage before it is freed, so a reader that kept it reads poison. */
void releaseSnapshot (RoutingMatrix::Snapshot* snapshot) noexcept
{
    if (snapshot == nullptr)
        return;
    std::fill (snapshot->cells.begin(), snapshot->cells.end(), std::uint8_t { 0xAA });
    for (auto& list : snapshot->columnSources)
        std::fill (list.begin(), list.end(), std::int32_t { -1 }); // every byte 0xFF
    delete snapshot;
}

/** A stored cell entry [row id, column]; false when it is not one. */
bool readCell (const juce::var& entry, juce::String& rowId, int& column)
{
    const auto* pair = entry.getArray();
    if (pair == nullptr || pair->size() != 2 || ! (*pair)[0].isString() || ! ((*pair)[1].isInt() || (*pair)[1].isInt64()))
        return false;
    // The range is checked at 64 bits before narrowing: 4294967296 cast straight to int would
    // typically pass as column 0.
    const auto c = (juce::int64) (*pair)[1];
    if (c < 0 || c >= RoutingMatrix::maxColumns)
        return false;
    rowId = (*pair)[0].toString();
    column = (int) c;
    return true;
}
} // namespace

RoutingMatrix::RoutingMatrix (std::vector<Row> newRows, int newColumns)
    : rows (std::move (newRows)),
      columns (juce::jlimit (0, maxColumns, newColumns)),
      edited (rows.size(), 0),
      published (new std::atomic<std::uint64_t>[rows.size() > 0 ? rows.size() : 1])
{
    // Array new need not initialise the atomics, so each is stored once. Relaxed order is enough
    // here because no other thread can have the object yet.
    for (size_t r = 0; r < rows.size(); ++r)
        published[r].store (0, std::memory_order_relaxed);
    publish();
}

// Replaces rows and columns and drops every route, since old masks mean nothing against new rows.
// Cells to be kept have to be restored afterwards, through restoreCells.
void RoutingMatrix::setShape (std::vector<Row> newRows, const juce::StringArray& newColumnLabels,
                              const juce::String& newColumnIdPrefix)
{
    rows = std::move (newRows);
    ++generation;
    columns = juce::jlimit (0, maxColumns, newColumnLabels.size());
    columnLabels = newColumnLabels;
    // Labels past the column limit are cut so that the label count equals `columns`.
    columnLabels.removeRange (columns, columnLabels.size() - columns);
    columnIdPrefix = newColumnIdPrefix;
    edited.assign (rows.size(), 0);
    published.reset (new std::atomic<std::uint64_t>[rows.size() > 0 ? rows.size() : 1]);
    for (size_t r = 0; r < rows.size(); ++r)
        published[r].store (0, std::memory_order_relaxed);
    publish();
}

RoutingMatrix::~RoutingMatrix()
{
    // Snapshots are freed here without consulting `inUse`, so the reader must have stopped before
    // destruction.
    std::lock_guard<RezovErizo::Platform::PriorityInheritingMutex> guard (retireMutex);
    for (auto* snapshot : retired)
        releaseSnapshot (snapshot);
    retired.clear();
    releaseSnapshot (current.exchange (nullptr));
}

// Declares the snapshot in `inUse`, then loads `current` again. If both agree, any later publish
// sees the declaration and keeps that snapshot; if not, the newer one is declared and checked in
// turn. There is one `inUse` slot, so the reference holds only until the next call, and two
// concurrent readers would overwrite each other's claim.
const RoutingMatrix::Snapshot& RoutingMatrix::acquireSnapshot() noexcept
{
    auto* snapshot = current.load();
    for (;;)
    {
        inUse.exchange (snapshot);
        auto* again = current.load();
        if (again == snapshot)
            return *snapshot;
        snapshot = again;
    }
}

int RoutingMatrix::retiredCount()
{
    std::lock_guard<RezovErizo::Platform::PriorityInheritingMutex> guard (retireMutex);
    return (int) retired.size();
}

// Reads the unsynchronised `edited` masks, so it belongs on the thread that edits; routes answers
// the same question from the published atomics.
bool RoutingMatrix::cell (int row, int column) const noexcept
{
    if (row < 0 || row >= numRows() || column < 0 || column >= columns)
        return false;
    return (edited[(size_t) row] & bit (column)) != 0;
}

bool RoutingMatrix::setCell (int row, int column, bool on)
{
    if (row < 0 || row >= numRows() || column < 0 || column >= columns)
        return false;
    if (on)
        edited[(size_t) row] |= bit (column);
    else
        edited[(size_t) row] &= ~bit (column);
    // A valid call publishes even when the cell already had this value, so each one costs a new
    // snapshot.
    publish();
    return true;
}

bool RoutingMatrix::routes (int row, int column) const noexcept
{
    if (row < 0 || row >= numRows() || column < 0 || column >= columns)
        return false;
    return (published[(size_t) row].load (std::memory_order_acquire) & bit (column)) != 0;
}

// Must follow every change to `edited`, or readers keep the old routes. It allocates, frees and
// takes a mutex, so it does not belong on a real-time thread.
void RoutingMatrix::publish()
{
    for (size_t r = 0; r < rows.size(); ++r)
        published[r].store (edited[r], std::memory_order_release);

    auto* next = new Snapshot();
    next->numRows = (std::int32_t) rows.size();
    next->numColumns = (std::int32_t) columns;
    next->cells.assign (rows.size() * (size_t) columns, 0);
    next->columnSources.resize ((size_t) columns);
    for (int c = 0; c < columns; ++c)
        for (size_t r = 0; r < rows.size(); ++r)
            if ((edited[r] & bit (c)) != 0)
            {
                // Cells are stored row by row: with 4 columns, row 2 column 1 is index 9. Walking
                // rows in ascending order also leaves each column's source list sorted.
                next->cells[r * (size_t) columns + (size_t) c] = 1;
                next->columnSources[(size_t) c].push_back ((std::int32_t) r);
            }

    // Exchange current before reading inUse: a reader that declared the old one is then seen.
    auto* old = current.exchange (next);
    std::lock_guard<RezovErizo::Platform::PriorityInheritingMutex> guard (retireMutex);
    if (old != nullptr)
        retired.push_back (old);
    auto* reading = inUse.load();
    // Frees every retired snapshot except the one the reader has declared. That one stays until a
    // later publish finds `inUse` moved on, so at most one remains after this loop.
    for (auto it = retired.begin(); it != retired.end();)
    {
        if (*it == reading)
        {
            ++it;
            continue;
        }
        releaseSnapshot (*it);
        it = retired.erase (it);
    }
}

// Replaces all cells. Malformed entries, unknown row ids and columns outside the present shape are
// skipped, and a missing or non-array "cells" leaves the grid empty. Repeated entries are harmless
// because bits are ORed in.
void RoutingMatrix::restoreCells (const juce::var& stored)
{
    std::fill (edited.begin(), edited.end(), 0);
    if (const auto* cells = stored.getProperty ("cells", {}).getArray())
    {
        for (const auto& entry : *cells)
        {
            juce::String rowId;
            int column = 0;
            if (! readCell (entry, rowId, column) || column >= columns)
                continue;
            for (size_t r = 0; r < rows.size(); ++r)
                if (rows[r].id == rowId)
                    edited[r] |= bit (column);
        }
    }
    publish();
}

void RoutingMatrix::applyPreset (bool hardwareRows, bool clearOnly)
{
    std::fill (edited.begin(), edited.end(), 0);
    if (! clearOnly)
    {
        // Hardware rows, or every other row (system audio, or the engine's channels of an output matrix).
        int column = 0;
        // Pairs matching rows with columns one to one until either runs out. For groups hw, sys,
        // hw and two columns, the hardware preset sets row 0 column 0 and row 2 column 1.
        for (size_t r = 0; r < rows.size() && column < columns; ++r)
            if ((rows[r].group == "hw") == hardwareRows)
                edited[r] |= bit (column++);
    }
    publish();
}

int RoutingMatrix::clearRowsWithPrefix (const juce::String& prefix)
{
    int cleared = 0;
    for (size_t r = 0; r < rows.size(); ++r)
    {
        if (! rows[r].id.startsWith (prefix))
            continue;
        // The result counts cells, not rows: a matching row routed to columns 0 and 3 adds 2.
        for (int c = 0; c < columns; ++c)
            if ((edited[r] & bit (c)) != 0)
                ++cleared;
        edited[r] = 0;
    }
    publish();
    return cleared;
}

juce::var RoutingMatrix::toSettingsVar() const
{
    juce::Array<juce::var> rowIds, cells;
    for (size_t r = 0; r < rows.size(); ++r)
    {
        rowIds.add (rows[r].id);
        // Cells carry the row id here, which is the form readCell accepts; toPageVar writes row
        // indexes instead, and restoreCells would skip those.
        for (int c = 0; c < columns; ++c)
            if ((edited[r] & bit (c)) != 0)
                cells.add (juce::Array<juce::var> { rows[r].id, c });
    }
    auto* object = new juce::DynamicObject();
    object->setProperty ("rows", rowIds);
    object->setProperty ("cols", columns);
    object->setProperty ("cells", cells);
    return juce::var (object);
}

juce::var RoutingMatrix::toPageVar() const
{
    juce::Array<juce::var> rowList, cells;
    for (size_t r = 0; r < rows.size(); ++r)
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("id", rows[r].id);
        row->setProperty ("label", rows[r].label);
        row->setProperty ("group", rows[r].group);
        rowList.add (juce::var (row));
        for (int c = 0; c < columns; ++c)
            if ((edited[r] & bit (c)) != 0)
                cells.add (juce::Array<juce::var> { (int) r, c });
    }
    auto* object = new juce::DynamicObject();
    object->setProperty ("rows", rowList);
    object->setProperty ("cols", columns);
    juce::Array<juce::var> labels;
    for (const auto& label : columnLabels)
        labels.add (label);
    object->setProperty ("colLabels", labels);
    object->setProperty ("cells", cells);
    return juce::var (object);
}

// True only when the column count and the row ids, in order, match the present shape. Cells and
// column labels are not compared.
bool RoutingMatrix::sameShape (const juce::var& stored) const
{
    const auto* storedRows = stored.getProperty ("rows", {}).getArray();
    const auto cols = stored.getProperty ("cols", {});
    if (storedRows == nullptr || ! (cols.isInt() || cols.isInt64()) || (juce::int64) cols != columns
        || storedRows->size() != numRows())
        return false;
    for (int r = 0; r < numRows(); ++r)
        if ((*storedRows)[r].toString() != rows[(size_t) r].id)
            return false;
    return true;
}

bool matrixUsesSystemAudio (const juce::var& stored)
{
    // Settings without a "cells" property count as using system audio, whereas an empty list
    // counts as not using it.
    if (! stored.hasProperty ("cells"))
        return true;
    if (const auto* cells = stored.getProperty ("cells", {}).getArray())
        for (const auto& entry : *cells)
        {
            juce::String rowId;
            int column = 0;
            if (readCell (entry, rowId, column) && rowId.startsWith ("sys:"))
                return true;
        }
    return false;
}

ChannelLayout ChannelLayout::forChannelCount (int n)
{
    ChannelLayout layout;
    if (n == 2)
    {
        layout.channelSet = juce::AudioChannelSet::stereo();
        layout.order = { 0, 1 };
        layout.named = true;
        layout.names = { "L", "R" };
        return layout;
    }
    // Zero and negative counts also end up as mono, so a layout always has at least one channel.
    if (n <= 1)
    {
        layout.channelSet = juce::AudioChannelSet::mono();
        layout.order = { 0 };
        layout.named = true;
        layout.names = { "C" };
        return layout;
    }
    layout.channelSet = juce::AudioChannelSet::discreteChannels (n);
    for (int i = 0; i < n; ++i)
    {
        layout.order.push_back (i);
        layout.names.add (juce::String (i + 1));
    }
    return layout;
}

ChannelLayout ChannelLayout::fromSpeakerCodes (const std::vector<std::uint8_t>& codes)
{
    using Set = juce::AudioChannelSet;
    if (codes.empty())
        return forChannelCount (0);
    std::uint32_t seen = 0;
    for (const auto code : codes)
    {
        // A code above 17 or a repeat makes the whole list unusable as speaker positions, so only
        // its length counts: six codes with one repeated become six numbered channels.
        if (code > 17 || (seen & (1u << code)) != 0)
            return forChannelCount ((int) codes.size());
        seen |= 1u << code;
    }
    const bool hasBack = (seen & ((1u << 4) | (1u << 5))) != 0;
    const bool hasSide = (seen & ((1u << 9) | (1u << 10))) != 0;
    // Back codes 4 and 5 and side codes 9 and 10 both map to the plain surround pair when alone.
    // When both kinds occur they become rear and side types, so two codes never share a type and
    // the set keeps one channel per code.
    const auto typeOf = [&] (std::uint8_t code) -> Set::ChannelType
    {
        switch (code)
        {
            case 0: return Set::left;
            case 1: return Set::right;
            case 2: return Set::centre;
            case 3: return Set::LFE;
            case 4: return hasSide ? Set::leftSurroundRear : Set::leftSurround;
            case 5: return hasSide ? Set::rightSurroundRear : Set::rightSurround;
            case 6: return Set::leftCentre;
            case 7: return Set::rightCentre;
            case 8: return Set::centreSurround;
            case 9: return hasBack ? Set::leftSurroundSide : Set::leftSurround;
            case 10: return hasBack ? Set::rightSurroundSide : Set::rightSurround;
            case 11: return Set::topMiddle;
            case 12: return Set::topFrontLeft;
            case 13: return Set::topFrontCentre;
            case 14: return Set::topFrontRight;
            case 15: return Set::topRearLeft;
            case 16: return Set::topRearCentre;
            default: return Set::topRearRight;
        }
    };
    ChannelLayout layout;
    for (const auto code : codes)
        layout.channelSet.addChannel (typeOf (code));
    layout.named = true;
    const auto types = layout.channelSet.getChannelTypes(); // ascending type order
    for (const auto code : codes)
    {
        // A channel's order is the number of types in the set below its own, which is its index in
        // JUCE's ascending type order. Codes 0 1 2 3 4 5 9 10 give 0 1 2 3 6 7 4 5, because the
        // rear types sort after the side types.
        const auto type = typeOf (code);
        std::int32_t below = 0;
        for (const auto other : types)
            if (other < type)
                ++below;
        layout.order.push_back (below);
        layout.names.add (Set::getAbbreviatedChannelTypeName (type));
    }
    return layout;
}
} // namespace velko::vasq

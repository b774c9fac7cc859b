#pragma once

#include "plugin/engine_mode/engine_cell.h"

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <set>

namespace RezovErizo
{
/** Keys of engine_prefs.json and of its cell objects. */
namespace EnginePrefsKeys
{
constexpr const char* version = "version";
constexpr const char* remember = "remember";
constexpr const char* clockKeepAlive = "clockKeepAlive";
constexpr const char* cells = "cells";
/** Written by older versions; never read, removed on every write. */
constexpr const char* fullscreenGuard = "fullscreenGuard";

constexpr const char* engine = "engine";
constexpr const char* device = "device";
constexpr const char* q = "q";
constexpr const char* targetMs = "targetMs";
constexpr const char* hybridMode = "hybridMode";
constexpr const char* deviceName = "deviceName";
constexpr const char* deviceLocation = "deviceLocation";
} // namespace EnginePrefsKeys

namespace EnginePrefsLimits
{
constexpr int schemaVersion = 1;
constexpr int maxCells = 512;
constexpr int maxDeviceLength = 128;
/** Longer names and locations are dropped, not the cell. */
constexpr int maxDeviceTextLength = 256;
constexpr double maxTargetMs = 1000.0;
} // namespace EnginePrefsLimits

/** Why a file could not be used. A failure leaves what is in memory as it was
    and blocks writing, so a file this version cannot read is never replaced. */
namespace EnginePrefsErrors
{
constexpr const char* readEmpty = "existed but read empty";
constexpr const char* notAnObject = "not a JSON object";
constexpr const char* missingVersion = "missing version";
/** Followed by the number. */
constexpr const char* unsupportedVersion = "unsupported version ";
/** Followed by the number. */
constexpr const char* futureVersion = "future schema version ";
constexpr const char* tooManyCells = "too many cells";
} // namespace EnginePrefsErrors

using EngineCellMap = std::map<EngineCellKey, EngineCell>;

/** What one read of the file found. */
struct EnginePrefsLoadStatus
{
    bool existed = false;        // the file exists as a file
    bool failed = false;
    bool futureVersion = false;  // written by a newer version
    int cellsAccepted = 0;
    int cellsRejected = 0;
    int cellsAdjusted = 0;
};

/** The preferences a file holds, or that are merged in memory. */
struct EnginePrefsRecord
{
    bool remember = true;
    bool clockKeepAlive = false;
    EngineCellMap cells;
};

struct EnginePrefsParseResult
{
    EnginePrefsRecord values;
    EnginePrefsLoadStatus status;
    juce::String error;  // empty unless status.failed
    /** The whole parsed root, so that a write keeps what this version does not know. */
    juce::var root;
};

/** A cell member's name: rate, "/", block size, in decimal ("48000/128"). */
juce::String engineCellName (const EngineCellKey& key);

/** The key a member name stands for: rate and block size of digits only, within
    the key ranges (leading zeros allowed); none otherwise. */
std::optional<EngineCellKey> engineCellKeyFromName (const juce::String& name);

/** Accepts and normalises a cell for a key: the latency allowance is made
    consistent (q from a target in milliseconds, or the target from a q that is one
    of the shape's options); overlong device texts are dropped. `adjusted` tells
    whether anything changed. */
bool validateEngineCell (const EngineCellKey& key, EngineCell& cell, bool& adjusted);

/** Reads engine_prefs.json. A missing or zero-length file gives the defaults;
    malformed cells are skipped one by one and counted. */
EnginePrefsParseResult readEnginePrefsFile (const juce::File& file);

/** The root to write: the file's root with every member kept in its place (cells
    this version cannot read too), "version" and the flags set, and the members of
    the dirty keys replaced by the merged cells (or removed when the merged record
    has none). A fresh file has "version", "remember", "clockKeepAlive", "cells". */
juce::var composeEnginePrefsRoot (const juce::var& fileRoot, const EnginePrefsRecord& merged,
                                  const std::set<EngineCellKey>& dirtyKeys);

/** Replaces the file with the root as multi-line UTF-8 JSON with CR LF line ends,
    through a temporary file renamed over it, creating the folder first. False
    (the old file untouched) when that fails. */
bool writeEnginePrefsFile (const juce::File& file, const juce::var& root);
} // namespace RezovErizo

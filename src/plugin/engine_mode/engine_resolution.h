#pragma once

#include "plugin/engine_mode/engine_cell.h"
#include "plugin/engine_mode/remembered_device.h"

#include <optional>
#include <vector>

namespace RezovErizo
{
/** What one resolution of the engine request for a host shape starts from. */
struct EngineResolutionInputs
{
    EngineCellKey key;
    /** The instance's request as it stands. */
    EngineCell current;
    bool remember = true;
    /** The cell remembered for the key (looked up only while settings are remembered). */
    std::optional<EngineCell> remembered;
    /** The host renders offline: the request is left as it is. */
    bool offline = false;
    bool verdictPublished = false;
    /** The devices a remembered choice may name (listedDevicesOf the probe's snapshot);
        only read once the verdict is published. */
    std::vector<ListedDevice> listed;
};

/** What the resolution decided. */
struct EngineResolution
{
    EngineCell result;
    /** The engine must run on the CPU for now although the result names a GPU (no
        verdict yet, or the remembered GPU is ambiguous); none while rendering offline,
        which leaves the flag as it was. */
    std::optional<bool> forcedCpu;
    /** The result is to be stored as the key's remembered cell. */
    bool writeBack = false;
};

/** A choice that may be remembered for a cell: the CPU, or a GPU engine on a named
    device (a GPU engine still waiting for its device is not). */
bool isRememberableCell (const EngineCell& cell);

/** Resolves the engine request for one host shape: the remembered cell (or else the
    current request) with its latency allowance re-derived from its target in
    milliseconds, its GPU matched against the probed devices (found again by name and
    location under a new identifier, replaced by the CPU when gone, left alone but
    forced onto the CPU when several devices could be meant). A first resolution of a
    cell, or one that changed the remembered choice, is written back while settings
    are remembered. Pure; any thread. */
EngineResolution resolveEngineCell (const EngineResolutionInputs& inputs);
} // namespace RezovErizo

#pragma once

#include "plugin/engine_mode/engine_cell.h"

#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** The latency allowances a host shape offers, in host blocks: 0 (none) and the
    smallest block counts that reach 3, 6 and 12 ms, sorted and without repeats.
    Pure functions; any thread. */
namespace LatencyOptions
{
/** The targets, in milliseconds, that give the options beyond 0. */
constexpr double targetsMs[] = { 3.0, 6.0, 12.0 };
/** The allowance that a hybrid engine on a GPU always has at least. */
constexpr double hybridFloorMs = 3.0;
constexpr std::int32_t maxSteps = 65536;
/** Largest block size that has options beyond 0. */
constexpr int maxBlockSize = 1048576;

/** The option list of a shape; only {0} when the rate is not a positive finite
    number or the block size is outside 1..maxBlockSize. */
std::vector<std::int32_t> build (int blockSize, double sampleRate);

/** The latency of an option: 0 for q <= 0, else q x 1000 x blockSize / sampleRate ms. */
double latencyMs (std::int32_t q, int blockSize, double sampleRate);

/** The smallest block count whose latency reaches targetMs (1..maxSteps). */
std::int32_t stepsReaching (double targetMs, int blockSize, double sampleRate);

/** The first option whose latency reaches the target, else the largest; the first
    (0) when the target is not a positive finite number or the shape has no options. */
std::int32_t stepForMs (int blockSize, double sampleRate, double targetMs);

/** q is one of the shape's options. */
bool isOption (int blockSize, std::int32_t q, double sampleRate);

/** The settings handed to the routing engine for a cell: a hybrid engine on a GPU
    gets at least the option that reaches hybridFloorMs. */
EngineCell effectiveCell (const EngineCell& cell, const EngineCellKey& key);
} // namespace LatencyOptions
} // namespace RezovErizo

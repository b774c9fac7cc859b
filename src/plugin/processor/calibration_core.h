#pragma once

#include "plugin/calibration/configuration_manager.h"
#include "plugin/engine/routing_engine_thread_safe.h"
#include "plugin/engine/user_eq/user_input_eq.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace RezovErizo
{
/** What every calibration flow of one plug-in instance works on: the configuration
    manager with the current calibration, the routing engine that runs it, the user
    input EQ, the host's shape and the shape the live engine was prepared for.

    Threads: the manager, the engine and the EQ say what each of their calls may do.
    configApplyLock (recursive) serialises every configuration apply, engine build,
    publication and retirement; it is taken before restoreStateMutex, the manager's
    mutexes, the resident set's and the cache's. preparedSampleRate and preparedBlockSize
    are written under it. The host's shape is written by host preparation and read
    anywhere. */
struct CalibrationCore
{
    std::recursive_mutex configApplyLock;
    ConfigurationManager configManager;
    UserInputEQ userEq;
    RoutingEngineThreadSafe engine;

    std::atomic<double> hostSampleRate { 0.0 };
    std::atomic<int> hostBlockSize { 0 };

    double preparedSampleRate = 0.0;    // the shape the live engine was last prepared for; 0 none
    std::int32_t preparedBlockSize = 0;
    std::int32_t engineLedgerId = 0;    // this instance's row in the engine memory ledger
};
} // namespace RezovErizo

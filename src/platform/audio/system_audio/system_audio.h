#pragma once

#include "platform/audio/system_audio/aggregate_devices.h"
#include "platform/audio/system_audio/io_callbacks.h"
#include "platform/audio/system_audio/process_taps.h"

#include <memory>

namespace RezovErizo::Platform::Audio
{
/** The process's system-audio services: the installed ones (the simulated world's in tests), else
    null: there is nothing to tap. Any thread. */
std::shared_ptr<ProcessTaps> processTaps();
std::shared_ptr<AggregateDevices> aggregateDevices();
std::shared_ptr<IoCallbacks> ioCallbacks();

/** Installs the services for the whole process (null removes them). */
void installSystemAudio (std::shared_ptr<ProcessTaps> taps, std::shared_ptr<AggregateDevices> aggregates,
                         std::shared_ptr<IoCallbacks> callbacks);
} // namespace RezovErizo::Platform::Audio

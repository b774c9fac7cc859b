#pragma once

// The GPU compute functions and records the grain device is written with.
#include "plugin/gpu/completion_gate.h"
#include "plugin/gpu/compute_kernel.h"
#include "plugin/gpu/device_buffer.h"
#include "plugin/gpu/device_error.h"
#include "plugin/gpu/fft_plan.h"
#include "plugin/gpu/metal_context.h"
#include "plugin/gpu/registry_id.h"

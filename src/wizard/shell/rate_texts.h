#pragma once

// formatKilohertz lives with the other device sentences.
#include "wizard/device_selection/device_texts.h"

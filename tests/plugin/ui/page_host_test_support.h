#pragma once

// The page host's tests use the processor test programs' helpers: processors made in a
// temporary home, the message thread of the test program, blocks run through the processor.

#include "plugin/processor/processor_test_support.h"

#include <gtest/gtest.h>

#pragma once

#include <cstdio>

// Names a broken invariant on stderr, then stops like a crash so that libFuzzer keeps the input.
#define require(condition) \
    do \
    { \
        if (! (condition)) \
        { \
            std::fprintf (stderr, "invariant broken: %s\n", #condition); \
            __builtin_trap(); \
        } \
    } while (false)

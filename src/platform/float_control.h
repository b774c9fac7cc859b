#pragma once

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define REZOVERIZO_HAS_MXCSR 1
#endif

namespace RezovErizo::Platform
{
/** The SSE control word with flush-to-zero and denormals-are-zero (bits 0x8040) set, saved
    and restored around an audio callback. Realtime-safe: two instructions, no system call.
    On processors without an SSE control word both do nothing and the saved word is 0. */
inline unsigned int flushDenormalsSavingControl() noexcept
{
#ifdef REZOVERIZO_HAS_MXCSR
    const unsigned int saved = _mm_getcsr();
    _mm_setcsr (saved | 0x8040u);
    return saved;
#else
    return 0;
#endif
}

inline void restoreFloatControl (unsigned int saved) noexcept
{
#ifdef REZOVERIZO_HAS_MXCSR
    _mm_setcsr (saved);
#else
    (void) saved;
#endif
}

inline unsigned int currentFloatControl() noexcept
{
#ifdef REZOVERIZO_HAS_MXCSR
    return _mm_getcsr();
#else
    return 0;
#endif
}
} // namespace RezovErizo::Platform

// A loadable image for the crash handler's tests: it carries a copy of the handler (with
// state of its own, as each plug-in build does) and code to crash in.

#include "common/crash/crash_handler.h"

#include <pthread.h>

#include <cstdlib>

extern "C" __attribute__ ((visibility ("default"))) void crash_probe_install (const char* appName)
{
    RezovErizo::CrashHandler::install (appName, "probe");
}

extern "C" __attribute__ ((visibility ("default"))) void crash_probe_write_null()
{
    int* volatile target = nullptr;
    *target = 1;
}

/** Aborts on a thread this library starts: every frame of that thread is the library's or
    the C library's. */
extern "C" __attribute__ ((visibility ("default"))) void crash_probe_abort_on_own_thread()
{
    pthread_t thread;
    if (::pthread_create (&thread, nullptr, [] (void*) -> void* { std::abort(); }, nullptr) == 0)
        ::pthread_join (thread, nullptr);
}

#if CRASH_PROBE_IS_MAKERS
// What the maker's images export (their share slot): the handler reports crashes in them.
extern "C" __attribute__ ((visibility ("default"))) void* velko_share_slot_v1()
{
    static int slot = 0;
    return &slot;
}
#endif

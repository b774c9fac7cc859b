/* Preloaded right after the AddressSanitizer runtime into a GTK host that was built
 * without it (jalv.gtk3), so that the host can run the instrumented plug-ins of the
 * sanitizer build with their editor:
 *
 * - The runtime starts on the host's first allocation, which comes from a library
 *   constructor inside bindtextdomain, while glibc holds its gettext lock for writing.
 *   Starting, the runtime looks up swift_demangle; the failed look-up formats its error
 *   through gettext, which takes the same lock for reading, and the host hangs in
 *   gtk_init on the broken lock. Defining the symbol here makes the look-up succeed.
 *   Returning nothing leaves every name to the runtime's C++ demangler.
 * - Programs the plug-in starts with posix_spawn (Ondrel from the page's "Create new
 *   calibration") are instrumented programs with a runtime of their own, which refuse to
 *   start beside a preloaded one. They are spawned with LD_PRELOAD taken out of their
 *   environment. Processes forked and executed otherwise (JUCE's web view helper, which
 *   loads the instrumented plug-in again) keep it.
 *
 * Not instrumented itself; it is loaded only by test runs (tools/run_in_lv2_host.sh). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

char* swift_demangle (const char* mangled, size_t length, char* output, size_t* outputLength, uint32_t flags)
{
    (void) mangled;
    (void) length;
    (void) output;
    (void) outputLength;
    (void) flags;
    return NULL;
}

typedef int (*SpawnFunction) (pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                              char* const[], char* const[]);

/* A copy of the environment without LD_PRELOAD, or NULL when out of memory. */
static char** withoutPreload (char* const environment[])
{
    size_t count = 0;
    while (environment != NULL && environment[count] != NULL)
        ++count;
    char** copy = calloc (count + 1, sizeof (char*));
    if (copy == NULL)
        return NULL;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
        if (strncmp (environment[i], "LD_PRELOAD=", 11) != 0)
            copy[kept++] = environment[i];
    return copy;
}

static int spawnWithoutPreload (const char* name, pid_t* child, const char* path, const posix_spawn_file_actions_t* actions,
                                const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[])
{
    const SpawnFunction next = (SpawnFunction) dlsym (RTLD_NEXT, name);
    if (next == NULL)
        return ENOSYS;
    char** cleaned = withoutPreload (environment);
    if (cleaned == NULL)
        return ENOMEM;
    const int result = next (child, path, actions, attributes, arguments, cleaned);
    free (cleaned);
    return result;
}

int posix_spawn (pid_t* child, const char* path, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[])
{
    return spawnWithoutPreload ("posix_spawn", child, path, actions, attributes, arguments, environment);
}

int posix_spawnp (pid_t* child, const char* file, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attributes, char* const arguments[], char* const environment[])
{
    return spawnWithoutPreload ("posix_spawnp", child, file, actions, attributes, arguments, environment);
}

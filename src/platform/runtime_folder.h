#pragma once

#include <string>

namespace RezovErizo::Platform
{
/** The per-user runtime folder for local sockets, single-instance locks and the agent
    records of the launchd stand-in: $XDG_RUNTIME_DIR/rezoverizo when that variable holds
    an absolute path, else $TMPDIR (default /tmp)/rezoverizo-<uid>, else (that one taken by
    another user, or not a private folder of this user) $XDG_CACHE_HOME (default ~/.cache)
    /RezovErizo/run in the user's own home, which nobody else can take first. Each is
    created with mode 0700 when missing; an existing one is used only when it is a real
    folder (not a symbolic link) owned by this effective user, and is narrowed to 0700 when
    it is wider. Empty when no such folder can be had; whyNot (when given) then gets one
    line saying which folders were refused and why. No JUCE; any thread. */
std::string runtimeFolderPath (std::string* whyNot = nullptr);

/** A folder below the runtime folder with the same checks (created 0700, owned by this
    user, no symbolic link); name is one path component. Empty on failure. */
std::string runtimeSubfolderPath (const char* name);
} // namespace RezovErizo::Platform

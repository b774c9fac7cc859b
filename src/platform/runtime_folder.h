#pragma once

#include <string>

namespace RezovErizo::Platform
{
/** The per-user runtime folder for local sockets, single-instance locks and the agent
    records of the launchd stand-in: $XDG_RUNTIME_DIR/rezoverizo when that variable holds
    an absolute path, else $TMPDIR (default /tmp)/rezoverizo-<uid>. It is created with
    mode 0700 when missing; an existing one is used only when it is a real folder (not a
    symbolic link) owned by this effective user, and is narrowed to 0700 when it is
    wider. Empty when no such folder can be had (the base folder is missing, or the
    folder belongs to someone else). No JUCE; any thread. */
std::string runtimeFolderPath();

/** A folder below the runtime folder with the same checks (created 0700, owned by this
    user, no symbolic link); name is one path component. Empty on failure. */
std::string runtimeSubfolderPath (const char* name);
} // namespace RezovErizo::Platform

#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace RezovErizo::Platform
{
/** The two socket calls whose form differs between platforms: who is on the other end
    of a connected Unix-domain socket, and a send that never raises SIGPIPE. On macOS
    these are LOCAL_PEERCRED / getpeereid and SO_NOSIGPIPE; here SO_PEERCRED and
    MSG_NOSIGNAL. No JUCE; any thread. */

/** The peer's effective user id; false when it cannot be read. */
bool peerEffectiveUserId (int socketFd, uid_t& uid);

/** Why the process on the other end of a local socket (its pid, as SO_PEERCRED gave it) is not
    trusted as a program of this user; empty when it is. Its program (/proc/PID/exe) must
    resolve: a peer whose pid is gone or was never a real process is refused, as the
    code-signature check of the peer refuses one on macOS. Both ends of the knob channel ask it. */
std::string peerProgramRefusal (pid_t pid);

/** send() with SIGPIPE suppressed; its result and errno are send()'s. */
ssize_t sendWithoutSignal (int socketFd, const void* data, std::size_t size);
} // namespace RezovErizo::Platform

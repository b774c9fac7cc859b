#pragma once

#include <cstddef>
#include <sys/types.h>

namespace RezovErizo::Platform
{
/** The two socket calls whose form differs between platforms: who is on the other end
    of a connected Unix-domain socket, and a send that never raises SIGPIPE. On macOS
    these are LOCAL_PEERCRED / getpeereid and SO_NOSIGPIPE; here SO_PEERCRED and
    MSG_NOSIGNAL. No JUCE; any thread. */

/** The peer's effective user id; false when it cannot be read. */
bool peerEffectiveUserId (int socketFd, uid_t& uid);

/** send() with SIGPIPE suppressed; its result and errno are send()'s. */
ssize_t sendWithoutSignal (int socketFd, const void* data, std::size_t size);
} // namespace RezovErizo::Platform

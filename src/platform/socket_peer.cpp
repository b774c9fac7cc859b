#include "platform/socket_peer.h"

#include <sys/socket.h>

namespace RezovErizo::Platform
{
bool peerEffectiveUserId (int socketFd, uid_t& uid)
{
    struct ucred credentials {};
    socklen_t length = sizeof (credentials);
    if (::getsockopt (socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof (credentials))
        return false;
    uid = credentials.uid;
    return true;
}

ssize_t sendWithoutSignal (int socketFd, const void* data, std::size_t size)
{
    return ::send (socketFd, data, size, MSG_NOSIGNAL);
}
} // namespace RezovErizo::Platform

/*
 * Asks the kernel which user is at the other end of a Unix socket, checks that a pid's program
 * link resolves, and sends without raising SIGPIPE.
 */
#include "platform/socket_peer.h"

#include <climits>
#include <sys/socket.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
bool peerEffectiveUserId (int socketFd, uid_t& uid)
{
    struct ucred credentials {};
    socklen_t length = sizeof (credentials);
    // uid is written only after a full-sized answer, so a failure leaves the caller's value
    // unchanged.
    if (::getsockopt (socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof (credentials))
        return false;
    uid = credentials.uid;
    return true;
}

std::string peerProgramRefusal (pid_t pid)
{
    if (pid <= 0)
        return "peer pid " + std::to_string (pid) + " is not a process";
    char target[PATH_MAX];
    const auto link = "/proc/" + std::to_string (pid) + "/exe";
    // Only the result counts: target gets no terminating zero and is not read.
    if (::readlink (link.c_str(), target, sizeof (target)) <= 0)
        return "the program of pid " + std::to_string (pid) + " did not resolve";
    return {};
}

ssize_t sendWithoutSignal (int socketFd, const void* data, std::size_t size)
{
    return ::send (socketFd, data, size, MSG_NOSIGNAL);
}
} // namespace RezovErizo::Platform

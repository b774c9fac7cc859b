// Who is on the other end of a local socket: a peer's program must resolve to be trusted.

#include "platform/socket_peer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
TEST (SocketPeer, APeerIsTrustedOnlyWhenItsProgramResolves)
{
    // A running program: this one.
    EXPECT_EQ (peerProgramRefusal (::getpid()), "");
    // No process at all.
    EXPECT_EQ (peerProgramRefusal (0), "peer pid 0 is not a process");
    EXPECT_EQ (peerProgramRefusal (-4), "peer pid -4 is not a process");
    // A process that has ended but is not reaped yet keeps its pid and has no program.
    const auto child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
        ::_exit (0);
    siginfo_t info {};
    ASSERT_EQ (::waitid (P_PID, id_t (child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ (peerProgramRefusal (child), "the program of pid " + std::to_string (child) + " did not resolve");
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
}
} // namespace RezovErizo::Platform

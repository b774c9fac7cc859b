/*
 * Checks that one launch becomes the running instance and that later ones pass it their command
 * line over a Unix socket. A test claims a name, has the winner serve with a handler that records
 * lines, then claims again or speaks to the socket by hand. The handler and the test share the
 * recorded lines under a mutex, and results are polled with generous limits. Until serve is
 * called, a later claim waits. The raw-socket tests rely on the message layout: a 32-bit size, the
 * bytes of the line, then a one-byte answer.
 */
#include "platform/single_instance.h"

#include "support/silent_socket_peers.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo::Platform
{
namespace
{
using Testing::waitUntil;
using Claim = SingleInstance::Claim;

// Holds what the handlers record. Instances are locals of the test bodies, so they are gone before
// these members are, and a handler's captured pointer stays valid.
class SingleInstanceTest : public ::testing::Test
{
protected:
    /** The command lines the first instance heard. */
    std::vector<std::string> heard() const
    {
        // Returns a copy made under the lock, so a test can compare it while the handler goes on
        // adding lines.
        const std::lock_guard<std::mutex> lock (mutex);
        return lines;
    }

    void serve (SingleInstance& instance)
    {
        instance.serve ([this] (const std::string& line) {
            const std::lock_guard<std::mutex> lock (mutex);
            lines.push_back (line);
        });
    }

    Testing::TempHome home;
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F (SingleInstanceTest, ALaterLaunchHandsItsCommandLineOver)
{
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ (SingleInstance::claim ("ondrel-test", "", first), Claim::first);
    ASSERT_NE (first, nullptr);
    serve (*first);

    // The cases are plain text, an empty line, and one with multi-byte characters and a line
    // break. The count 11 is the ten visible bytes plus the literal's closing zero, so the line
    // must travel by its size and not end at a break or a zero byte.
    const std::string texts[] = { "--open a b", "", std::string ("\xc3\xa9t\xc3\xa9\nnext", 11) };
    for (const auto& text : texts)
    {
        std::unique_ptr<SingleInstance> later;
        EXPECT_EQ (SingleInstance::claim ("ondrel-test", text, later), Claim::handedOver);
        EXPECT_EQ (later, nullptr);
    }
    // The recorded lines are polled because the test does not assume that the handler has run by
    // the time claim returns.
    EXPECT_TRUE (waitUntil ([&] { return heard().size() == 3; }, 30000));
    EXPECT_EQ (heard(), std::vector<std::string> (std::begin (texts), std::end (texts)));
}

TEST_F (SingleInstanceTest, ALaunchWhileTheInstanceStartsWaitsForIt)
{
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ (SingleInstance::claim ("ondrel-test", "", first), Claim::first);
    // Not serving yet: the later launch is kept waiting in the socket's queue.
    std::thread serveLater ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        serve (*first);
    });
    std::unique_ptr<SingleInstance> later;
    // The 30000 ms limit is far above the 200 ms delay, so a slow machine does not turn the wait
    // into a failure.
    EXPECT_EQ (SingleInstance::claim ("ondrel-test", "late", later, 30000), Claim::handedOver);
    serveLater.join();
    EXPECT_TRUE (waitUntil ([&] { return heard() == std::vector<std::string> { "late" }; }, 30000));
}

TEST_F (SingleInstanceTest, TheSocketOfAnEndedInstanceIsTakenOver)
{
    std::string path;
    {
        std::unique_ptr<SingleInstance> first;
        ASSERT_EQ (SingleInstance::claim ("ondrel-test", "", first), Claim::first);
        // Copied out because the path is needed after the instance has ended with this scope.
        path = first->socketPath();
    }
    EXPECT_NE (::access (path.c_str(), F_OK), 0); // an orderly end removes it

    // One that died leaves its socket file with nobody listening.
    const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy leaves its last byte alone, so even a cut path
    // stays terminated.
    std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
    // bind creates the socket file and close does not remove it. As listen was never called,
    // connecting to it is refused, just as after a crash.
    ASSERT_EQ (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    ::close (fd);

    std::unique_ptr<SingleInstance> next;
    EXPECT_EQ (SingleInstance::claim ("ondrel-test", "", next), Claim::first);
    ASSERT_NE (next, nullptr);
    serve (*next);
    std::unique_ptr<SingleInstance> later;
    EXPECT_EQ (SingleInstance::claim ("ondrel-test", "x", later), Claim::handedOver);
    EXPECT_TRUE (waitUntil ([&] { return heard().size() == 1; }, 30000));
}

// Connections that never send their command line, kept refilled, never keep a real
// launch waiting: it is answered well before a silent one's own bound would let it in.
class SingleInstanceSilentPeersTest : public SingleInstanceTest, public ::testing::WithParamInterface<int>
{
};

TEST_P (SingleInstanceSilentPeersTest, ARealLaunchIsAnsweredWhileSilentPeersHoldConnections)
{
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ (SingleInstance::claim ("ondrel-test", "", first), Claim::first);
    serve (*first);
    // Connected before the real launches start, so those have to get past peers that already hold
    // connections.
    Testing::SilentSocketPeers silent (first->socketPath(), GetParam());
    ASSERT_TRUE (silent.allConnected());

    // Three quarters of the silent peers' own limit: with a limit of 1000 ms the launch would get
    // 750. An instance that handled connections one by one would sit out a silent peer first and
    // miss this bound.
    constexpr int answerBoundMs = SingleInstance::silentLaunchMs * 3 / 4;
    for (const std::string line : { "--open one", "--open two" })
    {
        std::unique_ptr<SingleInstance> later;
        EXPECT_EQ (SingleInstance::claim ("ondrel-test", line, later, answerBoundMs), Claim::handedOver) << line;
        EXPECT_EQ (later, nullptr);
    }
    EXPECT_TRUE (waitUntil ([&] { return heard().size() == 2; }, 30000));
    EXPECT_EQ (heard(), (std::vector<std::string> { "--open one", "--open two" }));
}

// The counts run from no silent peer, as a baseline, to eight more than there are places, where
// connections have to be dropped to let the launch in.
INSTANTIATE_TEST_SUITE_P (SilentPeers, SingleInstanceSilentPeersTest,
                          ::testing::Values (0, 1, 17, SingleInstance::maxPendingLaunches + 8));

// With every place taken, the oldest connection gives way to the newest, whose command
// line may still be on its way.
TEST_F (SingleInstanceTest, MorePeersThanPlacesMakeTheOldestGiveWay)
{
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ (SingleInstance::claim ("ondrel-test", "", first), Claim::first);
    serve (*first);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, first->socketPath().c_str(), sizeof (address.sun_path) - 1);
    std::vector<int> peers;
    // The loop's <= opens one connection more than there are places, so exactly one has to give
    // way.
    for (int i = 0; i <= SingleInstance::maxPendingLaunches; ++i)
    {
        peers.push_back (::socket (AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ (::connect (peers.back(), reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0) << i;
    }
    // A closed connection also counts as readable, so poll wakes when the instance drops this one.
    // The recv below then returns 0, the end of the stream, and shows that no answer byte was
    // sent.
    pollfd oldest { peers.front(), POLLIN, 0 };
    ASSERT_EQ (::poll (&oldest, 1, 60000), 1);
    char byte = 0;
    EXPECT_EQ (::recv (peers.front(), &byte, 1, 0), 0);
    // A timeout of 0 asks for the state right now: no result means the connection is neither
    // closed nor answered.
    pollfd newest { peers.back(), POLLIN, 0 };
    EXPECT_EQ (::poll (&newest, 1, 0), 0) << "the newest keeps its place";

    // It is still served when its line comes.
    const std::string line = "--late";
    // The size goes out as four bytes in the machine's own byte order, which works because both
    // ends run on the same machine. For this line it is 6.
    const auto size = (std::uint32_t) line.size();
    // MSG_NOSIGNAL turns a closed peer into an error that the assertion can report, where SIGPIPE
    // would end the whole test program.
    ASSERT_EQ (::send (peers.back(), &size, sizeof (size), MSG_NOSIGNAL), (ssize_t) sizeof (size));
    ASSERT_EQ (::send (peers.back(), line.data(), line.size(), MSG_NOSIGNAL), (ssize_t) line.size());
    ASSERT_EQ (::poll (&newest, 1, 60000), 1);
    EXPECT_EQ (::recv (peers.back(), &byte, 1, 0), 1);
    // This byte is the instance's receipt for a complete line.
    EXPECT_EQ (byte, 'k');
    EXPECT_TRUE (waitUntil ([&] { return heard() == std::vector<std::string> { line }; }, 30000));
    for (int peer : peers)
        ::close (peer);
}

// A launch that stops part-way is dropped once its bound is over, whatever it sent.
TEST_F (SingleInstanceTest, ASilentOrStalledLaunchIsDropped)
{
    std::unique_ptr<SingleInstance> first;
    ASSERT_EQ (SingleInstance::claim ("ondrel-test", "", first), Claim::first);
    serve (*first);

    // Announces ten bytes. The last case sends only three of them, so the instance is left waiting
    // for seven more.
    const std::uint32_t size = 10;
    const std::string sizeBytes (reinterpret_cast<const char*> (&size), sizeof (size));
    const struct
    {
        const char* what;
        std::string sent;
    } cases[] = {
        { "nothing", "" },
        { "half the size", sizeBytes.substr (0, 2) },
        { "the size and part of the line", sizeBytes + "abc" },
    };
    // All three connections stay open together, so each has to be dropped on its own account and
    // not because another one closed.
    std::vector<int> peers;
    for (const auto& c : cases)
    {
        peers.push_back (::socket (AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy (address.sun_path, first->socketPath().c_str(), sizeof (address.sun_path) - 1);
        ASSERT_EQ (::connect (peers.back(), reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0) << c.what;
        ASSERT_EQ (::send (peers.back(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), (ssize_t) c.sent.size()) << c.what;
    }
    for (size_t i = 0; i < peers.size(); ++i)
    {
        // The 60000 ms are only a ceiling for a hung test; a dropped connection wakes poll as soon
        // as it closes.
        pollfd waitFor { peers[i], POLLIN, 0 };
        ASSERT_EQ (::poll (&waitFor, 1, 60000), 1) << cases[i].what << ": never dropped";
        char byte = 0;
        EXPECT_EQ (::recv (peers[i], &byte, 1, 0), 0) << cases[i].what << ": closed without an answer";
        ::close (peers[i]);
    }
    EXPECT_TRUE (heard().empty());
}

// Whoever holds the socket without answering keeps it; the launch says it handed nothing over.
TEST_F (SingleInstanceTest, AnInstanceThatNeverAnswersIsNotReportedAsAHandOver)
{
    // Four ways to hold the socket silently: leave connections in the queue, have no room in it,
    // close them at once, or accept them and keep quiet. The last one does not even read what was
    // sent.
    enum class Mute
    {
        neverAccepts,
        queueFull,
        closesUnanswered,
        readsWithoutAnswer,
    };
    for (const auto mute : { Mute::neverAccepts, Mute::queueFull, Mute::closesUnanswered, Mute::readsWithoutAnswer })
    {
        SCOPED_TRACE ((int) mute);
        std::string path;
        {
            // Claimed just to learn the socket's path. Its end removes the file, without which the
            // bind below would fail because the name is in use.
            std::unique_ptr<SingleInstance> probe;
            ASSERT_EQ (SingleInstance::claim ("ondrel-test", "", probe), Claim::first);
            path = probe->socketPath();
        }
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
        const int holder = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ (::bind (holder, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        // On Linux a backlog of 0 still lets one connection wait. The filler takes that place, so
        // the launch finds the queue full.
        ASSERT_EQ (::listen (holder, mute == Mute::queueFull ? 0 : 8), 0);

        int filler = -1;
        if (mute == Mute::queueFull)
        {
            filler = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ (::connect (filler, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        }
        // Wakes the acceptor from a poll without a timeout. Without it the thread would never
        // return and join would hang.
        int stopPipe[2];
        ASSERT_EQ (::pipe (stopPipe), 0);
        // Keeps accepted connections open, so the launch meets silence and not a closed stream.
        // The acceptor alone writes to it, and the test reads it only after join.
        std::vector<int> held;
        std::thread acceptor ([&] {
            if (mute != Mute::closesUnanswered && mute != Mute::readsWithoutAnswer)
                return;
            for (;;)
            {
                pollfd waits[2] = { { holder, POLLIN, 0 }, { stopPipe[0], POLLIN, 0 } };
                if (::poll (waits, 2, -1) < 0 || waits[1].revents != 0)
                    return;
                const int peer = ::accept (holder, nullptr, nullptr);
                if (peer < 0)
                    continue;
                if (mute == Mute::closesUnanswered)
                    ::close (peer);
                else
                    held.push_back (peer);
            }
        });

        std::unique_ptr<SingleInstance> later;
        // Starts at -1, a value the checks below don't accept, so claim has to set it: to 0 when
        // nobody could be identified, otherwise to the holder's id. The holder here is the test
        // process itself.
        int holderPid = -1;
        EXPECT_EQ (SingleInstance::claim ("ondrel-test", "--open lost", later, 500, &holderPid), Claim::noAnswer);
        EXPECT_EQ (later, nullptr);
        // The holder is named wherever the launch got through to it; a full queue lets nobody in.
        EXPECT_EQ (holderPid, mute == Mute::queueFull ? 0 : (int) ::getpid());
        if (holderPid > 0)
        {
            const auto named = SingleInstance::noAnswerMessage ("Ondrel", "--open lost", 500, holderPid);
            EXPECT_NE (named.find ("held by process " + std::to_string (holderPid) + ", \""), std::string::npos) << named;
        }
        EXPECT_EQ (::access (path.c_str(), F_OK), 0) << "the holder's socket was left alone";

        ASSERT_EQ (::write (stopPipe[1], "x", 1), 1);
        acceptor.join();
        for (int fd : held)
            ::close (fd);
        // filler is still -1 in the three cases that don't use it, hence the check before close.
        for (int fd : { filler, holder, stopPipe[0], stopPipe[1] })
            if (fd >= 0)
                ::close (fd);
        ::unlink (path.c_str());
    }
    const auto message = SingleInstance::noAnswerMessage ("Ondrel", "--open lost", 500);
    EXPECT_NE (message.find ("did not answer"), std::string::npos) << message;
    EXPECT_NE (message.find ("\"--open lost\""), std::string::npos) << message;
}

TEST_F (SingleInstanceTest, WithoutARuntimeFolderThereIsNoCheck)
{
    const char* previous = std::getenv ("TMPDIR");
    // Copied before setenv, which may change or free the text that getenv pointed to. An unset
    // variable is told apart by the null pointer, so it is unset again and not left empty.
    const std::string savedTmp = previous != nullptr ? previous : "";
    ::setenv ("XDG_RUNTIME_DIR", "/nonexistent/run", 1); // TempHome restores it
    ::setenv ("TMPDIR", "/nonexistent/tmp", 1);
    std::unique_ptr<SingleInstance> instance;
    EXPECT_EQ (SingleInstance::claim ("ondrel-test", "", instance), Claim::unavailable);
    EXPECT_EQ (instance, nullptr);
    if (previous != nullptr)
        ::setenv ("TMPDIR", savedTmp.c_str(), 1);
    else
        ::unsetenv ("TMPDIR");
}
} // namespace
} // namespace RezovErizo::Platform

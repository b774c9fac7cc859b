// The wizard channel server on a real socket, with the handler on the message thread: one request
// and one reply per connection, the refusals, the file it serves, a silent client, an oversized
// line, and a peer of another user.

#include "support/message_thread.h"
#include "support/wait_until.h"

#include "desktop/wizard_hold/wizard_channel_posix.h"
#include "desktop/wizard_hold/wizard_channel_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using namespace velko::vasq;
using RezovErizo::Testing::runOnMessageThread;
using RezovErizo::Testing::waitUntil;

// The test thread plays the client over a blocking Unix socket while the channel under test
// answers from a handler on the message thread. The path of a request is connectTo, send, the
// server's read, the handler, its ReplyFn and back to readAll, which collects bytes until the
// server closes; an empty result therefore means closed without a reply. The fixture starts the
// channel through runOnMessageThread and must stop it before its folder and log go away. Log lines
// are shared between threads under a mutex. Most tests pass answer as the handler, which holds no
// state of its own.
int connectTo (const juce::String& path)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the field, so sun_path stays
    // terminated whatever the path's length.
    std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);
    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0)
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

/** Everything the server sends until it closes (bounded by a generous guard). */
std::string readAll (int fd)
{
    std::string out;
    char buffer[4096];
    for (;;)
    {
        pollfd p { fd, POLLIN, 0 };
        if (::poll (&p, 1, 30000) <= 0)
            break;
        const auto n = ::recv (fd, buffer, sizeof (buffer), 0);
        // Zero is an orderly close; an error such as a reset also ends the reading, and the bytes
        // received so far are kept.
        if (n <= 0)
            break;
        out.append (buffer, (size_t) n);
    }
    return out;
}

// Bytes go out as given, with no line feed added, so a caller can send unfinished or double lines.
// A failed connection gives its own text, so a test that expects "" does not mistake it for a
// silent close. MSG_NOSIGNAL matters because the server may close before it has read everything,
// and SIGPIPE would otherwise end the test process.
std::string exchangeLine (const juce::String& path, const std::string& bytes)
{
    const int fd = connectTo (path);
    if (fd < 0)
        return "<no connection>";
    ::send (fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    auto reply = readAll (fd);
    ::close (fd);
    return reply;
}

class WizardChannelServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (folder.createDirectory());
        channel = std::make_unique<WizardChannelPosix> ("Vasq wizard socket", [this] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (mutex);
            logLines.add (line);
        });
    }
    void TearDown() override
    {
        channel->stop();
        // The channel's log callback uses mutex and logLines, which are declared after channel and
        // so would be destroyed before it. Resetting the channel here ends its use of them first.
        channel.reset();
        folder.deleteRecursively();
    }

    bool start (wizardchannel::Handler handler)
    {
        juce::String error;
        bool ok = false;
        // The lambda writes to locals by reference, so the call has to wait until it has run on
        // the message thread; ok and error are read straight afterwards.
        runOnMessageThread ([&] { ok = channel->start (path, std::move (handler), error); });
        EXPECT_TRUE (ok) << error;
        return ok;
    }

    /** Answers like the host: the request check's refusal, or a status. */
    static void answer (const juce::String& line, wizardchannel::ReplyFn reply)
    {
        EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
        const auto request = WizardRequest::parse (line);
        WizardReply r;
        r.id = request.id;
        r.ok = request.ok;
        r.error = request.error;
        r.detail = request.detail;
        // For a refused request the op does not matter, since the reply then carries error and
        // detail in place of the op's members.
        reply (r.toJsonLine (request.op));
    }

    juce::StringArray logged()
    {
        // The copy is made under the lock, so the caller can search it while the server goes on
        // logging.
        const std::lock_guard<std::mutex> lock (mutex);
        return logLines;
    }

    juce::File folder = juce::File::createTempFile ("wchan");
    juce::String path = folder.getChildFile ("wizard.sock").getFullPathName();
    std::unique_ptr<WizardChannelPosix> channel;
    std::mutex mutex;
    juce::StringArray logLines;
};

TEST_F (WizardChannelServerTest, OneRequestOneReplyWithTheRefusalTexts)
{
    ASSERT_TRUE (start (answer));
    struct stat info {};
    ASSERT_EQ (::stat (path.toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISSOCK (info.st_mode));
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    const struct
    {
        std::string request, reply;
    } cases[] = {
        { "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n",
          "{\"v\":1,\"id\":\"a\",\"ok\":true,\"held\":false,\"hold_id\":\"\",\"wizard_pid\":0,\"lease_blocked\":false,"
          "\"engine_running\":false,\"insert_busy\":false}\n" },
        { "{\"v\":2,\"id\":\"b\",\"op\":\"status\"}\n",
          "{\"v\":1,\"id\":\"b\",\"ok\":false,\"error\":\"version\",\"detail\":\"protocol version 2 (this side speaks 1)\"}\n" },
        { "{\"v\":1,\"id\":\"c\",\"op\":\"nap\"}\r\n",
          "{\"v\":1,\"id\":\"c\",\"ok\":false,\"error\":\"bad_request\",\"detail\":\"op: unknown (release | restore | status)\"}\n" },
        // Only the first line of a connection is answered.
        { "{\"v\":1,\"id\":\"d\",\"op\":\"status\"}\n{\"v\":1,\"id\":\"e\",\"op\":\"status\"}\n",
          "{\"v\":1,\"id\":\"d\",\"ok\":true,\"held\":false,\"hold_id\":\"\",\"wizard_pid\":0,\"lease_blocked\":false,"
          "\"engine_running\":false,\"insert_busy\":false}\n" },
    };
    // exchangeLine reads until the close, so a second reply to the line with id "e" would show up
    // as extra text. The request ending in \r\n gets as far as the op check, so the carriage
    // return is tolerated.
    for (const auto& c : cases)
        EXPECT_EQ (exchangeLine (path, c.request), c.reply) << c.request;
}

TEST_F (WizardChannelServerTest, SilentAndOversizedClientsAreClosedWithoutAReplyAndTheNextIsServed)
{
    ASSERT_TRUE (start (answer));
    const int silent = connectTo (path);
    ASSERT_GE (silent, 0);
    EXPECT_EQ (readAll (silent), ""); // closed after the read bound
    ::close (silent);

    EXPECT_EQ (exchangeLine (path, "{\"v\":1,\"id\":\"x\"}"), ""); // no line feed, then the client goes quiet
    EXPECT_EQ (exchangeLine (path, std::string (65537, ' ')), "");

    // This is the longest line accepted: the request has 30 characters, so 65506 blanks bring it
    // to 65536, and the line feed is not counted. One byte more is refused just above.
    std::string exact = "{\"v\":1,\"id\":\"z\",\"op\":\"status\"}";
    exact += std::string (65536 - exact.size(), ' ');
    EXPECT_TRUE (juce::String (exchangeLine (path, exact + "\n")).startsWith ("{\"v\":1,\"id\":\"z\",\"ok\":true"));
}

TEST_F (WizardChannelServerTest, AnEmptyHandlerAnswersAnEmptyLine)
{
    ASSERT_TRUE (start ({}));
    EXPECT_EQ (exchangeLine (path, "{}\n"), "\n");
}

TEST_F (WizardChannelServerTest, ThePathIsTakenOverAndLeftToANewerOwner)
{
    ASSERT_TRUE (juce::File (path).replaceWithText ("a socket left by a crashed host"));
    ASSERT_TRUE (start (answer));
    EXPECT_NE (exchangeLine (path, "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n"), "");

    // The file is swapped while the channel runs, as if another host had taken the path. stop must
    // notice that the path no longer holds its own socket and leave it; unlinking by name alone
    // would delete the other host's file.
    ASSERT_EQ (::unlink (path.toRawUTF8()), 0);
    ASSERT_TRUE (juce::File (path).replaceWithText ("another host's socket"));
    runOnMessageThread ([&] { channel->stop(); });
    EXPECT_TRUE (juce::File (path).existsAsFile());

    runOnMessageThread ([&] { channel->stop(); }); // twice is harmless
}

TEST_F (WizardChannelServerTest, PathsTooLongForASocketAddressAreRefused)
{
    // The folder part is padded so the whole path has the length wanted.
    const auto pathOf = [this] (int bytes) {
        const auto base = folder.getFullPathName() + "/";
        return base + juce::String::repeatedString ("s", bytes - base.getNumBytesAsUTF8());
    };
    // start also needs room for a temporary name, the path plus ".<pid>.tmp". With pid 12345 that
    // adds 10 bytes, so the longest usable path is 103 - 10 = 93 bytes, the 104th byte being the
    // terminator. A 103-byte path would fit by itself but is refused, with a text that names the
    // path asked for and not the temporary one.
    const auto temporaryExtra = juce::String ("." + juce::String ((int) ::getpid()) + ".tmp").getNumBytesAsUTF8();
    struct Case
    {
        const char* name;
        juce::String path;
        bool ok;
    };
    const Case cases[] = {
        { "104 bytes", pathOf (104), false },
        { "103 bytes, its temporary name longer", pathOf (103), false },
        { "the longest whose temporary name fits", pathOf (103 - (int) temporaryExtra), true },
    };
    for (const auto& c : cases)
    {
        juce::String error;
        bool ok = false;
        runOnMessageThread ([&] {
            ok = channel->start (c.path, answer, error);
            channel->stop();
        });
        EXPECT_EQ (ok, c.ok) << c.name << ": " << error;
        if (! c.ok)
            EXPECT_EQ (error, "the socket path is longer than sun_path allows (104 bytes): " + c.path) << c.name;
        EXPECT_FALSE (juce::File (c.path).exists()) << c.name; // a stopped channel leaves no socket behind
    }
}

TEST_F (WizardChannelServerTest, ASocketLeftByACrashedHostIsReplaced)
{
    // A socket that was bound and never removed, with nobody listening on it any more.
    const int stale = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);
    ASSERT_EQ (::bind (stale, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
    ::close (stale);
    // Closing the descriptor leaves the socket's file in place, and this refused connection
    // confirms that nobody listens there. A plain bind to the path would fail while the file
    // exists.
    ASSERT_EQ (connectTo (path), -1);

    ASSERT_TRUE (start (answer));
    EXPECT_TRUE (juce::String (exchangeLine (path, "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n")).startsWith ("{\"v\":1,\"id\":\"a\",\"ok\":true"));
}

TEST_F (WizardChannelServerTest, AClientThatEndsItsLineWithoutALineFeedGetsNothing)
{
    ASSERT_TRUE (start (answer));
    const int fd = connectTo (path);
    ASSERT_GE (fd, 0);
    // The request is complete but for its line feed. Shutting down the sending side gives the
    // server an end of input at once, so this differs from the quiet client that runs into the
    // read bound.
    const std::string request = "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}";
    ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown (fd, SHUT_WR);
    EXPECT_EQ (readAll (fd), "");
    ::close (fd);
}

TEST_F (WizardChannelServerTest, ABlockedMessageThreadClosesTheConnectionWithoutAReply)
{
    // The handler blocks the message thread until the client has seen the server give up.
    juce::WaitableEvent clientDone;
    std::atomic<int> handled { 0 };
    ASSERT_TRUE (start ([&] (const juce::String& line, wizardchannel::ReplyFn reply) {
        // Only the first request blocks, so the second can show that the server recovered.
        if (handled++ == 0)
            clientDone.wait (60000); // hang guard only
        answer (line, std::move (reply));
    }));
    const auto started = juce::Time::getMillisecondCounter();
    EXPECT_EQ (exchangeLine (path, "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n"), "");
    // The unsigned difference stays right even if the millisecond counter wraps in between. The
    // 100 ms allow for timer inaccuracy.
    EXPECT_GE (juce::Time::getMillisecondCounter() - started, (juce::uint32) wizardchannel::replyBoundMs - 100);
    // The message thread is still stuck in the first handler; without this signal the next request
    // would wait behind it.
    clientDone.signal();

    // The request was still handled; its late reply went nowhere, and the next one is answered.
    EXPECT_TRUE (juce::String (exchangeLine (path, "{\"v\":1,\"id\":\"b\",\"op\":\"status\"}\n")).startsWith ("{\"v\":1,\"id\":\"b\""));
    EXPECT_EQ (handled.load(), 2);
}

TEST_F (WizardChannelServerTest, APeerOfAnotherUserIsRefusedBeforeAnythingIsRead)
{
    // The replaced lookup reports a user id one above our own, so the refusal can be tested
    // without a second account. It is set before start and changed again only after stop, while no
    // connection is being served.
    channel->peerUserId = [] (int, uid_t& uid) {
        uid = ::geteuid() + 1;
        return true;
    };
    ASSERT_TRUE (start (answer));
    EXPECT_EQ (exchangeLine (path, "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n"), "");
    // The client can see the close before the log line is written, so the test waits for the line.
    EXPECT_TRUE (waitUntil ([&] { return logged().contains ("wizard socket: a peer of another user was refused"); }));
    runOnMessageThread ([&] { channel->stop(); });

    // A peer whose credentials cannot be read is refused the same way.
    channel->peerUserId = [] (int, uid_t&) { return false; };
    // Without this the line from the first refusal would satisfy the second wait.
    logLines.clear();
    ASSERT_TRUE (start (answer));
    EXPECT_EQ (exchangeLine (path, "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n"), "");
    EXPECT_TRUE (waitUntil ([&] { return logged().contains ("wizard socket: a peer of another user was refused"); }));
}

TEST_F (WizardChannelServerTest, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs the power to run a process as another user";
    ASSERT_TRUE (start (answer));
    // Open the file to everyone, so only the server's own check stands between.
    ASSERT_EQ (::chmod (path.toRawUTF8(), 0666), 0);
    ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), 0755), 0);

    const auto child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // The group has to go first: once setuid has given up root, setgid would no longer be
        // permitted. The child leaves through _exit on each path, so it does not run the parent's
        // exit handlers or the rest of the test.
        if (::setgid (65534) != 0 || ::setuid (65534) != 0)
            ::_exit (3);
        const int fd = connectTo (path);
        if (fd < 0)
            ::_exit (4);
        const std::string request = "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n";
        ::send (fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::_exit (readAll (fd).empty() ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "3: no setuid, 4: no connection, 5: a reply";
    EXPECT_TRUE (waitUntil ([&] { return logged().contains ("wizard socket: a peer of another user was refused"); }));

    // The owner is still served.
    EXPECT_NE (exchangeLine (path, "{\"v\":1,\"id\":\"a\",\"op\":\"status\"}\n"), "");
}
} // namespace

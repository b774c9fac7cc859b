#include "platform/single_instance.h"

#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

class SingleInstanceTest : public ::testing::Test
{
protected:
    /** The command lines the first instance heard. */
    std::vector<std::string> heard() const
    {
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

    const std::string texts[] = { "--open a b", "", std::string ("\xc3\xa9t\xc3\xa9\nnext", 11) };
    for (const auto& text : texts)
    {
        std::unique_ptr<SingleInstance> later;
        EXPECT_EQ (SingleInstance::claim ("ondrel-test", text, later), Claim::handedOver);
        EXPECT_EQ (later, nullptr);
    }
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
        path = first->socketPath();
    }
    EXPECT_NE (::access (path.c_str(), F_OK), 0); // an orderly end removes it

    // One that died leaves its socket file with nobody listening.
    const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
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

TEST_F (SingleInstanceTest, WithoutARuntimeFolderThereIsNoCheck)
{
    const char* previous = std::getenv ("TMPDIR");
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

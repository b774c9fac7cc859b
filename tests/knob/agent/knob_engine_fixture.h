/*
 * Runs a KnobEngine in a test on replaced surroundings, and commands simulated link children over
 * a socket. EngineOnFakeClock gives the engine a FakeKnobIpcServer, whose injected events come
 * back from waitForEvents and whose sends are recorded. Time moves when step() sets the clock and
 * then wakes that server until two passes have ended. LinkChildControl works apart from both:
 * children find its socket through an environment variable, so it must be built before they start.
 * Each class has its own mutex for the records that its threads share with the test.
 */
#pragma once

#include "knob/agent/knob_child_supervisor.h"
#include "knob/agent/knob_engine.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace RezovErizo::Testing
{
/** The engine's local service in a test: events the test injects, sends it records. */
class FakeKnobIpcServer : public KnobIpcServer
{
public:
    struct Sent
    {
        uint32_t connectionId;
        std::vector<uint8_t> bytes;
    };

    // Fails as often as failStarts says and then succeeds: with 2, the first two calls return
    // false with an error, the third returns true, and startCalls is 3.
    bool start (juce::String& error) override
    {
        std::lock_guard<std::mutex> hold (lock);
        ++startCalls;
        if (failStarts > 0)
        {
            --failStarts;
            error = "no listener";
            return false;
        }
        return true;
    }
    void stop() override { stopped = true; }
    // Hands over all queued events in one batch, in the order injected. It returns early on a wake
    // or an event, and otherwise with nothing once the timeout has passed.
    void waitForEvents (int timeoutMs, std::vector<Event>& out) override
    {
        std::unique_lock<std::mutex> hold (lock);
        timeouts.push_back (timeoutMs);
        // The predicate is tested before sleeping, so a wake or an event that came between two
        // waits ends the next one at once.
        condition.wait_for (hold, std::chrono::milliseconds (timeoutMs), [this] { return woken || ! queued.empty(); });
        // Cleared here, so several wakes before a wait count as one.
        woken = false;
        for (auto& e : queued)
            out.push_back (std::move (e));
        queued.clear();
    }
    void wake() override
    {
        std::lock_guard<std::mutex> hold (lock);
        woken = true;
        condition.notify_all();
    }
    void beforeWait (uint32_t) override {}
    bool send (uint32_t id, const uint8_t* bytes, size_t size) override
    {
        std::lock_guard<std::mutex> hold (lock);
        // Copies the bytes, so the record does not depend on the caller's buffer after the call.
        sent.push_back ({ id, std::vector<uint8_t> (bytes, bytes + size) });
        return true;
    }
    void setSendQueueCap (uint32_t id, size_t cap) override
    {
        std::lock_guard<std::mutex> hold (lock);
        caps[id] = cap;
    }
    void close (uint32_t id) override
    {
        std::lock_guard<std::mutex> hold (lock);
        // Only noted; no event follows from it, so a test that needs one must inject it.
        closed.push_back (id);
    }
    size_t connectionCount() const override { return 0; }
    uint32_t droppedCount() const override { return 0; }

    void inject (Event event)
    {
        std::lock_guard<std::mutex> hold (lock);
        queued.push_back (std::move (event));
        condition.notify_all();
    }

    // Guards the queue and the records below. A test that reads them while the engine runs must
    // hold it; stopped is atomic and needs no lock.
    std::mutex lock;
    std::condition_variable condition;
    std::vector<Event> queued;
    bool woken = false;
    std::vector<Sent> sent;
    std::map<uint32_t, size_t> caps;
    std::vector<uint32_t> closed;
    std::atomic<bool> stopped { false };
    int failStarts = 0;
    int startCalls = 0;
    std::vector<int> timeouts;
};

/** The simulated link children's control socket: each child reports its hello line and
    takes commands from here. Threads: one accepts, one reads each child's socket and
    closes it at its end; the test's thread calls the rest. `lock` guards the children
    (their lines and socket descriptors), the plan and the reader threads. */
class LinkChildControl
{
public:
    struct Child
    {
        // Goes back to -1 when the reader closes the socket. A copy from waitForChild does not
        // follow that change.
        int fd = -1;
        int pid = 0;
        std::string token, fds;
        bool eof = false;
        std::vector<std::string> lines;
    };

    // Binds and listens before the variable is set, so a child that reads the path can connect at
    // once, even before the acceptor runs.
    explicit LinkChildControl (const juce::File& folder)
    {
        path = folder.getChildFile ("children.sock").getFullPathName().toStdString();
        listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds into a zeroed struct, so the path
        // stays terminated.
        std::strncpy (address.sun_path, path.c_str(), sizeof (address.sun_path) - 1);
        ::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        ::listen (listener, 16);
        ::setenv ("REZOVERIZO_TEST_LINK_CHILD_CONTROL", path.c_str(), 1);
        // Started in the constructor's body, when the members declared after the acceptor, such as
        // the lock and the readers, are built too.
        acceptor = std::thread ([this] { acceptLoop(); });
    }

    // Waits for every reader, and a reader ends only when its child's socket does, so the children
    // must have ended or closed their sockets by then.
    ~LinkChildControl()
    {
        ::unsetenv ("REZOVERIZO_TEST_LINK_CHILD_CONTROL");
        ::shutdown (listener, SHUT_RDWR);
        // The shutdown makes accept4 fail, which ends this thread. It is joined before the readers
        // are taken, so none can be added after the swap.
        acceptor.join();
        // Joined outside the lock: a reader whose child just ended takes it to close its socket.
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> hold (lock);
            ending.swap (readers);
        }
        for (auto& reader : ending)
            reader.join();
        ::close (listener);
    }

    /** Commands sent to every child as it says hello. */
    void setPlan (std::vector<std::string> commands)
    {
        // Applies to later hellos only: a child that already said hello does not get the new plan,
        // so set it before the child starts.
        std::lock_guard<std::mutex> hold (lock);
        plan = std::move (commands);
    }

    /** The n-th child (from 0) once it said hello. */
    bool waitForChild (size_t n, Child& child, int timeoutMs = 20000)
    {
        // The lock is taken inside the predicate for each look, not around the whole wait, or no
        // reader could add the child that is awaited.
        const bool seen = waitUntil ([&] {
            std::lock_guard<std::mutex> hold (lock);
            return children.size() > n;
        }, timeoutMs);
        if (seen)
        {
            std::lock_guard<std::mutex> hold (lock);
            child = *children[n];
        }
        return seen;
    }

    // Matches whole lines, including those that came before the call. The hello line is not kept
    // and so is not found. A child that does not exist yet is waited for.
    bool sawLine (size_t n, const std::string& line, int timeoutMs = 20000)
    {
        return waitUntil ([&] {
            std::lock_guard<std::mutex> hold (lock);
            if (children.size() <= n)
                return false;
            const auto& lines = children[n]->lines;
            return std::find (lines.begin(), lines.end(), line) != lines.end();
        }, timeoutMs);
    }

    /** A command line to the n-th child; none once its socket ended (the descriptor is
        closed, and its number may already be another's). */
    void command (size_t n, const std::string& line)
    {
        std::lock_guard<std::mutex> hold (lock);
        // Throws when there is no n-th child, so wait for the child first.
        const int fd = children.at (n)->fd;
        if (fd < 0)
            return;
        const auto text = line + "\n";
        // MSG_NOSIGNAL keeps a child that has just gone from ending the test process with SIGPIPE.
        [[maybe_unused]] const auto written = ::send (fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    /** The frames the n-th child reported it was sent ("got <hex>"), in order. */
    std::vector<std::vector<uint8_t>> received (size_t n)
    {
        std::lock_guard<std::mutex> hold (lock);
        std::vector<std::vector<uint8_t>> out;
        if (children.size() <= n)
            return out;
        for (const auto& line : children[n]->lines)
            if (line.rfind ("got ", 0) == 0)
            {
                std::vector<uint8_t> bytes;
                // Reads two hex digits at a time after "got ": "got 0aff" gives 10 and 255. A
                // single digit left at the end is skipped.
                for (size_t i = 4; i + 1 < line.size(); i += 2)
                    bytes.push_back (static_cast<uint8_t> (std::stoul (line.substr (i, 2), nullptr, 16)));
                out.push_back (std::move (bytes));
            }
        return out;
    }

    size_t count()
    {
        std::lock_guard<std::mutex> hold (lock);
        return children.size();
    }

private:
    // Needs a space before the name and returns the value up to the next space. In "hello pid=12
    // token=ab", pid is found at 5, its value starts at 5 + 3 + 2 = 10 and ends at 12. For the
    // last field find returns npos, and substr then stops at the end of the line. A missing field
    // gives an empty string.
    static std::string field (const std::string& line, const std::string& name)
    {
        const auto at = line.find (" " + name + "=");
        if (at == std::string::npos)
            return {};
        const auto start = at + name.size() + 2;
        return line.substr (start, line.find (' ', start) - start);
    }

    void acceptLoop()
    {
        for (;;)
        {
            const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> hold (lock);
            readers.emplace_back ([this, fd] { readLoop (fd); });
        }
    }

    void readLoop (int fd)
    {
        std::string buffer;
        // Stays valid while other children join, because the vector holds pointers and its growth
        // does not move the Child itself.
        Child* mine = nullptr;
        char chunk[512];
        for (;;)
        {
            const auto got = ::read (fd, chunk, sizeof (chunk));
            if (got <= 0)
                break;
            buffer.append (chunk, static_cast<size_t> (got));
            // A read may end inside a line or bring several, so only complete lines are taken and
            // the rest waits in the buffer.
            for (auto end = buffer.find ('\n'); end != std::string::npos; end = buffer.find ('\n'))
            {
                const auto line = buffer.substr (0, end);
                buffer.erase (0, end + 1);
                std::lock_guard<std::mutex> hold (lock);
                // The child's number is set here, by the order of hellos, not of connections.
                // Lines before the hello are dropped.
                if (mine == nullptr && line.rfind ("hello ", 0) == 0)
                {
                    children.push_back (std::make_unique<Child>());
                    mine = children.back().get();
                    mine->fd = fd;
                    mine->pid = std::atoi (field (line, "pid").c_str());
                    mine->token = field (line, "token");
                    mine->fds = field (line, "fds");
                    mine->eof = field (line, "eof") == "1";
                    // Sent under the same lock that made the child visible, so the plan goes out
                    // before any command() to it.
                    for (const auto& c : plan)
                    {
                        const auto text = c + "\n";
                        [[maybe_unused]] const auto written = ::send (fd, text.data(), text.size(), MSG_NOSIGNAL);
                    }
                }
                else if (mine != nullptr)
                {
                    mine->lines.push_back (line);
                }
            }
        }
        // Closed under the lock that command() sends under, and forgotten first.
        std::lock_guard<std::mutex> hold (lock);
        if (mine != nullptr)
            mine->fd = -1;
        ::close (fd);
    }

    std::string path;
    int listener = -1;
    std::thread acceptor;
    std::mutex lock;
    std::vector<std::thread> readers;
    std::vector<std::unique_ptr<Child>> children;
    std::vector<std::string> plan;
};

/** An engine on a fake server and a clock the test moves; its trace lines (passed
    through the events cleaner, so that no identifier is kept) and passes are counted. */
/** The media-key poster the next EngineOnFakeClock hands its engine (none when empty). */
inline std::function<std::unique_ptr<KnobMediaKeys>()> nextEngineMediaKeys;

class EngineOnFakeClock
{
public:
    // randomByte counts only with fixedRandom; otherwise the random seam stays unset.
    explicit EngineOnFakeClock (std::function<void (KnobEngine&, int64_t)> onPass = {}, uint8_t randomByte = 0,
                                bool fixedRandom = false, int failStarts = 0)
    {
        KnobEngine::Seams seams;
        seams.makeIpcServer = [this, failStarts] {
            auto made = std::make_unique<FakeKnobIpcServer>();
            made->failStarts = failStarts;
            // The engine gets ownership and this pointer only watches, so it must not be used once
            // the engine is gone.
            server = made.get();
            return made;
        };
        seams.clockMs = [this] { return clock.load(); };
        if (fixedRandom)
            seams.random = [randomByte] (uint8_t* bytes, size_t size) { std::fill (bytes, bytes + size, randomByte); };
        seams.trace = [this] (const juce::String& line) {
            std::lock_guard<std::mutex> hold (lock);
            traces.push_back (KnobEventsRecord::cleanLogText (line.toStdString(), 1000));
        };
        seams.onPass = [this, onPass] (KnobEngine& e, int64_t now) {
            if (onPass)
                onPass (e, now);
            // Counted after the hook, so when step() sees the new number, the hook has finished
            // for that pass.
            passes.fetch_add (1);
        };
        auto keys = nextEngineMediaKeys ? nextEngineMediaKeys() : nullptr;
        // Emptied once used, so a later engine does not get the same poster.
        nextEngineMediaKeys = nullptr;
        engine = std::make_unique<KnobEngine> (juce::File(), [] {}, std::move (keys), seams);
    }

    /** Moves the clock to t and waits for two whole passes that saw it. */
    void step (int64_t t)
    {
        clock.store (t);
        // The pass under way may have read the old time, so its end is not enough; the second one
        // began after the store. With 7 passes before, this waits for 9.
        const auto before = passes.load();
        while (passes.load() < before + 2)
        {
            // Woken on every round, since a wake ends one wait only and the engine may have gone
            // into the next. The pointer is null until the engine has asked for its server.
            if (server != nullptr)
                server->wake();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    bool traced (const std::string& start, int timeoutMs = 20000)
    {
        return waitUntil ([&] { return countTraces (start) > 0; }, timeoutMs);
    }

    // Counts the lines that begin with the text, over the engine's whole life, so compare totals
    // and not increases.
    size_t countTraces (const std::string& start)
    {
        std::lock_guard<std::mutex> hold (lock);
        return static_cast<size_t> (std::count_if (traces.begin(), traces.end(), [&] (const std::string& t) { return t.rfind (start, 0) == 0; }));
    }

    std::vector<std::string> logBodies()
    {
        std::vector<std::string> bodies;
        for (const auto& line : engine->eventLines())
            bodies.push_back (line.size() >= 20 ? line.substr (20) : line);
        return bodies;
    }

    std::atomic<int64_t> clock { 1000000 };
    std::atomic<int> passes { 0 };
    FakeKnobIpcServer* server = nullptr;
    std::mutex lock;
    std::vector<std::string> traces;
    // Declared last and so destroyed first, while the clock, the lock and the traces that its
    // seams use still exist.
    std::unique_ptr<KnobEngine> engine;
};
} // namespace RezovErizo::Testing

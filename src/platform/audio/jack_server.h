#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace RezovErizo::Platform::Audio
{
/** What a running JACK server reports: its rate and period, and its physical ("system") ports. */
struct JackServerFacts
{
    double sampleRate = 0.0;
    int periodFrames = 0;
    int capturePorts = 0;   // physical ports that deliver audio to clients
    int playbackPorts = 0;  // physical ports that take audio from clients
};

/** Asks the JACK server of that name (empty: the default server, or JACK_DEFAULT_SERVER) without starting
    one; nothing when no server answers. Any thread; each call opens and closes a client of its own. */
std::optional<JackServerFacts> queryJackServer (const std::string& serverName = {});

/** The identifier prefix of a JACK client's ports ("jack:system"). */
inline constexpr const char* jackIdentifierPrefix = "jack:";

/** A JACK server's facts kept current by one client of ours that stays open: the rate and period follow
    the server's callbacks and the port counts are taken again after a port (un)registers, so the
    property service can answer every read without opening a client each time. The client has no ports,
    so no device list shows it.

    When the server shuts down the facts are gone; the client is closed by the next `facts` call (JACK
    forbids closing it from its own callback). A missing server is asked again at most every
    `retryInterval`, and only by calls that allow it: each failed connect makes libjack print to stderr.

    Threads: `facts` from any thread; JACK's callbacks on its notification thread. `mutex` guards the
    client, the facts and the retry time; the callbacks touch only atomics. */
class JackServerWatch
{
public:
    explicit JackServerWatch (std::string serverName = {});
    ~JackServerWatch();

    JackServerWatch (const JackServerWatch&) = delete;
    JackServerWatch& operator= (const JackServerWatch&) = delete;

    struct Facts
    {
        JackServerFacts server;
        std::string systemClient;                  // the client of the physical ports ("system"); empty: none
        int captureLatencyFrames = 0;              // the physical capture ports' largest latency
        int playbackLatencyFrames = 0;             // the physical playback ports' largest latency
    };

    /** The server's facts now; nothing while no server answers. mayConnect: a missing server may be
        asked again (when the last try is older than retryInterval). */
    std::optional<Facts> facts (bool mayConnect);

    static constexpr std::chrono::milliseconds retryInterval { 5000 };

private:
    bool connect();                 // mutex held
    void disconnect();              // mutex held
    void recountPorts();            // mutex held, connected

    static int sampleRateChanged (std::uint32_t rate, void* self);
    static int bufferSizeChanged (std::uint32_t frames, void* self);
    static void portRegistered (std::uint32_t port, int registered, void* self);
    static void serverShutDown (void* self);

    const std::string serverName;

    std::mutex mutex;
    void* client = nullptr;         // jack_client_t*, guarded by mutex
    Facts current;                  // guarded by mutex
    std::chrono::steady_clock::time_point lastTry {};
    bool tried = false;

    std::atomic<std::uint32_t> rate { 0 }, period { 0 };
    std::atomic<bool> portsChanged { false }, shutDown { false };
};
} // namespace RezovErizo::Platform::Audio

#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace RezovErizo::Testing
{
/** A JACK server of the test's own: `jackd -n <unique name> -d dummy -r 48000 -p 256` plus any further
    driver options, started at construction and stopped by its process id at destruction. Tests that use
    it carry the CTest label "jackhost".

    JACK's servers share one registry per machine, and a server starting or stopping can make clients of
    another one fail for a moment; the fixture therefore holds a machine-wide lock for its server's
    lifetime (one test server at a time), and tests ask again when a client is refused.

    The registry holds eight servers: when jackd refuses to start because the machine has
    that many ("Too many servers already active"), the fixture waits until one of the
    machine's JACK servers ends (or none runs, and a registry left full by killed servers
    is dropped) and starts again, for at most slotWaitMs in all; failure() then says why. */
class JackTestServer
{
public:
    explicit JackTestServer (std::vector<std::string> moreDriverOptions = {});
    ~JackTestServer();

    JackTestServer (const JackTestServer&) = delete;
    JackTestServer& operator= (const JackTestServer&) = delete;

    /** Whether the server answered a client after it started. */
    bool answered() const { return running; }
    const std::string& name() const { return serverName; }
    /** The server's name and, when it did not answer, why (jackd's own words among them). */
    const std::string& failure() const { return failureText; }

    static constexpr int slotWaitMs = 120000;
    static constexpr int answerWaitMs = 30000;

private:
    /** One start of jackd; true when it answers. Its output goes to outputPath. */
    bool startOnce (const std::vector<std::string>& args);
    std::string output() const;

    std::string serverName;
    std::string outputPath;
    std::string failureText;
    int lockFd = -1;
    pid_t pid = -1;
    bool running = false;
};
} // namespace RezovErizo::Testing

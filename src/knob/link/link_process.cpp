/*
 * Runs the link process from token to exit code. Control passes through four stages, each with its
 * own way out: read the token, connect to the parent, wait for the verdict on the build stamp,
 * relay in MainLoop. The channel's callbacks and the loop meet in SharedState and the Sink, whose
 * wake ends the loop's wait. Carriers are built early, but the loop that starts them is created
 * only after the stamps have matched.
 */
#include "knob/link/link_process.h"

#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_client.h"
#include "common/knob/knob_local_frame.h"
#include "knob/link/frame_handler.h"
#include "knob/link/link_shared_state.h"
#include "knob/link/main_loop.h"
#include "knob/link/orskel_diagnostics.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <memory>
#include <string>
#include <unistd.h>

namespace RezovErizo::Orskel
{
namespace
{
constexpr size_t tokenBytes = 16;
constexpr int probeTimeoutMs = 2000;
constexpr int sendDepth = 223;
constexpr int64_t stampPollMs = 2;

// Loops because a read may return fewer bytes than asked: 10 bytes first, then the remaining 6. A
// signal's interruption is retried; end of input or another error gives false, with the token
// perhaps partly filled.
bool readToken (int fd, uint8_t* token)
{
    size_t got = 0;
    while (got < tokenBytes)
    {
        const ssize_t n = ::read (fd, token + got, tokenBytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t> (n);
    }
    return true;
}

void sendFrame (KnobLocalClient& client, uint8_t type, const uint8_t* payload, size_t length)
{
    const auto frame = LocalFrame::makeFrame (type, 0, payload, length);
    client.send (frame.data(), frame.size()); // a frame that cannot go is lost; a lost channel shows as channelClosed
}

void destroyCarriers (CarrierTable& carriers)
{
    for (auto& carrier : carriers.entries)
        carrier.reset();
}
} // namespace

int runLinkProcess (const LinkProcessSetup& setup)
{
    uint8_t token[tokenBytes];
    if (! readToken (setup.tokenFd, token))
        return exitNoToken;

    // Kept for comparison: when a parent dies its child gets another parent id, and the loop's
    // check for a changed id rests on that.
    const pid_t parentPid = setup.parentPid();
    // Without this, writing to a pipe or socket whose other end has closed would kill the process
    // before it could stop its carriers.
    std::signal (SIGPIPE, SIG_IGN);
    diagnostic ("orskel: up, pid " + std::to_string (::getpid()));

    // Built first, destroyed last: the carriers and the channel's callbacks report into it.
    Sink relaySink;
    CarrierTable carriers;
    if (setup.buildCarriers)
        setup.buildCarriers (carriers, relaySink);

    SharedState shared;
    // Filled in before the client exists, so the frame handler already has a stamp to compare with
    // when the first frame arrives.
    KnobBuildStamp::copyBuildStamp (setup.stamp, shared.ownStamp);
    FrameHandler handler (shared, relaySink, carriers);
    auto client = std::make_unique<KnobLocalClient> (
        [&handler] (const uint8_t* bytes, size_t length) { handler.handle (bytes, length); },
        [&shared, &relaySink] {
            shared.channelClosed = true;
            relaySink.wake();
        },
        [] (const juce::String&) {}, probeTimeoutMs, sendDepth);
    // Room in the channel again: the loop sends what it holds.
    client->setOnRoom ([&relaySink] { relaySink.wake(); });

    bool connected = false;
    // A sleep follows the sixth failure too, so giving up takes 750 + 1500 + 3000 + 6000 + 12000 +
    // 22500 = 45750 ms besides the attempts themselves.
    for (int attempt = 0; attempt < 6 && ! connected; ++attempt)
    {
        juce::String error;
        connected = client->connect (error);
        if (! connected)
        {
            diagnostic ("orskel: connect failed (" + error.toStdString() + "), attempt " + std::to_string (attempt));
            setup.sleep (connectBackoffMs[attempt]);
        }
    }
    if (! connected)
    {
        diagnostic ("orskel: no parent channel \xe2\x80\x94 exiting");
        // The client goes first: its callbacks use the handler, which refers to the carrier table.
        client.reset();
        destroyCarriers (carriers);
        return exitNoChannel;
    }

    // 16 token bytes followed by the process id in 4 bytes make the 20.
    uint8_t hello[20];
    std::memcpy (hello, token, tokenBytes);
    LocalFrame::writeU32 (hello + tokenBytes, static_cast<uint32_t> (::getpid()));
    sendFrame (*client, LocalFrame::L_CHILD_HELLO, hello, sizeof (hello));
    sendFrame (*client, LocalFrame::L_BUILD_STAMP, shared.ownStamp, sizeof (shared.ownStamp));

    const int64_t stampSentAt = setup.clock();
    const char* refusal = nullptr;
    for (;;)
    {
        // The verdict is read before the clock and the closed flag, so a matching stamp seen in
        // this round wins even if the 5000 ms are just over.
        const int32_t verdict = shared.stampVerdict.load();
        if (verdict == SharedState::sameBuild)
            break;
        if (verdict == SharedState::anotherBuild)
            refusal = "orskel: the helper is ANOTHER BUILD \xe2\x80\x94 relaying nothing into it; exiting";
        else if (setup.clock() - stampSentAt > stampWaitMs - 1)
            refusal = "orskel: the helper sent no build stamp within 5000 ms (an older helper) \xe2\x80\x94 relaying nothing into "
                      "it; exiting";
        else if (shared.channelClosed.load())
            refusal = "orskel: the channel closed while waiting for the helper's build stamp \xe2\x80\x94 relaying nothing; exiting";
        if (refusal != nullptr)
        {
            diagnostic (refusal);
            client->close();
            destroyCarriers (carriers);
            client.reset();
            return exitNotThisBuild;
        }
        setup.sleep (stampPollMs);
    }

    diagnostic ("orskel: the helper is this build (" + std::string (KnobBuildStamp::textOf (shared.ownStamp))
                + ") \xe2\x80\x94 starting the carriers");
    // The loop keeps references to all of these and asks the client for its room, so the client
    // must outlive run().
    MainLoop loop (
        shared, relaySink, carriers, handler,
        [&client] (const uint8_t* bytes, size_t length) { client->send (bytes, length); }, setup.clock,
        [&setup, parentPid] { return setup.parentPid() != parentPid; }, {}, [&client] { return client->room(); });
    loop.firstStart();
    loop.run();

    diagnostic ("orskel: channel closed \xe2\x80\x94 stopping carriers");
    // Carriers stop while the sink and the channel still exist, since they may report until they
    // have stopped. Only then are the channel closed and the carriers destroyed.
    carriers.forEach ([] (OrskelTransport& carrier) { carrier.stop(); });
    client->close();
    destroyCarriers (carriers);
    client.reset();
    return exitNormally;
}
} // namespace RezovErizo::Orskel

#pragma once

#include "platform/socket_peer.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace velko::vasq
{
namespace wizardchannel
{
using ReplyFn = std::function<void (const juce::String& replyLine)>;
using Handler = std::function<void (const juce::String& requestLine, ReplyFn reply)>;

/** One request's way back from the message thread to the server thread. Shared by the server
    thread, the posted message and every copy of the reply function; the first reply wins. */
struct ReplySlot
{
    juce::WaitableEvent done { true }; // manual reset; signalled once the reply is stored
    juce::CriticalSection lock;        // guards reply and answered
    juce::String reply;
    bool answered = false;

    void answer (const juce::String& line);
};

/** Posts the handler's call to the message thread and returns at once; when the message thread
    no longer takes messages the slot is never answered. An empty handler answers an empty line. */
std::shared_ptr<ReplySlot> dispatch (const Handler& handler, const juce::String& requestLine);

constexpr int readBoundMs = 2000;
constexpr int writeBoundMs = 2000;
constexpr int replyBoundMs = 16000;
constexpr int insertRemovalReplyBoundMs = 136000;
constexpr std::size_t maxBufferedBytes = 65537;
} // namespace wizardchannel

/** The wizard channel as the application owns it. */
class WizardChannel
{
public:
    virtual ~WizardChannel() = default;
    virtual bool start (const juce::String& socketPath, wizardchannel::Handler handler, juce::String& error) = 0;
    virtual void stop() = 0;
};

/** The wizard channel served on a Unix-domain stream socket by the thread "Vasq wizard socket".

    The thread accepts one connection at a time, refuses a peer of another user, reads one
    request line, hands it to the message thread (dispatch), waits for the reply, writes it and
    closes. It never touches the hold or the controller. start and stop run on the message thread;
    the log function is called from the server thread. The wake pipe interrupts the thread's polls
    on stop; the fields below are written by start and stop only, while the thread does not run. */
class WizardChannelPosix final : public WizardChannel, private juce::Thread
{
public:
    explicit WizardChannelPosix (const juce::String& threadName = "Vasq wizard socket",
                                 std::function<void (const juce::String&)> logFn = {});
    ~WizardChannelPosix() override;

    bool start (const juce::String& socketPath, wizardchannel::Handler handler, juce::String& error) override;
    void stop() override;

    bool isServing() const { return isThreadRunning(); }

    /** Who is on the other end of a connection (SO_PEERCRED); false when it cannot be told.
        Set before start; a test replaces it to play a peer of another user, which the socket's
        mode 0600 keeps out on its own here. */
    std::function<bool (int connection, uid_t& uid)> peerUserId = RezovErizo::Platform::peerEffectiveUserId;

private:
    void run() override;
    void serve (int connection);
    void log (const juce::String& line) const;
    void closeAll();

    std::function<void (const juce::String&)> logFn;
    wizardchannel::Handler handler;
    juce::String path;
    int listenFd = -1;
    int wakeReadFd = -1, wakeWriteFd = -1;
    std::uint64_t socketInode = 0;
};
} // namespace velko::vasq

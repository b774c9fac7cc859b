#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A scriptable stand-in for the knob helper Tilmet on the local channel: serves
    "com.rezoverizo.knob.v1" in the runtime folder of the current environment (make a
    TempHome first), records every frame the instances send, and sends frames to them.

    By default it answers probes with {"ok": true}, answers every frame at once and
    answers an L_REGISTER with L_REGISTERED {instance id, 510}. Told to expect a link
    child (expectChild), it checks the child's hello and answers it with a build stamp
    as the real helper does (LinkChild starts the child as the helper does). Scripted otherwise:
    probes unanswered (a mute helper) or answered without "ok", replies held back, the
    connections closed.

    Any thread may call it; one mutex guards its state, and the channel's handlers run on
    its own serial queue. */
class FakeTilmet
{
public:
    FakeTilmet();
    ~FakeTilmet();

    FakeTilmet (const FakeTilmet&) = delete;
    FakeTilmet& operator= (const FakeTilmet&) = delete;

    /** False, with the reason in error(), when the service could not be bound. */
    bool isListening() const;
    const std::string& error() const noexcept { return failure; }

    enum class ProbeAnswer
    {
        ok,       // {"ok": true}
        notOk,    // an empty reply
        silence,  // no reply at all
    };
    void setProbeAnswer (ProbeAnswer answer);

    /** 0: L_REGISTER gets no answer; otherwise the instance id L_REGISTERED carries. */
    void setRegisteredId (uint32_t instanceId);

    /** While held, frames are recorded but not answered; releasing answers them all. */
    void holdReplies (bool hold);

    /** The frames received ("f" of every message but the probes), in order. */
    std::vector<std::vector<uint8_t>> frames() const;
    size_t frameCount() const;

    /** Connections accepted and not yet lost or closed. */
    int openConnections() const;
    int acceptedConnections() const;

    /** Sends bytes under "f" to the newest open connection, asking for a reply; false
        when there is none. Not checked, so that a test can send broken frames. */
    bool sendFrame (const std::vector<uint8_t>& frame);
    /** Replies the instances sent to our frames. */
    size_t repliesReceived() const;

    /** Closes every connection: to the instances the helper went away. */
    void closeConnections();

    // The link child's side. ------------------------------------------------------

    using Token = std::array<uint8_t, 16>;
    /** A start token as the helper makes one: 16 random bytes. */
    static Token randomToken();

    /** How a good L_CHILD_HELLO is answered: L_HELPER_STAMP with this build's stamp,
        with another build's, with 32 printable bytes and no zero byte, or not at all. */
    enum class StampAnswer
    {
        own,
        another,
        unterminated,
        silence,
    };
    void setStampAnswer (StampAnswer answer);

    /** Expects the link child with this token and process id: an L_CHILD_HELLO that is
        the first frame of its connection and carries both (from that very process) is
        answered with the stamp as set; any other hello closes its connection. */
    void expectChild (const Token& token, pid_t pid);
    int childHellosAccepted() const;
    int childHellosRefused() const;

    /** The recorded frames of one type, in order. */
    std::vector<std::vector<uint8_t>> framesOfType (uint8_t type) const;
    /** Steady-clock milliseconds at which each recorded frame arrived. */
    std::vector<int64_t> frameArrivalsMs() const;

    struct Core;

private:
    std::shared_ptr<Core> core;
    std::string failure;
};

/** The link child as Tilmet starts it: its path and no other argument, a pipe on its
    standard input for the token, standard output and error on the null device. With
    underMiddleProcess the child is started by a middle process of its own, whose death
    stands for the parent's (this process becomes the subreaper that inherits the child,
    so it can still collect its exit code). The destructor kills what still runs. */
class LinkChild
{
public:
    explicit LinkChild (const std::string& executable, bool underMiddleProcess = false);
    ~LinkChild();

    LinkChild (const LinkChild&) = delete;
    LinkChild& operator= (const LinkChild&) = delete;

    bool isRunning() const noexcept { return childPid > 0 && ! reaped; }
    pid_t pid() const noexcept { return childPid; }

    bool writeInput (const uint8_t* bytes, size_t size);
    void closeInput();

    /** The exit code, or -1 when it did not end within timeoutMs or ended by a signal. */
    int waitForExit (int timeoutMs);
    /** Steady-clock milliseconds at which waitForExit saw it end. */
    int64_t exitedAtMs() const noexcept { return exitedAt; }

    /** Kills the middle process: the child's parent is gone. */
    void killParent();

private:
    pid_t childPid = -1;
    pid_t middlePid = -1;
    int input = -1;
    bool reaped = false;
    int lastStatus = 0;
    int64_t exitedAt = 0;
};

/** Steady-clock milliseconds, the clock of frameArrivalsMs and exitedAtMs. */
int64_t steadyNowMs();
} // namespace RezovErizo::Testing

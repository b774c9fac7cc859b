#pragma once

#include <string>

namespace RezovErizo::Platform::Audio
{
/** A small process that puts the sound server back when the desktop host ends without doing it
    itself: killed, crashed, ended by the kernel's OOM killer, or stopped by a fault half-way
    through its start.

    Neither server removes a null sink module with the client that loaded it (PulseAudio keeps
    it, and so does pipewire-pulse), so the host's own connection cannot take the tap with it.
    The watch is forked at the very start of the program, while the process has one thread,
    and holds one end of a socket pair whose other end only the host holds (close-on-exec, so
    no program the host starts inherits it). The kernel closes the host's end however the host
    ends; the watch then reads the end of its stream. When the host had said it was about to make a tap
    (arm), the watch connects to the server, waits until the server has let the host's client
    go (so that every request the host had sent is done), and puts back what the host left: the
    default sink its tap replaced, every stream in the tap sink moved to it, the tap's module
    unloaded -- the same left-over clean-up a later start makes. A tap's sink that a restarting
    server lost leaves nothing to find: the watch also knows the user's default the last tap
    replaced, and gives it to the new server unless the host said it had nothing left to put
    back (disarm). Then it exits; unarmed, it exits at once. It runs in a session of its own, so that a signal to the host's process
    group (a terminal's Ctrl-C) does not take it along.

    Threads: start from main before any other thread exists; arm from any thread (one write to
    the socket, safe anywhere). */
struct PulseRestoreWatch
{
    /** Forks the watch; the host keeps the write end. Once per process; does nothing when it
        cannot fork or make the socket pair (the next start still cleans up). */
    static void start();

    /** Tells the watch that a tap is about to change the server, replacing the user's default
        userDefault (empty when none is known): from now on the end of the host means a
        clean-up. Called before the tap's module is loaded. */
    static void arm (const std::string& userDefault);
    /** Tells the watch that the host put everything back itself: no live tap and no user's
        default owed to a restarted server. The left-over clean-up still runs at the end. */
    static void disarm();
};
} // namespace RezovErizo::Platform::Audio

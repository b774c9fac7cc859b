#pragma once

namespace velko
{
/** JUCE's Linux web view runs WebKitGTK in a child process: a JUCE application restarts its own
    program with "--juce-gtkwebkitfork-child", which JUCE's main hands to the child's code.

    When the view goes, JUCE asks the child to quit, waits 1.5 s for it to leave, and then sends
    it SIGTERM and waits, on the message thread, until the child has exited: a child ended by
    the signal never counts, so the message thread would loop for good and the program hang
    when its window closes or it quits. A child slower than 1.5 s to quit is ordinary on a busy
    machine, so the child turns SIGTERM into an exit of its own.

    A program that crashes or is killed never asks: its child then reads the end of its closed
    channel over and over, a whole core each, until someone kills it. The child asks the kernel
    for SIGTERM when its parent goes, which the first call turns into an exit as well, and ends
    when its command channel loses its last writer.

    A parent that ends between the fork and the child's first request leaves the child with a
    reaper for a parent already, so the request is made in the fork itself too: a ForkScope,
    open while the web view is constructed (JUCE forks its child there), arms every process
    forked on that thread meanwhile right after the fork and ends it when its parent, noted just
    before the fork, is gone already. This also covers a plug-in's child, which JUCE runs in the
    forked host process without starting a program, so no main of ours sees it.

    The child's calls are made from main, before anything else runs in the process. */
struct WebViewChild
{
    /** The launch is JUCE's WebKit child of the program's web view. */
    static bool isLaunch (int argc, const char* const* argv);


    /** From now on SIGTERM ends the process with status 0. */
    static void exitOnTerminate();

    /** The process gets SIGTERM when its parent ends, and ends at once if the parent already
        has: the recorded parent, else the one at the call. The kernel ties this to the parent's
        thread that forked the process: JUCE forks its child on the message thread, which lives
        as long as the program. Called after exitOnTerminate. */
    static void exitWithParent();

    /** The process ends with status 0 as soon as the command channel JUCE hands it (the pipe
        whose descriptor is argv[2]) has no writer left, which also covers a parent whose
        signal never came. Nothing when argv[2] names no pipe. */
    static void exitWhenChannelCloses (int argc, const char* const* argv);

    /** Open from construction until end() or destruction, on the constructing thread only: a
        process forked on that thread meanwhile gets SIGTERM (an exit, as above) when its parent
        ends, and exits at once when the parent already has. */
    class ForkScope
    {
    public:
        ForkScope();
        ~ForkScope();
        ForkScope (const ForkScope&) = delete;
        ForkScope& operator= (const ForkScope&) = delete;
        void end();

    private:
        bool open = true;
    };
};
} // namespace velko

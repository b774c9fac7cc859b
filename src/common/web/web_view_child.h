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
    for SIGTERM when its parent goes, which the first call turns into an exit as well.

    Called from main, before anything else runs in the process. */
struct WebViewChild
{
    /** The launch is JUCE's WebKit child of the program's web view. */
    static bool isLaunch (int argc, const char* const* argv);

    /** From now on SIGTERM ends the process with status 0. */
    static void exitOnTerminate();

    /** The process gets SIGTERM when its parent ends, and ends at once if the parent already
        has since the process started. The kernel ties this to the parent's thread that forked
        the process: JUCE forks its child on the message thread, which lives as long as the
        program. Called after exitOnTerminate. */
    static void exitWithParent();
};
} // namespace velko

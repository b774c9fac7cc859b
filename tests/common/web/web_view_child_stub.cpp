// Stands in for JUCE's WebKit child of a web view: makes the same start-up calls as the
// programs' main (with JUCE's arguments when it is given them: "--juce-gtkwebkitfork-child" and
// the descriptor of its command channel), says so with one byte on its standard output, and
// then waits for good, as a child whose program went away without asking it to quit.

#include "common/web/web_view_child.h"

#include <unistd.h>

int main (int argc, char* argv[])
{
    velko::WebViewChild::exitOnTerminate();
    velko::WebViewChild::exitWithParent();
    velko::WebViewChild::exitWhenChannelCloses (argc, const_cast<const char**> (argv));
    const char ready = 'r';
    if (write (STDOUT_FILENO, &ready, 1) != 1)
        return 2;
    for (;;)
        pause();
}

// Stands in for JUCE's WebKit child of a web view: makes the same start-up calls as the
// programs' main, says so with one byte on its standard output, and then waits for good,
// as a child whose program went away without asking it to quit.

#include "common/web/web_view_child.h"

#include <unistd.h>

int main()
{
    velko::WebViewChild::exitOnTerminate();
    velko::WebViewChild::exitWithParent();
    const char ready = 'r';
    if (write (STDOUT_FILENO, &ready, 1) != 1)
        return 2;
    for (;;)
        pause();
}

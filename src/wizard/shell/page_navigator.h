#pragma once

#include "wizard/shell/page_navigation_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
/** The page's screens as the controller follows them: the current screen, when it was
    entered, and the rules of a screen change (which areas follow it, in which order, and
    when the measurement flow is entered and left), carried out through the host.

    Threads: every member belongs to the message thread. The host outlives this object. */
class PageNavigator
{
public:
    using Host = PageNavigationHost;

    explicit PageNavigator (Host& navigationHost) : host (navigationHost) {}

    /** The screen the page reported last; 0 before the first (the landing page). */
    int currentPage() const noexcept { return state.page; }

    /** The page reports that it shows this screen now (also when it already did). */
    void pageChanged (int page);

private:
    friend struct Testing::ControllerProbe;

    struct State
    {
        int page = 0;               // also known as currentPage
        double pageEnteredMs = 0.0; // high-resolution counter
    };

    Host& host;
    State state;

    JUCE_DECLARE_NON_COPYABLE (PageNavigator)
};
} // namespace RezovErizo::Wizard

#pragma once

#include "plugin/ui/host_window_record.h"

#include <atomic>
#include <memory>

namespace velko
{
class GuardedWebBrowser;
}

class RezovErizoWebEditor;

namespace RezovErizo
{
/** What one plug-in instance keeps of its page between editors: the web view (built once
    per editor, destroyed with the editor that attached it or, at teardown, on the message
    thread), the open editor and its place among the host's windows.

    Threads: the message thread, except activeEditor and the window record (atomics read
    anywhere). */
struct PageHostState
{
    PageHostState();
    ~PageHostState();

    std::unique_ptr<velko::GuardedWebBrowser> persistentBrowser;
    bool persistentBrowserCreated = false;
    /** The open editor: set by its constructor, cleared first by its destructor. */
    std::atomic<RezovErizoWebEditor*> activeEditor { nullptr };
    RezovErizo::HostWindowRecord hostWindowRecord;
};
} // namespace RezovErizo

#pragma once

#include "common/network/network_helper.h"

#include <mutex>
#include <utility>
#include <vector>

namespace RezovErizo
{
/** The headphone requests in flight in this process, each under the plug-in instance
    it runs for: an instance's teardown cancels its own requests (ending a blocked
    connection or read early), never another instance's. Each entry is the request's
    cancel token, which the request adds before it connects and removes when done.

    Threads: any; one mutex, held only to add, remove or cancel. */
class HeadphoneStreamRegistry
{
public:
    using CancelToken = Wizard::NetworkHelper::CancelToken;

    static HeadphoneStreamRegistry& instance();

    void add (const void* owner, CancelToken* token);
    void remove (CancelToken* token);
    /** Cancels every request of the owner. */
    void cancelStreamsOf (const void* owner);

private:
    std::mutex mutex;
    std::vector<std::pair<const void*, CancelToken*>> entries;
};
} // namespace RezovErizo

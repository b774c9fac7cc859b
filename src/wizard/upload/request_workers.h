#pragma once

#include "common/network/network_helper.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo::Wizard
{
/** The detached request threads of one owner, ended with it. A thread holds a ticket for
    as long as it uses what its owner only lends it (the logger, the service's address);
    the ticket carries the request's own cancel token. The owner's destruction cancels
    every ticket's request and waits until each ticket is given back, so no thread logs
    into a logger that went with the wizard.

    Threads: start and the destructor on the owner's thread (the message thread); a
    ticket is given back on any thread. The shared state's mutex guards the open flag and
    the list of tokens in flight. */
class RequestWorkers
{
    struct Shared;

public:
    /** Held by one request thread; given back when the last copy goes. */
    class Ticket
    {
    public:
        explicit Ticket (std::shared_ptr<Shared> shared);
        ~Ticket();
        NetworkHelper::CancelToken* cancelToken() noexcept { return &token; }

        Ticket (const Ticket&) = delete;
        Ticket& operator= (const Ticket&) = delete;

    private:
        std::shared_ptr<Shared> shared;
        NetworkHelper::CancelToken token;
    };

    /** How long the destructor waits for cancelled requests to come back. */
    static constexpr int shutdownWaitMs = 10000;

    RequestWorkers();
    ~RequestWorkers();

    /** A ticket for one thread; null once the owner is going. */
    std::shared_ptr<Ticket> start();

    /** Tickets not given back yet. */
    int running() const;

    /** Cancels every request in flight and waits up to timeoutMs for the tickets; false
        when some are still out. No ticket is given out afterwards. */
    bool cancelAndWait (int timeoutMs);

    RequestWorkers (const RequestWorkers&) = delete;
    RequestWorkers& operator= (const RequestWorkers&) = delete;

private:
    struct Shared
    {
        mutable std::mutex mutex;
        std::condition_variable idle;
        bool open = true;                                 // guarded by mutex
        std::vector<NetworkHelper::CancelToken*> running; // guarded by mutex
    };

    std::shared_ptr<Shared> shared;
};
} // namespace RezovErizo::Wizard

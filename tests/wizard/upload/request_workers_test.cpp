// The request threads of a wizard collaborator end with it: a request held by the service
// is cancelled, and the owner's destruction returns only once the thread gave its ticket
// back (after that the thread may no longer log into the wizard's logger).

#include "support/standin_service.h"
#include "support/wait_until.h"

#include "wizard/upload/request_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace RezovErizo::Testing
{
using Wizard::NetworkHelper;
using Wizard::RequestWorkers;

TEST (RequestWorkers, ClosingCancelsTheRequestInFlightAndWaitsForItsThread)
{
    StandinService standin;
    ASSERT_TRUE (standin.start());
    standin.script ("GET", "/held", { StandinAnswer::hanging() });

    auto workers = std::make_unique<RequestWorkers>();
    auto ticket = workers->start();
    ASSERT_NE (ticket, nullptr);
    std::atomic<bool> returned { false };
    NetworkHelper::Response response;
    std::thread thread ([ticket = std::move (ticket), url = juce::String (standin.baseUrl()) + "/held", &response, &returned] {
        response = NetworkHelper::getWithAuth (url, "t", 60000, nullptr, ticket->cancelToken());
        returned = true;
    });
    ASSERT_TRUE (waitUntil ([&] { return ! standin.requests ("GET", "/held").empty(); }));
    EXPECT_EQ (workers->running(), 1);

    workers.reset();
    EXPECT_TRUE (returned.load()) << "the owner went while its request thread still ran";
    EXPECT_EQ (response.statusCode, 0);
    EXPECT_EQ (response.error, NetworkHelper::cancelledError);
    thread.join();
}

TEST (RequestWorkers, NoTicketOnceClosedAndATicketStillOutIsReported)
{
    RequestWorkers workers;
    auto ticket = workers.start();
    ASSERT_NE (ticket, nullptr);
    EXPECT_FALSE (workers.cancelAndWait (0));
    EXPECT_TRUE (ticket->cancelToken()->isCancelled());
    EXPECT_EQ (workers.start(), nullptr);
    ticket.reset();
    EXPECT_EQ (workers.running(), 0);
    EXPECT_TRUE (workers.cancelAndWait (0));
}
} // namespace RezovErizo::Testing

#pragma once

#include "cloud_test_support.h"
#include "recording_cloud_host.h"

#include "support/message_thread.h"

namespace RezovErizo::Testing
{
/** A cloud test whose services run on a recording host: teardown waits for the host's
    workers and the messages they post, three rounds, since a worker's post may start
    another worker. */
class HostedCloudTest : public CloudTest
{
protected:
    void TearDown() override
    {
        settle();
        CloudTest::TearDown();
    }

    /** Waits for the workers and the messages they post; a worker still running fails
        the test. */
    void settle()
    {
        for (int pass = 0; pass < 3; ++pass)
        {
            ASSERT_TRUE (host.waitForWorkers());
            flushMessages();
        }
    }

    RecordingCloudHost host;
};
} // namespace RezovErizo::Testing

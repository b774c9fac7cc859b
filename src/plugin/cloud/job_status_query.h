#pragma once

#include "common/network/network_helper.h"
#include "plugin/cloud/calibration_cloud_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The page's poll of a re-optimisation job ("getJobStatus"): one query per call on
    a worker, its outcome as "onJobStatus" ({ok, jobId, status, progress,
    errorMessage} on a 2xx answer; {ok false, jobId, status "unknown", progress 0,
    errorCode[, errorMessage]} otherwise). No state survives a query.

    Threads: requestJobStatus on the message thread; the query on a worker counted by
    the instance, reporting back through a host post. */
class JobStatusQuery
{
public:
    static constexpr const char* statusEvent = "onJobStatus";
    static constexpr const char* statusPath = "/api/jobs/";
    static constexpr int requestTimeoutMs = 20000;

    explicit JobStatusQuery (CalibrationCloudHost& hostToUse) : host (hostToUse) {}

    void requestJobStatus (const juce::String& jobId);

    /** The service's status address of a job (the id as one path segment). Any thread. */
    static juce::String statusAddress (const juce::String& jobId);

    /** Teardown: the query in flight ends. Any thread. */
    void cancelRequests() { requests.cancel(); }

private:
    void runQuery (const juce::String& jobId);
    void pushJobStatusFailure (const juce::String& jobId, const juce::String& code);

    CalibrationCloudHost& host;
    Wizard::NetworkHelper::CancelToken requests;
};
} // namespace RezovErizo

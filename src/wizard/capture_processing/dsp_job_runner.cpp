#include "wizard/capture_processing/dsp_job_runner.h"

#include "common/diagnostics/wizard_debug_logger.h"

#include <exception>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int captureLogChannel = 1;
} // namespace

DspJobRunner::DspJobRunner (WizardDebugLogger* log) : logger (log) {}

DspJobRunner::~DspJobRunner()
{
    // Every job sees the bumped generation through its cancel token and ends soon; the wait
    // has no limit, so the pool's own stop never meets a running job (JUCE would kill it).
    bump();
    dspPool.removeAllJobs (true, -1);
}

void DspJobRunner::shutdown (int waitMs)
{
    bump();
    dspPool.removeAllJobs (true, waitMs);
}

void DspJobRunner::run (Job job, std::function<void()> completion, bool announce)
{
    ++dspJobsInFlight;
    const int jobGeneration = dspGeneration.load();
    if (announce && hooks.announce)
        hooks.announce (true);

    juce::WeakReference<DspJobRunner> self (this);
    std::atomic<int>* counter = &dspGeneration;
    WizardDebugLogger* log = logger;
    dspPool.addJob ([self, counter, log, jobGeneration, announce, job = std::move (job), completion = std::move (completion)] {
        // The counter lives in the runner, whose shutdown waits for this job before it goes.
        if (counter->load() == jobGeneration && job)
        {
            try
            {
                job (DspCancelToken { counter, jobGeneration });
            }
            catch (const std::exception& e)
            {
                if (log != nullptr)
                    log->log (WizardDebugLogger::error, captureLogChannel, "WebWizard: DSP job threw: " + juce::String (e.what()));
            }
            catch (...)
            {
                if (log != nullptr)
                    log->log (WizardDebugLogger::error, captureLogChannel, "WebWizard: DSP job threw a non-std exception");
            }
        }
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            return;
        juce::MessageManager::callAsync ([self, jobGeneration, announce, completion] {
            if (auto* runner = self.get())
                runner->finish (jobGeneration, announce, completion);
        });
    });
}

void DspJobRunner::finish (int jobGeneration, bool announce, const std::function<void()>& completion)
{
    juce::WeakReference<DspJobRunner> self (this);
    --dspJobsInFlight;
    if (announce && hooks.announce)
        hooks.announce (false);
    if (dspJobsInFlight == 0)
        runDeferredMaintenance();
    if (self == nullptr)
        return;

    if (jobGeneration == dspGeneration.load() && completion)
        completion();
    if (self == nullptr || dspJobsInFlight != 0)
        return;

    // Taken over first: a notice's delivery may queue another (it then waits for the next idle point).
    const auto notices = std::move (queuedSweepNotices);
    queuedSweepNotices.clear();
    for (const auto& reason : notices)
        if (hooks.deliverNotice)
            hooks.deliverNotice (reason);
}

void DspJobRunner::runDeferredMaintenance()
{
    for (int i = 0; i < deferredKinds; ++i)
    {
        if (! deferred[(size_t) i])
            continue;
        deferred[(size_t) i] = false;
        if (hooks.maintain)
            hooks.maintain (static_cast<Deferred> (i));
    }
}

bool DspJobRunner::deferIfBusy (Deferred what)
{
    if (dspJobsInFlight == 0)
        return false;
    bump();
    setDeferred (what);
    return true;
}
} // namespace RezovErizo::Wizard

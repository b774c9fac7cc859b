// A host's audio thread cancelled while it runs the processor's block: libjack cancels a
// client's process thread (pthread_cancel, of asynchronous type) when the client closes, and
// with an engine that overruns its cycle that thread is inside the block most of the time.
// glibc carries the cancellation out by unwinding the thread, which out of a noexcept function
// ends the process (std::terminate) and through a catch (...) that swallows it aborts it. Here
// the thread is held inside the block where a cancellation would act: waiting for its tail
// job, whose workers the test holds in a signal handler. It is cancelled there; then the
// workers go on. The block must run to its end, the thread must end after it, the process
// must live, and the processor must be torn down.

#include "processor_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using namespace std::chrono_literals;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
/** Blocks before the workers are held: the responses' 2048-sample tail posts a job every 8
    blocks and collects it 8 blocks later, so from here on one is always outstanding. */
constexpr int kWarmBlocks = 40;
constexpr int kHoldSignal = SIGUSR2;

std::atomic<bool> workersReleased { false };
std::atomic<int> workersHeld { 0 };

/** The hold: the worker sleeps in the handler until the test lets it go. Only calls that
    are safe in a signal handler. */
void holdWorker (int)
{
    workersHeld.fetch_add (1);
    while (! workersReleased.load())
    {
        const timespec pause { 0, 1000000 };
        nanosleep (&pause, nullptr);
    }
    workersHeld.fetch_sub (1);
}

std::string readSmallFile (const std::string& path)
{
    std::ifstream in (path);
    std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
    return text;
}

/** The process's threads named like the engine's tail workers. */
std::vector<pid_t> tailWorkerThreads()
{
    std::vector<pid_t> found;
    if (auto* tasks = opendir ("/proc/self/task"))
    {
        while (auto* entry = readdir (tasks))
        {
            if (entry->d_name[0] == '.')
                continue;
            auto name = readSmallFile (std::string ("/proc/self/task/") + entry->d_name + "/comm");
            while (! name.empty() && name.back() == '\n')
                name.pop_back();
            if (name == "velko-tail")
                found.push_back (static_cast<pid_t> (std::stol (entry->d_name)));
        }
        closedir (tasks);
    }
    return found;
}

/** The scheduler's state letter of one of the process's threads ('S': asleep). */
char threadState (pid_t tid)
{
    const auto stat = readSmallFile ("/proc/self/task/" + std::to_string (tid) + "/stat");
    const auto close = stat.rfind (')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

/** Whether a signal sent to one of the process's threads has not reached it yet. */
bool signalPendingFor (pid_t tid)
{
    const auto status = readSmallFile ("/proc/self/task/" + std::to_string (tid) + "/status");
    const auto at = status.find ("SigPnd:");
    return at != std::string::npos && std::stoull (status.substr (at + 7), nullptr, 16) != 0;
}

/** The host's audio thread: blocks one after the other, a cancellation point between them
    (where libjack's thread waits for its next cycle). */
struct AudioThread
{
    std::function<void (juce::AudioBuffer<float>&)> block;
    bool asynchronous = false; // cancelled at once wherever it is, as libjack's thread
    juce::AudioBuffer<float> buffer { 2, kBlock };
    std::atomic<pid_t> tid { 0 };
    std::atomic<int> started { 0 };
    std::atomic<int> finished { 0 };
    std::atomic<bool> unwound { false };
    pthread_t thread {};

    static void* run (void* self)
    {
        auto& audio = *static_cast<AudioThread*> (self);
        struct UnwindMark
        {
            std::atomic<bool>& mark;
            ~UnwindMark() { mark.store (true); }
        } const unwindMark { audio.unwound };
        audio.tid.store (static_cast<pid_t> (syscall (SYS_gettid)));
        if (audio.asynchronous)
            pthread_setcanceltype (PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        for (int b = 0;; ++b)
        {
            for (int c = 0; c < 2; ++c)
                for (int j = 0; j < kBlock; ++j)
                    audio.buffer.setSample (c, j, (float) ((b * kBlock + j) % 97) / 97.0f - 0.5f);
            audio.started.fetch_add (1);
            audio.block (audio.buffer);
            audio.finished.fetch_add (1);
            pthread_testcancel();
        }
        return nullptr;
    }
};

/** Ends the call within the bound, or says it hung (the call is then left running). */
bool endsWithin (std::function<void()> call, std::chrono::seconds bound)
{
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread ([call = std::move (call), done] {
        call();
        done->set_value();
    }).detach();
    return ended.wait_for (bound) == std::future_status::ready;
}

struct Case
{
    const char* name;
    /** Runs one block on the audio thread. */
    void (*block) (RezovErizoProcessor&, juce::AudioBuffer<float>&);
    /** The thread's cancellation is asynchronous: it acts as the entry's block ends, before
        the thread counts the block finished. */
    bool asynchronous;
};

class CancelledAudioThread : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        struct sigaction action {};
        action.sa_handler = holdWorker;
        sigemptyset (&action.sa_mask);
        ASSERT_EQ (sigaction (kHoldSignal, &action, &previousAction), 0);
        workersReleased = false;
    }

    void TearDown() override
    {
        workersReleased = true;
        waitUntil ([] { return workersHeld.load() == 0; });
        sigaction (kHoldSignal, &previousAction, nullptr);
    }

    struct sigaction previousAction {};
};

void throughTheHostEntry (RezovErizoProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    runBlock (processor, buffer);
}

void belowTheHostEntry (RezovErizoProcessor& processor, juce::AudioBuffer<float>& buffer)
{
    processor.core().processBlock (buffer);
}

// The host's own road into the block (the processor's processBlock override, which the LV2
// wrapper's run and the desktop host's hosted processor call), on a thread of deferred
// cancellation and on one of asynchronous cancellation as libjack's; and the engine's block
// below the entry, where the cancellation reaches the wait for the tail job itself.
const Case cases[] = {
    { "ThroughTheHostEntry", throughTheHostEntry, false },
    { "ThroughTheHostEntryOnAThreadCancelledAsynchronously", throughTheHostEntry, true },
    { "InTheEngineBlockBelowTheEntry", belowTheHostEntry, false },
};

TEST_P (CancelledAudioThread, EndsAfterItsBlockAndTheProcessorTearsDown)
{
    ProcessorPtr processor = makeProcessor (ChannelVariant::plain);
    processor->prepareToPlay (kRate, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (longImpulseResponseCalibration()).wasOk());
    flushMessages();

    AudioThread audio;
    audio.block = [&processor, block = GetParam().block] (juce::AudioBuffer<float>& buffer) { block (*processor, buffer); };
    audio.asynchronous = GetParam().asynchronous;
    ASSERT_EQ (pthread_create (&audio.thread, nullptr, &AudioThread::run, &audio), 0);
    // Should a step fail, the workers go on and the thread ends before the processor goes.
    struct Ending
    {
        AudioThread& audio;
        bool joined = false;
        ~Ending()
        {
            workersReleased = true;
            if (! joined)
            {
                pthread_cancel (audio.thread);
                pthread_join (audio.thread, nullptr);
            }
        }
    } ending { audio };
    ASSERT_TRUE (waitUntil ([&] { return audio.started.load() > kWarmBlocks; }, 60000)) << "the blocks did not run";
    ASSERT_EQ (processor->core().audioPath.getBlockStatus(), AudioBlockPath::BlockStatus::Processing);

    // Hold every tail worker, then wait until the audio thread sleeps inside a block: the
    // only sleep a block has is its wait for a tail job that is not done.
    const auto workers = tailWorkerThreads();
    ASSERT_FALSE (workers.empty()) << "the responses' tail runs on no worker";
    for (const auto worker : workers)
        ASSERT_EQ (syscall (SYS_tgkill, getpid(), worker, kHoldSignal), 0);
    ASSERT_TRUE (waitUntil ([&] { return workersHeld.load() == (int) workers.size(); }));
    const auto tid = audio.tid.load();
    ASSERT_TRUE (waitUntil ([&] { return audio.started.load() > audio.finished.load() && threadState (tid) == 'S'; }, 60000))
        << "the block did not wait for its tail job";
    const int inBlock = audio.started.load();
    // The held block has not metered its output yet: it does so at its end.
    for (int c = 0; c < 2; ++c)
        (void) processor->core().audioPath.takeOutputPeak (c);

    // The cancellation, while the thread waits in the block; a cancellation that acts there
    // has its signal delivered at once (and the process ends): none is left pending.
    ASSERT_EQ (pthread_cancel (audio.thread), 0);
    ASSERT_TRUE (waitUntil ([&] { return ! signalPendingFor (tid); }));
    EXPECT_EQ (audio.started.load(), inBlock);
    EXPECT_EQ (audio.finished.load(), inBlock - 1) << "the block ended while its tail job was held";

    workersReleased = true;
    ending.joined = true;
    if (! endsWithin ([&audio] { pthread_join (audio.thread, nullptr); }, 60s))
    {
        (void) processor.release(); // still in use by the thread that did not end
        FAIL() << "the cancelled thread did not end";
    }
    EXPECT_TRUE (audio.unwound.load());
    EXPECT_EQ (audio.started.load(), inBlock) << "the thread began a block after its cancellation";
    EXPECT_EQ (audio.finished.load(), GetParam().asynchronous ? inBlock - 1 : inBlock);
    const float peak = std::max (processor->core().audioPath.takeOutputPeak (0), processor->core().audioPath.takeOutputPeak (1));
    EXPECT_GT (peak, 0.0f) << "the block the cancellation came in did not run to its end";
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), AudioBlockPath::BlockStatus::Processing);

    auto* const owned = processor.release();
    EXPECT_TRUE (endsWithin ([owned] { ProcessorPtr { owned }.reset(); }, 60s)) << "the processor's teardown did not end";
}

INSTANTIATE_TEST_SUITE_P (Processor, CancelledAudioThread, ::testing::ValuesIn (cases),
                          [] (const ::testing::TestParamInfo<Case>& info) { return std::string (info.param.name); });
} // namespace

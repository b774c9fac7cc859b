/*
 * Exercises the compute layer on a real OpenCL device: buffers, copies, fills, kernels built from
 * source, completion handlers and error reports. Each test gets its own device and queue, encodes
 * commands into a command buffer, commits it and waits for the end. Results are read through
 * shared buffers, since private ones give the host no pointer. Commands take effect in the order
 * they were encoded, and many tests rely on that to check one command with the next.
 */
#include "platform/gpu_test_device.h"

#include "platform/gpu_compute.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace RezovErizo::Platform
{
namespace
{
// An upper bound that keeps a hung device from blocking the run; a wait ends as soon as the work
// does.
constexpr int kCompletionTimeoutMs = 20000;

// scale_add writes input * scale + 1 and returns early for items at or past count, because whole
// groups can reach beyond the data. In record_grid just the first work item writes, so the two
// values have a single writer.
const char* const kKernelSource = R"(
typedef struct { uint count; float scale; } ScalePush;

kernel void scale_add (global const float* input, global float* output, const ScalePush push)
{
    const uint i = get_global_id (0);
    if (i >= push.count)
        return;
    output[i] = fma (input[i], push.scale, 1.0f);
}

kernel void record_grid (global uint* out)
{
    if (get_global_id (0) == 0)
    {
        out[0] = get_num_groups (0);
        out[1] = get_local_size (0);
    }
}
)";

// Handed to the kernel as raw bytes, so the order and sizes of the fields must match the struct of
// the same name in the kernel source: two 4-byte values, 8 bytes in all.
struct ScalePush
{
    std::uint32_t count;
    float scale;
};

class GpuComputeTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, so the tests use device and queue
    // without checking them again.
    void SetUp() override
    {
        device = Testing::openTestDevice();
        ASSERT_NE (device, nullptr);
        queue = device->newCommandQueue();
        ASSERT_NE (queue, nullptr);
    }

    std::shared_ptr<GpuBuffer> sharedFloats (std::size_t count)
    {
        auto buffer = device->newBuffer (count * sizeof (float), GpuStorageMode::Shared);
        // ASSERT_NE would not compile here, as it returns without a value; a caller still receives
        // the null pointer.
        EXPECT_NE (buffer, nullptr);
        return buffer;
    }

    // For shared buffers only: a private buffer's contents pointer is null.
    static float* floatsOf (const std::shared_ptr<GpuBuffer>& buffer) { return static_cast<float*> (buffer->getContents()); }

    std::shared_ptr<GpuLibrary> compileTestLibrary()
    {
        juce::String errorText;
        // The compiler's message goes into the failure output, as a null library alone would not
        // tell what was wrong with the source.
        auto library = device->newLibraryWithSource (kKernelSource, errorText);
        EXPECT_NE (library, nullptr) << errorText;
        return library;
    }

    /** Commits and waits; the final status. */
    static GpuCommandStatus run (GpuCommandBuffer& commandBuffer)
    {
        // After this the command buffer takes no more commands or handlers, so a test must have
        // encoded everything before calling run.
        commandBuffer.commit();
        EXPECT_TRUE (commandBuffer.waitUntilCompleted (kCompletionTimeoutMs));
        return commandBuffer.status();
    }

    std::shared_ptr<GpuComputeDevice> device;
    std::shared_ptr<GpuCommandQueue> queue;
};

TEST_F (GpuComputeTest, BuffersReportTheirStorageAndOnlySharedOnesHaveContents)
{
    const auto shared = device->newBuffer (100, GpuStorageMode::Shared, GpuCpuCacheMode::WriteCombined);
    const auto priv = device->newBuffer (100, GpuStorageMode::Private, GpuCpuCacheMode::WriteCombined);

    ASSERT_NE (shared, nullptr);
    ASSERT_NE (priv, nullptr);
    EXPECT_EQ (shared->getLength(), 100u);
    EXPECT_EQ (shared->getStorageMode(), GpuStorageMode::Shared);
    EXPECT_EQ (shared->getCpuCacheMode(), GpuCpuCacheMode::WriteCombined);
    ASSERT_NE (shared->getContents(), nullptr);
    const auto* bytes = static_cast<const unsigned char*> (shared->getContents());
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ (bytes[i], 0) << "shared buffers start zeroed";

    EXPECT_EQ (priv->getStorageMode(), GpuStorageMode::Private);
    // The requested write-combined mode is not kept for private storage, which the host cannot map
    // through getContents.
    EXPECT_EQ (priv->getCpuCacheMode(), GpuCpuCacheMode::DefaultCache);
    EXPECT_EQ (priv->getContents(), nullptr);

    // A length of zero and the managed mode are both refused with a null result, not an exception.
    EXPECT_EQ (device->newBuffer (0, GpuStorageMode::Shared), nullptr);
    EXPECT_EQ (device->newBuffer (64, GpuStorageMode::Managed), nullptr);
}

TEST_F (GpuComputeTest, DataRoundTripsThroughPrivateMemoryWithCopiesAtOffsets)
{
    constexpr std::size_t count = 1000;
    const auto source = sharedFloats (count);
    const auto back = sharedFloats (count);
    const auto priv = device->newBuffer (count * sizeof (float), GpuStorageMode::Private);
    ASSERT_NE (priv, nullptr);

    for (std::size_t i = 0; i < count; ++i)
        floatsOf (source)[i] = static_cast<float> (i) * 0.5f - 7.0f;

    auto commandBuffer = queue->commandBuffer();
    EXPECT_TRUE (commandBuffer->copyBuffer (*source, 0, *priv, 0, count * sizeof (float)));
    // Offsets are in bytes: 16 is float 4 of the private buffer and 32 is float 8 of the target.
    // The 100 floats therefore land in places 8 to 107.
    EXPECT_TRUE (commandBuffer->copyBuffer (*priv, 16, *back, 32, 100 * sizeof (float)));
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Completed);

    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_EQ (floatsOf (back)[8 + i], floatsOf (source)[4 + i]) << i;
    // Places 0 and 108 lie outside the copied range and keep the zeros that shared buffers start
    // with.
    EXPECT_EQ (floatsOf (back)[0], 0.0f);
    EXPECT_EQ (floatsOf (back)[108], 0.0f);

    // The host's later writes reach the next command buffer.
    floatsOf (source)[4] = 1234.5f;
    auto second = queue->commandBuffer();
    EXPECT_TRUE (second->copyBuffer (*source, 0, *priv, 0, count * sizeof (float)));
    // One float is enough here: source[4] travels through byte 16 of the private buffer to
    // back[8].
    EXPECT_TRUE (second->copyBuffer (*priv, 16, *back, 32, sizeof (float)));
    EXPECT_EQ (run (*second), GpuCommandStatus::Completed);
    EXPECT_EQ (floatsOf (back)[8], 1234.5f);
}

TEST_F (GpuComputeTest, FillSetsTheRangeAndNothingElse)
{
    const auto buffer = device->newBuffer (64, GpuStorageMode::Shared);
    const auto priv = device->newBuffer (64, GpuStorageMode::Private);
    ASSERT_NE (buffer, nullptr);
    ASSERT_NE (priv, nullptr);

    auto commandBuffer = queue->commandBuffer();
    EXPECT_TRUE (commandBuffer->fillBuffer (*priv, 0, 64, 0x11));
    // Laid over the first fill, so the order of the two matters. The length of 31 is odd on
    // purpose of the check: bytes 16 to 46 change and byte 47 keeps 0x11.
    EXPECT_TRUE (commandBuffer->fillBuffer (*priv, 16, 31, 0xab));
    EXPECT_TRUE (commandBuffer->copyBuffer (*priv, 0, *buffer, 0, 64));
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Completed);

    const auto* bytes = static_cast<const unsigned char*> (buffer->getContents());
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ (bytes[i], i >= 16 && i < 47 ? 0xab : 0x11) << i;
}

TEST_F (GpuComputeTest, KernelCompiledFromSourceRunsBetweenCopiesInEncodingOrder)
{
    constexpr std::uint32_t count = 1000;
    const auto library = compileTestLibrary();
    ASSERT_NE (library, nullptr);
    EXPECT_TRUE (library->hasFunction ("scale_add"));
    const auto pipeline = library->newComputePipeline ("scale_add");
    ASSERT_NE (pipeline, nullptr);
    // The dispatch below asks for groups of 256, so the pipeline has to allow at least that many.
    EXPECT_GE (pipeline->getMaxThreadsPerThreadgroup(), 256u);

    const auto upload = sharedFloats (count);
    const auto download = sharedFloats (count);
    const auto input = device->newBuffer (count * sizeof (float), GpuStorageMode::Private);
    const auto output = device->newBuffer (count * sizeof (float), GpuStorageMode::Private);
    for (std::uint32_t i = 0; i < count; ++i)
        floatsOf (upload)[i] = static_cast<float> (i);

    const ScalePush push { count, 2.0f };
    // The position in this array is the kernel's argument index, and the push data follows as the
    // last argument.
    const std::array<const GpuBuffer*, 2> bindings { input.get(), output.get() };
    auto commandBuffer = queue->commandBuffer();
    // Zeroes the output first, so stale memory cannot pass for a result; every expected value is
    // at least 1.
    EXPECT_TRUE (commandBuffer->fillBuffer (*output, 0, count * sizeof (float), 0));
    EXPECT_TRUE (commandBuffer->copyBuffer (*upload, 0, *input, 0, count * sizeof (float)));
    // The group count is rounded up: (1000 + 255) / 256 gives 4 groups, or 1024 items. The last 24
    // lie past the buffers and are stopped by the kernel's check against count.
    EXPECT_TRUE (commandBuffer->dispatchThreadgroups (*pipeline, bindings, &push, sizeof (push), (count + 255) / 256, 256));
    EXPECT_TRUE (commandBuffer->copyBuffer (*output, 0, *download, 0, count * sizeof (float)));
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Completed) << commandBuffer->errorText();

    // For i = 3 the kernel gives 3 * 2 + 1 = 7. These values are small whole numbers that a float
    // holds exactly, so an exact comparison is right.
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_EQ (floatsOf (download)[i], 2.0f * static_cast<float> (i) + 1.0f) << i;
}

TEST_F (GpuComputeTest, DispatchRunsWholeThreadgroupsOfTheAskedWidth)
{
    const auto library = compileTestLibrary();
    ASSERT_NE (library, nullptr);
    const auto pipeline = library->newComputePipeline ("record_grid");
    ASSERT_NE (pipeline, nullptr);
    const auto grid = device->newBuffer (2 * sizeof (std::uint32_t), GpuStorageMode::Shared);

    const std::array<const GpuBuffer*, 1> bindings { grid.get() };
    auto commandBuffer = queue->commandBuffer();
    // The last two arguments are the number of groups and the width of each, not a total item
    // count. This kernel has no push parameter, hence the null pointer with size 0.
    EXPECT_TRUE (commandBuffer->dispatchThreadgroups (*pipeline, bindings, nullptr, 0, 3, 128));
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Completed);

    const auto* values = static_cast<const std::uint32_t*> (grid->getContents());
    EXPECT_EQ (values[0], 3u);
    EXPECT_EQ (values[1], 128u);
}

TEST_F (GpuComputeTest, CompileErrorsComeBackWithTheCompilersLog)
{
    juce::String errorText;
    const auto library = device->newLibraryWithSource ("kernel void broken (global float* x) { x[0] = undeclared_name; }", errorText);

    EXPECT_EQ (library, nullptr);
    // The text opens with the failing status by name and then carries the compiler's log, which
    // names the unknown identifier.
    EXPECT_TRUE (errorText.startsWith ("compilation failed: CL_BUILD_PROGRAM_FAILURE")) << errorText;
    EXPECT_TRUE (errorText.contains ("undeclared_name")) << errorText;
}

TEST_F (GpuComputeTest, LibraryTellsAMissingFunctionFromAPipeline)
{
    const auto library = compileTestLibrary();
    ASSERT_NE (library, nullptr);

    juce::String failure;
    EXPECT_FALSE (library->hasFunction ("no_such_kernel"));
    // The failure text is an optional out parameter; other tests leave it out.
    EXPECT_EQ (library->newComputePipeline ("no_such_kernel", &failure), nullptr);
    EXPECT_TRUE (failure.contains ("no function no_such_kernel")) << failure;
}

TEST_F (GpuComputeTest, CompletedHandlersRunInOrderWithTheFinalStatus)
{
    const auto buffer = sharedFloats (16);
    std::mutex mutex;
    std::vector<std::pair<int, GpuCommandStatus>> calls;

    auto commandBuffer = queue->commandBuffer();
    EXPECT_EQ (commandBuffer->status(), GpuCommandStatus::NotEnqueued);
    // The 16 floats are 64 bytes, so this fills the whole buffer.
    EXPECT_TRUE (commandBuffer->fillBuffer (*buffer, 0, 64, 0));
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE (commandBuffer->addCompletedHandler ([&, i] (GpuCommandStatus status, GpuCommandError error)
        {
            EXPECT_EQ (error, GpuCommandError::None);
            // The mutex lets a handler run on a thread other than the test's.
            const std::lock_guard<std::mutex> lock (mutex);
            calls.emplace_back (i, status);
        }));

    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Completed);
    EXPECT_EQ (commandBuffer->error(), GpuCommandError::None);
    EXPECT_EQ (commandBuffer->platformErrorCode(), 0);

    const std::lock_guard<std::mutex> lock (mutex);
    // No further waiting is done, so both handlers must have finished by the time
    // waitUntilCompleted returns.
    ASSERT_EQ (calls.size(), 2u);
    EXPECT_EQ (calls[0], std::make_pair (0, GpuCommandStatus::Completed));
    EXPECT_EQ (calls[1], std::make_pair (1, GpuCommandStatus::Completed));
}

TEST_F (GpuComputeTest, CommandThatCannotBeEncodedEndsTheCommandBufferInError)
{
    const auto small = sharedFloats (4);
    const auto large = sharedFloats (64);
    // The start value of -1 cannot result from the handler, so it would show that the handler
    // never ran.
    std::atomic<int> reported { -1 };

    auto commandBuffer = queue->commandBuffer();
    EXPECT_TRUE (commandBuffer->fillBuffer (*large, 0, 256, 1));
    // The target holds 4 floats, or 16 bytes, and the copy would end at byte 8 + 16 = 24.
    EXPECT_FALSE (commandBuffer->copyBuffer (*large, 0, *small, 8, 16)) << "the range runs past the end";
    commandBuffer->addCompletedHandler ([&] (GpuCommandStatus status, GpuCommandError error)
    {
        // Packs both codes into one atomic value: status 5 and error 9 give 5 * 100 + 9 = 509.
        reported = static_cast<int> (status) * 100 + static_cast<int> (error);
    });

    // A refused command does not prevent the commit; the buffer still completes, but with an error
    // as its final status.
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Error);
    EXPECT_EQ (commandBuffer->error(), GpuCommandError::InvalidResource);
    EXPECT_EQ (reported.load(), 509);
    EXPECT_TRUE (commandBuffer->errorText().startsWith ("CL_INVALID_VALUE")) << commandBuffer->errorText();

    // The commands that were queued still ran, and the buffer is the host's again.
    EXPECT_EQ (static_cast<const unsigned char*> (large->getContents())[255], 1);
}

TEST_F (GpuComputeTest, BuffersOfAnotherDeviceAreRefused)
{
    // Opened in the same way as the fixture's device, yet a separate object, and buffers belong to
    // the object that made them.
    auto other = Testing::openTestDevice();
    ASSERT_NE (other, nullptr);
    const auto foreign = other->newBuffer (64, GpuStorageMode::Shared);
    const auto local = device->newBuffer (64, GpuStorageMode::Shared);

    auto commandBuffer = queue->commandBuffer();
    EXPECT_FALSE (commandBuffer->copyBuffer (*foreign, 0, *local, 0, 64));
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Error);
}

TEST_F (GpuComputeTest, BoundedWaitTimesOutWhileTheQueueHoldsAndCompletesOnceSignalled)
{
    const auto gate = device->newHostEvent();
    ASSERT_NE (gate, nullptr);
    const auto buffer = device->newBuffer (32, GpuStorageMode::Shared);

    auto commandBuffer = queue->commandBuffer();
    // Encoded first, so the fill behind it cannot run until the event is signalled.
    EXPECT_TRUE (commandBuffer->waitForHostEvent (*gate));
    EXPECT_TRUE (commandBuffer->fillBuffer (*buffer, 0, 32, 7));
    commandBuffer->commit();

    // A timeout leaves the command buffer as it was: still committed, and free to be waited for
    // again.
    EXPECT_FALSE (commandBuffer->waitUntilCompleted (50));
    EXPECT_EQ (commandBuffer->status(), GpuCommandStatus::Committed);

    gate->signal();
    EXPECT_TRUE (gate->isSignalled());
    EXPECT_TRUE (commandBuffer->waitUntilCompleted (kCompletionTimeoutMs));
    EXPECT_EQ (commandBuffer->status(), GpuCommandStatus::Completed);
    EXPECT_EQ (static_cast<const unsigned char*> (buffer->getContents())[31], 7);
}

TEST_F (GpuComputeTest, CommittedCommandBufferTakesNoMoreCommandsOrHandlers)
{
    const auto buffer = sharedFloats (4);
    auto commandBuffer = queue->commandBuffer();
    // With nothing committed, the wait returns false and the command buffer can still be committed
    // afterwards.
    EXPECT_FALSE (commandBuffer->waitUntilCompleted (0)) << "not committed yet";
    // A command buffer without any commands completes normally.
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Completed);

    EXPECT_FALSE (commandBuffer->isEncoding());
    // Late calls are refused by their return value and do not turn the finished status into an
    // error.
    EXPECT_FALSE (commandBuffer->fillBuffer (*buffer, 0, 4, 1));
    EXPECT_FALSE (commandBuffer->addCompletedHandler ([] (GpuCommandStatus, GpuCommandError) {}));
    EXPECT_EQ (commandBuffer->status(), GpuCommandStatus::Completed);
}

TEST_F (GpuComputeTest, CommandBufferDroppedUncommittedStillHandsItsBuffersBack)
{
    const auto buffer = device->newBuffer (16, GpuStorageMode::Shared);
    {
        // Destroyed at the end of this scope without a commit, with its fill already encoded.
        auto dropped = queue->commandBuffer();
        EXPECT_TRUE (dropped->fillBuffer (*buffer, 0, 16, 3));
    }

    auto commandBuffer = queue->commandBuffer();
    // Touches bytes 8 to 15 only, so that byte 0 still shows the fill from the dropped command
    // buffer.
    EXPECT_TRUE (commandBuffer->fillBuffer (*buffer, 8, 8, 5));
    EXPECT_EQ (run (*commandBuffer), GpuCommandStatus::Completed);

    const auto* bytes = static_cast<const unsigned char*> (buffer->getContents());
    EXPECT_EQ (bytes[0], 3);
    EXPECT_EQ (bytes[15], 5);
}
} // namespace
} // namespace RezovErizo::Platform

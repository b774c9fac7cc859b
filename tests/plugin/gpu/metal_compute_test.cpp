/*
 * Checks the helpers for GPU compute work: error texts, buffer allocation, kernel creation and
 * dispatch, and the two ways of waiting for a command buffer. runCommandBufferSync encodes through
 * a callback, submits and waits up to a limit. CompletionGate instead attaches a handler to a
 * command buffer that the test commits itself, and the handler signals an event if its ticket is
 * still the current one. Results are read through shared buffers, because private ones give the
 * CPU no pointer.
 */
#include "test_context.h"

#include "plugin/gpu/metal_compute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace RezovErizo::Gpu::MetalBackend
{
namespace
{
using Platform::GpuCommandBuffer;
using Platform::GpuCommandStatus;

// An upper bound, so that a completion that never arrives fails the test and does not hang it.
constexpr int kCompletionTimeoutMs = 20000;

// Dispatches are rounded up to whole groups of 256, so add_constant must drop the indices from n
// upwards itself. In record_grid work item 0 alone writes, which keeps the items from racing for
// the two slots.
const char* const kKernelSource = R"(
typedef struct { uint n; float add; } AddPush;

kernel void add_constant (global float* data, const AddPush push)
{
    const uint i = get_global_id (0);
    if (i >= push.n)
        return;
    data[i] += push.add;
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

// Passed to the kernel as raw bytes, so the fields must match the typedef in the kernel source in
// type and order.
struct AddPush
{
    std::uint32_t n;
    float add;
};

TEST (GpuDeviceErrorTest, EveryCodeHasItsTextAndOthersReadUnknown)
{
    // Codes 0 to 11 have a text of their own; the first number past them, a negative one and a
    // large one all read as unknown.
    const std::pair<int, const char*> table[] {
        { 0, "ok" }, { 1, "no-metal" }, { 2, "device-not-found" }, { 3, "device-failed" }, { 4, "out-of-memory" },
        { 5, "wrong-storage-mode" }, { 6, "library-failed" }, { 7, "pipeline-failed" }, { 8, "encoder-failed" },
        { 9, "command-failed" }, { 10, "timed-out" }, { 11, "fft-failed" }, { 12, "unknown" }, { -1, "unknown" },
        { 4001, "unknown" }
    };

    for (const auto& [code, text] : table)
        EXPECT_STREQ (deviceErrorText (code), text) << code;
    // The enumerator must give the same text as the plain number 10 in the table.
    EXPECT_STREQ (deviceErrorText (DeviceError::TimedOut), "timed-out");
}

TEST (GpuRegistryIdTest, WritesSixteenLowercaseDigits)
{
    // The width is fixed: 0x1a2b has four digits and gets twelve zeros in front. There is no
    // prefix, and the largest value fills all sixteen places.
    const std::pair<std::uint64_t, const char*> table[] {
        { 0, "0000000000000000" },
        { 0xa, "000000000000000a" },
        { 0x1a2b, "0000000000001a2b" },
        { 0xabcdef0123456789ull, "abcdef0123456789" },
        { std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff" }
    };

    for (const auto& [id, text] : table)
        EXPECT_EQ (registryIdToHex (id), juce::String (text));
}

// The count is threads divided by 256, rounded up: 256 fits one group, 257 needs a second.
TEST (GpuThreadgroupsTest, CoverEveryThreadWithGroupsOf256)
{
    EXPECT_EQ (threadgroupsFor (0), 0u);
    EXPECT_EQ (threadgroupsFor (1), 1u);
    EXPECT_EQ (threadgroupsFor (256), 1u);
    EXPECT_EQ (threadgroupsFor (257), 2u);
    EXPECT_EQ (threadgroupsFor (512), 2u);
    // Guards the rounding against overflow. Adding 255 to this value in 32 bits would wrap to 254
    // and give 0 groups.
    EXPECT_EQ (threadgroupsFor (0xffffffffu), 16777216u);
}

TEST (GpuBufferAllocationTest, RefusesWithoutLengthOrDeviceAndLeavesTheRecordEmpty)
{
    DeviceBuffer record;
    // An empty context has no device, and that is reported with the same code as a length of zero.
    EXPECT_EQ (allocateBuffer (record, MetalContext {}, 64, StoragePrivate), DeviceError::OutOfMemory);

    const auto context = Testing::openTestContext();
    ASSERT_NE (context.device, nullptr);
    // Fills the record first, so that the failing calls below have something to clear.
    ASSERT_EQ (allocateBuffer (record, context, 64, StorageSharedDefaultCache), DeviceError::Ok);

    EXPECT_EQ (allocateBuffer (record, context, 0, StorageSharedDefaultCache), DeviceError::OutOfMemory);
    EXPECT_EQ (record.buffer, nullptr);
    EXPECT_EQ (record.contents, nullptr);
    EXPECT_EQ (record.length, 0u);
    // After a failure the record is back at its default mode, Private, although the last
    // successful buffer was shared.
    EXPECT_EQ (record.storageMode, static_cast<int> (Platform::GpuStorageMode::Private));

    EXPECT_EQ (allocateBuffer (record, context, 64, 3), DeviceError::OutOfMemory) << "no such storage kind";
    EXPECT_EQ (record.buffer, nullptr);
}

// The kind is what the caller asks for; the other fields are what the record must say afterwards.
struct StorageCase
{
    int kind;
    Platform::GpuStorageMode mode;
    Platform::GpuCpuCacheMode cacheMode;
    bool hasContents;
};

class GpuBufferStorageTest : public ::testing::TestWithParam<StorageCase>
{
};

TEST_P (GpuBufferStorageTest, RecordsWhatTheBufferReports)
{
    const auto context = Testing::openTestContext();
    ASSERT_NE (context.device, nullptr);

    DeviceBuffer record;
    ASSERT_EQ (allocateBuffer (record, context, 1000, GetParam().kind), DeviceError::Ok);
    ASSERT_NE (record.buffer, nullptr);
    EXPECT_EQ (record.length, 1000u);
    // The record stores the modes as plain integers, hence the casts.
    EXPECT_EQ (record.storageMode, static_cast<int> (GetParam().mode));
    EXPECT_EQ (record.cpuCacheMode, static_cast<int> (GetParam().cacheMode));
    // Private storage must leave contents null, so code that writes through the pointer needs one
    // of the shared kinds.
    EXPECT_EQ (record.contents != nullptr, GetParam().hasContents);

    // Releasing resets the record as well as dropping the buffer, so a stale length cannot be read
    // later.
    releaseBuffer (record);
    EXPECT_EQ (record.buffer, nullptr);
    EXPECT_EQ (record.length, 0u);
}

INSTANTIATE_TEST_SUITE_P (Kinds, GpuBufferStorageTest,
                          ::testing::Values (StorageCase { StoragePrivate, Platform::GpuStorageMode::Private, Platform::GpuCpuCacheMode::DefaultCache, false },
                                             StorageCase { StorageSharedWriteCombined, Platform::GpuStorageMode::Shared, Platform::GpuCpuCacheMode::WriteCombined, true },
                                             StorageCase { StorageSharedDefaultCache, Platform::GpuStorageMode::Shared, Platform::GpuCpuCacheMode::DefaultCache, true }));

// Opens a context and compiles the kernel source anew for each test. A fatal failure in SetUp
// keeps the test body from running, so the bodies can use both members without checking them.
class GpuKernelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        context = Testing::openTestContext();
        ASSERT_NE (context.device, nullptr);
        juce::String errorText;
        library = context.device->newLibraryWithSource (kKernelSource, errorText);
        ASSERT_NE (library, nullptr) << errorText;
    }

    MetalContext context;
    std::shared_ptr<Platform::GpuLibrary> library;
};

TEST_F (GpuKernelTest, MakeKernelTellsAMissingFunctionFromAMissingLibraryOrDevice)
{
    ComputeKernel kernel;
    // The two codes separate the causes: no library or no device gives PipelineFailed, a function
    // name the library lacks gives LibraryFailed.
    EXPECT_EQ (makeKernel (kernel, context, nullptr, "add_constant", {}), DeviceError::PipelineFailed);
    EXPECT_EQ (makeKernel (kernel, MetalContext {}, library, "add_constant", {}), DeviceError::PipelineFailed);
    EXPECT_EQ (makeKernel (kernel, context, library, "velko_missing", {}), DeviceError::LibraryFailed);
    EXPECT_EQ (kernel.pipeline, nullptr);

    // The buffer list may be empty here although the kernel takes a buffer; making the pipeline
    // succeeds without one.
    ASSERT_EQ (makeKernel (kernel, context, library, "add_constant", {}), DeviceError::Ok);
    EXPECT_NE (kernel.pipeline, nullptr);

    // A failed remake releases the old pipeline.
    EXPECT_EQ (makeKernel (kernel, context, library, "velko_missing", {}), DeviceError::LibraryFailed);
    EXPECT_EQ (kernel.pipeline, nullptr);
}

TEST_F (GpuKernelTest, DispatchBindsTheBuffersAndPushConstantsAndChecksNoMoreThreads)
{
    DeviceBuffer data;
    // The size lies between the 257 threads asked for and the 512 work items that run, so elements
    // 257 to 299 reveal a kernel that goes too far.
    ASSERT_EQ (allocateBuffer (data, context, 300 * sizeof (float), StorageSharedDefaultCache), DeviceError::Ok);
    auto* values = static_cast<float*> (data.contents);
    for (int i = 0; i < 300; ++i)
        values[i] = static_cast<float> (i);

    ComputeKernel kernel;
    // The buffers are given when the kernel is made, in the order of the kernel's arguments; the
    // dispatch adds just the push constants.
    ASSERT_EQ (makeKernel (kernel, context, library, "add_constant", { data.buffer }), DeviceError::Ok);

    const AddPush push { 257, 0.5f };
    const auto result = runCommandBufferSync (context, [&] (GpuCommandBuffer& encoder)
    {
        dispatchKernel (kernel, encoder, 257, &push, sizeof (push));
        // Had this dispatch run, the push constants would have added another 0.5 to the same
        // elements.
        dispatchKernel (kernel, encoder, 0, &push, sizeof (push)); // nothing to do
    });

    ASSERT_EQ (result, DeviceError::Ok);
    // Exact comparison works because whole numbers this small plus 0.5 have an exact float
    // representation.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ (values[i], static_cast<float> (i) + (i < 257 ? 0.5f : 0.0f)) << i;
}

TEST_F (GpuKernelTest, DispatchOf257ThreadsRunsTwoThreadgroupsOf256)
{
    DeviceBuffer grid;
    ASSERT_EQ (allocateBuffer (grid, context, 2 * sizeof (std::uint32_t), StorageSharedDefaultCache), DeviceError::Ok);
    ComputeKernel kernel;
    ASSERT_EQ (makeKernel (kernel, context, library, "record_grid", { grid.buffer }), DeviceError::Ok);

    // A kernel without push constants is dispatched with a null pointer and size 0.
    ASSERT_EQ (runCommandBufferSync (context, [&] (GpuCommandBuffer& encoder) { dispatchKernel (kernel, encoder, 257, nullptr, 0); }),
               DeviceError::Ok);

    const auto* recorded = static_cast<const std::uint32_t*> (grid.contents);
    // 257 threads give two full groups of 256; the second is not cut down to the one remaining
    // thread.
    EXPECT_EQ (recorded[0], 2u);
    EXPECT_EQ (recorded[1], 256u);
}

TEST (GpuSyncSubmissionTest, NeedsAQueue)
{
    EXPECT_EQ (runCommandBufferSync (MetalContext {}, [] (GpuCommandBuffer&) {}), DeviceError::DeviceFailed);
}

TEST (GpuSyncSubmissionTest, RunsTheEncodedCopiesToCompletion)
{
    const auto context = Testing::openTestContext();
    ASSERT_NE (context.device, nullptr);
    // The bytes go from shared to private to shared memory, since the CPU can neither fill nor
    // read the private buffer directly.
    DeviceBuffer source, target, device;
    ASSERT_EQ (allocateBuffer (source, context, 64, StorageSharedWriteCombined), DeviceError::Ok);
    ASSERT_EQ (allocateBuffer (device, context, 64, StoragePrivate), DeviceError::Ok);
    ASSERT_EQ (allocateBuffer (target, context, 64, StorageSharedDefaultCache), DeviceError::Ok);
    std::memset (source.contents, 0x5a, 64);

    // Set by reference inside the callback, and checked afterwards to show that the callback ran
    // and both copies were accepted.
    bool encoded = false;
    EXPECT_EQ (runCommandBufferSync (context, [&] (GpuCommandBuffer& encoder)
    {
        encoded = encoder.copyBuffer (*source.buffer, 0, *device.buffer, 0, 64)
               && encoder.copyBuffer (*device.buffer, 0, *target.buffer, 0, 64);
    }), DeviceError::Ok);

    EXPECT_TRUE (encoded);
    // The last byte is checked because it arrives only if the full length was copied both times.
    EXPECT_EQ (static_cast<const unsigned char*> (target.contents)[63], 0x5a);
}

TEST (GpuSyncSubmissionTest, CommandBufferEndingInErrorGivesCommandFailed)
{
    const auto context = Testing::openTestContext();
    ASSERT_NE (context.device, nullptr);
    DeviceBuffer small;
    ASSERT_EQ (allocateBuffer (small, context, 16, StoragePrivate), DeviceError::Ok);

    // The fill covers bytes 8 to 24 of a 16-byte buffer. The callback ignores what fillBuffer
    // returns, so the error has to surface through the finished command buffer.
    EXPECT_EQ (runCommandBufferSync (context, [&] (GpuCommandBuffer& encoder) { encoder.fillBuffer (*small.buffer, 8, 16, 0); }),
               DeviceError::CommandFailed);
}

TEST (GpuSyncSubmissionTest, WaitIsBoundedAndALateCompletionHarmsNothing)
{
    const auto context = Testing::openTestContext();
    ASSERT_NE (context.device, nullptr);
    // The event holds the command buffer back until it is signalled, which makes the timeout
    // certain instead of a matter of speed.
    const auto hold = context.device->newHostEvent();
    ASSERT_NE (hold, nullptr);

    EXPECT_EQ (runCommandBufferSync (context, [&] (GpuCommandBuffer& encoder) { encoder.waitForHostEvent (*hold); }, 50),
               DeviceError::TimedOut);

    // Lets the abandoned command buffer finish after its caller has given up; the next submission
    // on the same context must still succeed.
    hold->signal();
    EXPECT_EQ (runCommandBufferSync (context, [] (GpuCommandBuffer&) {}), DeviceError::Ok);
}

class GpuCompletionGateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        context = Testing::openTestContext();
        ASSERT_NE (context.device, nullptr);
        ASSERT_EQ (allocateBuffer (scratch, context, 16, StoragePrivate), DeviceError::Ok);
    }

    MetalContext context;
    DeviceBuffer scratch;
};

TEST_F (GpuCompletionGateTest, SignalsWithTheStatusOfTheCurrentTicket)
{
    CompletionGate gate;
    // The state is set up before attach and commit, because the handler may run as soon as the
    // buffer is committed. Resetting the event later could wipe out its signal.
    gate.state->ticket = 1;
    gate.state->inFlight = true;
    gate.state->event.reset();

    auto commandBuffer = context.queue->commandBuffer();
    commandBuffer->fillBuffer (*scratch.buffer, 0, 16, 0);
    gate.attach (*commandBuffer, 1);
    commandBuffer->commit();

    // The other fields are read after this wait, once the handler has signalled.
    ASSERT_TRUE (gate.state->event.wait (kCompletionTimeoutMs));
    EXPECT_FALSE (gate.state->inFlight.load());
    EXPECT_EQ (gate.state->status.load(), static_cast<int> (GpuCommandStatus::Completed));
    EXPECT_EQ (gate.state->errorCode.load(), 0);
}

TEST_F (GpuCompletionGateTest, IgnoresTheCompletionOfAnEarlierTicket)
{
    CompletionGate gate;
    // The gate already expects ticket 2 while the handler carries 1, as when a submission was
    // given up and a newer one took its place.
    gate.state->ticket = 2;
    gate.state->inFlight = true;
    gate.state->event.reset();

    auto late = context.queue->commandBuffer();
    late->fillBuffer (*scratch.buffer, 0, 16, 0);
    gate.attach (*late, 1);
    late->commit();
    // Waits on the command buffer itself, since the gate's event is not going to be signalled. The
    // checks below rely on the handler having run by the time this returns.
    ASSERT_TRUE (late->waitUntilCompleted (kCompletionTimeoutMs));

    // An outdated completion still clears inFlight, but it leaves the event and the status
    // untouched.
    EXPECT_FALSE (gate.state->inFlight.load());
    // A timeout of 0 polls the event without waiting.
    EXPECT_FALSE (gate.state->event.wait (0));
    EXPECT_EQ (gate.state->status.load(), 0);
}

TEST_F (GpuCompletionGateTest, RecordsTheErrorOfACommandBufferThatFailed)
{
    CompletionGate gate;
    gate.state->ticket = 7;
    gate.state->event.reset();

    auto commandBuffer = context.queue->commandBuffer();
    // 12 plus 8 is 20, four bytes more than the buffer holds.
    commandBuffer->fillBuffer (*scratch.buffer, 12, 8, 0); // past the end
    gate.attach (*commandBuffer, 7);
    commandBuffer->commit();

    ASSERT_TRUE (gate.state->event.wait (kCompletionTimeoutMs));
    EXPECT_EQ (gate.state->status.load(), static_cast<int> (GpuCommandStatus::Error));
    // A failed buffer signals the event just like a finished one, so a waiter has to look at the
    // status and error code to tell them apart.
    EXPECT_EQ (gate.state->errorCode.load(), static_cast<int> (Platform::GpuCommandError::InvalidResource));
}

TEST_F (GpuCompletionGateTest, StateOutlivesTheGateForAHandlerThatFiresLate)
{
    const auto hold = context.device->newHostEvent();
    ASSERT_NE (hold, nullptr);
    // A weak pointer, so that the test itself does not keep the state alive.
    std::weak_ptr<CompletionGate::State> watched;
    auto commandBuffer = context.queue->commandBuffer();
    {
        // The inner scope destroys the gate while the command buffer is still held back by the
        // event.
        CompletionGate gate;
        gate.state->ticket = 1;
        watched = gate.state;
        commandBuffer->waitForHostEvent (*hold);
        gate.attach (*commandBuffer, 1);
        commandBuffer->commit();
    }

    // Has to be checked before the signal, while the handler is sure to be pending.
    EXPECT_FALSE (watched.expired()) << "the pending handler holds the state";
    hold->signal();
    // The handler now runs without its gate and writes to the state that it shares ownership of.
    ASSERT_TRUE (commandBuffer->waitUntilCompleted (kCompletionTimeoutMs));
}
} // namespace
} // namespace RezovErizo::Gpu::MetalBackend

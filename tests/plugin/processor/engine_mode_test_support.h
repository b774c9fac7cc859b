#pragma once

// A processor whose GPU verdict comes from a probe of the test's own devices, the engine
// preferences file of the temporary home, and what the engine page functions answer.

#include "processor_test_support.h"

#include "plugin/engine/processing_state.h"
#include "plugin/engine_mode/gpu_capability.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "platform/gpu_runtime.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

namespace RezovErizo::Testing
{
constexpr const char* kCardId = "00000000000000a1";
constexpr const char* kCardName = "Card";
constexpr const char* kCardLocation = "slot:3";

/** A GPU in slot 3 (location "slot:3"). */
inline Platform::GpuDeviceProperties slotGpu (std::uint64_t identifier, const char* name = kCardName)
{
    Platform::GpuDeviceProperties properties;
    properties.identifier = identifier;
    properties.name = name;
    properties.location = Platform::GpuDeviceLocation::Slot;
    properties.locationNumber = 3;
    properties.recommendedMaxWorkingSetSize = 8ull << 30;
    return properties;
}

/** A capability probe over a fixed device list whose enumeration can be held back, so
    that requests pile up while it runs. */
class TestProbe
{
public:
    explicit TestProbe (std::vector<Platform::GpuDeviceProperties> devices = {}, bool held = false)
        : listing { true, static_cast<int> (devices.size()), std::move (devices) },
          open (! held),
          probe ([this] { return enumerate(); })
    {
    }

    /** Waits for an enumeration that is still running: its thread uses this object. */
    ~TestProbe()
    {
        release();
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait_for (lock, std::chrono::seconds (10), [this] { return returned == calls; });
    }

    Gpu::CapabilityProbe& get() { return probe; }

    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        open = true;
        changed.notify_all();
    }

    int enumerations()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return calls;
    }

    bool waitUntilEnumerating()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (10), [this] { return calls > 0; });
    }

    /** Publishes the verdict without any processor. */
    void publish()
    {
        release();
        std::atomic<bool> done { false };
        probe.requestProbe (nullptr, {}, [&done] (const Gpu::Verdict&) { done.store (true); });
        EXPECT_TRUE (waitUntil ([&done] { return done.load(); }));
    }

private:
    Gpu::CapabilityProbe::DeviceListing enumerate()
    {
        std::unique_lock<std::mutex> lock (mutex);
        ++calls;
        changed.notify_all();
        changed.wait (lock, [this] { return open; });
        auto result = listing;
        ++returned;
        changed.notify_all();
        return result;
    }

    std::mutex mutex;
    std::condition_variable changed;
    const Gpu::CapabilityProbe::DeviceListing listing;
    bool open;
    int calls = 0;
    int returned = 0;
    Gpu::CapabilityProbe probe; // last: its probe thread uses the members above
};

/** engine_prefs.json of the temporary home. */
inline juce::File enginePrefsFile()
{
    return EnginePrefs::defaultFile();
}

inline void writeEnginePrefs (const juce::String& json)
{
    enginePrefsFile().getParentDirectory().createDirectory();
    ASSERT_TRUE (enginePrefsFile().replaceWithText (json, false, false, "\r\n"));
}

inline juce::var readEnginePrefs()
{
    return juce::JSON::parse (enginePrefsFile().loadFileAsString());
}

/** The cell object of the file for a shape ("48000/128"); void when absent. */
inline juce::var enginePrefsCell (const juce::String& name)
{
    return readEnginePrefs()["cells"][juce::Identifier (name)];
}

/** One remembered GPU cell, as a JSON text for a "cells" object. */
inline juce::String gpuCellJson (const juce::String& device, const juce::String& name, const juce::String& location)
{
    return "{\"engine\":\"gpu\",\"device\":\"" + device + "\",\"q\":3,\"targetMs\":8.0,\"hybridMode\":1,\"deviceName\":\"" + name
           + "\",\"deviceLocation\":\"" + location + "\"}";
}

/** What one page function answered. */
struct PageAnswer
{
    int completions = 0;
    bool valueWasUndefined = true;
    /** State pushes the page received during the call. */
    std::size_t pushes = 0;
};

/** A page function as the page's bridge calls it: one of the core's own, or of one of
    its collaborators. */
using PageFunction = std::function<void (ProcessorCore&, const juce::Array<juce::var>&, PageCompletion)>;

inline PageFunction corePage (void (ProcessorCore::*function) (const juce::Array<juce::var>&, PageCompletion))
{
    return [function] (ProcessorCore& core, const juce::Array<juce::var>& args, PageCompletion completion) {
        (core.*function) (args, std::move (completion));
    };
}

inline PageFunction meteringPage (void (MeteringPage::*function) (const juce::Array<juce::var>&, PageCompletion))
{
    return [function] (ProcessorCore& core, const juce::Array<juce::var>& args, PageCompletion completion) {
        (core.meteringPage.*function) (args, std::move (completion));
    };
}

inline PageFunction enginePage (void (EngineModes::*function) (const juce::Array<juce::var>&, PageCompletion))
{
    return [function] (ProcessorCore& core, const juce::Array<juce::var>& args, PageCompletion completion) {
        (core.engineModes.*function) (args, std::move (completion));
    };
}

/** Calls a page function on the message thread, as the page bridge does, counting the
    state pushes the sink receives meanwhile. */
inline PageAnswer callPage (RezovErizoProcessor& processor, PageFunction function, juce::Array<juce::var> args,
                            const RecordingPageSink* sink = nullptr)
{
    PageAnswer answer;
    runOnMessageThread ([&] {
        const auto before = sink != nullptr ? sink->pushCount() : 0;
        function (processor.core(), args, [&answer] (juce::var value) {
            ++answer.completions;
            answer.valueWasUndefined = answer.valueWasUndefined && value.isVoid();
        });
        answer.pushes = sink != nullptr ? sink->pushCount() - before : 0;
    });
    return answer;
}

/** The ids the processor reported as changed, in order. */
class RecordingListener final : public ProcessorListener
{
public:
    void configurationChanged() override {}
    void parameterChanged (const juce::String& id) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ids.add (id);
    }
    /** Delivers what was posted, then takes the ids. */
    juce::StringArray take()
    {
        flushMessages();
        const std::lock_guard<std::mutex> lock (mutex);
        auto taken = ids;
        ids.clear();
        return taken;
    }

private:
    std::mutex mutex;
    juce::StringArray ids;
};

/** Whether an engine-mode rebuild is waiting for its debounce. */
inline bool rebuildPending (RezovErizoProcessor& processor)
{
    bool pending = false;
    runOnMessageThread ([&] {
        pending = processor.core().engineModes.engineModeDebounceTimer != nullptr && processor.core().engineModes.engineModeDebounceTimer->isTimerRunning();
    });
    return pending;
}

inline void cancelPendingRebuild (RezovErizoProcessor& processor)
{
    runOnMessageThread ([&] {
        if (processor.core().engineModes.engineModeDebounceTimer != nullptr)
            processor.core().engineModes.engineModeDebounceTimer->stopTimer();
    });
}

/** The routing engine's request fields, as one record. */
struct EngineRequestFields
{
    bool batched = false;
    int family = 0;
    int kind = 0;
    int hybridMode = 1;
    int latencyQ = 0;
    juce::String device;

    bool operator== (const EngineRequestFields&) const = default;
};

inline EngineRequestFields requestFieldsOf (RezovErizoProcessor& processor)
{
    const std::lock_guard<std::mutex> lock (processor.core().engineModes.engineRequestLock);
    auto& engine = processor.core().calibration.engine;
    return { engine.batchedEngineRequested, engine.acceleratorRequested, engine.acceleratorKind, engine.hybridMode,
             engine.latencyAllowanceBlocks, engine.getRequestedDevice() };
}

inline std::ostream& operator<< (std::ostream& os, const EngineRequestFields& f)
{
    return os << "{batched " << f.batched << ", family " << f.family << ", kind " << f.kind << ", hybrid " << f.hybridMode << ", q "
              << f.latencyQ << ", device " << f.device << "}";
}

inline const EngineRequestFields cpuRequestFields { false, 0, 0, 1, 0, "cpu" };

/** The engine end-to-end calibration: route 0 -> 0 halves and delays by 12 samples, route
    1 -> 1 convolves with a 64-tap impulse response. */
inline juce::File engineCalibration()
{
    return fixtureFolder().getChildFile ("engine").getChildFile ("calibration_0a1b2c3d.npz");
}

/** Prepares the processor on the test thread, as a host thread does. */
inline void prepare (RezovErizoProcessor& processor, double rate, int block)
{
    processor.setRateAndBufferSizeDetails (rate, block);
    processor.prepareToPlay (rate, block);
}

/** An engine request as the page would leave it. */
inline EnginePrefs::Cell requestOf (EngineKind engine, const juce::String& device, int q = 0, double targetMs = 0.0, int hybridMode = 1)
{
    EnginePrefs::Cell cell;
    cell.engine = engine;
    cell.device = device;
    cell.q = q;
    cell.targetMs = targetMs;
    cell.hybridMode = hybridMode;
    return cell;
}

/** Hands a request to the processor as the page functions do. */
inline void applyRequest (RezovErizoProcessor& processor, const EnginePrefs::Cell& cell)
{
    runOnMessageThread ([&] { processor.core().engineModes.applyEngineSettings (cell); });
}

/** The file's text; empty when there is none. */
inline juce::String enginePrefsText()
{
    return enginePrefsFile().existsAsFile() ? enginePrefsFile().loadFileAsString() : juce::String();
}

// The in-process cases never load a real OpenCL: the process's GPU layer acts as on a
// machine without it (the peer processes get their own setting).
inline const bool noOpenClInProcess = [] {
    setenv (Platform::GpuRuntime::kLibraryNameVariable, "/nonexistent/libOpenCL-for-in-process-tests.so.1", 1);
    return true;
}();
} // namespace RezovErizo::Testing

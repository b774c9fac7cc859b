// Helper process of the processor engine-mode tests: one plug-in processor in a process of
// its own, so that the GPU layer loads under the environment the test chose (the OpenCL
// library, CPU-type devices admitted). Commands, one per line; one answer line each:
//
//   open <calibration> [<rate> <block>]
//                             a plain stereo processor with the calibration loaded,
//                             prepared at the shape (48000 Hz, 128 samples) -> "opened"
//   page <function> [<arg>]   calls an engine page function on the message thread -> "done"
//   probe                     waits for the process's GPU verdict
//                             -> "verdict <word> <first GPU id or none>"
//   settle                    waits until no probe answer, debounce or rebuild is pending
//                             -> "state kind=.. device=.. allowance=.. latency=.. status=..
//                                 forced=.. q=.. fields=<gpu flag>/<latencyQ>/<device>"
//   render <blocks> <file>    renders blocks of noise offline (the engine waits for its
//                             device) and writes both output channels as float32, one
//                             channel after the other -> "rendered <samples> misses=<n>"
//   render-counted <blocks> <offline 0|1>
//                             (the build with the real-time guard) renders blocks of noise
//                             and counts what the blocks do on the calling thread, from the
//                             tenth block on -> "counted allocations=.. frees=.. locks=.."
//   close                     destroys the processor (its preferences are written) -> "closed"
//   quit

#include "plugin/engine/processing_state.h"
#include "plugin/engine_mode/gpu_capability.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "support/noise.h"
#include "support/peer_commands.h"
#include "support/wait_until.h"

#if ENGINE_PEER_COUNTS_REALTIME
 #include "support/realtime_guard.h"
#endif

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using RezovErizo::ProcessorCore;

namespace
{
using RezovErizo::Testing::waitUntil;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr int kWaitMs = 120000; // PoCL compiles the kernels on first use

/** The message loop of this process, on a thread of its own. */
class MessageThread
{
public:
    MessageThread()
    {
        std::promise<void> started;
        auto ready = started.get_future();
        thread = std::thread ([&started] {
            juce::ScopedJuceInitialiser_GUI initialiser;
            started.set_value();
            juce::MessageManager::getInstance()->runDispatchLoop();
        });
        ready.wait();
    }

    ~MessageThread()
    {
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        thread.join();
    }

    static void run (const std::function<void()>& fn)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        if (juce::MessageManager::callAsync ([&fn, done] {
                fn();
                done->set_value();
            }))
            finished.wait();
    }

private:
    std::thread thread;
};


void flush()
{
    MessageThread::run ([] {});
    MessageThread::run ([] {});
}

class Peer
{
public:
    juce::String open (const juce::String& calibration, double rate = kRate, int block = kBlock)
    {
        processor.reset (new RezovErizoProcessor (RezovErizo::ChannelVariant::plain));
        flush();
        waitUntil ([this] { return ! processor->core().calibration.configManager.autoLoadInProgress.load(); }, kWaitMs);
        flush();
        const auto loaded = processor->core().loadFlow.runCalibrationLoad (juce::File (calibration));
        if (loaded.failed())
            return "failed " + loaded.getErrorMessage();
        flush();
        processor->setRateAndBufferSizeDetails (rate, block);
        processor->prepareToPlay (rate, block);
        return "opened";
    }

    juce::String page (const juce::String& function, const juce::String& argument)
    {
        using Function = void (RezovErizo::EngineModes::*) (const juce::Array<juce::var>&, RezovErizo::PageCompletion);
        Function f = nullptr;
        juce::var arg (argument);
        if (function == "setEngine")
            f = &RezovErizo::EngineModes::setEngine;
        else if (function == "setGpuDevice")
            f = &RezovErizo::EngineModes::setGpuDevice;
        else if (function == "setLatencyQ")
            f = &RezovErizo::EngineModes::setLatencyQ, arg = argument.getIntValue();
        else
            return "unknown";
        juce::Array<juce::var> args;
        args.add (arg);
        MessageThread::run ([&] { (processor->core().engineModes.*f) (args, {}); });
        return "done";
    }

    static juce::String probe()
    {
        std::atomic<bool> done { false };
        RezovErizo::Gpu::Capability::requestProbe (nullptr, {}, [&done] (const RezovErizo::Gpu::Verdict&) { done.store (true); });
        waitUntil ([&done] { return done.load(); }, kWaitMs);
        juce::String first ("none");
        for (const auto& device : RezovErizo::Gpu::Capability::snapshotVerdict())
            if (! device.isCpu)
            {
                first = device.id;
                break;
            }
        return "verdict " + RezovErizo::Gpu::Capability::currentVerdict().reason + " " + first;
    }

    juce::String settle()
    {
        auto& p = *processor;
        for (int round = 0; round < 3; ++round)
        {
            if (p.core().engineModes.engineProbeRequested.load())
                waitUntil ([] { return RezovErizo::Gpu::Capability::isPublished(); }, kWaitMs);
            waitUntil ([&p] { return p.core().getInFlightWorkers() == 0; }, kWaitMs); // the probe thread counts too
            flush();
            waitUntil ([&p] {
                bool pending = false;
                MessageThread::run ([&] { pending = p.core().engineModes.engineModeDebounceTimer != nullptr && p.core().engineModes.engineModeDebounceTimer->isTimerRunning(); });
                return ! pending && ! p.core().engineModes.engineBusy.load();
            }, kWaitMs);
            flush();
        }

        juce::String line ("state");
        {
            const RezovErizo::EngineReadScope read (*p.core().calibration.engine.activeProcessCalls);
            const auto* state = p.core().calibration.engine.liveState.load();
            if (state == nullptr)
                return "state none";
            line << " kind=" << state->convolverKindInUse << " device=" << state->convolverDevice
                 << " allowance=" << state->latencyAllowanceSamples;
        }
        const auto request = p.core().engineModes.getEngineRequest();
        const auto status = p.core().engineModes.getEngineStatusReason();
        line << " latency=" << p.getLatencySamples() << " status=" << (status.isEmpty() ? juce::String ("-") : status)
             << " forced=" << (p.core().engineModes.engineForcedCpuForSession.load() ? 1 : 0) << " q=" << request.q << " fields="
             << (p.core().calibration.engine.batchedEngineRequested ? 1 : 0) << "/" << p.core().calibration.engine.latencyAllowanceBlocks << "/" << p.core().calibration.engine.getRequestedDevice();
        return line;
    }

    juce::String render (int blocks, const juce::String& path)
    {
        auto& p = *processor;
        // Offline, so the audio thread waits for every grain; the auto-bypass of offline
        // renders would pass the input through instead.
        p.core().controls.autoBypassRendering.store (false);
        p.setNonRealtime (true);

        const int total = blocks * kBlock;
        std::vector<float> out0 (static_cast<size_t> (total)), out1 (static_cast<size_t> (total));
        RezovErizo::Testing::NoiseGenerator x0 (0x1234567u, 0.5f), x1 (0x89abcdeu, 0.5f); // what the tests expect
        juce::AudioBuffer<float> buffer (2, kBlock);
        juce::MidiBuffer midi;
        const int missesBefore = p.core().calibration.engine.renderMissCount.load();
        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < kBlock; ++i)
            {
                buffer.setSample (0, i, x0.next());
                buffer.setSample (1, i, x1.next());
            }
            p.processBlock (buffer, midi);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + kBlock, out0.begin() + b * kBlock);
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + kBlock, out1.begin() + b * kBlock);
        }
        p.setNonRealtime (false);

        juce::File file (path);
        file.deleteFile();
        juce::FileOutputStream stream (file);
        if (! stream.openedOk())
            return "failed to write " + path;
        stream.write (out0.data(), out0.size() * sizeof (float));
        stream.write (out1.data(), out1.size() * sizeof (float));
        return "rendered " + juce::String (total) + " misses=" + juce::String (p.core().calibration.engine.renderMissCount.load() - missesBefore);
    }

#if ENGINE_PEER_COUNTS_REALTIME
    juce::String renderCounted (int blocks, bool offline)
    {
        constexpr int kCountFrom = 10;
        auto& p = *processor;
        p.core().controls.autoBypassRendering.store (false);
        p.setNonRealtime (offline);
        RezovErizo::Testing::NoiseGenerator x0 (0x1234567u, 0.5f), x1 (0x89abcdeu, 0.5f); // what the tests expect
        juce::AudioBuffer<float> buffer (2, kBlock);
        juce::MidiBuffer midi;
        RezovErizo::Testing::RealtimeCounts total;
        const auto blockPeriod = std::chrono::microseconds (static_cast<int> (1.0e6 * kBlock / kRate));
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < kBlock; ++i)
            {
                buffer.setSample (0, i, x0.next());
                buffer.setSample (1, i, x1.next());
            }
            const auto counts = RezovErizo::Testing::countRealtimeViolations ([&] { p.processBlock (buffer, midi); });
            if (b >= kCountFrom)
            {
                total.allocations += counts.allocations;
                total.frees += counts.frees;
                total.locks += counts.locks;
            }
            if (! offline)
            {
                // Blocks at the host's pace.
                next += blockPeriod;
                std::this_thread::sleep_until (next);
            }
        }
        p.setNonRealtime (false);
        return "counted allocations=" + juce::String (total.allocations) + " frees=" + juce::String (total.frees)
               + " locks=" + juce::String (total.locks);
    }
#endif

    juce::String close()
    {
        auto* p = processor.release();
        flush();
        MessageThread::run ([p] { delete p; });
        return "closed";
    }

    ~Peer()
    {
        if (processor != nullptr)
            close();
    }

private:
    std::unique_ptr<RezovErizoProcessor> processor;
};
} // namespace

int main()
{
    MessageThread messageThread;
    Peer peer;
    // Each command's arguments: up to three words.
    struct Words
    {
        std::string first, second, third;
    };
    const auto wordsOf = [] (std::istream& in) {
        Words w;
        in >> w.first >> w.second >> w.third;
        return w;
    };
    const auto command = [&wordsOf] (std::function<juce::String (const Words&)> run) -> RezovErizo::Testing::PeerCommand {
        return [run, wordsOf] (std::istream& in, std::ostream& answer) { answer << run (wordsOf (in)); };
    };

    RezovErizo::Testing::runPeerCommands (
        "ready",
        {
            { "open", command ([&] (const Words& w) {
                  return w.third.empty() ? peer.open (w.first) : peer.open (w.first, std::stod (w.second), std::stoi (w.third));
              }) },
            { "page", command ([&] (const Words& w) { return peer.page (w.first, w.second); }) },
            { "probe", command ([] (const Words&) { return Peer::probe(); }) },
            { "settle", command ([&] (const Words&) { return peer.settle(); }) },
            { "render", command ([&] (const Words& w) { return peer.render (std::stoi (w.first), w.second); }) },
#if ENGINE_PEER_COUNTS_REALTIME
            { "render-counted", command ([&] (const Words& w) { return peer.renderCounted (std::stoi (w.first), w.second == "1"); }) },
#endif
            { "close", command ([&] (const Words&) { return peer.close(); }) },
        });
    return 0;
}

// The engine page's functions on a processor: what each changes, what it tells the editors,
// that each completes once with no value, and which push the page state.

#include "engine_mode_test_support.h"

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// What the engine should be handed once a request runs on the test card. Hybrid requests are
// checked against it too, since they are expected to hand over the same fields as GPU requests, so
// only the latency option and the hybrid mode vary.
const EngineRequestFields gpuOnCard (int q, int hybridMode = 1)
{
    return { true, 1, 1, hybridMode, q, kCardId };
}

// A prepared processor whose list of GPUs comes from a test probe, with a page sink and a listener
// attached. The tests change settings through page calls, then compare the stored request, the
// fields handed to the engine, the notices to listeners and the pending rebuild.
class EnginePage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The probe publishes its result and is put in place before prepare, so the first
        // resolution of the engine settings already sees the test card and not the machine's own
        // devices.
        probe.publish();
        processor = makeProcessor (ChannelVariant::plain);
        processor->core().engineModes.gpuCapability = &probe.get();
        runOnMessageThread ([this] {
            processor->core().attachPage (&page);
            processor->core().notices.addProcessorListener (&listener);
        });
        // This first preparation resolves the cell "48000/128" to the CPU engine. Tests that read
        // the preferences file later rely on that cell being there.
        prepare (*processor, 48000.0, 128);
        // Drops the notices of the preparation, so that each test sees only those its own calls
        // cause.
        listener.take();
    }

    void TearDown() override
    {
        // The processor holds plain pointers to the page and the listener, which are members of
        // this fixture. They are taken off on the message thread, where they were attached, before
        // the processor goes.
        runOnMessageThread ([this] {
            processor->core().notices.removeProcessorListener (&listener);
            processor->core().attachPage (nullptr);
        });
        processor.reset();
    }

    // Leaving out the arguments sends an empty list, which is how the tests call a function
    // without arguments. The fixture's page is passed along so that the answer can count the
    // pushes the call caused.
    PageAnswer call (PageFunction function, juce::Array<juce::var> args = {})
    {
        return callPage (*processor, function, std::move (args), &page);
    }

    // The stored request, meaning what the user asked for. It can differ from requestFieldsOf,
    // which is what the engine is handed: a GPU request that names no device yet is stored as such
    // while the engine still gets the CPU fields.
    EnginePrefs::Cell request() { return processor->core().engineModes.getEngineRequest(); }

    // Declared first, so the temporary home exists before the processor is made and is removed
    // after everything else here has been destroyed.
    TempHome home;
    TestProbe probe { { slotGpu (0xa1) } };
    RecordingPageSink page;
    RecordingListener listener;
    ProcessorPtr processor;
};

//==============================================================================
struct CallCase
{
    const char* name;
    PageFunction function;
    juce::var argument;
    // Whether the call pushes the page state once. The same count is expected with and without an
    // argument, so a push does not depend on a setting having changed.
    bool pushes;
};

// GoogleTest finds this overload by its name and shows the case's name in messages, instead of
// dumping the bytes of the struct.
void PrintTo (const CallCase& c, std::ostream* os) { *os << c.name; }

// The switches get the opposite of their starting values (remember, auto bypass and gain limit
// start on, clock keep-alive and constant latency start off), so a call that takes effect makes a
// real change. Reporting the notice as seen is the one entry here that does not push.
const CallCase callCases[] = {
    { "setRememberEngineSettings", enginePage (&EngineModes::setRememberEngineSettings), false, true },
    { "clearEngineOomNotice", enginePage (&EngineModes::clearEngineOomNotice), 0, true },
    { "reportEngineOomNoticeSeen", enginePage (&EngineModes::reportEngineOomNoticeSeen), 0, false },
    { "setClockKeepAlive", enginePage (&EngineModes::setClockKeepAlive), true, true },
    { "setLatencyQ", enginePage (&EngineModes::setLatencyQ), 3, true },
    { "setHybridMode", enginePage (&EngineModes::setHybridMode), 2, true },
    { "setGpuDevice", enginePage (&EngineModes::setGpuDevice), kCardId, true },
    { "setEngine", enginePage (&EngineModes::setEngine), "gpu", true },
    { "setAutoBypassRendering", enginePage (&EngineModes::setAutoBypassRendering), false, true },
    { "setGainLimit", enginePage (&EngineModes::setGainLimit), false, true },
    { "setConstantLatency", enginePage (&EngineModes::setConstantLatency), true, true },
};

// WithParamInterface adds the parameter to the existing fixture, so the plain TEST_F cases and the
// parameterised ones share one set-up.
class EnginePageCall : public EnginePage, public ::testing::WithParamInterface<CallCase>
{
};

TEST_P (EnginePageCall, CompletesOnceWithNoValueAndPushesAsItShould)
{
    const auto& c = GetParam();
    const auto answer = call (c.function, { c.argument });
    EXPECT_EQ (answer.completions, 1);
    EXPECT_TRUE (answer.valueWasUndefined);
    EXPECT_EQ (answer.pushes, c.pushes ? 1u : 0u);
}

TEST_P (EnginePageCall, WithoutArgumentsChangesNothingAndStillCompletes)
{
    const auto& c = GetParam();
    const auto before = request();
    // The preferences are read under their own lock. The lambda lets it go before the page call
    // below, because a std::mutex must not be locked twice by one thread.
    const bool remember = [this] {
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.enginePrefs.getLock());
        return processor->core().engineModes.enginePrefs.getRemember();
    }();

    const auto answer = call (c.function);
    EXPECT_EQ (answer.completions, 1);
    EXPECT_TRUE (answer.valueWasUndefined);
    EXPECT_EQ (answer.pushes, c.pushes ? 1u : 0u);
    EXPECT_EQ (request(), before);
    // These are the starting values. Had the missing argument been read as the table's value, or
    // as false for the two that start on, one of the checks would fail.
    EXPECT_TRUE (processor->core().controls.autoBypassRendering.load());
    EXPECT_TRUE (processor->core().controls.gainLimit.load());
    EXPECT_FALSE (processor->core().position.sharedSettings.get().constantLatency);
    {
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.enginePrefs.getLock());
        EXPECT_EQ (processor->core().engineModes.enginePrefs.getRemember(), remember);
        EXPECT_FALSE (processor->core().engineModes.enginePrefs.getClockKeepAlive());
    }
    // Listeners are told of changes only, so they hear nothing here even though most of these
    // calls still push the page state.
    EXPECT_TRUE (listener.take().isEmpty());
}

INSTANTIATE_TEST_SUITE_P (Functions, EnginePageCall, ::testing::ValuesIn (callCases),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct LatencyCase
{
    const char* name;
    int asked;
    int q;
    // The latency of the chosen option in milliseconds, q * 128 / 48: option 3 gives 8.0 and
    // option 5 gives 13.33.
    double targetMs;
};

void PrintTo (const LatencyCase& c, std::ostream* os) { *os << c.name; }

class EnginePageLatency : public EnginePage, public ::testing::WithParamInterface<LatencyCase>
{
};

// 48000 Hz, 128-sample blocks: options 0, 2, 3, 5 (0, 5.33, 8.0, 13.33 ms).
TEST_P (EnginePageLatency, SelectsTheNearestOptionWithItsLatencyAsTarget)
{
    const auto& c = GetParam();
    // Starts from option 2 on the card, with a target of 2 * 128 / 48 = 5.33 ms, so each case
    // moves away from a known option or stays on it.
    applyRequest (*processor, requestOf (EngineKind::gpu, kCardId, 2, 16000.0 / 3000.0));
    // Applying the request may itself have scheduled a rebuild. It is cancelled so that a rebuild
    // found pending below can only come from the latency call.
    cancelPendingRebuild (*processor);
    listener.take();

    call (enginePage (&EngineModes::setLatencyQ), { c.asked });
    // The nearest option wins and a tie goes to the lower one: 4 lies midway between 3 and 5 and
    // gives 3, and 1 lies midway between 0 and 2 and gives 0. Values outside the range end at the
    // first or last option.
    EXPECT_EQ (request().q, c.q);
    EXPECT_NEAR (request().targetMs, c.targetMs, 1.0e-9);
    EXPECT_EQ (requestFieldsOf (*processor), gpuOnCard (c.q));

    // Asking for the option already in use must neither notify nor rebuild, so an unchanged choice
    // does not restart the engine.
    const bool changed = c.q != 2;
    EXPECT_EQ (listener.take().contains ("engineSettings"), changed);
    EXPECT_EQ (rebuildPending (*processor), changed);
}

INSTANTIATE_TEST_SUITE_P (Options, EnginePageLatency,
                          ::testing::Values (LatencyCase { "FourGoesToThree", 4, 3, 8.0 },
                                             LatencyCase { "OneTiesToTheLowerZero", 1, 0, 0.0 },
                                             LatencyCase { "AboveEveryOptionGivesTheLargest", 100, 5, 40.0 / 3.0 },
                                             LatencyCase { "NegativeGivesZero", -3, 0, 0.0 },
                                             LatencyCase { "TheCurrentOptionChangesNothing", 2, 2, 16.0 / 3.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (EnginePage, LatencyOnTheCpuEngineIsRememberedButNotHandedToTheEngine)
{
    // At 128-sample blocks 4 becomes option 3 in the stored request, yet the fields handed to the
    // engine stay those of the CPU, with no trace of the option.
    call (enginePage (&EngineModes::setLatencyQ), { 4 });
    EXPECT_EQ (request().q, 3);
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);
}

//==============================================================================
TEST_F (EnginePage, GpuEngineWaitsForItsDeviceThenRunsOnIt)
{
    // At 64-sample blocks one block lasts 1.33 ms. Option 3 is 4 ms and the first to reach the 3
    // ms a GPU engine starts with.
    prepare (*processor, 48000.0, 64); // options 0, 3, 5, 9
    listener.take();

    call (enginePage (&EngineModes::setEngine), { "gpu" });
    auto r = request();
    EXPECT_EQ (r.engine, EngineKind::gpu);
    EXPECT_EQ (r.device, "");
    // Switching the engine stores the 3 ms goal itself as the target, not the 4 ms that option 3
    // really takes. Choosing an option with setLatencyQ stores that option's own latency instead.
    EXPECT_DOUBLE_EQ (r.targetMs, 3.0);
    EXPECT_EQ (r.q, 3);
    // No device named yet: the engine stays on the CPU.
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);
    EXPECT_EQ (listener.take(), juce::StringArray ("engineSettings"));

    call (enginePage (&EngineModes::setGpuDevice), { kCardId });
    r = request();
    EXPECT_EQ (r.device, kCardId);
    // The page sends only the identifier; the name and the location are filled in from the probe's
    // list.
    EXPECT_EQ (r.deviceName, kCardName);
    EXPECT_EQ (r.deviceLocation, kCardLocation);
    EXPECT_EQ (requestFieldsOf (*processor), gpuOnCard (3));

    call (enginePage (&EngineModes::setHybridMode), { 7 }); // anything but 2 is 1: no change
    // A single notice, from naming the device: the mode 7 was read as 1, which was already set,
    // and so told nobody.
    EXPECT_EQ (listener.take(), juce::StringArray ("engineSettings"));
    call (enginePage (&EngineModes::setHybridMode), { 2 });
    EXPECT_EQ (request().hybridMode, 2);
    // The mode is handed over with a plain GPU request too; it does not need the hybrid engine to
    // be chosen.
    EXPECT_EQ (requestFieldsOf (*processor), gpuOnCard (3, 2));
    call (enginePage (&EngineModes::setHybridMode), { 7 });
    EXPECT_EQ (request().hybridMode, 1);

    call (enginePage (&EngineModes::setEngine), { "cpu" });
    r = request();
    EXPECT_EQ (r.engine, EngineKind::cpu);
    EXPECT_EQ (r.device, kCardId); // a named device is kept for the next switch
    EXPECT_EQ (r.q, 0);
    EXPECT_EQ (r.targetMs, 0.0);
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);
    // One notice for each real change since the last take: mode to 2, mode back to 1, and the
    // engine to the CPU.
    EXPECT_EQ (listener.take(), juce::StringArray ({ "engineSettings", "engineSettings", "engineSettings" }));
}

TEST_F (EnginePage, HybridWordSwitchesLikeTheGpuWordAndRunsOnTheDeviceWithItsLatencyFloor)
{
    prepare (*processor, 48000.0, 64);
    call (enginePage (&EngineModes::setEngine), { "hybrid" });
    auto r = request();
    EXPECT_EQ (r.engine, EngineKind::hybrid);
    EXPECT_EQ (r.device, "");
    EXPECT_EQ (r.q, 3);
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);

    call (enginePage (&EngineModes::setGpuDevice), { kCardId });
    call (enginePage (&EngineModes::setLatencyQ), { 0 }); // the hybrid engine keeps its 3 ms floor
    // The stored request keeps the 0 the user asked for. The floor is applied only to what the
    // engine is handed, where option 3 (4 ms) remains.
    EXPECT_EQ (request().q, 0);
    EXPECT_EQ (requestFieldsOf (*processor), gpuOnCard (3));
}

TEST_F (EnginePage, UnlistedDeviceIsStoredWithoutNameOrLocation)
{
    // The identifier is not in the probe's list, so there is nothing to fill the name and location
    // from. Naming a device also leaves the engine as it was, here the CPU.
    call (enginePage (&EngineModes::setGpuDevice), { "00000000000000ff" });
    const auto r = request();
    EXPECT_EQ (r.device, "00000000000000ff");
    EXPECT_EQ (r.deviceName, "");
    EXPECT_EQ (r.deviceLocation, "");
    EXPECT_EQ (r.engine, EngineKind::cpu);
}

TEST_F (EnginePage, UnknownEngineWordChangesNothing)
{
    const auto before = request();
    call (enginePage (&EngineModes::setEngine), { "metal" });
    EXPECT_EQ (request(), before);
    EXPECT_FALSE (rebuildPending (*processor));
    EXPECT_TRUE (listener.take().isEmpty());
}

// Choosing the engine that is already chosen, after its last build ended with the given status. A
// null status means the build had nothing to report.
struct SameEngineCase
{
    const char* name;
    EngineKind engine;
    const char* status;
    bool retries;
};

void PrintTo (const SameEngineCase& c, std::ostream* os) { *os << c.name; }

class EnginePageSameEngine : public EnginePage, public ::testing::WithParamInterface<SameEngineCase>
{
};

TEST_P (EnginePageSameEngine, RetriesOnlyAfterAnOutOfMemoryStatus)
{
    const auto& c = GetParam();
    // The CPU engine is already the request after the set-up; the other two have to be applied
    // first so that the page call repeats the current engine.
    if (c.engine != EngineKind::cpu)
        applyRequest (*processor, requestOf (c.engine, kCardId, 2, 16.0 / 3.0));
    cancelPendingRebuild (*processor);
    const auto before = request();
    // Puts the status in place directly, as if the last build had ended with it, so no real memory
    // shortage is needed. It comes after applyRequest and just before the call that reads it.
    processor->core().calibration.engine.declineReason = c.status;
    listener.take();

    call (enginePage (&EngineModes::setEngine), { c.engine == EngineKind::cpu ? "cpu" : c.engine == EngineKind::gpu ? "gpu" : "hybrid" });
    EXPECT_EQ (request(), before);
    // Repeating the choice acts as a retry when memory ran out. After a plain decline, or without
    // a status, it does nothing, and in no case does the request change or a listener hear of it.
    EXPECT_EQ (rebuildPending (*processor), c.retries);
    EXPECT_TRUE (listener.take().isEmpty());
    processor->core().calibration.engine.declineReason = nullptr;
}

INSTANTIATE_TEST_SUITE_P (Statuses, EnginePageSameEngine,
                          ::testing::Values (SameEngineCase { "CpuAfterOutOfVram", EngineKind::cpu, "engine_out_of_vram", true },
                                             SameEngineCase { "GpuAfterOutOfHostMemory", EngineKind::gpu, "engine_out_of_host_memory", true },
                                             SameEngineCase { "HybridAfterOutOfVram", EngineKind::hybrid, "engine_out_of_vram", true },
                                             SameEngineCase { "GpuAfterDecline", EngineKind::gpu, "engine_declined", false },
                                             SameEngineCase { "CpuWithoutStatus", EngineKind::cpu, nullptr, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (EnginePage, RememberSwitchStoresTheCurrentSettingsWhenTurnedOn)
{
    // Already on: nothing but the push.
    auto answer = call (enginePage (&EngineModes::setRememberEngineSettings), { true });
    EXPECT_EQ (answer.pushes, 1u);
    EXPECT_TRUE (listener.take().isEmpty());

    call (enginePage (&EngineModes::setRememberEngineSettings), { false });
    EXPECT_EQ (listener.take(), juce::StringArray ("engineSettings"));
    // With remembering off this request applies to the processor but must not reach the stored
    // cell, which the checks below still find on the CPU.
    applyRequest (*processor, requestOf (EngineKind::gpu, kCardId, 3, 8.0));
    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    EXPECT_FALSE ((bool) readEnginePrefs()["remember"]);
    // A preference that was never set is left out of the file rather than written as false.
    EXPECT_FALSE (readEnginePrefs().hasProperty ("clockKeepAlive"));
    EXPECT_EQ (enginePrefsCell ("48000/128")["engine"].toString(), "cpu"); // the first resolution's cell

    // Turning the switch on stores the request in force at that moment in the cell of the current
    // rate and block size. Nothing is applied again in between, so the GPU values can only come
    // from the switch.
    call (enginePage (&EngineModes::setRememberEngineSettings), { true });
    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    EXPECT_TRUE ((bool) readEnginePrefs()["remember"]);
    const auto cell = enginePrefsCell ("48000/128");
    EXPECT_EQ (cell["engine"].toString(), "gpu");
    EXPECT_EQ (cell["device"].toString(), kCardId);
    EXPECT_EQ ((int) cell["q"], 3);
}

TEST_F (EnginePage, RememberSwitchTurnedOnWhileRenderingOfflineStoresNoCell)
{
    call (enginePage (&EngineModes::setRememberEngineSettings), { false });
    applyRequest (*processor, requestOf (EngineKind::gpu, kCardId, 3, 8.0));
    // Set before the preparation, so that the processor is prepared as an offline one.
    processor->setNonRealtime (true);
    prepare (*processor, 48000.0, 128);

    call (enginePage (&EngineModes::setRememberEngineSettings), { true });
    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    EXPECT_TRUE ((bool) readEnginePrefs()["remember"]);
    // The switch itself is saved, but the cell keeps the CPU entry of the set-up's preparation. In
    // real time the same steps would have stored the GPU request, as the test above shows.
    EXPECT_EQ (enginePrefsCell ("48000/128")["engine"].toString(), "cpu");
}

TEST_F (EnginePage, ClockKeepAliveIsAPreferenceOfItsOwn)
{
    call (enginePage (&EngineModes::setClockKeepAlive), { true });
    EXPECT_EQ (listener.take(), juce::StringArray ("engineSettings"));
    call (enginePage (&EngineModes::setClockKeepAlive), { true });
    EXPECT_TRUE (listener.take().isEmpty());

    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    EXPECT_TRUE ((bool) readEnginePrefs()["clockKeepAlive"]);
    // The setting lies beside the cells in the preferences, so the request for this rate and block
    // size is still a default one.
    EXPECT_TRUE (request() == EnginePrefs::Cell());
}

//==============================================================================
struct NoticeCase
{
    const char* name;
    PageFunction function;
    int slot;
    juce::Array<juce::var> args;
    // The generation expected in the case's slot afterwards: the argument if it was accepted, else
    // the 1 the test puts there.
    int stored;
};

void PrintTo (const NoticeCase& c, std::ostream* os) { *os << c.name; }

class EnginePageOomNotice : public EnginePage, public ::testing::WithParamInterface<NoticeCase>
{
};

TEST_P (EnginePageOomNotice, StoresOnlyTheCurrentBuildGeneration)
{
    const auto& c = GetParam();
    // Five builds have started, so 5 is the current generation. Both slots begin at 1, a value no
    // case sends, so a stored argument can be told from an untouched slot.
    processor->core().calibration.engine.buildsStarted.store (5);
    processor->core().calibration.engine.acknowledgedBuilds[0].store (1);
    processor->core().calibration.engine.acknowledgedBuilds[1].store (1);

    call (c.function, c.args);
    EXPECT_EQ (processor->core().calibration.engine.acknowledgedBuilds[c.slot].load(), c.stored);
    // The two slots are 0 and 1, so 1 - slot is the other one. Dismissing a notice must not mark
    // it as seen, nor the reverse.
    EXPECT_EQ (processor->core().calibration.engine.acknowledgedBuilds[1 - c.slot].load(), 1);
}

// An older generation (4), one not started yet (6) and a missing argument all leave the slot
// alone, so a late answer from the page cannot acknowledge the notice of another build.
INSTANTIATE_TEST_SUITE_P (
    Generations, EnginePageOomNotice,
    ::testing::Values (NoticeCase { "DismissCurrent", enginePage (&EngineModes::clearEngineOomNotice), EngineModes::kOomNoticeDismissedSlot, { 5 }, 5 },
                       NoticeCase { "DismissOlder", enginePage (&EngineModes::clearEngineOomNotice), EngineModes::kOomNoticeDismissedSlot, { 4 }, 1 },
                       NoticeCase { "DismissWithoutArgument", enginePage (&EngineModes::clearEngineOomNotice), EngineModes::kOomNoticeDismissedSlot, {}, 1 },
                       NoticeCase { "SeenCurrent", enginePage (&EngineModes::reportEngineOomNoticeSeen), EngineModes::kOomNoticeSeenSlot, { 5 }, 5 },
                       NoticeCase { "SeenNewer", enginePage (&EngineModes::reportEngineOomNoticeSeen), EngineModes::kOomNoticeSeenSlot, { 6 }, 1 }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (EnginePage, AutoBypassSwitchIsNotified)
{
    call (enginePage (&EngineModes::setAutoBypassRendering), { false });
    EXPECT_FALSE (processor->core().controls.autoBypassRendering.load());
    EXPECT_EQ (listener.take(), juce::StringArray ("autoBypassRendering"));
}

TEST_F (EnginePage, GainLimitTurnedOnBringsALoudVolumeDownToUnity)
{
    // The limit starts on, so it is turned off first; otherwise turning it on below would be no
    // change.
    call (enginePage (&EngineModes::setGainLimit), { false });
    runOnMessageThread ([this] { setPlainValue (*processor->core().hostParams.volumeParam, 2.0f); });
    listener.take();

    call (enginePage (&EngineModes::setGainLimit), { true });
    EXPECT_TRUE (processor->core().controls.gainLimit.load());
    EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), 1.0f, 1.0e-5f);
    const auto ids = listener.take();
    // The volume drops from 2.0 to 1.0 as a side effect, so listeners must hear of the parameter
    // as well as the switch. The order of the two is left open.
    EXPECT_TRUE (ids.contains ("volume"));
    EXPECT_TRUE (ids.contains ("gainLimit"));

    // Off leaves the volume where it is.
    call (enginePage (&EngineModes::setGainLimit), { false });
    // The earlier 2.0 is not brought back: the limit does not remember what it lowered.
    EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), 1.0f, 1.0e-5f);
}

TEST_F (EnginePage, ConstantLatencyOffForgetsTheLatchedLatency)
{
    call (enginePage (&EngineModes::setConstantLatency), { true });
    EXPECT_TRUE (processor->core().position.sharedSettings.get().constantLatency);
    {
        // The pinned latency is reached under the apply lock. The inner scope releases it before
        // the page call, which can then take it from whichever thread it needs.
        const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
        // An arbitrary latched value, set by hand so the test needs no real latency; all that
        // matters is that it differs from -1, which stands for none latched.
        processor->core().applyChain.pinnedLatencySamples = 77;
    }
    call (enginePage (&EngineModes::setConstantLatency), { false });
    EXPECT_FALSE (processor->core().position.sharedSettings.get().constantLatency);
    const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
    EXPECT_EQ (processor->core().applyChain.pinnedLatencySamples, -1);
}
} // namespace

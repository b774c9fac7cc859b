/*
 * Gives each test one knob tick that is already connected, together with both ends of its channel.
 * SetUp starts the client and ticks until it has registered under kInstanceId. From then on,
 * frames put in with send() reach the panel through later ticks, which tickUntil(), sync() and
 * becomeTarget() run. Results are read from the tick's panel, the recorders and Parameters; frames
 * going out are read back from the fake, where they arrive a little later and so need waitUntil().
 * The host and the client's timing share one Clock, which moves only when a test moves it.
 */
#pragma once

// A knob tick with its knob client on the fake Tilmet (the real local channel), run on
// the test thread (as on the message thread) with a clock the test sets, shared with the
// client so that its silence check reads the same time; the instance's parameters,
// snapshot slots, crash context and page pushes are recorded.

#include "plugin/knob/knob_tick.h"

#include "common/knob/knob_local_frame.h"
#include "plugin/knob/knob_parameter_control.h"
#include "plugin/knob/tilmet_start.h"
#include "support/fake_tilmet.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace RezovErizo::KnobPlugin
{
namespace
{
using Bytes = std::vector<uint8_t>;
using Testing::waitUntil;

constexpr uint32_t kInstanceId = 7;

struct Clock
{
    // Atomic because the client's thread can read it through ClockTiming while the test thread
    // sets it. Expected times build on the start value 1000.
    std::atomic<int64_t> now { 1000 };
};

class ClockTiming final : public KnobClient::Timing
{
public:
    explicit ClockTiming (Clock& c) : clock (c) {}
    int64_t nowMs() override { return clock.now.load(); }
    // Waits in real time on the given thread, so waiting does not advance the clock.
    void wait (juce::Thread& thread, int ms) override { thread.wait (ms); }
    double nextRandom() override { return 0.0; }

private:
    Clock& clock;
};

/** The instance's parameters as the knob changes them: a volume over 0..2 (linear). */
class Parameters final : public KnobParameterControl::Host, public GainParam
{
public:
    float gain = 1.0f;

    // Half the gain, as the range is 0..2: the starting gain of 1.0 reads as 0.5, and
    // setNormalised (0.5) gives 1.0 back.
    float normalisedValue() const override { return gain / 2.0f; }
    float value() const override { return gain; }
    float toNormalised (float g) const override { return g / 2.0f; }
    void setNormalised (float normalised) override { gain = normalised * 2.0f; }
    float minimum() const override { return 0.0f; }
    float maximum() const override { return 2.0f; }

    GainParam& volume() override { return *this; }
    void beginVolumeGesture() override {}
    void endVolumeGesture() override {}
    bool gainLimitOn() const override { return false; }
    float dimFactor() const override { return 0.1f; }
    bool dimOn() const override { return false; }
    bool bypassOn() const override { return false; }
    void toggleMute() override { ++mutes; }
    void setDimWithGesture (bool) override {}
    void setBypassWithGesture (bool) override {}
    void setVolumeGain (float g, bool) override { gain = g; }
    bool beginRecall (int) override { return false; }
    void publishVolume() override {}
    void touched (const juce::String&) override {}
    // Drops the function: what is posted here never runs.
    void post (std::function<void()>) override {}

    int mutes = 0;
};

class RecordingHost final : public KnobTick::Host
{
public:
    RecordingHost (Clock& c, const Parameters& p) : clock (c), parameters (p) {}

    int64_t nowMs() override { return clock.now.load(); }
    /** inputs, with the volume the knob moves. */
    KnobPublishInputs publishInputs() override
    {
        // A copy whose volumeGain is overwritten, so the volumeGain a test puts in inputs has no
        // effect; set parameters.gain instead.
        auto now = inputs;
        now.volumeGain = parameters.gain;
        return now;
    }
    KnobSnapshotList snapshotList() override { return slots; }
    void asUserAction (const std::function<void()>& fn) override
    {
        ++userActions;
        fn();
    }
    void setCrashContext (const char* text) override { context = text; }
    void pushPageState() override { ++pushes; }

    Clock& clock;
    const Parameters& parameters;
    KnobPublishInputs inputs;
    KnobSnapshotList slots;
    int userActions = 0;
    std::string context;
    int pushes = 0;
};

class RecordingPacer final : public KnobTick::Pacer
{
public:
    // Only records the period. No timer runs, so ticks come from the test's own calls.
    void runEvery (int periodMs) override { current = periodMs; }
    int period() const override { return current; }
    int current = 0;
};

// Low byte first, as ids and times stand in the frames: 0x0102 becomes 02 01 and six zero bytes.
Bytes idBytes (uint64_t word)
{
    Bytes id;
    for (int i = 0; i < 8; ++i)
        id.push_back (static_cast<uint8_t> (word >> (8 * i)));
    return id;
}

struct KnobTickTest : ::testing::Test
{
    // The client thread logs until the tick is gone: the log outlives it.
    std::mutex mutex;
    juce::StringArray lines;
    Testing::TempHome home;
    Testing::FakeTilmet tilmet;
    Clock clock;
    Parameters parameters;
    KnobParameterControl knob { parameters };
    TilmetStartLink link;
    TilmetStart start { link, TilmetStartState::administrator, nullptr };
    RecordingHost host { clock, parameters };
    // Owned by tick through the unique_ptr below; this pointer is only for looking and is valid
    // while tick lives.
    RecordingPacer* pacer = new RecordingPacer();
    // Declared after the members it works with, so it goes before them on destruction.
    KnobTick tick { host, knob, start, std::unique_ptr<KnobTick::Pacer> (pacer) };
    KnobClient* client = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE (tilmet.isListening()) << tilmet.error();
        tilmet.setRegisteredId (kInstanceId);
        client = &tick.startClient (
            "Test Host",
            [this] (const juce::String& line) {
                std::lock_guard lock (mutex);
                lines.add (line);
            },
            std::make_unique<ClockTiming> (clock));
        // start has held link since construction, but the client exists only now.
        link.client = client;
        ASSERT_TRUE (tickUntil ([&] { return client->isRegistered() && host.pushes > 0; }));
    }

    bool tickUntil (const std::function<bool()>& done)
    {
        return waitUntil ([&] {
            tick.tick();
            return done();
        });
    }

    void send (uint8_t type, const Bytes& payload)
    {
        ASSERT_TRUE (tilmet.sendFrame (LocalFrame::makeFrame (type, kInstanceId, payload.data(), payload.size())));
    }

    /** Sends a status event and ticks until it arrived: every frame sent before it has
        been applied too. */
    void sync (uint8_t state = 0)
    {
        // Cleared first, otherwise a status from an earlier call would end the wait before this
        // one arrived.
        tick.panel().statusValid = false;
        send (LocalFrame::L_STATUS, { state, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8 });
        ASSERT_TRUE (tickUntil ([&] { return tick.panel().statusValid; }));
    }

    void becomeTarget()
    {
        send (LocalFrame::L_TARGET, { 1 });
        ASSERT_TRUE (tickUntil ([&] { return tick.panel().knobTarget; }));
    }

    std::vector<Bytes> framesOfType (uint8_t type) const
    {
        std::vector<Bytes> found;
        // The header takes 8 bytes: 0x4B, 1, type, payload length, then the instance id in four
        // bytes, low byte first. Payload byte n is therefore frame[8 + n].
        for (auto& frame : tilmet.frames())
            if (frame.size() >= 8 && frame[2] == type)
                found.push_back (frame);
        return found;
    }

    /** The types of the frames received, from the first of type `from` on. */
    std::vector<int> typesFrom (uint8_t from) const
    {
        std::vector<int> types;
        // After the first match the list is no longer empty, so every later frame is added
        // whatever its type. A test can thus check the exact order and notice extra frames.
        for (auto& frame : tilmet.frames())
            if (! types.empty() || frame[2] == from)
                types.push_back (frame[2]);
        return types;
    }

    int linesWith (const juce::String& start)
    {
        std::lock_guard lock (mutex);
        int n = 0;
        for (auto& line : lines)
            n += line.startsWith (start) ? 1 : 0;
        return n;
    }

    // 21 bytes: generation, index, count, flags, a fixed 1, then id and pairedAt in eight bytes
    // each. Rows of one generation form one list of count rows, with index counting from 0.
    static Bytes row (uint8_t generation, uint8_t index, uint8_t count, uint64_t id, uint8_t flags = 0, int64_t pairedAt = 0)
    {
        Bytes payload { generation, index, count, flags, 1 };
        const auto idPart = idBytes (id);
        payload.insert (payload.end(), idPart.begin(), idPart.end());
        const auto time = idBytes (static_cast<uint64_t> (pairedAt));
        payload.insert (payload.end(), time.begin(), time.end());
        return payload;
    }
};
} // namespace
} // namespace RezovErizo::KnobPlugin

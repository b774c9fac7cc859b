#pragma once

#include "processor_test_support.h"

#include "plugin/snapshots/shared_snapshot_store.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace RezovErizo::Testing
{
/** A user EQ document that differs from the default only in its master gain. */
inline juce::String eqWithMasterDb (double db)
{
    return "{\"all\": {\"bands\": [], \"masterDb\": " + juce::String (db) + ", \"safeHeadroom\": false}, \"tabs\": []}";
}

/** The master gain of an EQ document; NaN when it has none. */
inline double masterDbOf (const juce::String& eqJson)
{
    const auto all = juce::JSON::parse (eqJson).getProperty ("all", {});
    return all.hasProperty ("masterDb") ? static_cast<double> (all.getProperty ("masterDb", 0.0)) : std::nan ("");
}

inline double volumeDbOf (const RezovErizoProcessor& processor)
{
    return 20.0 * std::log10 (static_cast<double> (processor.core().hostParams.volumeParam->get()));
}

/** A slot that recalls the calibration file with the given EQ and volume (mode "recall"). */
inline SnapshotSlot recallSlot (const juce::File& calibration, double eqMasterDb, double volumeDb,
                                const juce::String& displayName = "Room")
{
    SnapshotSlot slot;
    slot.empty = false;
    slot.name = displayName;
    slot.calPath = calibration.getFullPathName();
    slot.calDisplayName = displayName;
    slot.eqJson = eqWithMasterDb (eqMasterDb);
    slot.volumeDb = volumeDb;
    slot.volumeMode = SnapshotSlot::volumeRecall;
    return slot;
}

/** Puts the slot into the processor's shared store (in memory; written later). */
inline bool putSlot (RezovErizoProcessor& processor, int index, const SnapshotSlot& slot)
{
    SnapshotEdit edit;
    edit.kind = SnapshotEdit::save;
    edit.slot = index;
    edit.record = slot;
    return processor.core().position.snapshotStore->applySlotEdit (edit);
}

/** Writes everything the store queued. */
inline void flushStore (SharedSnapshotStore& store)
{
    bool edits = true, linked = true;
    store.flush (edits, linked);
}

/** Switches linking on in the store, as the page's sync switch does. */
inline void switchSyncOn (SharedSnapshotStore& store, bool on = true)
{
    LinkedPublish publish;
    publish.kind = LinkedField::SyncOn;
    publish.syncOn = on;
    store.publishLinked (publish, nullptr);
}

/** Waits until no recall or worker of the processor runs and what they posted has run. */
inline bool settleRecall (RezovErizoProcessor& processor, int timeoutMs = 15000)
{
    const bool settled = waitUntil ([&processor] { return processor.core().position.recallInFlight.load() == 0 && processor.core().getInFlightWorkers() == 0; },
                                    timeoutMs);
    flushMessages();
    flushMessages();
    return settled;
}

/** Starts a recall on the message thread, as the page does (inside a user action). */
inline bool beginRecall (RezovErizoProcessor& processor, int slot, bool fromLinked = false)
{
    bool started = false;
    runOnMessageThread ([&] {
        const LinkedUserEditScope scope;
        started = processor.core().recall.snapshotBeginRecallAs (slot, fromLinked);
    });
    return started;
}

/** Records whether the host was told of parameter changes. */
class HostNotifications final : public juce::AudioProcessorListener
{
public:
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        indexes.push_back (index);
        values.push_back (value);
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    bool told (int index) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return std::find (indexes.begin(), indexes.end(), index) != indexes.end();
    }

    /** Whether the host was told this normalised value of the parameter. */
    bool toldValue (int index, float value) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (size_t i = 0; i < indexes.size(); ++i)
            if (indexes[i] == index && std::abs (values[i] - value) < 1.0e-5f)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex;
    std::vector<int> indexes;
    std::vector<float> values;
};

/** A plain-build processor with a recording page attached, in a home of the test's own;
    its recalls and workers have ended before it goes. */
class PagedProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] { processor->core().attachPage (&page); });
    }

    void TearDown() override
    {
        settleRecall (*processor);
        runOnMessageThread ([this] { processor->core().attachPage (nullptr); });
        processor.reset();
    }

    TempHome home; // a store folder of the test's own, before the processors
    ProcessorPtr processor;
    RecordingPageSink page;
};

/** Two plain-build processors of this process on one shared store, in a home of the
    test's own, with linking switched on (or, for a parameterised test that says so in
    linkingOn, off); their recalls and workers have ended before they go. Base is the
    gtest fixture base (::testing::Test or a ::testing::TestWithParam). */
template <typename Base = ::testing::Test>
class LinkedPairTest : public Base
{
protected:
    void SetUp() override
    {
        a = makeProcessor (ChannelVariant::plain);
        b = makeProcessor (ChannelVariant::plain);
        ASSERT_EQ (a->core().position.snapshotStore, b->core().position.snapshotStore) << "one store per folder per process";
        beforeLinking();
        switchSyncOn (store(), linkingOn());
        flushMessages();
    }

    void TearDown() override
    {
        settleRecall (*a);
        settleRecall (*b);
        a.reset();
        b.reset();
    }

    /** Runs before linking is switched; both processors exist. */
    virtual void beforeLinking() {}
    virtual bool linkingOn() const { return true; }

    SharedSnapshotStore& store() { return *a->core().position.snapshotStore; }

    /** Runs a user action of the instance on the message thread. */
    static void asUser (RezovErizoProcessor& p, const std::function<void (RezovErizoProcessor&)>& action)
    {
        runOnMessageThread ([&] {
            const LinkedUserEditScope scope;
            action (p);
        });
    }

    TempHome home; // a store folder of the test's own, before the processors
    ProcessorPtr a, b;
};
} // namespace RezovErizo::Testing

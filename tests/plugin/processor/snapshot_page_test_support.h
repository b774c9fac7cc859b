#pragma once

#include "snapshot_recall_test_support.h"

#include "plugin/ui/page_natives.h"

#include <gtest/gtest.h>

#include <vector>

namespace RezovErizo::Testing
{
/** An occupied slot without a calibration. */
inline SnapshotSlot namedSlot (const juce::String& name, const juce::String& measurementId = {})
{
    SnapshotSlot slot;
    slot.empty = false;
    slot.name = name;
    slot.calDisplayName = name + " room";
    slot.measurementId = measurementId;
    return slot;
}

/** A paged processor whose page functions are called as the web view calls them: by
    name, from the list the page registers. */
class SnapshotPageTest : public PagedProcessorTest
{
protected:
    void SetUp() override
    {
        PagedProcessorTest::SetUp();
        runOnMessageThread ([this] { natives = makePageNatives (*processor); });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { natives.clear(); });
        PagedProcessorTest::TearDown();
    }

    /** Calls the page function on the message thread; the one value it completed with
        before returning (void, with a failure, when it completed otherwise). */
    juce::var call (const char* name, const juce::Array<juce::var>& args = {})
    {
        std::vector<juce::var> values;
        runOnMessageThread ([&] {
            for (const auto& native : natives)
                if (juce::String (native.name) == name)
                    native.function (args, [&values] (juce::var value) { values.push_back (value); });
        });
        EXPECT_EQ (values.size(), 1u) << name;
        return values.size() == 1 ? values.front() : juce::var();
    }

    /** call for the functions that answer true or false; false when it answered anything else. */
    bool answer (const char* name, const juce::Array<juce::var>& args = {})
    {
        const auto value = call (name, args);
        EXPECT_TRUE (value.isBool()) << name;
        return value.isBool() && static_cast<bool> (value);
    }

    SharedSnapshotStore& store() { return *processor->core().position.snapshotStore; }
    SnapshotSlot slotAt (int index) { return store().getSlot (index); }
    juce::File snapshotsFile() { return store().getSnapshotsFile(); }

    std::vector<PageNative> natives;
};
} // namespace RezovErizo::Testing

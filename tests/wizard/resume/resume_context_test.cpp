// What the page is told of an active resume or fork and of the positions it holds.

#include "wizard/resume/resume_context.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Wizard;

namespace
{
// Returns the names in the order they were set, which is what the order check relies on. The value
// must hold an object, because the pointer is used without a test.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    for (const auto& property : object.getDynamicObject()->getProperties())
        keys.add (property.name.toString());
    return keys;
}

struct Captured
{
    // The returned function keeps a pointer to this object, so the object has to stay in place
    // while the function can be called. A second event overwrites the first.
    PagePush push()
    {
        return [this] (const juce::String& name, const juce::var& value) {
            event = name;
            payload = value;
        };
    }
    juce::String event;
    juce::var payload;
};
} // namespace

TEST (ResumeContext, TheStateEventCarriesEveryFieldInOrder)
{
    ResumeContext context;
    context.mode = "fork";
    context.originalMeasurementId = "a";
    context.newMeasurementId = "b";
    context.originalInputDeviceName = "In";
    context.expectedSampleRate = 48000;
    // Naming the microphone adds the nineteenth key; the idle contexts below leave it unset and
    // get eighteen.
    context.preflightCalMic = "Mic 1";
    Captured captured;
    pushResumeState (context, captured.push());
    EXPECT_EQ (captured.event, "onResumeState");
    // StringArray equality depends on order, so a field that is moved, added or renamed fails here
    // even if each value is right.
    EXPECT_EQ (keysOf (captured.payload),
               (juce::StringArray { "mode", "originalMeasurementId", "newMeasurementId", "baseName", "originalDeviceName",
                                    "originalInputDeviceName", "originalOutputDeviceName", "originalDeviceUid",
                                    "originalInputDeviceUid", "originalOutputDeviceUid", "originalDriver", "originalTopology",
                                    "expectedSampleRate", "expectedInputCount", "expectedOutputCount", "existingFileCount",
                                    "preflightMicInputKnown", "preflightMicGainKnown", "preflightCalMic" }));
    EXPECT_EQ (captured.payload["mode"], juce::var ("fork"));
    EXPECT_EQ (captured.payload["expectedSampleRate"], juce::var (48000));
    EXPECT_EQ (captured.payload["originalTopology"], juce::var ("duplex")); // only the input named

    // "split" needs both an input and an output name. One name alone, or none, gives "duplex", so
    // a context that was never filled reports "duplex" too.
    const struct
    {
        const char* input;
        const char* output;
        const char* topology;
    } topologies[] { { "", "", "duplex" }, { "", "Out", "duplex" }, { "In", "Out", "split" } };
    for (const auto& t : topologies)
    {
        ResumeContext idle;
        idle.originalInputDeviceName = t.input;
        idle.originalOutputDeviceName = t.output;
        const auto payload = resumeStatePayload (idle);
        EXPECT_EQ (payload["originalTopology"], juce::var (t.topology)) << t.input << "/" << t.output;
        EXPECT_EQ (payload["mode"], juce::var (""));
        // The key is absent, not empty, when no microphone was recorded, while the mode is sent as
        // an empty string.
        EXPECT_FALSE (payload.hasProperty ("preflightCalMic"));
        EXPECT_EQ (keysOf (payload).size(), 18);
    }
}

TEST (ResumeContext, ThePositionsEventSendsEmptyListsAsNull)
{
    Captured captured;
    pushResumePositions ({}, captured.push());
    EXPECT_EQ (captured.event, "onResumePositions");
    // A void value is what JSON writes as null, so the page receives null and not [] when there
    // are no positions.
    EXPECT_TRUE (captured.payload.isVoid());
    EXPECT_EQ (juce::JSON::toString (captured.payload), "null");

    juce::Array<RecordedPosition> positions;
    // Both entries are made before any reference is taken. Growing the array later could move its
    // storage and leave the first reference dangling.
    positions.resize (2);
    auto& first = positions.getReference (0);
    first.displayIndex = 0;
    first.stableId = 11;
    first.type = "main";
    first.imported = true;
    // channelCount follows from this list: {0, 2} gives 2. The second position leaves its lists
    // empty and gets a count of 0 with null for both lists.
    first.channels = { 0, 2 };
    first.uploadNames = { "000000.wav", "000001.wav" };
    auto& second = positions.getReference (1);
    second.displayIndex = 1;
    second.stableId = 12;
    second.type = "extra";
    const auto payload = resumePositionsPayload (positions);
    // The second argument asks for JSON on one line, so the text can be compared whole, including
    // key order. The upload names appear under "wav_filenames".
    EXPECT_EQ (juce::JSON::toString (payload, true),
               R"([{"index": 0, "stableId": 11, "type": "main", "imported": true, "channelCount": 2, "channelIndices": [0, 2], )"
               R"("wav_filenames": ["000000.wav", "000001.wav"]}, {"index": 1, "stableId": 12, "type": "extra", "imported": false, )"
               R"("channelCount": 0, "channelIndices": null, "wav_filenames": null}])");
}

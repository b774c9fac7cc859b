#pragma once

#include "wizard/calibration_jobs/upload_metadata.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
/** Python's verdict on a JSON text against a golden one: "same" when both read alike
    as ordered key/value pairs with the same number types, else both normalised texts. */
inline juce::String comparedByPython (const juce::String& actual, const juce::String& golden)
{
    const auto dir = juce::File::createTempFile ("meta");
    dir.createDirectory();
    const auto a = dir.getChildFile ("a.json"), g = dir.getChildFile ("g.json");
    a.replaceWithText (actual);
    g.replaceWithText (golden);
    juce::ChildProcess python;
    const juce::StringArray command { "/usr/bin/python3", "-c",
                                      "import json, sys\n"
                                      "r = lambda p: json.dumps(json.loads(open(p, encoding='utf-8').read(), object_pairs_hook=list))\n"
                                      "x, y = r(sys.argv[1]), r(sys.argv[2])\n"
                                      "print('same' if x == y else 'got  ' + x + '\\nwant ' + y)",
                                      a.getFullPathName(), g.getFullPathName() };
    juce::String out = "python did not start";
    if (python.start (command))
        out = python.readAllProcessOutput().trim();
    dir.deleteRecursively();
    return out;
}

inline juce::String jsonOf (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

/** A state with a small speaker table on a single 48 kHz device, nothing recorded. */
inline Wizard::MetadataSources baseSources()
{
    Wizard::MetadataSources s;
    s.speakers.channelCount = 2;
    s.speakers.enabled = { true, true };
    s.device.deviceName = "Sim Interface";
    s.device.outputUid = "sim:1";
    s.device.driverName = "Simulated";
    s.device.inputChannels = 2;
    s.device.outputChannels = 2;
    s.hasMeasurementManager = true;
    s.processorRate = 48000;
    s.multiTakeSession = false;
    s.system = { "12", "Test CPU", 8LL * 1024 * 1024 * 1024 };
    return s;
}

/** A split selection of two separate devices (two clocks). */
inline void makeTwoDevicePair (Wizard::MetadataSources& s)
{
    s.device.split = true;
    s.device.inputDeviceName = "Mic In";
    s.device.outputDeviceName = "Speaker Out";
    s.device.inputUid = "in:1";
    s.device.outputUid = "out:1";
}

/** A capture record with n clock-map elements. */
inline juce::var captureRecord (int clockMapElements, int stableId = 1)
{
    auto record = juce::var (new juce::DynamicObject());
    record.getDynamicObject()->setProperty ("position_stable_id", stableId);
    juce::Array<juce::var> map;
    for (int i = 0; i < clockMapElements; ++i)
        map.add (i);
    record.getDynamicObject()->setProperty ("clock_map", map);
    return record;
}
} // namespace RezovErizo::Testing

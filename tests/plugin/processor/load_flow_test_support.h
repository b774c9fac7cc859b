#pragma once

#include "processor_test_support.h"

#include "plugin/calibration/loadflow_fixtures.h"

#include "plugin/calibration/configuration_manager.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace RezovErizo::Testing
{
/** A value tree as the host stores a plug-in's state. */
inline juce::MemoryBlock blobOf (const juce::ValueTree& tree)
{
    juce::MemoryBlock blob;
    juce::MemoryOutputStream out (blob, false);
    tree.writeToStream (out);
    out.flush();
    return blob;
}

/** A calibration that routes input 0 to output 20: too wide for the 16x16 build. */
inline juce::File wideCalibration()
{
    return fixtureFolder().getChildFile ("manager").getChildFile ("capacity_io_4_21.npz");
}

inline juce::File calibrationsFolder()
{
    return RezovErizo::ConfigurationManager::getCalibrationsFolder();
}

/** Copies a fixture into the calibrations folder of the current home. */
inline juce::File placeCalibration (const juce::File& fixture, const juce::String& name)
{
    const auto folder = calibrationsFolder();
    folder.createDirectory();
    const auto file = folder.getChildFile (name);
    fixture.copyFileTo (file);
    return file;
}

/** What a load's completion reported. */
struct LoadOutcome
{
    std::atomic<int> calls { 0 };
    std::atomic<bool> onMessageThread { false };
    std::mutex mutex;
    juce::String message; // empty on success

    std::function<void (juce::Result)> callback()
    {
        return [this] (juce::Result result) {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                message = result.getErrorMessage();
            }
            onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
            ++calls;
        };
    }
    bool arrived() { return waitUntil ([this] { return calls.load() > 0; }); }
    juce::String text()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return message;
    }
};

/** The objects a page function received, in order, for the named event. */
inline juce::Array<juce::var> pageEvents (const RecordingPageSink& sink, const juce::String& event)
{
    juce::Array<juce::var> events;
    const auto call = "window.nativeBridge." + event + "(";
    for (const auto& script : sink.getScripts())
    {
        const int at = script.indexOf (call);
        if (at >= 0)
            events.add (juce::JSON::parse (script.substring (at + call.length(), script.lastIndexOfChar (')'))));
    }
    return events;
}

inline juce::StringArray transferPhases (const RecordingPageSink& sink)
{
    juce::StringArray phases;
    for (const auto& event : pageEvents (sink, RezovErizo::CalibrationLoadFlow::kTransferProgressEvent))
        phases.add (event["phase"].toString());
    return phases;
}

/** A processor in a home of the test's own, with a recording page attached. The
    processor is made after the home, so its start-up auto-load looks there. */
class ProcessorInHome : public ::testing::Test
{
protected:
    void make (ChannelVariant variant = ChannelVariant::plain)
    {
        processor = makeProcessor (variant);
        attach();
    }
    void attach()
    {
        runOnMessageThread ([this] { processor->core().attachPage (&sink); });
    }
    void TearDown() override
    {
        if (processor != nullptr)
            runOnMessageThread ([this] { processor->core().attachPage (nullptr); });
        processor.reset();
    }

    /** Starts a load on the message thread, as the page does. */
    void beginLoad (const juce::File& file, LoadOutcome& outcome, bool showProgress = true, bool userRequested = true,
                    const juce::String& calibrationId = {}, const juce::String& displayPath = {})
    {
        runOnMessageThread ([&] {
            processor->core().loadFlow.beginNpzLoadFromFile (file, calibrationId, displayPath, outcome.callback(), showProgress, userRequested);
        });
    }

    bool isLoaded() const { return processor->core().calibration.configManager.isConfigurationLoaded.load(); }
    juce::String loadedUuid() const { return processor->core().calibration.configManager.getStateSnapshot().uuid; }

    TempHome home;
    RecordingPageSink sink;
    ProcessorPtr processor;
};
} // namespace RezovErizo::Testing

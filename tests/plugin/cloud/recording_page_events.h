#pragma once

// A stand-in for the plug-in page, for the calibration library's and the sign-in's
// events: it records what they send while it is open.

#include "plugin/ui/page_events.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace RezovErizo::Testing
{
class RecordingPageEvents final : public PageEvents
{
public:
    struct Event
    {
        juce::String name;
        juce::var payload;
    };

    bool isPageOpen() const override { return open; }
    void sendEvent (const juce::String& event, const juce::var& payload) override { add (event, payload); }
    void pushState() override { add ("pushState", {}); }
    void showWarningDialog (const juce::String& title, const juce::String& message) override
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("title", title);
        object->setProperty ("message", message);
        add ("onWarningDialog", juce::var (object));
    }
    void showCalibrationGateBlocked (const juce::String& reason) override
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("reason", reason);
        add ("onCalibrationGateBlocked", juce::var (object));
    }

    std::vector<Event> events (const juce::String& name) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        std::vector<Event> found;
        for (const auto& e : recorded)
            if (e.name == name)
                found.push_back (e);
        return found;
    }
    std::size_t count (const juce::String& name) const { return events (name).size(); }

    std::atomic<bool> open { true };

private:
    void add (const juce::String& name, const juce::var& payload)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        recorded.push_back ({ name, payload });
    }

    mutable std::mutex mutex;
    std::vector<Event> recorded;
};
} // namespace RezovErizo::Testing

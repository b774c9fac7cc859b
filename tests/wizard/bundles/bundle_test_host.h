/*
 * Keeps what the bundle code sends to the page and to the log in two lists behind one mutex, and
 * answers its questions about names, paths and rows from plain public members. Each take method
 * empties its list while returning it, so a second call yields only what arrived after the first.
 * The public members are not covered by the mutex, so a test has to set or read them at a moment
 * when no other thread uses the host.
 */
#pragma once

#include "wizard/bundles/bundle_page_host.h"

#include <mutex>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
/** A page controller for the bundle dialogs: records page events and log lines (message
    thread) for the test thread to read. */
class BundleTestHost : public Wizard::BundlePageHost
{
public:
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        const std::lock_guard<std::mutex> hold (lock);
        events.emplace_back (event, payload);
    }
    void log (int level, const juce::String& message) override
    {
        const std::lock_guard<std::mutex> hold (lock);
        logLines.emplace_back (level, message);
    }
    juce::String measurementName() const override { return name; }
    void setMeasurementName (const juce::String& value) override { name = value; }
    juce::String calibrationName() const override { return calibration; }
    void setCalibrationName (const juce::String& value) override { calibration = value; }
    juce::var buildUploadMetadata() override
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("measurement_name", name);
        // An unset calibration leaves the key out altogether instead of sending an empty text.
        if (calibration.isNotEmpty())
            object->setProperty ("calibration_name", calibration);
        return juce::var (object);
    }
    Wizard::OfflineCaptureRows& offlineCaptureRows() override { return rows; }
    void clearOfflineCaptureRows() override
    {
        // Counted separately from the rows, so a test can tell that a clear was requested even
        // when the list was already empty.
        ++clears;
        rows.clear();
    }
    juce::String sessionsRoot() const override { return sessions; }
    juce::String lastDeliveredCalibrationPath() const override { return lastDelivered; }

    std::vector<std::pair<juce::String, juce::var>> takeEvents()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return std::exchange (events, {});
    }
    std::vector<std::pair<int, juce::String>> takeLog()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return std::exchange (logLines, {});
    }

    juce::String name, calibration, sessions, lastDelivered;
    Wizard::OfflineCaptureRows rows;
    int clears = 0;

private:
    std::mutex lock;
    std::vector<std::pair<juce::String, juce::var>> events;
    std::vector<std::pair<int, juce::String>> logLines;
};
} // namespace RezovErizo::Testing

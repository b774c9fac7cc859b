#pragma once

#include "wizard/bundles/bundle_ingest_host.h"

namespace RezovErizo::Testing
{
/** The bundles' host for a test of one of their neighbours: nothing of it is reached
    there, so it answers empty and records nothing. */
struct IdleBundleHost final : Wizard::BundleIngestHost
{
    void pushToPage (const juce::String&, const juce::var&) override {}
    void log (int, const juce::String&) override {}
    juce::String measurementName() const override { return {}; }
    void setMeasurementName (const juce::String&) override {}
    juce::String calibrationName() const override { return {}; }
    void setCalibrationName (const juce::String&) override {}
    juce::var buildUploadMetadata() override { return {}; }
    Wizard::OfflineCaptureRows& offlineCaptureRows() override { return rows; }
    void clearOfflineCaptureRows() override {}
    juce::String sessionsRoot() const override { return {}; }
    juce::String lastDeliveredCalibrationPath() const override { return {}; }
    bool offlineCaptureArmed() const override { return false; }
    bool signedIn() const override { return false; }
    void clearStoredSpeakerBookkeeping() override {}
    void submitAfterUploads (const juce::String&) override {}
    void pushUploadProgress() override {}

    Wizard::OfflineCaptureRows rows;
};
} // namespace RezovErizo::Testing

#pragma once

// The session files' host for rule tests whose class needs real session files but nothing of
// what the files ask their host: no page, no log, no device, a 48 kHz rate.

#include "wizard/session_files/session_files_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Testing
{
struct QuietFilesHost final : Wizard::SessionFilesHost
{
    void pushToPage (const juce::String&, const juce::var&) override {}
    void log (int, const juce::String&) override {}
    Wizard::GeoManifestInputs geoManifestInputs() override { return {}; }
    Wizard::MeasurementManager* measurementManager() override { return nullptr; }
    juce::var uploadMetadata() override { return {}; }
    juce::String applicationVersion() const override { return "9.9.9"; }
    juce::AudioIODevice* openAudioDevice() override { return nullptr; }
    double deviceSampleRate() const override { return 48000.0; }
    int pageMicInputChannel() const override { return -1; }
    bool useThxCrossovers() const override { return false; }
    void describeSessionSweep (int) override {}
};
} // namespace RezovErizo::Testing

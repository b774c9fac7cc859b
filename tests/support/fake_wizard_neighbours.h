#pragma once

#include "wizard/shell/wizard_neighbours.h"

#include <atomic>
#include <mutex>

namespace RezovErizo::Testing
{
/** The upload queue as the page controller sees it, recording what the controller asks
    of it. Safe from any thread. */
struct FakeUploadManager final : Wizard::UploadManager
{
    void setManifestOwner (const juce::String& accountEmail) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        manifestOwners.add (accountEmail);
    }
    void abortAuthPark() override { ++parkAborts; }
    bool isParkedForAuth() const override { return parked; }
    void resumeAfterAuth() override
    {
        ++resumes;
        parked = false;
    }

    juce::StringArray owners() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return manifestOwners;
    }

    std::atomic<int> parkAborts { 0 };
    std::atomic<int> resumes { 0 };
    std::atomic<bool> parked { false };

private:
    mutable std::mutex mutex;
    juce::StringArray manifestOwners;
};
} // namespace RezovErizo::Testing

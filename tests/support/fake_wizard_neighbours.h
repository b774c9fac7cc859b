#pragma once

#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace RezovErizo::Testing
{
/** The upload queue as the page controller sees it, recording what the controller asks
    of it. Safe from any thread. */
struct FakeUploadManager final : Wizard::UploadManager
{
    void addListener (Listener* listener) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
            listeners.push_back (listener);
    }
    void removeListener (Listener* listener) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
    }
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

    /** Delivers every notification once to each listener, as the queue would on the
        message thread. */
    void notifyAll (const JobInfo& job)
    {
        for (auto* listener : registered())
        {
            listener->uploadProgressChanged();
            listener->jobStatusChanged (job);
            listener->uploadCompleted();
            listener->allUploadsCompleted();
            listener->authenticationRequired();
        }
    }

    std::vector<Listener*> registered() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return listeners;
    }

    std::atomic<int> parkAborts { 0 };
    std::atomic<int> resumes { 0 };
    std::atomic<bool> parked { false };

private:
    mutable std::mutex mutex;
    juce::StringArray manifestOwners;
    std::vector<Listener*> listeners;
};

/** Playback as the page controller sees it: a listener list and a way to play the
    notifications. Message thread only. */
struct FakePlaybackManager final : Wizard::PlaybackManager
{
    void addListener (Listener* listener) override
    {
        if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
            listeners.push_back (listener);
    }
    void removeListener (Listener* listener) override
    {
        listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
    }

    void playThrough()
    {
        for (auto* listener : listeners)
        {
            listener->playbackStarted();
            listener->playbackProgress (0.5);
            listener->playbackFinished();
        }
    }

    std::vector<Listener*> listeners;
};
} // namespace RezovErizo::Testing

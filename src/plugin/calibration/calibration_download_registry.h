#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo
{
/** The downloads of calibrations running in this process, by calibration id, so that
    whoever changes the calibration can stop a download that is no longer wanted.

    A download registers itself while it runs, checks its record's cancelled flag
    between reads and publishes the stream it reads from under the record's mutex;
    cancelling sets the flag and, for a web stream, cancels the stream itself so
    that a blocked read returns. Every member may be called from any thread; the
    registry mutex is held only for look-ups and changes of the map, never while a
    stream is cancelled. */
class CalibrationDownloadRegistry
{
public:
    /** What a running download and its cancellers share. */
    struct Control
    {
        std::atomic<bool> cancelled { false };
        std::mutex streamMutex;
        /** Under streamMutex. The stream the download reads from; may be null. */
        juce::InputStream* stream = nullptr;
    };

    /** The one registry of the process, made on first use. */
    static CalibrationDownloadRegistry& instance();

    /** Registers a new download of the calibration and returns its record; it
        replaces the record of an earlier download of the same id. */
    std::shared_ptr<Control> registerDownload (const juce::String& calibrationId);

    /** Removes the download's record, unless a later download replaced it. */
    void unregisterDownload (const juce::String& calibrationId, const std::shared_ptr<Control>& control);

    /** The record of the running download of the calibration, or null. */
    std::shared_ptr<Control> find (const juce::String& calibrationId) const;

    /** Every registered record, copied under the registry mutex. */
    std::vector<std::shared_ptr<Control>> snapshot() const;

private:
    mutable std::mutex mutex;
    std::map<juce::String, std::shared_ptr<Control>> downloads;
};

/** Cancels the registered download of the calibration, if any: sets its flag and
    cancels its stream when that is a juce::WebInputStream. Any thread; never waits
    for network input. */
void cancelCalibrationDownload (const juce::String& calibrationId);

/** Cancels every download registered in the process, those of other plug-in instances
    included (a processor's teardown). The registry mutex is released before any
    record's stream mutex is taken. Any thread. */
void cancelAllCalibrationDownloads();
} // namespace RezovErizo

#pragma once

#include "common/network/network_helper.h"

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

    A download registers itself, with the plug-in instance it runs for, while it runs;
    it checks its record's cancelled flag between steps and passes the record's
    transfer token to its requests. Cancelling sets the flag and cancels the token,
    which aborts the exchange in flight, so that a blocked read returns. Every member
    may be called from any thread; the registry mutex is held only for look-ups and
    changes of the map, never while a transfer is cancelled. */
class CalibrationDownloadRegistry
{
public:
    /** What a running download and its cancellers share. */
    struct Control
    {
        std::atomic<bool> cancelled { false };
        /** The instance the download runs for; null when it runs for none in particular. */
        const void* owner = nullptr;
        /** Given to the download's requests; cancelling it aborts the one in flight. */
        Wizard::NetworkHelper::CancelToken transfer;
    };

    /** The one registry of the process, made on first use. */
    static CalibrationDownloadRegistry& instance();

    /** Registers a new download of the calibration for owner and returns its record;
        it replaces the record of an earlier download of the same id. */
    std::shared_ptr<Control> registerDownload (const juce::String& calibrationId, const void* owner = nullptr);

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
    cancels its transfer. Any thread; never waits for network input. */
void cancelCalibrationDownload (const juce::String& calibrationId);

/** Cancels every download registered for owner (a processor's teardown): the downloads
    of the process's other instances go on, and an instance that waited for a cancelled
    one downloads for itself. The registry mutex is released before any transfer is
    cancelled. Any thread. */
void cancelCalibrationDownloadsOf (const void* owner);
} // namespace RezovErizo

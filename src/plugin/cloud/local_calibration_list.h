#pragma once

#include "plugin/calibration/configuration_discovery.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
class ConfigurationManager;
class PageEvents;

/** The calibration files on this computer as the page's library lists them: discovery
    scans the calibrations folder on its own thread, and the result reaches the page as
    "onLocalCalibrationList" with the identity of the loaded calibration. Each file says
    whether it can be loaded ("gated", with the first reason that applies: "unreadable",
    "update", "invalid").

    On the way, a download that carries no listing metadata (an empty leftover of a
    download, named "calibration_<8 hex>_v<n>_<stamp>.tessaly-recipe") is deleted once
    per calibration id and instance, so that the server list fetches it again; any other
    file without metadata (the user's own, an import) stays, listed as "invalid".

    Threads: the message thread for everything; discovery reads the files on its own
    thread. The automatic deletions' record lives as long as this object, in memory. */
class LocalCalibrationList
{
public:
    static constexpr const char* listEvent = "onLocalCalibrationList";

    LocalCalibrationList (ConfigurationManager& manager, PageEvents& page);

    LocalCalibrationList (const LocalCalibrationList&) = delete;
    LocalCalibrationList& operator= (const LocalCalibrationList&) = delete;

    /** Starts a scan; its list reaches the page if one is open when the scan ends. */
    void scanAndPush();

    /** The page record of discovery's records, with the automatic deletions done. */
    juce::var makeListing (const juce::Array<ConfigurationDiscovery::ConfigInfo>& records);

    /** The calibration ids whose file was deleted as an empty leftover (the empty text
        for a file without id); the server list treats them as missing. */
    const juce::StringArray& autoDeletedCalibrationIds() const noexcept { return autoDeleted; }

    /** "unreadable", "update" or "invalid", the first that applies; empty when the file
        can be loaded. */
    static juce::String gateReason (const ConfigurationDiscovery::ConfigInfo& info);

    /** A name as downloads write them: "calibration_" + 8 hexadecimal digits + "_v" +
        digits + "_" + YYYYMMDD_HHMMSS + ".tessaly-recipe". */
    static bool isDownloadFileName (const juce::String& fileName);

private:
    bool deleteLeftover (const ConfigurationDiscovery::ConfigInfo& info);

    ConfigurationManager& manager;
    PageEvents& page;
    juce::StringArray autoDeleted;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LocalCalibrationList)
};
} // namespace RezovErizo

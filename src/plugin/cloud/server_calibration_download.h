#pragma once

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/cloud/calibration_cloud_host.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace RezovErizo
{
/** Makes a server calibration a local file for one plug-in instance: returns the
    usable local copy at once, or downloads the calibration from the service into the
    default calibrations folder (through the process-wide gate: four at once, one per
    id) and returns the newest copy afterwards. After a download the older copies of
    the id become redirect records and the folder is swept.

    The attempt loop: at most three attempts; no answer or 502/503/504 pauses 2000 ms,
    then 4000 ms (in 50 ms slices through the network helper's pause, ending early on a
    cancel); a 401 renews the token and tries again at once; 409 and 429 are remembered
    by the gate; a 200 body of fewer than 100 bytes fails. The body is read with 64-bit
    counts and bounded: by the length the answer announces, and never beyond the body
    bound (maxCalibrationDownloadBytes unless told less), past which the transfer is
    dropped; the body is held in memory only up to that bound. A body is kept only when
    the calibration reader takes it and its recipe header names the asked id: an error
    page, another calibration's file, a body cut short or one too large never reaches a
    calibration's name.
    Redirects follow the network helper's rules (at most five, never from https to http,
    no bearer token across origins); header values with a line break are never sent.

    What the page sees goes through host posts: transfer records ("pending",
    "download" with throttled progress, "idle") when notifyPage is set, the completion
    ("download" at 1, then "idle") once a body was kept, and the two update dialogs. A
    failure pushes nothing: the caller says it, in failureText's words.

    Threads: ensureServerCalibrationFileLocal blocks (network, waits, pauses) and runs
    only on workers; the object holds no state of its own beyond the host. */
class ServerCalibrationDownload
{
public:
    static constexpr int maxAttempts = 3;
    static constexpr int firstPauseMs = 2000;
    static constexpr int pauseSliceMs = 50;
    static constexpr int connectTimeoutMs = 8000;
    static constexpr std::size_t minBodyBytes = 100;
    /** The largest body a calibration can be: the largest calibration file the reader
        accepts (its archives hold at most 2^31 bytes, plus room for the member and recipe
        headers): 2 GiB + 64 MiB. A longer body is dropped as it arrives. */
    static const std::size_t maxCalibrationDownloadBytes;

    /** Why a download gave no file. */
    enum class Failure
    {
        none,
        stopped,          // cancelled, or the instance is going away
        noAnswer,         // no connection or no answer, three times, or a 502/503/504 answer
        refused,          // another status than 200 (401 not renewed, 404, 409, 429, 500, ...)
        redirected,       // a redirect not followed to its end: a loop, more than five, or a refused one
        tooShort,         // fewer than minBodyBytes
        tooLarge,         // announced as, or grown to, more than the bound
        refusedElsewhere, // after a redirect to another address, that address refused it (its 401 renews nothing)
        cutShort,         // the body broke off before it was whole
        stalled,          // the body stopped arriving before it was whole (the connection held)
        tooSlow,          // the body kept coming, slower than the low-speed rule allows, and was dropped
        notACalibration,  // the calibration reader refuses the body
        otherCalibration, // the body is a calibration, but not the asked one (or names none)
    };

    /** The page's words for a failed download: what went wrong and that nothing was kept. */
    static juce::String failureText (Failure failure);
    /** What the instance plays while the download failed: the loaded calibration (its
        file name), or silence when none is loaded. */
    static juce::String stillPlaysText (const juce::String& loadedCalibrationFileName);
    /** A body refused for what it holds: the service keeps sending it, so the automatic
        download does not ask for it again in this instance. */
    static bool isRefusedBody (Failure failure) noexcept;
    /** A recipe version from which this program cannot load what it downloads. */
    static constexpr int firstUnloadableRecipeVersion = 4;

    static constexpr const char* recipeVersionHeader = "X-Velko-Recipe-Version";
    static constexpr const char* downloadPathPrefix = "/api/calibrations/";
    static constexpr const char* downloadPathSuffix = "/download";

    static constexpr const char* updateToDownloadTitle = "Update required to download this calibration";
    static constexpr const char* updateToDownloadText =
        "This calibration needs a newer version of the plugin. Update to the latest version to download and load it.";
    static constexpr const char* updateToLoadTitle = "Update required to load this calibration";
    static constexpr const char* updateToLoadText =
        "This calibration was made with a newer version of Velko. It's downloading now, but you'll need to update to the "
        "latest version of the plugin to load it.";

    /** bodyBound: the largest body kept (tests give a small one). */
    explicit ServerCalibrationDownload (CalibrationCloudHost& hostToUse,
                                        std::size_t bodyBound = maxCalibrationDownloadBytes)
        : host (hostToUse), maxBodyBytes (bodyBound)
    {
    }

    /** The usable local file of the calibration, downloading it first when needed; an
        empty file on failure, for an id whose file-name key is not eight characters, or
        once the instance is stopping. accessToken is renewed only after a 401.
        requireCurrentFormat refuses a local copy older than format 2. why, when given,
        says why no file came (Failure::none with a file, and when this call waited for
        another caller's download of the id); status, when given, the HTTP status of the
        last answer (0 when none came). */
    juce::File ensureServerCalibrationFileLocal (const juce::String& calibrationId, const juce::String& accessToken,
                                                 bool notifyPage, bool requireCurrentFormat, Failure* why = nullptr,
                                                 int* status = nullptr);

    /** The log line of an automatic download that gave no file (every failure but a stop):
        "Velko Pellisk: automatic download of calibration KEY failed: " + what ended it. */
    static juce::String automaticFailureLine (const juce::String& calibrationId, Failure failure, int status);

    /** The service's download address of the calibration. */
    static juce::String downloadAddress (const juce::String& calibrationId);

    /** The script of a warning dialog in the page ("showWarningDialog"). */
    static juce::String warningDialogScript (const juce::String& title, const juce::String& message);

private:
    /** The attempt loop, once a slot is held: the file the body was written to (which
        exists unless the write failed), or nothing when the download failed. */
    std::optional<juce::File> download (const juce::String& calibrationId, juce::String token, bool notifyPage,
                                        CalibrationDownloadRegistry::Control& control, Failure& why, int& lastStatus);
    bool stopping (const CalibrationDownloadRegistry::Control& control) const;
    /** Sleeps ms in slices; false when stopped meanwhile. */
    bool pause (int ms, const CalibrationDownloadRegistry::Control& control) const;
    void postTransfer (const juce::String& calibrationId, const juce::String& phase, double progress, bool indeterminate);
    void postDialog (const juce::String& title, const juce::String& message);

    CalibrationCloudHost& host;
    const std::size_t maxBodyBytes;
};
} // namespace RezovErizo

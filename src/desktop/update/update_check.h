#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velko::vasq
{
/** The host's running version, the one the update check compares. */
inline constexpr const char* vasqVersionText = REZOVERIZO_VASQ_VERSION;

/** The version file's member that names this platform's build. */
inline constexpr const char* updatePlatformKey = "vasq_linux";

/** The address of the version file: REZOVERIZO_VASQ_VERSION_URL when it is an https address (or
    plain http to a loopback host, for the tests' stand-in), else defaultVersionFileUrl. Read on
    every call; safe from any thread. */
inline constexpr const char* versionFileUrlVariable = "REZOVERIZO_VASQ_VERSION_URL";
inline constexpr const char* defaultVersionFileUrl = "https://www.rezoverizo.com/vasq-version.json";
juce::String versionFileUrl();

/** Major, minor and build of a version text. */
struct VersionTriple
{
    int major = 0;
    int minor = 0;
    int build = 0;
};

/** True when the text (surrounding white space removed) is three non-empty groups of the digits
    0-9 joined by "." that each fit an int; fills the triple then. */
bool parseVersionTriple (const juce::String& text, VersionTriple& version);

/** The outcome of an update check, and what the controller keeps of it across checks. */
struct UpdateStatus
{
    bool checking = false;         // a check runs (false in every status a check produces)
    bool available = false;        // the published build is newer than the running one
    std::optional<bool> published; // this platform's build is listed; unknown until a file was read
    juce::String current;          // the running version compared
    juce::String latest;           // major.minor.build, the build zero-padded to four digits
    juce::String error;            // this check's error, empty on success
    std::int64_t checkedEpoch = 0; // seconds since the Unix epoch
    juce::String lastError;        // the most recent error, kept across checks
    std::int64_t lastErrorEpoch = 0;

    /** The page's "update" object, keys in this order: checking, available, published (void
        when unknown), current, latest, error, checkedEpoch, lastError, lastErrorEpoch. */
    static juce::var toVar (const UpdateStatus& status);
};

/** One fetch of the version file and its comparison with the running version. Nothing is
    downloaded or installed: the result only says whether a newer build is published.

    The body is read at most maxBodyBytes and parsed with the strict JSON reader, at most
    maxNesting levels deep; a number that is not an integer in range counts as an unreadable
    file. Plain functions: fetch blocks its caller (at most about timeoutMs), runAsync runs it on a
    detached thread of its own that holds only its own copies, and posts the result to the message
    thread (dropped when the message loop is gone). */
class UpdateCheck
{
public:
    static constexpr int timeoutMs = 8000;
    static constexpr std::size_t maxBodyBytes = 65536;
    static constexpr int maxNesting = 8;

    /** GETs the version file at the address and compares it with current. */
    static UpdateStatus fetch (const juce::String& address, const juce::String& current);

    /** The status for an answer: the HTTP status (0 without one), whether the whole body arrived
        within the bound, the body. */
    static UpdateStatus fromAnswer (int httpStatus, bool bodyComplete, const juce::MemoryBlock& body,
                                    const juce::String& current, std::int64_t nowSeconds);

    /** Starts fetch on a new detached thread and returns at once; done is called once, on the
        message thread, with the result. */
    static void runAsync (const juce::String& current, std::function<void (UpdateStatus)> done,
                          const juce::String& address = versionFileUrl());
};

/** When the controller checks for updates, and what it keeps of each result: the state behind
    VasqController::maybeCheckForUpdates and the controller's updateStatus.

    - Never during a self-test, never while a check runs; without force, not when the setting
      switches checks off, and once this run has had an answer, not until 6 hours after the
      setting's lastCheckEpoch.
    - A failure after an answer keeps that answer and fills only lastError and lastErrorEpoch;
      any other result replaces the status (lastError is kept across a success).
    - onFinished then runs with the result, so the controller can stamp lastCheckEpoch when the
      result has no error, save the settings and announce the change.

    Message thread only. A result that arrives after the object is gone does nothing. */
class UpdateCheckScheduler
{
public:
    static constexpr std::int64_t minSecondsBetweenChecks = 21600;

    explicit UpdateCheckScheduler (juce::String versionFileAddress = versionFileUrl(),
                                   juce::String currentVersion = vasqVersionText);

    /** The rules above; true when a check was started. */
    bool maybeCheckForUpdates (bool force, bool selfTestMode, bool checksEnabled, std::int64_t lastCheckEpoch);

    const UpdateStatus& status() const noexcept { return current; }

    /** Called after each result was taken into status(), with that result. */
    std::function<void (const UpdateStatus& result)> onFinished;

    /** Seconds since the Unix epoch; tests set another clock. */
    std::function<std::int64_t()> nowSeconds;

private:
    void take (const UpdateStatus& result);

    juce::String address;
    juce::String runningVersion;
    UpdateStatus current;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);

    JUCE_DECLARE_NON_COPYABLE (UpdateCheckScheduler)
};
} // namespace velko::vasq

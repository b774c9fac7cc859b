#pragma once

#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/headphone_catalog.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <mutex>

namespace RezovErizo
{
/** The outcome of one headphone request (fetchHeadphoneResource). */
struct HeadphoneFetchResult
{
    int status = 0;         // 0: no answer
    bool answered = false;  // an answer arrived, and its body (when read) without a break
    bool aborted = false;   // the instance is going away
    bool tooLarge = false;  // the body is larger than maxAnswerBytes
    juce::MemoryBlock body; // read for status 200 only
    juce::String etag;      // the answer's "ETag", empty when absent
};

/** The headphone catalogue and profile downloads of one plug-in instance
    ("fetchHeadphoneCatalog", "downloadHeadphoneProfile"). Neither needs a signed-in
    user: the requests carry the build's client header and no bearer token.

    - The catalogue is kept 600000 ms after it was stored or confirmed by a 304, then
      asked for again with "If-None-Match" on its ETag (one that holds a line break or
      another control character is not sent back). Concurrent fetches share one
      request and one event; a failed refresh shows the stored catalogue.
    - A profile is downloaded only as the stored catalogue lists it (size and version),
      checked (recipe metadata whose uuid is the file's stem, in any case, and whose
      headphone_calibration_version is the listed version), written to a partial file
      and moved onto its saved name, so a saved profile is replaced whole or not at
      all. Partial files an hour old are removed by the next catalogue fetch.
    - Answers are capped at maxAnswerBytes. Teardown cancels this instance's requests
      only (HeadphoneStreamRegistry).

    Threads: the two page functions and every continuation on the message thread; the
    requests on workers counted by the instance. headphoneMutex guards the catalogue
    members and the list of running downloads, held only for copies, look-ups and
    list edits. */
class HeadphoneProfiles
{
public:
    static constexpr const char* catalogEvent = "onHeadphoneCatalog";
    static constexpr const char* profileEvent = "onHeadphoneProfileDownload";
    static constexpr const char* catalogPath = "/api/headphones/catalog";
    static constexpr const char* profilePath = "/api/headphones/profiles/";
    static constexpr juce::int64 catalogLifetimeMs = 600000;
    static constexpr juce::int64 partialFileLifetimeMs = 3600000;
    static constexpr std::size_t maxAnswerBytes = 8388608;
    static constexpr int connectTimeoutMs = 20000;
    static constexpr juce::uint32 progressIntervalMs = 120;

    /** The wall clock in milliseconds since the Unix epoch. */
    using Clock = std::function<juce::int64()>;

    explicit HeadphoneProfiles (CalibrationCloudHost& hostToUse, Clock clockToUse = {});

    void fetchHeadphoneCatalog();
    void downloadHeadphoneProfile (const juce::String& fileName);

    /** Teardown: this instance's requests end early. Any thread. */
    void cancelStreams();

    /** One GET of a headphone address, blocking (a worker's), counted in the registry
        under the host's owner key. progress gets (bytes so far, total or -1). */
    static HeadphoneFetchResult fetchHeadphoneResource (const juce::String& address, const juce::String& etag,
                                                        CalibrationCloudHost& host,
                                                        std::function<void (juce::int64, juce::int64)> progress);

    /** Removes the partial files in the default calibrations folder last written more
        than an hour before nowMs. Any thread. */
    static void sweepStalePartialFiles (juce::int64 nowMs);

private:
    void runCatalogFetch (const juce::String& etag);
    void catalogArrived (const juce::String& eventText, const std::map<juce::String, HeadphoneCatalogEntry>& files,
                         const juce::String& errorCode, bool notModified, const juce::String& etag);
    void runProfileDownload (const juce::String& fileName, HeadphoneCatalogEntry expected);
    /** The failure code of a fetched profile, or empty when it may be saved. */
    static juce::String checkProfile (const HeadphoneFetchResult& result, const juce::String& stem,
                                      const HeadphoneCatalogEntry& expected);
    /** Writes the body to a partial file and moves it onto the saved name: the saved
        path, or empty on failure. */
    static juce::String saveProfile (const juce::MemoryBlock& body, const juce::String& stem);
    void forgetDownload (const juce::String& fileName);

    void pushHeadphoneCatalogFailure (const juce::String& code);
    void pushHeadphoneProfileDownload (const juce::String& fileName, const juce::String& phase, const juce::String& savedPath,
                                       const juce::String& errorCode, double progress);
    void postProfileFailure (const juce::String& fileName, const juce::String& code);

    CalibrationCloudHost& host;
    const Clock clock;

    std::mutex headphoneMutex;
    juce::String headphoneCatalogJson;
    juce::int64 headphoneCatalogFetchedAtMs = 0;
    juce::String headphoneCatalogEtag;
    bool headphoneCatalogFetchInFlight = false;
    std::map<juce::String, HeadphoneCatalogEntry> headphoneCatalogFiles;
    juce::StringArray activeHeadphoneDownloads;
};
} // namespace RezovErizo

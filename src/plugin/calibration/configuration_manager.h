#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace RezovErizo
{
/** The calibration configuration manager.

    Superseded calibration files are replaced in place by small redirect records
    that name their replacement in the same folder; whoever opens a calibration
    by a stored path follows them first (applyRedirects). The redirect members
    are static, use no manager state and may be called from any thread. */
class ConfigurationManager
{
public:
    /** A redirect record file: "QRRD", version byte 1, then one JSON object. */
    struct RedirectRecordFormat
    {
        static constexpr char magic[4] = { 'Q', 'R', 'R', 'D' };
        static constexpr std::uint8_t version = 1;
        static constexpr std::size_t bodyOffset = 5;
        static constexpr juce::int64 minFileSize = 6;
        /** Every record is shorter than the smallest file listed as a calibration. */
        static constexpr juce::int64 maxFileSize = 1023;
        static constexpr const char* replacementExtension = ".tessaly-recipe";

        static constexpr const char* toKey = "to";
        static constexpr const char* fromUuidKey = "from_uuid";
        static constexpr const char* toUuidKey = "to_uuid";
        static constexpr const char* calibrationIdKey = "calibration_id";
        static constexpr const char* writtenKey = "written";
    };

    /** The hop limit every caller in the plug-in passes to applyRedirects. */
    static constexpr int maxRedirectHops = 8;

    /** The parsed body of a redirect record; the identifiers trimmed and lower case. */
    struct RedirectRecord
    {
        juce::String to;            ///< file name of the replacement, in the record's folder
        juce::String fromUuid;      ///< the superseded calibration
        juce::String toUuid;        ///< the replacement calibration
        juce::String calibrationId;
        juce::String written;       ///< ISO 8601 time text, carried and never interpreted
    };

    /** Where following the records from a file led. */
    struct RedirectChain
    {
        /** The first file of the chain that is not a record; empty when the chain failed. */
        juce::File finalFile;
        /** A loop, too many hops, or a replacement that is missing or a folder. */
        bool failed = false;
        /** At least one record was found, starting with the given file itself. */
        bool redirected = false;
        /** Non-empty "from_uuid" values of the records followed, in order, each once. */
        juce::StringArray supersededUuids;
        juce::String lastToUuid;
        std::int32_t hops = 0;
    };

    /** The record in the file, present only when the file is a well-formed record
        whose replacement name is acceptable. Files of 1024 bytes or more are not read. */
    static std::optional<RedirectRecord> readRedirectRecord (const juce::File& file);

    /** The replacement a record names, or an empty file when its "to" would leave
        the record's folder or is not a .tessaly-recipe file. Does not check existence. */
    static juce::File resolveRedirectTarget (const juce::File& recordFile, const RedirectRecord& record);

    /** Follows records from file, at most maxHops of them. */
    static RedirectChain applyRedirects (const juce::File& file, int maxHops);
};
} // namespace RezovErizo

/*
 * Keeps one record of settings in memory and in a JSON file, driven by a table that ties each key
 * of the file to a section and a record member. Reading (applyJson), writing (toJson) and
 * comparing (operator==) all walk that table, so a member left out of it is neither loaded, saved
 * nor compared. The first instance() call sets the defaults and then loads the file; load writes a
 * file of defaults when there is none, and save replaces the file whole. Capture values out of
 * range stay in the record as read, and the InUse functions substitute a default at each call.
 */
#include "wizard/settings/wizard_config.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "platform/folders.h"

#include <cmath>
#include <limits>
#include <variant>

namespace RezovErizo::Wizard
{
namespace
{
// Only written: applyJson does not look at "version", so a new number here does not change how a
// file is read.
constexpr int fileVersion = 1;
constexpr int maximumDecimalPlaces = 15;
// 1 MiB (1048576 bytes), the size limit load hands to the JSON reader.
constexpr std::uint64_t maximumFileBytes = std::uint64_t { 1 } << 20;

struct Section
{
    const char* name;
    // Written for whoever opens the file; applyJson ignores it.
    const char* description;
};

// The order is the order in the file, and Field::section holds positions in it: 4 is "ui". A
// section put anywhere but at the end shifts the later ones, and the numbers in fields must
// follow.
const Section sections[] = {
    { "recordingExport", "Controls how recordings are exported and optimized for upload" },
    { "file", "Controls file management and storage behavior" },
    { "performance", "Controls timing and performance monitoring" },
    { "device", "Controls audio device behavior and optimizations" },
    { "ui", "Controls UI behavior and debugging displays" },
    { "debug", "Controls debugging features and logging" },
    { "audioProcessing", "Controls audio processing parameters (for future enhancements)" },
};

using Member = std::variant<bool WizardConfig::*, int WizardConfig::*, juce::String WizardConfig::*,
                            double WizardConfig::*, float WizardConfig::*>;

/** One key of the file: its section (an index into sections), name and record member. */
struct Field
{
    int section;
    const char* key;
    // The alternative held, which follows from the member's declared type, selects the conversion
    // in applyJson and toJson.
    Member member;
};

// The file's keys in the order they are written.
const Field fields[] = {
    { 0, "exportReferenceChannel", &WizardConfig::exportReferenceChannel },
    { 0, "exportBitDepth", &WizardConfig::exportBitDepth },
    { 0, "enableDebugExport", &WizardConfig::enableDebugExport },
    { 0, "preserveInternalRecording", &WizardConfig::preserveInternalRecording },
    { 0, "enableDithering", &WizardConfig::enableDithering },
    { 0, "ditheringType", &WizardConfig::ditheringType },
    { 1, "enableChecksumValidation", &WizardConfig::enableChecksumValidation },
    { 1, "exportDirectory", &WizardConfig::exportDirectory },
    { 1, "maxDiskSpaceUsageMB", &WizardConfig::maxDiskSpaceUsageMB },
    { 1, "preserveMetadata", &WizardConfig::preserveMetadata },
    { 2, "audioCallbackTimeoutMs", &WizardConfig::audioCallbackTimeoutMs },
    { 2, "levelMeterUpdateMs", &WizardConfig::levelMeterUpdateMs },
    { 2, "progressCheckMs", &WizardConfig::progressCheckMs },
    { 2, "uiRefreshMs", &WizardConfig::uiRefreshMs },
    { 2, "enablePerformanceMetrics", &WizardConfig::enablePerformanceMetrics },
    { 2, "audioLogTimerMs", &WizardConfig::audioLogTimerMs },
    { 2, "enableAudioThreadMonitoring", &WizardConfig::enableAudioThreadMonitoring },
    { 3, "enableDeviceCaching", &WizardConfig::enableDeviceCaching },
    { 3, "coreAudioSettleDelayMs", &WizardConfig::coreAudioSettleDelayMs },
    { 3, "sampleRatePollTimeoutMs", &WizardConfig::sampleRatePollTimeoutMs },
    { 3, "deviceRecoveryTimeoutMs", &WizardConfig::deviceRecoveryTimeoutMs },
    { 3, "deviceTimeoutMs", &WizardConfig::deviceTimeoutMs },
    { 3, "enableASIOControlPanel", &WizardConfig::enableASIOControlPanel },
    { 3, "enableBufferOptimization", &WizardConfig::enableBufferOptimization },
    { 4, "showDeveloperInfo", &WizardConfig::showDeveloperInfo },
    { 4, "enableStateLogging", &WizardConfig::enableStateLogging },
    { 4, "showPerformanceOverlay", &WizardConfig::showPerformanceOverlay },
    { 4, "showFileSizeInfo", &WizardConfig::showFileSizeInfo },
    { 4, "uiZoom", &WizardConfig::uiZoom },
    { 5, "enableDetailedExportLogging", &WizardConfig::enableDetailedExportLogging },
    { 5, "saveExportMetadata", &WizardConfig::saveExportMetadata },
    { 5, "enableRealTimeSafetyChecks", &WizardConfig::enableRealTimeSafetyChecks },
    { 5, "enableExportValidation", &WizardConfig::enableExportValidation },
    { 6, "ringBufferSize", &WizardConfig::ringBufferSize },
    { 6, "preRollDurationSeconds", &WizardConfig::preRollDurationSeconds },
    { 6, "postRollDurationSeconds", &WizardConfig::postRollDurationSeconds },
    { 6, "maxBufferSize", &WizardConfig::maxBufferSize },
    { 6, "maxChannels", &WizardConfig::maxChannels },
    { 6, "fadeTimeSeconds", &WizardConfig::fadeTimeSeconds },
    { 6, "noiseFloorDb", &WizardConfig::noiseFloorDb },
};

/** "7 Mar 2025 3:04:05pm": day, short month, year, 12-hour clock without a leading zero. */
juce::String lastModifiedText (const juce::Time& time)
{
    // Hours 0 and 12 both leave remainder 0 and show as 12 (12am and 12pm); 15 shows as 3.
    const int hour = time.getHours() % 12 == 0 ? 12 : time.getHours() % 12;
    return juce::String (time.getDayOfMonth()) + " " + time.getMonthName (true) + " " + juce::String (time.getYear()) + " "
           + juce::String (hour) + ":" + juce::String (time.getMinutes()).paddedLeft ('0', 2) + ":"
           + juce::String (time.getSeconds()).paddedLeft ('0', 2) + (time.getHours() < 12 ? "am" : "pm");
}

// Casting a double outside the range of int is undefined in C++, so the ends are dealt with before
// the cast. Within the range the fraction is dropped towards zero: -2.7 gives -2.
int saturatedInt (double value)
{
    // NaN fails both comparisons below and would reach the cast, so it is caught first.
    if (std::isnan (value))
        return 0;
    if (value >= (double) std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value <= (double) std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return (int) value;
}

/** JUCE's integer reading of a value (a text "5" is 5), without its overflow: a number
    beyond 32 bits is held at the nearest end. */
int integerOf (const juce::var& value)
{
    if (value.isInt())
        return (int) value;
    // 5000000000 becomes 2147483647 here. The rounding of very large 64-bit values to double does
    // no harm, as they are far beyond the clamp.
    if (value.isInt64())
        return saturatedInt ((double) (juce::int64) value);
    if (value.isDouble())
        return saturatedInt ((double) value);
    if (value.isString())
    {
        const auto text = value.toString().trimStart();
        // One sign is skipped and the digits counted up to the first other character, so "-12ms"
        // counts 2.
        const auto digits = text.substring (text.startsWithChar ('-') || text.startsWithChar ('+') ? 1 : 0).initialSectionContainingOnly ("0123456789");
        // The count decides before any parsing, because a long run of digits could overflow 64
        // bits. Up to 12 digits always fit, and saturatedInt then brings them into the range of
        // int.
        if (digits.length() > 12)
            return text.startsWithChar ('-') ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
        return saturatedInt ((double) text.getLargeIntValue());
    }
    return (int) value; // booleans 0 or 1, anything else 0
}
} // namespace

WizardConfig& WizardConfig::instance()
{
    // The language runs this initialiser once, and other threads calling meanwhile wait for it, so
    // none sees a record half loaded. Nothing that initialise calls may call instance() in turn:
    // re-entering the initialisation of a static is undefined.
    static WizardConfig* const record = [] {
        auto* made = new WizardConfig(); // lives to process exit: read at any moment of shutdown
        made->initialise();
        return made;
    }();
    return *record;
}

juce::File WizardConfig::defaultFile()
{
    // Without a library folder the result is an empty File, which load and save both take as
    // having no file.
    const auto folder = Platform::namedFolder (Platform::NamedFolder::UserLibrary);
    return folder == juce::File() ? juce::File() : folder.getChildFile (fileName);
}

juce::File WizardConfig::resolve (const juce::String& path)
{
    if (path.isEmpty())
        return defaultFile();
    // A relative path gives an empty File instead of depending on the working directory: load then
    // keeps to the defaults and save returns false.
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

void WizardConfig::initialise()
{
    // Must come before load, which does not reset the record when the file is readable: a section
    // missing from the file keeps whatever the record held.
    resetToDefaults();
    load ({});
}

void WizardConfig::resetToDefaults()
{
    // The assignment below replaces every member, the clock included, so a clock set by the caller
    // is moved aside and put back.
    auto keptClock = std::move (clock);
    *this = WizardConfig();
    clock = std::move (keptClock);
}

void WizardConfig::load (const juce::String& path)
{
    const auto file = resolve (path);
    if (file == juce::File() || ! file.exists() || file.isDirectory())
    {
        // Reset first, so that the new file gets the defaults and not the values the record held
        // before.
        resetToDefaults();
        // The result is not needed: if nothing can be written, the defaults still hold in memory.
        save (path);
        return;
    }

    // The file is the user's to edit, perhaps kept elsewhere behind a link of theirs, which is
    // read through; a FIFO, a device, a huge or deeply nested text is refused and the defaults hold.
    juce::var parsed;
    if (const auto read = OutsideFile::readJson (file, maximumFileBytes, parsed, OutsideFile::Links::follow); read.failed())
    {
        WizardDebugLogger::writeToLogSink ("WizardConfig: " + read.getErrorMessage() + "; using the defaults");
        resetToDefaults();
        // Returns without saving, so a file with a typing mistake keeps its text for the user to
        // correct.
        return;
    }
    // applyJson returns false before it has changed any field, so the reset does not discard
    // half-applied settings.
    if (! applyJson (parsed))
        resetToDefaults();
}

bool WizardConfig::applyJson (const juce::var& value)
{
    if (! value.isObject() || value.getDynamicObject() == nullptr)
        return false;

    for (const auto& field : fields)
    {
        // Looked up anew for each field; a section that is missing or not an object leaves its
        // fields untouched.
        const auto& section = value[sections[field.section].name];
        if (! section.isObject() || section.getDynamicObject() == nullptr)
            continue;
        // A missing key gives a void value, which is still converted. With "ui" present but empty,
        // showFileSizeInfo turns false although its default is true, while uiZoom stays, as it
        // takes numbers only.
        const auto& v = section[field.key];
        // The zoom is singled out in the float branch, where the member pointers have the same
        // type and can be compared. A zoom of 3 is stored as 2.0; noiseFloorDb, the other float,
        // is stored unclamped.
        std::visit (
            [&] (auto member) {
                using T = std::decay_t<decltype (this->*member)>;
                if constexpr (std::is_same_v<T, bool>)
                    this->*member = (bool) v;
                else if constexpr (std::is_same_v<T, int>)
                    this->*member = integerOf (v);
                else if constexpr (std::is_same_v<T, juce::String>)
                    this->*member = v.toString();
                else if constexpr (std::is_same_v<T, double>)
                    this->*member = (double) v;
                else if (member == &WizardConfig::uiZoom)
                {
                    // Only a number is a zoom; anything else leaves the zoom as it is.
                    if (v.isInt() || v.isInt64() || v.isDouble())
                        uiZoom = (float) juce::jlimit ((double) minimumUiZoom, (double) maximumUiZoom, (double) v);
                }
                else
                    this->*member = (float) (double) v;
            },
            field.member);
    }
    // Has to follow the loop, which has just stored what the file says for this key.
    exportReferenceChannel = false;

    // Only reports: a ringBufferSize of 0 stays 0 in the record and is saved as 0, while captures
    // are given 1048576.
    if (ringBufferSizeInUse() != ringBufferSize)
        WizardDebugLogger::writeToLogSink ("WizardConfig: audioProcessing.ringBufferSize " + juce::String (ringBufferSize)
                                           + " is outside 1.." + juce::String (maximumRingBufferSize) + "; using "
                                           + juce::String (defaultRingBufferSize));
    // True even when no known section was found; the record is then as it was.
    return true;
}

int WizardConfig::ringBufferSizeInUse() const
{
    // Both ends count as usable: 16777216 is returned as it is, 16777217 gives 1048576.
    return ringBufferSize >= 1 && ringBufferSize <= maximumRingBufferSize ? ringBufferSize : defaultRingBufferSize;
}

double WizardConfig::preRollSecondsInUse() const
{
    // Written as a test for good values, so that NaN, which fails every comparison, also gives the
    // default. 60.0 is accepted, 0.0 gives 1.0.
    return preRollDurationSeconds > 0.0 && preRollDurationSeconds <= maximumRollSeconds ? preRollDurationSeconds
                                                                                        : defaultPreRollSeconds;
}

double WizardConfig::postRollSecondsInUse() const
{
    return postRollDurationSeconds > 0.0 && postRollDurationSeconds <= maximumRollSeconds ? postRollDurationSeconds
                                                                                          : defaultPostRollSeconds;
}

juce::var WizardConfig::toJson() const
{
    juce::DynamicObject::Ptr root = new juce::DynamicObject();
    root->setProperty ("version", fileVersion);
    // A caller can set an empty clock, and calling an empty std::function throws, hence the
    // fallback to the current time.
    root->setProperty ("lastModified", lastModifiedText (clock ? clock() : juce::Time::getCurrentTime()));

    for (int s = 0; s < (int) std::size (sections); ++s)
    {
        juce::DynamicObject::Ptr section = new juce::DynamicObject();
        for (const auto& field : fields)
        {
            // The whole table is scanned for each section, so keys keep their table order within a
            // section even if the table's sections were mixed.
            if (field.section != s)
                continue;
            std::visit (
                [&] (auto member) {
                    using T = std::decay_t<decltype (this->*member)>;
                    // Widening is exact: 1.1f becomes 1.10000002384..., and narrowing it on the
                    // next load gives the same float.
                    if constexpr (std::is_same_v<T, float>)
                        section->setProperty (field.key, (double) (this->*member));
                    else if constexpr (std::is_same_v<T, bool>)
                        section->setProperty (field.key, member != &WizardConfig::exportReferenceChannel && this->*member);
                    else
                        section->setProperty (field.key, this->*member);
                },
                field.member);
        }
        // Set after the keys so that it comes last; a setting must not be named "description", as
        // this would overwrite it.
        section->setProperty ("description", sections[s].description);
        root->setProperty (sections[s].name, section.get());
    }
    return root.get();
}

bool WizardConfig::save (const juce::String& path)
{
    // Turns a standard exception, such as a failed allocation while the text is built, into false,
    // so callers have one result to check.
    try
    {
        const auto file = resolve (path);
        // The folder has to exist before the writer can put a file in it. This failure returns
        // false without a log line, unlike a failed write.
        if (file == juce::File() || ! Platform::ensureFolderExists (file.getParentDirectory()))
            return false;

        const auto text = juce::JSON::toString (toJson(), juce::JSON::FormatOptions {}
                                                               .withSpacing (juce::JSON::Spacing::singleLine)
                                                               .withMaxDecimalPlaces (maximumDecimalPlaces))
                              .toStdString();
        juce::String why;
        if (AtomicFileWriter::replaceContentThroughLink (file, text.data(), text.size(), AtomicFileWriter::Access::ownerOnly, &why))
            return true;
        WizardDebugLogger::writeToLogSink ("WizardConfig: the settings are not saved: " + why);
        return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool operator== (const WizardConfig& a, const WizardConfig& b)
{
    for (const auto& field : fields)
    {
        // The same member pointer is applied to both records. Floating-point values are compared
        // exactly, so a NaN setting makes a record unequal even to itself.
        const bool same = std::visit ([&] (auto member) { return a.*member == b.*member; }, field.member);
        if (! same)
            return false;
    }
    return true;
}
} // namespace RezovErizo::Wizard

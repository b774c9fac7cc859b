#include "wizard/settings/wizard_config.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "platform/folders.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int fileVersion = 1;
constexpr int maximumDecimalPlaces = 15;
constexpr std::uint64_t maximumFileBytes = std::uint64_t { 1 } << 20;

const char* const uiDescription = "Controls UI behavior and debugging displays";
const char* const audioProcessingDescription = "Controls audio processing parameters (for future enhancements)";

/** "7 Mar 2025 3:04:05pm": day, short month, year, 12-hour clock without a leading zero. */
juce::String lastModifiedText (const juce::Time& time)
{
    const int hour = time.getHours() % 12 == 0 ? 12 : time.getHours() % 12;
    return juce::String (time.getDayOfMonth()) + " " + time.getMonthName (true) + " " + juce::String (time.getYear()) + " "
           + juce::String (hour) + ":" + juce::String (time.getMinutes()).paddedLeft ('0', 2) + ":"
           + juce::String (time.getSeconds()).paddedLeft ('0', 2) + (time.getHours() < 12 ? "am" : "pm");
}

/** A section of the object, made (at the end) when missing; the object must be a
    juce::DynamicObject. */
juce::DynamicObject& sectionOf (juce::DynamicObject& root, const char* name)
{
    const juce::Identifier id (name);
    if (auto* section = root.getProperty (id).getDynamicObject())
        return *section;
    root.setProperty (id, new juce::DynamicObject());
    return *root.getProperty (id).getDynamicObject();
}

/** Sets the keys, then the section's "description" last, as the file keeps it. */
void writeSection (juce::DynamicObject& section, std::initializer_list<std::pair<const char*, juce::var>> values,
                   const char* description)
{
    for (const auto& [key, value] : values)
        section.setProperty (key, value);
    const juce::var kept = section.hasProperty ("description") ? section.getProperty ("description") : juce::var (description);
    section.removeProperty ("description");
    section.setProperty ("description", kept);
}
} // namespace

WizardConfig& WizardConfig::instance()
{
    static WizardConfig* const record = [] {
        auto* made = new WizardConfig(); // lives to process exit: read at any moment of shutdown
        made->initialise();
        return made;
    }();
    return *record;
}

juce::File WizardConfig::defaultFile()
{
    const auto folder = Platform::namedFolder (Platform::NamedFolder::UserLibrary);
    return folder == juce::File() ? juce::File() : folder.getChildFile (fileName);
}

juce::File WizardConfig::resolve (const juce::String& path)
{
    if (path.isEmpty())
        return defaultFile();
    return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
}

void WizardConfig::initialise()
{
    resetToDefaults();
    load ({});
}

void WizardConfig::resetToDefaults()
{
    uiZoom = defaultUiZoom;
    ringBufferSize = defaultRingBufferSize;
    preRollDurationSeconds = defaultPreRollSeconds;
    postRollDurationSeconds = defaultPostRollSeconds;
    fileObject = juce::var();
}

void WizardConfig::load (const juce::String& path)
{
    const auto file = resolve (path);
    if (file == juce::File() || ! file.exists() || file.isDirectory())
    {
        resetToDefaults();
        save (path);
        return;
    }

    // The file is the user's to edit: a link, a FIFO, a huge or deeply nested text is refused and the defaults hold.
    juce::var parsed;
    if (const auto read = OutsideFile::readJson (file, maximumFileBytes, parsed); read.failed())
    {
        WizardDebugLogger::writeToLogSink ("WizardConfig: " + read.getErrorMessage() + "; using the defaults");
        resetToDefaults();
        return;
    }
    if (! applyJson (parsed))
        resetToDefaults();
}

bool WizardConfig::applyJson (const juce::var& value)
{
    if (! value.isObject() || value.getDynamicObject() == nullptr)
        return false;

    if (const auto& ui = value[uiSection]; ui.isObject())
    {
        if (const auto& zoom = ui[uiZoomKey]; zoom.isInt() || zoom.isInt64() || zoom.isDouble())
            uiZoom = juce::jlimit (minimumUiZoom, maximumUiZoom, static_cast<float> (static_cast<double> (zoom)));
    }
    if (const auto& audio = value[audioProcessingSection]; audio.isObject())
    {
        ringBufferSize = ringBufferSizeFrom (audio[ringBufferSizeKey]);
        preRollDurationSeconds = static_cast<double> (audio[preRollKey]);
        postRollDurationSeconds = static_cast<double> (audio[postRollKey]);
    }
    fileObject = juce::var (value.getDynamicObject()->clone().release());
    return true;
}

/** The ring sizes the capture and the stamp rings are made from: a size that no rate
    needs would take gigabytes, and a negative one cannot size a ring. */
int WizardConfig::ringBufferSizeFrom (const juce::var& value)
{
    // A double is compared as a double: converting a huge one to an integer is undefined.
    const double asRead = value.isDouble() ? static_cast<double> (value) : static_cast<double> (static_cast<juce::int64> (value));
    if (asRead >= 0 && asRead <= maximumRingBufferSize)
        return static_cast<int> (asRead);

    const int kept = asRead > maximumRingBufferSize ? maximumRingBufferSize : 0;
    WizardDebugLogger::writeToLogSink ("WizardConfig: audioProcessing.ringBufferSize " + value.toString() + " is outside 0.."
                                       + juce::String (maximumRingBufferSize) + "; using " + juce::String (kept));
    return kept;
}

juce::var WizardConfig::toJson() const
{
    juce::DynamicObject::Ptr root = new juce::DynamicObject();
    root->setProperty ("version", fileVersion);
    root->setProperty ("lastModified", lastModifiedText (juce::Time::getCurrentTime()));
    if (auto* kept = fileObject.getDynamicObject())
        for (const auto& property : kept->getProperties())
            if (property.name != juce::Identifier ("version") && property.name != juce::Identifier ("lastModified"))
                root->setProperty (property.name, property.value.clone());

    writeSection (sectionOf (*root, uiSection), { { uiZoomKey, static_cast<double> (uiZoom) } }, uiDescription);
    writeSection (sectionOf (*root, audioProcessingSection),
                  { { ringBufferSizeKey, ringBufferSize }, { preRollKey, preRollDurationSeconds }, { postRollKey, postRollDurationSeconds } },
                  audioProcessingDescription);
    return root.get();
}

bool WizardConfig::save (const juce::String& path)
{
    const auto file = resolve (path);
    if (file == juce::File() || ! Platform::ensureFolderExists (file.getParentDirectory()))
        return false;

    const auto text = juce::JSON::toString (toJson(), juce::JSON::FormatOptions {}
                                                           .withSpacing (juce::JSON::Spacing::singleLine)
                                                           .withMaxDecimalPlaces (maximumDecimalPlaces))
                          .toStdString();
    return AtomicFileWriter::replaceContent (file, text.data(), text.size(), AtomicFileWriter::Access::ownerOnly);
}
} // namespace RezovErizo::Wizard

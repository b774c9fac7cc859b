/*
 * Records one run into its own folder while the run is going. Opening creates the folder and both
 * streams, then writes the header and codes; each later line or sample block is flushed as it is
 * written, and closing adds a last line and drops the streams. One flag gates all writing and is
 * set only at the end of a successful open, while a second flag stays set for good.
 */
#include "wizard/localization/localization_diag.h"

#include "common/crash/crash_folders.h"
#include "common/files/atomic_file_writer.h"
#include "common/text/line_ends.h"
#include "localization_build_time.h" // written by the build

#include <bit>

#ifndef REZOVERIZO_LOCALIZATION_BUILD_TIME
#error "the build sets REZOVERIZO_LOCALIZATION_BUILD_TIME"
#endif

namespace RezovErizo::Wizard
{
namespace
{
// Samples go to disk as they lie in memory.
static_assert (std::endian::native == std::endian::little, "the recordings are little-endian float32");

constexpr int streamBufferBytes = 32768;

juce::String singleLineJson (const juce::var& value)
{
    // Single-line spacing keeps line breaks out of the text, so one object stays one line of the
    // file.
    return juce::JSON::toString (value, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::singleLine).withMaxDecimalPlaces (15));
}

std::unique_ptr<juce::FileOutputStream> openStream (const juce::File& file)
{
    auto stream = std::make_unique<juce::FileOutputStream> (file, streamBufferBytes);
    if (! stream->openedOk())
        return nullptr;
    return stream;
}
} // namespace

LocalizationDiag::~LocalizationDiag()
{
    closeWithEndEvent ("destroyed", {});
}

bool LocalizationDiag::open (const juce::File& parent, const juce::var& header, const std::vector<std::vector<float>>& codes)
{
    if (opened)
        return false;
    // Set before the steps that can fail, so a failed open uses up the recorder too.
    opened = true;

    const auto runFolder = freeRunFolder (parent);
    if (! runFolder.createDirectory())
        return false;

    micStream = openStream (runFolder.getChildFile ("mic.f32"));
    // Tried only once the microphone stream is open, so the one null test below covers a failure
    // of either.
    passesStream = micStream != nullptr ? openStream (runFolder.getChildFile ("passes.jsonl")) : nullptr;
    if (passesStream == nullptr)
    {
        micStream.reset();
        return false;
    }
    // Not cleared on closing, so the folder can still be asked for after the run.
    folder = runFolder;

    writeHeader (runFolder.getChildFile ("header.json"), header);
    if (! codes.empty())
        writeCodes (runFolder.getChildFile ("codes.f32"), codes);

    // Time zero is taken after the header and codes are on disk, so their writing does not count
    // in "t".
    startMs = juce::Time::getMillisecondCounterHiRes();
    open_ = true;
    return true;
}

// Three opens within the same second get the stamp, the stamp with "_2" and the stamp with "_3".
juce::File LocalizationDiag::freeRunFolder (const juce::File& parent)
{
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d_%H%M%S");
    auto candidate = parent.getChildFile (stamp);
    // The stamp ends in a digit, so the number is joined with an underscore.
    for (int n = 2; candidate.exists(); ++n)
        candidate = parent.getChildFile (stamp + "_" + juce::String (n));
    return candidate;
}

void LocalizationDiag::writeHeader (const juce::File& target, const juce::var& header)
{
    auto text = juce::JSON::toString (header, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::multiLine).withMaxDecimalPlaces (15));
    text = withLineEnds (text + "\n");
    const auto utf8 = text.toStdString();
    AtomicFileWriter::replaceContent (target, utf8.data(), utf8.size(), AtomicFileWriter::Access::shared);
}

void LocalizationDiag::writeCodes (const juce::File& target, const std::vector<std::vector<float>>& codes)
{
    juce::FileOutputStream out (target, streamBufferBytes);
    if (! out.openedOk())
        return;
    // Nothing separates the codes: with two of 16384 samples, the second starts at byte 65536.
    for (const auto& code : codes)
        out.write (code.data(), code.size() * sizeof (float));
}

void LocalizationDiag::writeLine (const juce::var& line)
{
    if (! open_)
        return;
    const auto text = (singleLineJson (line) + "\n").toStdString();
    passesStream->write (text.data(), text.size());
    passesStream->flush();
}

void LocalizationDiag::appendMic (const float* samples, int count)
{
    // A negative count would turn into a huge size in the cast below.
    if (! open_ || samples == nullptr || count <= 0)
        return;
    micStream->write (samples, static_cast<std::size_t> (count) * sizeof (float));
    micStream->flush();
}

void LocalizationDiag::closeWithEndEvent (const juce::String& reason, const juce::var& extra)
{
    if (! open_)
        return;
    auto line = std::make_unique<juce::DynamicObject>();
    line->setProperty ("ev", "end");
    line->setProperty ("t", millisecondsSinceOpen());
    line->setProperty ("reason", reason);
    // Extra's properties come last, so one named "reason" or "t" replaces the value set above.
    if (const auto* more = extra.getDynamicObject())
        for (const auto& property : more->getProperties())
            line->setProperty (property.name, property.value);
    // Must come before the flag is cleared, since writeLine drops everything once closed. The var
    // takes over the released object.
    writeLine (juce::var (line.release()));

    open_ = false;
    micStream.reset();
    passesStream.reset();
}

double LocalizationDiag::millisecondsSinceOpen() const
{
    return juce::Time::getMillisecondCounterHiRes() - startMs;
}

juce::File LocalizationDiag::defaultParentFolder()
{
    return crashLogsFolder().getChildFile ("live_locate_diag");
}

juce::String LocalizationDiag::buildTime()
{
    return REZOVERIZO_LOCALIZATION_BUILD_TIME;
}
} // namespace RezovErizo::Wizard

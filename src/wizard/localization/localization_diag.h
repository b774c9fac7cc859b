#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
/** The recording of one live localization run, for offline study: a run folder named
    after the local time of the open ("%Y%m%d_%H%M%S", then "_2", "_3", ... when taken)
    holding "header.json" (the run header, multi-line JSON, CR LF), "codes.f32" (the
    probe codes), "mic.f32" (the microphone samples the analysis consumed) and
    "passes.jsonl" (one single-line JSON object per pass or event, LF). Samples are
    little-endian float32 without a header; a number that is not finite is written as
    null. Every write is attempted while open; write errors are ignored.

    Threads: open runs on the message thread before the analysis thread starts; while a
    run is live only the analysis thread writes lines and samples; closeWithEndEvent and
    the destructor run after that thread has ended. Not locked. */
class LocalizationDiag
{
public:
    LocalizationDiag() = default;
    /** Closes an open recording with the end line, reason "destroyed". */
    ~LocalizationDiag();

    LocalizationDiag (const LocalizationDiag&) = delete;
    LocalizationDiag& operator= (const LocalizationDiag&) = delete;

    /** Creates the run folder under parent (and parent itself when missing), opens
        "mic.f32" and "passes.jsonl", writes "header.json" and, when codes are given,
        "codes.f32" (the codes one after another). True only when both streams opened;
        the header and the codes failing only leave their files missing. A recorder
        opens once: false when it is or was open. */
    bool open (const juce::File& parent, const juce::var& header, const std::vector<std::vector<float>>& codes);

    /** Writes the object as one line of "passes.jsonl" and flushes. */
    void writeLine (const juce::var& line);

    /** Appends samples to "mic.f32" and flushes. */
    void appendMic (const float* samples, int count);

    /** Writes the last line {"ev": "end", "t", "reason", then extra's properties when it
        is an object} and closes both streams; nothing when not open. */
    void closeWithEndEvent (const juce::String& reason, const juce::var& extra);

    bool isOpen() const { return open_; }
    juce::File getFolder() const { return folder; }

    /** Milliseconds (high-resolution counter) since the open: the "t" of every line. */
    double millisecondsSinceOpen() const;

    /** Where runs are recorded: "live_locate_diag" in the shared logs folder. */
    static juce::File defaultParentFolder();

    /** When this program was built, "YYYY-MM-DD HH:MM:SS" (UTC; the SOURCE_DATE_EPOCH of
        the build when it set one). */
    static juce::String buildTime();

private:
    static juce::File freeRunFolder (const juce::File& parent);
    static void writeHeader (const juce::File& target, const juce::var& header);
    static void writeCodes (const juce::File& target, const std::vector<std::vector<float>>& codes);

    juce::File folder;
    std::unique_ptr<juce::FileOutputStream> micStream;
    std::unique_ptr<juce::FileOutputStream> passesStream;
    double startMs = 0.0;
    bool open_ = false;
    bool opened = false; // one run per recorder
};
} // namespace RezovErizo::Wizard

#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace RezovErizo
{
/** The knob's always-on events log "knob_events.log": at most 32 lines of at most 120
    bytes, repeats folded into a count " (xN)", long identifiers shortened, rewritten whole
    in the background at most once a second so that it can be read after a crash.

    Threads: log, addEventLine and write may be called from any thread (the engine thread
    in practice); open, recover, startWriter and stopWriter from the owner's thread; the
    writer thread does the file work. recordLock guards the entries, the dirty flag, the
    file and the hand-off time; writerLock guards the hand-off to the writer (pendingText,
    pending, generation = requestSeq, writtenGeneration = doneSeq, writeFailed, stopFlag,
    alive). The two are never held together, and the writer holds neither during file I/O.
    Hand-overs the writer has not taken yet collapse into the newest text. */
class KnobEventsRecord
{
public:
    using Trace = std::function<void (const juce::String&)>;
    /** Wall-clock seconds since 1970 for the line prefix. */
    using WallClock = std::function<int64_t()>;

    explicit KnobEventsRecord (Trace trace, WallClock wallClock = {});
    ~KnobEventsRecord();

    KnobEventsRecord (const KnobEventsRecord&) = delete;
    KnobEventsRecord& operator= (const KnobEventsRecord&) = delete;

    /** Uses file as the record: recover, then startWriter. */
    void open (const juce::File& file);

    /** Sets the record's file, deletes the temporary files a crashed writer left beside
        it and reads back a file of at most 65536 bytes (the record is then clean). */
    void recover (const juce::File& file);

    /** Starts the writer thread, once, when the record has a file. A text handed over
        before it starts is the first it writes. */
    void startWriter();

    /** Whether a name in the record's folder is one of the writer's temporary files:
        ".knob_events_temp", a hexadecimal digit, then hexadecimal digits or "_", ".log",
        22 characters at least. */
    static bool isLeftoverTemporaryName (std::string_view name) noexcept;

    /** Adds "<time> <source> <text>" (source cleaned to 12 bytes, text to 120). */
    void logEvent (std::string_view source, std::string_view text);

    /** Adds one formatted line (time prefix and count suffix recognised) and folds repeats. */
    void addEventLine (std::string_view line);

    /** Hands the text to the writer when dirty and, unless forced, when the last hand-off
        is at least 1000 ms old; forced, waits up to 1.5 s for the file. */
    void write (int64_t now, bool forced);

    /** The time of the due write while the record is dirty; false when clean. */
    bool pendingWriteDue (int64_t now, int64_t& due) const;

    /** Stops and joins the writer (the destructor does it too). A text handed over
        before the stop is still written. */
    void stopWriter();

    /** The hand-over counters: texts handed over, the hand-over number of the last
        finished write, whether it failed, and whether the writer thread is alive. */
    struct WriterProgress
    {
        uint64_t requestSeq = 0;
        uint64_t doneSeq = 0;
        bool writeFailed = false;
        bool writerRunning = false;
    };
    WriterProgress writerProgress();

    /** The lines as the file would hold them, without newlines. */
    std::vector<std::string> lines() const;

    /** Printable ASCII of at most limit bytes; hexadecimal runs of 12 digits become
        "..ee:ff", longer ones "#"; other bytes "?" (one per UTF-8 character). */
    static std::string cleanLogText (std::string_view text, size_t limit);

    /** "YYYY-MM-DD hh:mm:ss " of the given Unix time. */
    static std::string timePrefix (int64_t unixSeconds);

    static constexpr size_t kMaxEntries = 32;
    static constexpr size_t kMaxLineBytes = 120;
    static constexpr int64_t kMaxFileBytes = 65536;

private:
    struct Entry
    {
        std::string prefix;
        std::string body;
        uint32_t count = 1;
    };

    void addLocked (std::string_view line);
    std::string textLocked() const;
    void writerLoop();
    bool writeFile (const std::string& text) const;

    const Trace trace;
    const WallClock wallClock;

    mutable std::mutex recordLock;
    std::vector<Entry> entries;
    bool dirty = false;
    juce::File file;
    bool handedOff = false;
    int64_t lastHandOff = 0;

    std::mutex writerLock;
    std::condition_variable writerCondition;
    std::string pendingText;
    bool pending = false;
    uint64_t generation = 0;
    uint64_t writtenGeneration = 0;
    bool writeFailed = false;
    bool failureTraced = false;
    bool stopFlag = false;
    bool alive = false;
    std::thread writer;
};
} // namespace RezovErizo

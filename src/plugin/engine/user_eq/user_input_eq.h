#pragma once

#include "plugin/engine/processed_input_post_processor.h"
#include "platform/priority_inheriting_mutex.h"
#include "plugin/engine/user_eq/snapshot_reclaimer.h"

#include <juce_core/juce_core.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo
{
/** The user's parametric EQ on the engine's input channels: an "all" stage for every
    channel, up to kMaxTabs tabs for chosen channels, a master level with automatic safe
    headroom, and LFE level and mute.

    The state is a JSON document. Every change of the document, the sample rate, the
    channel count or the LFE flags compiles it (applyStateJson) into an immutable Snapshot
    of designed bands and gains, which is handed to the audio thread through one atomic
    pointer. process runs the live snapshot over the engine's input-stage buffer.

    Threads:
    - process: the audio thread only (the routing engine's post-processor call). It takes
      no lock, allocates nothing and frees nothing.
    - setStateJsonIfChanged, getStateJson, getPageStateJson, setChannelLayout, setOnChange,
      applyStateJson, getSnapshot and the other getters: any thread but the audio thread;
      compiles from several threads run one after another.
    - prepare and reset: any thread but the audio thread, and only while the engine does
      not call process (its post-processor pointer is null); they write the filter memory
      and the processing shape.
    - The static design and response functions touch no instance state and run anywhere
      except the audio thread (the response functions allocate nothing).

    Retired snapshots: a replaced snapshot is freed only once the audio thread can no
    longer read it (SnapshotReclaimer): by the next compile, or on the message thread by
    the reclaim each compile posts (checked again every 50 ms while the audio thread may
    still hold it), or when the EQ is destroyed; never on the audio thread. */
class UserInputEQ final : public IProcessedInputPostProcessor
{
public:
    static constexpr int kMaxChannels = 128;
    static constexpr int kBandsPerStage = 8;
    static constexpr int kMaxTabs = 8;
    static constexpr int kMaxSections = 8;
    static constexpr int kMaxPassOrder = 16;
    /** Bank 0 serves the "all" stage, bank 1 + t serves tab t. */
    static constexpr int kFilterBanks = 1 + kMaxTabs;
    /** Per band: two first-order states, then s1 and s2 of each section. */
    static constexpr int kStateFloatsPerBand = 2 + 2 * kMaxSections;
    static constexpr double kDefaultSampleRate = 48000.0;
    static constexpr int kDefaultChannelCount = 2;
    /** Gains and levels at or below this count as silence. */
    static constexpr float kSilenceDb = -240.0f;
    /** Section states smaller than this after a block are set to 0. */
    static constexpr float kStateFlushLevel = 1e-15f;
    /** Points of the safe-headroom frequency grid (1 Hz to the top frequency); the bands'
        own extreme frequencies are evaluated besides. */
    static constexpr int kHeadroomGridPoints = 257;
    static constexpr float kHeadroomTopFrequency = 40000.0f;

    /** One second-order section in trapezoidal state-variable form. The audio path uses
        a1..m2; the response functions use g, k and m0..m2. Default: the identity. */
    struct Section
    {
        float g = 0.0f;  // tan(pi f / fs), scaled for shelves
        float k = 0.0f;  // damping, 1/Q
        float a1 = 0.0f; // 1 / (1 + g (g + k))
        float a2 = 0.0f; // g a1
        float a3 = 0.0f; // g a2
        float m0 = 1.0f; // weight of the section input
        float m1 = 0.0f; // weight of the band-pass output
        float m2 = 0.0f; // weight of the low-pass output
    };

    /** One compiled band: an optional first-order section and a cascade of sections.
        Default: off, every section the identity. */
    struct Band
    {
        std::array<Section, kMaxSections> sections {}; // the cascade, from index 0
        bool hasFirstOrder = false;                    // a first-order section runs first
        bool splitCascade = false;                     // ... and again between the cascade's halves
        float firstOrderB0 = 1.0f;                     // H(z) = (b0 + b1 z^-1) / (1 + a1 z^-1)
        float firstOrderB1 = 0.0f;
        float firstOrderA1 = 0.0f;
        bool off = true;       // skipped by the audio path and the response functions
        int sectionCount = 0;  // sections in use; readers clamp it to [0, kMaxSections]
    };

    using BandSet = std::array<Band, kBandsPerStage>;
    using ChannelFlags = std::array<bool, kMaxChannels>;

    /** One compiled tab. */
    struct Tab
    {
        BandSet bands {};        // the tab's bands
        float gain = 1.0f;       // linear gain after the bands
        ChannelFlags channels {}; // channel i belongs to the tab
        bool bypass = false;     // bands and gain are skipped
    };

    /** The compiled EQ; never modified once published. */
    struct Snapshot
    {
        int generation = 0;          // serial number of the compile (1, 2, 3, ...)
        BandSet allBands {};         // bands of the "all" stage
        float allGain = 1.0f;        // linear gain after the "all" bands
        float headroomGain = 1.0f;   // safe-headroom gain on every channel
        float lfeGain = 1.0f;        // gain of LFE channels
        bool lfeMute = false;        // LFE channels are silenced
        ChannelFlags lfeChannels {}; // channel i is an LFE channel
        bool allBypass = false;      // the "all" stage is skipped
        int tabCount = 0;            // tabs in use, 0..kMaxTabs
        std::array<Tab, kMaxTabs> tabs {};
    };

    enum class ShapeKind
    {
        butterworth,
        linkwitzRiley,
        bessel
    };

    /** One order of a pass-filter prototype: Q of each complex pole pair, ascending. */
    struct ShapeRow
    {
        bool firstOrder;                      // odd order: a real pole, one first-order section
        int sectionCount;                     // floor(order / 2)
        std::array<float, kMaxSections> q;    // Q values, the rest 0
    };
    using ShapeTable = std::array<ShapeRow, kMaxPassOrder>;

    /** Rows for orders 1..16 (row n - 1). */
    static const ShapeTable butterworthShapeTable;
    static const ShapeTable besselShapeTable;

    UserInputEQ();
    ~UserInputEQ() override;

    UserInputEQ (const UserInputEQ&) = delete;
    UserInputEQ& operator= (const UserInputEQ&) = delete;

    //==============================================================================
    // State

    /** Replaces the document with the given JSON text and compiles it. The same text as
        last time is skipped unless rederive is set or the EQ was recompiled for another
        reason since. Empty text selects the default document; text that is not a JSON
        object is ignored. rederive asks the compile to derive the target tab's enabled
        flag from the document (host state restore, snapshot recall). */
    void setStateJsonIfChanged (const juce::String& text, bool rederive);

    /** The document as multi-line JSON text (never holds "presetTabEnabled"). */
    juce::String getStateJson() const;

    /** The document plus "presetTabEnabled", for the page. */
    juce::String getPageStateJson() const;

    /** LFE flags of the EQ channels, one byte per channel (non-zero = LFE); null or a
        count of 0 or less clears them. Recompiles when they change. */
    void setChannelLayout (const std::uint8_t* flags, int count);

    /** Sets the design sample rate and the channels processed (at most kMaxChannels) and
        recompiles. Only while the engine does not call process. */
    void prepare (double newSampleRate, int newChannelCount);

    /** Clears the filter memory and recompiles. Only while the engine does not call
        process. */
    void reset();

    /** Installs the callback posted to the message thread after every compile. */
    void setOnChange (std::function<void()> callback);

    /** Compiles the document into a new snapshot and publishes it. */
    void applyStateJson();

    /** The published snapshot (null before the first compile); holding it keeps it alive. */
    std::shared_ptr<const Snapshot> getSnapshot() const;

    double getSampleRate() const noexcept { return sampleRate.load(); }
    int getChannelCount() const noexcept { return channelCount.load(); }
    bool isPresetTabEnabled() const;

    /** Retired snapshots not yet freed. */
    int getRetiredSnapshotCount() const { return reclaimer->pendingCount(); }

    //==============================================================================
    // Audio

    /** Audio thread: runs the live snapshot over the first min(buffer channels,
        channel count, kMaxChannels) channels, in place. */
    void process (juce::AudioBuffer<float>& buffer, int numSamples) override;

    //==============================================================================
    // Filter design and response (no instance state)

    /** The compiled band for one band object's parameters. useQ: the object has no
        "shape" key (pass filters then use identical sections with the band's Q). */
    static Band designBand (bool on, const juce::String& type, const juce::String& shape, bool useQ,
                            double fs, float f, float gainDb, float q, float slope);

    /** A high- or low-pass band. */
    static Band designPassFilter (bool isHighPass, ShapeKind shapeKind, bool useQ, double fs, float f, float slope, float q);

    /** Fills a Butterworth or Bessel band of the given order (1..16) from the table; false
        when the first-order coefficients are not finite. */
    static bool designFromShapeTable (const ShapeTable& table, int order, bool isHighPass, double fs, float f, Band& band);

    /** Copies normalised first-order coefficients (b0, b1, a1) into the band; false, with
        nothing copied, unless there are three or four of them and the first three are
        finite. */
    static bool takeFirstOrderCoefficients (const juce::dsp::IIR::Coefficients<float>& coefficients, Band& band);

    /** Response of the bands at f Hz, in dB. */
    static float bandsResponseDb (const BandSet& bands, double fs, float f) noexcept;

    /** Product of the power gains |H|^2 of every section of the bands at omega (radians
        per sample). */
    static double bandsPowerResponse (const BandSet& bands, float omega) noexcept;

    /** Linear gain that cancels the largest boost any of the first channelCount channels
        sees, on the grid and at the frequencies where each band that is not off has its own
        extremes (a bell's or pass filter's design frequency, a resonance's peak, a shelf's
        overshoot); fs is the design sample rate. */
    static float computeHeadroomGain (const Snapshot& snapshot, double fs, int channelCount);

    /** "hp"/"highpass" to "hpf", "lp"/"lowpass" to "lpf", "highshelf" to "hs",
        "lowshelf" to "ls"; other text unchanged. */
    static juce::String normaliseBandType (const juce::String& type);

    /** Pass-filter shape of a (lower-case) shape text; anything unknown is Butterworth. */
    static ShapeKind shapeKindFor (const juce::String& shape);

    /** A pass-filter slope snapped to the orders the shape offers, in dB per octave. */
    static float snapSlope (float slope, ShapeKind shapeKind);

    /** The band object's "slope" (default 12), snapped for pass filters. */
    static float readBandSlope (const juce::var& band);

    /** The document used when there is none. */
    static juce::var buildStateJson();

private:
    static constexpr int kBankFloats = kMaxChannels * kBandsPerStage * kStateFloatsPerBand;

    float* bandState (int bank, int channel, int band) noexcept
    {
        return filterState.data() + bank * kBankFloats + (channel * kBandsPerStage + band) * kStateFloatsPerBand;
    }
    void clearFilterChannels (int count) noexcept;
    void runStage (const BandSet& bands, int bank, int channel, float* samples, int numSamples) noexcept;

    void deleteSnapshotAsync (std::shared_ptr<const Snapshot> retired);

    std::array<float, kFilterBanks * kBankFloats> filterState {}; // audio thread: filter memory
    std::atomic<int> generationCounter { 0 }; // generations handed out so far
    int lastGeneration = -1;                  // audio thread: generation the filter memory belongs to
    int clearedChannels = 0;                  // audio thread: channels processed since the last clear

    mutable Platform::PriorityInheritingMutex stateMutex; // guards the members marked (S); only for copies and swaps
    Platform::PriorityInheritingMutex rebuildMutex;       // serialises applyStateJson

    std::atomic<double> sampleRate { kDefaultSampleRate };  // design sample rate
    std::atomic<int> channelCount { kDefaultChannelCount }; // channels processed, <= kMaxChannels

    ChannelFlags lfeChannels {};           // (S) EQ channel i is an LFE channel
    juce::var stateJson;                   // (S) the document, without "presetTabEnabled"
    juce::String lastStateText;            // (S) text last accepted by setStateJsonIfChanged
    bool lastStateTextValid = false;       // (S) lastStateText may skip an identical update
    bool presetTabEnabled = false;         // (S) the target tab is enabled
    bool rederivePresetTab = false;        // (S) the next compile derives presetTabEnabled
    std::function<void()> onChange;        // (S) posted to the message thread after every compile

    std::atomic<const Snapshot*> liveSnapshot { nullptr }; // what the audio thread runs; not owning
    std::shared_ptr<const Snapshot> ownedSnapshot;         // (S) owns what liveSnapshot points to
    std::shared_ptr<SnapshotReclaimer> reclaimer;          // holds retired snapshots until unreachable
};
} // namespace RezovErizo

/*
 * Compiles the EQ's JSON document into immutable snapshots and hands them to the audio thread
 * through an atomic pointer. New input is stored first, and stateMutex is released again before
 * applyStateJson runs. That method holds rebuildMutex for the whole compile and takes stateMutex
 * only briefly inside it, and this lock order must be kept. The compile reads the document through
 * helpers that supply defaults, fills bands, gains and tabs, and settles the headroom last. It
 * then publishes the raw pointer, swaps the owning one and passes the replaced snapshot to the
 * reclaimer.
 */
#include "plugin/engine/user_eq/user_input_eq.h"

#include "common/text/strict_json.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <mutex>

// The user input EQ's document, its compile into snapshots and their publication.

namespace RezovErizo
{
namespace
{
    // Keys of the state document.
    namespace Key
    {
        constexpr const char* all = "all";
        constexpr const char* tabs = "tabs";
        constexpr const char* activeTabId = "activeTabId";
        // Occurs only in the page's text: getPageStateJson adds it and setStateJsonIfChanged
        // strips it.
        constexpr const char* presetTabEnabled = "presetTabEnabled";
        constexpr const char* bands = "bands";
        constexpr const char* masterDb = "masterDb";
        constexpr const char* safeHeadroom = "safeHeadroom";
        constexpr const char* lfeGainDb = "lfeGainDb";
        constexpr const char* lfeMute = "lfeMute";
        constexpr const char* tabBypass = "tabBypass";
        constexpr const char* id = "id";
        constexpr const char* gainDb = "gainDb";
        constexpr const char* groups = "groups";
        constexpr const char* type = "type";
        constexpr const char* frequency = "f";
        constexpr const char* gain = "g";
        constexpr const char* q = "q";
        constexpr const char* on = "on";
        constexpr const char* shape = "shape";
        constexpr const char* slope = "slope";
    } // namespace Key

    // A value of activeTabId, not the key of the same spelling. The compile never reads the active
    // tab; the document merely carries it.
    constexpr const char* kAllTabId = "all";
    constexpr const char* kTargetTabId = "target";
    constexpr const char* kDefaultBandType = "peak";
    // With these defaults an empty band object {} is a peak at 1000 Hz with 0 dB gain and Q 1,
    // switched on.
    constexpr float kDefaultFrequency = 1000.0f;
    constexpr float kDefaultGainDb = 0.0f;
    constexpr float kDefaultQ = 1.0f;
    constexpr float kDefaultSlope = 12.0f;
    constexpr float kDefaultMasterDb = 0.0f;
    constexpr float kDefaultLfeGainDb = 0.0f;
    constexpr float kDefaultTabGainDb = 0.0f;
    // Applies in both directions: -12 dB to +12 dB, a linear gain of about 0.25 to 3.98.
    constexpr float kMaxLfeGainDb = 12.0f;
    constexpr int kJsonDecimalPlaces = 15;

    /** A JSON object (an array is a var object too, but holds no properties). */
    bool isJsonObject (const juce::var& value)
    {
        return value.getDynamicObject() != nullptr;
    }

    /** A key counts when the object has it and it is not a method. */
    bool hasKey (const juce::var& object, const char* key)
    {
        const auto* dynamicObject = object.getDynamicObject();
        if (dynamicObject == nullptr)
            return false;
        const juce::Identifier name (key);
        return dynamicObject->hasProperty (name) && ! dynamicObject->getProperty (name).isMethod();
    }

    /** Numbers only: text, booleans, arrays, objects and null give the default. */
    float readNumberProperty (const juce::var& object, const char* key, float fallback)
    {
        if (! hasKey (object, key))
            return fallback;
        const auto& value = object.getDynamicObject()->getProperty (key);
        if (value.isInt() || value.isInt64() || value.isDouble())
            return static_cast<float> (static_cast<double> (value));
        return fallback;
    }

    bool readBoolProperty (const juce::var& object, const char* key, bool fallback)
    {
        // Only a missing key gives the fallback. A key that is present with null converts to
        // false, so "on": null switches a band off although its default is true.
        return hasKey (object, key) ? static_cast<bool> (object.getDynamicObject()->getProperty (key)) : fallback;
    }

    juce::String readTextProperty (const juce::var& object, const char* key, const juce::String& fallback)
    {
        return hasKey (object, key) ? object.getDynamicObject()->getProperty (key).toString() : fallback;
    }

    juce::String readBandType (const juce::var& band)
    {
        // Lower case here lets "HPF" match the lower-case names that the type is compared with
        // later. A "type" of null reads as empty text, not as "peak".
        return readTextProperty (band, Key::type, kDefaultBandType).toLowerCase();
    }

    juce::String readBandShape (const juce::var& band)
    {
        return readTextProperty (band, Key::shape, {}).toLowerCase();
    }

    /** Linear gain of a level in dB: silence at or below the floor, 1 when not finite. */
    float gainFromDb (float db)
    {
        // For example, -6 dB gives 10^-0.3, about 0.5. A level of 800 dB would be 10^40, which
        // overflows float to infinity, and the next line turns that into 1.
        const float gain = db > UserInputEQ::kSilenceDb ? std::pow (10.0f, 0.05f * db) : 0.0f;
        return std::isfinite (gain) ? gain : 1.0f;
    }

    juce::var propertyOf (const juce::var& object, const char* key)
    {
        return hasKey (object, key) ? object.getDynamicObject()->getProperty (key) : juce::var();
    }

    struct CompiledStage
    {
        bool hasActiveBand = false; // a pass filter, or a band with a gain, that is on
    };

    /** Band slots 0..7 from a stage object's "bands". */
    CompiledStage compileBands (const juce::var& stage, double fs, UserInputEQ::BandSet& bands)
    {
        CompiledStage result;
        const auto bandList = propertyOf (stage, Key::bands);
        const auto* array = bandList.getArray();

        for (int i = 0; i < UserInputEQ::kBandsPerStage; ++i)
        {
            // Starts from the default band, which is off, so a short array, a missing one or an
            // entry that is no object leaves this slot skipped. Slot i stays tied to array index
            // i, and later bands do not move up.
            bands[(size_t) i] = UserInputEQ::Band {};
            if (array == nullptr || i >= array->size())
                continue;

            const auto& band = array->getReference (i);
            if (! isJsonObject (band))
                continue;

            const float f = readNumberProperty (band, Key::frequency, kDefaultFrequency);
            const float g = readNumberProperty (band, Key::gain, kDefaultGainDb);
            const float q = readNumberProperty (band, Key::q, kDefaultQ);
            const bool on = readBoolProperty (band, Key::on, true);
            const auto type = readBandType (band);
            const float slope = UserInputEQ::readBandSlope (band);
            const auto shape = readBandShape (band);
            // The presence of the key decides, not its value: "shape": "" already counts as a
            // shape and turns useQ off.
            const bool useQ = ! hasKey (band, Key::shape);

            bands[(size_t) i] = UserInputEQ::designBand (on, type, shape, useQ, fs, f, g, q, slope);

            const auto normalisedType = UserInputEQ::normaliseBandType (type);
            // Tests the designed band's off flag rather than the "on" value alone. An hpf counts
            // at 0 dB because it filters regardless of gain, while a peak at 0 dB changes nothing
            // and does not count.
            if (! bands[(size_t) i].off && (normalisedType == "hpf" || normalisedType == "lpf" || g != 0.0f))
                result.hasActiveBand = true;
        }
        return result;
    }
} // namespace

float UserInputEQ::readBandSlope (const juce::var& band)
{
    const float slope = readNumberProperty (band, Key::slope, kDefaultSlope);
    const auto type = normaliseBandType (readBandType (band));
    // Only pass filters have their slope tied to filter orders. A shelf with slope 10 keeps 10,
    // while an hpf has even the default of 12 snapped.
    if (type != "hpf" && type != "lpf")
        return slope;
    return snapSlope (slope, shapeKindFor (readBandShape (band)));
}

juce::var UserInputEQ::buildStateJson()
{
    // Each call builds a new tree, so no two callers share one. The raw objects pass into
    // reference-counted ownership when they are wrapped in juce::var below.
    auto* all = new juce::DynamicObject();
    all->setProperty (Key::bands, juce::Array<juce::var>());
    all->setProperty (Key::masterDb, 0.0);
    all->setProperty (Key::lfeGainDb, 0.0);
    all->setProperty (Key::lfeMute, false);
    all->setProperty (Key::safeHeadroom, true);
    all->setProperty (Key::tabBypass, false);

    auto* root = new juce::DynamicObject();
    root->setProperty (Key::all, juce::var (all));
    root->setProperty (Key::tabs, juce::Array<juce::var>());
    root->setProperty (Key::activeTabId, kAllTabId);
    return juce::var (root);
}

//==============================================================================
UserInputEQ::UserInputEQ()
    : stateJson (buildStateJson()),
      reclaimer (std::make_shared<SnapshotReclaimer>())
{
    // Compiles the default document at once, so a snapshot is already published when construction
    // ends.
    applyStateJson();
}

UserInputEQ::~UserInputEQ()
{
    // The engine no longer calls process (the owner detaches the EQ first), so every
    // snapshot can go now; posted releases that run later find nothing left.
    liveSnapshot.exchange (nullptr, std::memory_order_seq_cst);
    std::shared_ptr<const Snapshot> last;
    std::function<void()> callback;
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        last.swap (ownedSnapshot);
        // Swapping into locals declared outside the block lets the callback's captures be
        // destroyed after the lock is released.
        callback.swap (onChange);
    }
    reclaimer->retire (std::move (last));
    reclaimer->reclaim();
}

//==============================================================================
void UserInputEQ::setStateJsonIfChanged (const juce::String& text, bool rederive)
{
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        // Rejected text never becomes lastStateText, so sending it again parses it again.
        if (! rederive && lastStateTextValid && text == lastStateText)
            return;
    }

    juce::var document;
    if (text.isEmpty())
    {
        document = buildStateJson();
    }
    else
    {
        // Returns before any member is touched, so the previous document and its snapshot stay in
        // force.
        if (parseStrictJson (text, document).failed() || ! isJsonObject (document))
            return;
        // Must happen before the document is stored. A running compile reads the stored tree
        // without stateMutex, so the tree may be replaced afterwards but not edited in place.
        document.getDynamicObject()->removeProperty (Key::presetTabEnabled);
    }

    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        stateJson = document;
        rederivePresetTab = rederive;
        lastStateText = text;
        lastStateTextValid = true;
    }
    // Called with stateMutex released. Holding it while waiting for rebuildMutex could deadlock
    // with a compile that holds rebuildMutex and waits for stateMutex.
    applyStateJson();
}

juce::String UserInputEQ::getStateJson() const
{
    const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
    return juce::JSON::toString (stateJson, false, kJsonDecimalPlaces);
}

juce::String UserInputEQ::getPageStateJson() const
{
    const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
    // Adds the flag to a new top-level object, because setting it on stateJson would put it into
    // the saved document too. The nested values are still shared with the original.
    auto* page = new juce::DynamicObject();
    if (const auto* document = stateJson.getDynamicObject())
        for (const auto& property : document->getProperties())
            page->setProperty (property.name, property.value);
    page->setProperty (Key::presetTabEnabled, presetTabEnabled);
    return juce::JSON::toString (juce::var (page), false, kJsonDecimalPlaces);
}

void UserInputEQ::setChannelLayout (const std::uint8_t* flags, int count)
{
    // Starts with every flag false, so channels beyond count are cleared: a count of 6 leaves
    // channels 6 to 127 as non-LFE.
    ChannelFlags incoming {};
    if (flags != nullptr)
        for (int i = 0; i < std::min (count, kMaxChannels); ++i)
            incoming[(size_t) i] = flags[i] != 0;

    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        if (incoming == lfeChannels)
            return;
        lfeChannels = incoming;
        // The same text sent after this is compiled again rather than skipped.
        lastStateTextValid = false;
    }
    applyStateJson();
}

void UserInputEQ::prepare (double newSampleRate, int newChannelCount)
{
    sampleRate.store (newSampleRate);
    // Clamped to the size of the per-channel arrays: 200 becomes 128 and -1 becomes 0.
    channelCount.store (std::clamp (newChannelCount, 0, kMaxChannels));
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        lastStateTextValid = false;
    }
    applyStateJson();
}

void UserInputEQ::reset()
{
    // Generations start at 1, so -1 matches no snapshot.
    lastGeneration = -1;
    clearedChannels = 0;
    clearFilterChannels (kMaxChannels);
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        lastStateTextValid = false;
    }
    applyStateJson();
}

void UserInputEQ::setOnChange (std::function<void()> callback)
{
    const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
    // Each compile posts its own copy, which can still run after the callback was replaced or the
    // EQ destroyed. Whatever it captures must allow for that.
    onChange = std::move (callback);
}

std::shared_ptr<const UserInputEQ::Snapshot> UserInputEQ::getSnapshot() const
{
    const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
    return ownedSnapshot;
}

bool UserInputEQ::isPresetTabEnabled() const
{
    const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
    return presetTabEnabled;
}

//==============================================================================
void UserInputEQ::applyStateJson()
{
    // Held to the end, so compiles publish in the order of their generation numbers and an older
    // document cannot replace a newer one.
    const std::lock_guard<Platform::PriorityInheritingMutex> rebuildLock (rebuildMutex);

    juce::var document;
    bool presetEnabled = false;
    bool rederive = false;
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        // Copies a reference to the tree, not the tree, which keeps the time under the lock short.
        document = stateJson;
        presetEnabled = presetTabEnabled;
        rederive = rederivePresetTab;
        // Uses up the request: a later recompile, such as one from prepare, keeps the enabled flag
        // as it stands.
        rederivePresetTab = false;
    }

    if (! isJsonObject (document))
        document = buildStateJson();
    auto all = propertyOf (document, Key::all);
    if (! isJsonObject (all))
    {
        // Compile the default document; the stored one stays as the page sent it.
        document = buildStateJson();
        // The whole default document takes over, so the tabs of a document without a usable "all"
        // are not compiled either.
        all = propertyOf (document, Key::all);
        if (! isJsonObject (all))
            return;
    }

    auto snapshot = std::make_shared<Snapshot>();
    snapshot->generation = generationCounter.fetch_add (1) + 1;

    const double storedRate = sampleRate.load();
    // The comparison is also false for NaN, so that falls back to 48000 Hz like zero or a negative
    // rate.
    const double fs = storedRate > 0.0 ? storedRate : kDefaultSampleRate;
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        snapshot->lfeChannels = lfeChannels;
    }

    compileBands (all, fs, snapshot->allBands);
    const bool safeHeadroom = readBoolProperty (all, Key::safeHeadroom, true);
    // With safe headroom on, masterDb is ignored and headroomGain sets the level. With it off,
    // masterDb applies and headroomGain is 1, so the two never act together.
    snapshot->allGain = safeHeadroom ? 1.0f : gainFromDb (readNumberProperty (all, Key::masterDb, kDefaultMasterDb));
    const float lfeDb = readNumberProperty (all, Key::lfeGainDb, kDefaultLfeGainDb);
    // NaN needs its own case: it would fail the floor comparison in gainFromDb and come out as
    // silence instead of 0 dB.
    snapshot->lfeGain = gainFromDb (std::isnan (lfeDb) ? 0.0f : std::clamp (lfeDb, -kMaxLfeGainDb, kMaxLfeGainDb));
    snapshot->lfeMute = readBoolProperty (all, Key::lfeMute, false);
    snapshot->allBypass = readBoolProperty (all, Key::tabBypass, false);

    int tabCount = 0;
    bool targetSeen = false;
    const auto tabList = propertyOf (document, Key::tabs);
    if (const auto* tabs = tabList.getArray())
    {
        for (const auto& tabObject : *tabs)
        {
            if (tabCount >= kMaxTabs)
                break;
            // Entries that are not objects take no slot: [tab, 5, tab] fills slots 0 and 1. This
            // differs from bands, which keep their array position.
            if (! isJsonObject (tabObject))
                continue;

            auto& tab = snapshot->tabs[(size_t) tabCount++];
            const bool isTarget = readTextProperty (tabObject, Key::id, {}) == kTargetTabId;
            const auto compiled = compileBands (tabObject, fs, tab.bands);
            tab.gain = gainFromDb (readNumberProperty (tabObject, Key::gainDb, kDefaultTabGainDb));
            tab.bypass = readBoolProperty (tabObject, Key::tabBypass, false);
            tab.channels = {};
            // The pointer outlives the temporary var because the tab object still holds a
            // reference to the same array.
            if (const auto* groups = propertyOf (tabObject, Key::groups).getArray())
                for (int j = 0; j < std::min (groups->size(), kMaxChannels); ++j)
                    tab.channels[(size_t) j] = static_cast<bool> (groups->getReference (j));

            if (isTarget)
            {
                // The target tab runs only while it is enabled; a restore decides that from
                // the first target tab of its document.
                if (rederive && ! targetSeen)
                    presetEnabled = ! tab.bypass && compiled.hasActiveBand;
                if (! presetEnabled)
                    tab.bypass = true;
                targetSeen = true;
            }
        }
    }
    if (rederive)
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        // A restored document without a target tab clears the flag. Without rederive the stored
        // flag is left alone.
        presetTabEnabled = targetSeen && presetEnabled;
    }

    snapshot->tabCount = tabCount;
    // Comes after the bands, gains, bypass flags and tab count, because the calculation takes the
    // snapshot as its input.
    snapshot->headroomGain = safeHeadroom ? computeHeadroomGain (*snapshot, fs, channelCount.load()) : 1.0f;

    // Publish: the audio thread sees the new snapshot before the old one is retired.
    liveSnapshot.store (snapshot.get(), std::memory_order_seq_cst);
    std::shared_ptr<const Snapshot> previous = snapshot;
    std::function<void()> callback;
    {
        const std::lock_guard<Platform::PriorityInheritingMutex> lock (stateMutex);
        // Afterwards ownedSnapshot holds the new snapshot and previous the old one, or null on the
        // first compile. Until here the local snapshot pointer keeps the published object alive.
        previous.swap (ownedSnapshot);
        callback = onChange;
    }
    if (previous != nullptr)
        deleteSnapshotAsync (std::move (previous));

    // Also reclaim here, so retired snapshots do not pile up when no message loop runs.
    reclaimer->reclaim();

    if (callback)
        juce::MessageManager::callAsync (std::move (callback));
}

void UserInputEQ::deleteSnapshotAsync (std::shared_ptr<const Snapshot> retired)
{
    // Retired before the reclaim is posted, so the posted call finds it in the list.
    reclaimer->retire (std::move (retired));
    SnapshotReclaimer::postReclaim (reclaimer);
}
} // namespace RezovErizo

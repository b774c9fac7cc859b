#pragma once

#include "plugin/engine/batched_convolver_records.h"
#include "plugin/engine/prepared_ir_set.h"

#include <memory>
#include <vector>

namespace RezovErizo
{
/** The back end to which the routing engine hands the impulse-response convolution of all
    routes of one processing state.

    The engine registers every route as a route slot (0, 1, 2 ... in registration order),
    prepares the back end, and then per block pushes input signals (feeds; several slots may
    share one), asks for one batch and pulls the convolved signals (taps; a back end may
    merge several slots into one tap). A back end can outlive a state, be kept resident and
    be offered to a later build.

    Calling order per build: registerRoute for every route in route order;
    adoptPreparedIrSet when a reusable set exists; setShareSpectra; prepare; the shape
    queries; later contributePreparedIr when a new set is collected. Per block on the audio
    thread: wantsEveryFeed, pushFeed for each fed feed, processBatch, readTap for each
    active tap. An offered back end is examined with getStatusText, fillEngineStatus,
    isDormant and isAccelerated, then told markReused.

    Threads: as noted per operation. The audio-thread operations take no locks, allocate
    nothing and ignore bad arguments (negative or out-of-range numbers, null pointers). */
class IBatchedConvolver
{
public:
    /** Build or reclaim thread. */
    virtual ~IBatchedConvolver() = default;

    /** Build thread. Appends a route slot; samples (may be null) are the route's impulse
        response at irSampleRate, converted with conversionMode, and must stay alive and
        unchanged until prepare has returned (a back end may read them there instead of
        copying them). Returns the slot. */
    virtual int registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                               double irSampleRate) = 0;

    /** Build thread. options may be null; only accelerated back ends read them. False (or an
        exception) when the back end cannot run this shape. */
    virtual bool prepare (int maxBlockSize, double sampleRate, const ConvolverOptions* options) = 0;

    /** Build thread: the number of feeds, and the feed of a slot (-1 out of range). */
    virtual int getFeedCount() const = 0;
    virtual int getSlotFeed (int slot) const = 0;

    /** Audio thread: one block of one feed. */
    virtual void pushFeed (int feed, const float* samples, int count) noexcept = 0;

    /** Audio thread: convolves the fed feeds; false when the batch failed (a miss). The
        taps of a failed batch still give what the back end has for the block: its fade-out
        of the routes, and silence at the least. */
    virtual bool processBatch (int count, bool nonRealtime) noexcept = 0;

    /** Audio thread: the convolved block of one slot. */
    virtual void readSlot (int slot, float* destination, int count) noexcept = 0;

    /** Build thread: the number of taps, the tap of a slot and the slot whose route owns a
        tap (-1 out of range). */
    virtual int getTapCount() const = 0;
    virtual int getSlotTap (int slot) const = 0;
    virtual int getTapSlot (int tap) const = 0;

    /** Audio thread: the convolved block of one tap. */
    virtual void readTap (int tap, float* destination, int count) noexcept = 0;

    /** Build thread: samples by which the taps lag the feeds. */
    virtual int getLatencySamples() const = 0;
    virtual bool isAccelerated() const = 0;
    virtual double getSlotTailSeconds (int slot) const = 0;

    /** Audio and build threads: every feed must be pushed every block (silence when the
        engine has nothing); when false, the tap count equals the slot count. */
    virtual bool wantsEveryFeed() const noexcept = 0;

    /** Any thread: batches missed since the last call. */
    virtual int takeMissCount() noexcept = 0;

    /** Build thread: a decline or status word, empty when none; never null. */
    virtual const char* getStatusText() const = 0;

    /** Build thread: fills status when the back end keeps one. */
    virtual bool fillEngineStatus (EngineStatus& status) = 0;

    /** Build thread: the back end's figures about its prepared data. */
    virtual ConvolverMemoryUsage getPreparedFigures() const = 0;

    /** Not the audio thread: the facts as the back end itself reports them for its prepared
        device data. */
    virtual PreparedConvolverFacts getDeviceReport() const = 0;

    /** Residency: fills facts when the device reports a memory budget. */
    virtual bool queryDeviceHealth (DeviceMemoryFacts& facts) = 0;

    /** Residency: park or wake an accelerated back end; build thread reads it back. */
    virtual void setDormant (bool dormant) = 0;
    virtual bool isDormant() const = 0;

    /** Residency: one option bit of the accelerated back ends. */
    virtual void setDeviceOption (bool flag) = 0;

    /** Build thread (may race the audio thread): the next batch starts every route from silence. */
    virtual void markReused() noexcept = 0;

    /** Build thread: the number of route slots. */
    virtual int getSlotCount() const = 0;

    /** Build thread, before prepare: impulse responses prepared by an earlier build. */
    virtual void adoptPreparedIrSet (std::shared_ptr<const PreparedIrSet> set) = 0;

    /** Build thread, after prepare: adds this back end's prepared impulse responses to the
        set a build is collecting. */
    virtual void contributePreparedIr (PreparedIrSet& collection) const = 0;

    /** Build thread, before prepare: may share spectra with other instances. */
    virtual void setShareSpectra (bool share) = 0;
};
} // namespace RezovErizo

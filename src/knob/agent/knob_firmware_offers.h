#pragma once

#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_session.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace RezovErizo
{
/** What the helper knows of one knob's firmware: its last STATUS, the offer in progress
    or its outcome, the holds before the next offer and the builds never to offer it. */
struct KnobFirmwareOfferRecord
{
    enum State : uint8_t
    {
        none = 0,
        offered = 1,
        verified = 2, // installed and verified: waiting for the knob to come back with it
        failed = 3
    };

    std::array<uint8_t, 8> deviceId {};
    bool statusReceived = false;
    std::array<uint8_t, 16> status {}; // running build, two failed builds, two kept bytes, two zeros
    uint8_t state = none;
    uint8_t percent = 0;
    uint8_t failureCode = 0;
    int64_t stateAt = 0;
    uint32_t offeredBuild = 0;
    uint64_t serial = 0;      // the session the offer was made on
    uint8_t lastResult = 255; // the OTA_READY status of a refusal, 255 for none
    uint32_t watchBuild = 0;  // returns without the verified build ...
    uint8_t watchCount = 0;   // ... and how many
    std::set<uint32_t> failedInstall, noRoom, refusedBuilds;
    int64_t firstHoldAt = 0; // while set, blocking holds offers back
    bool blocking = false;
    int64_t secondHoldAt = 0; // when it passes the knob is offered firmware
    int64_t reofferAt = 0;
    bool wifiConfirmed = false; // the Wi-Fi advertisement showed the verified build

    uint32_t runningBuild() const noexcept { return word (0); }
    uint32_t firstFailedBuild() const noexcept { return word (4); }
    uint32_t secondFailedBuild() const noexcept { return word (8); }
    /** Whether this knob may be offered the build now (the record's part of the rules). */
    bool admitsOffer (uint32_t build, int64_t now) const noexcept;

private:
    uint32_t word (size_t at) const noexcept
    {
        return uint32_t (status[at]) | uint32_t (status[at + 1]) << 8 | uint32_t (status[at + 2]) << 16 | uint32_t (status[at + 3]) << 24;
    }
};

/** A knob's firmware as the instances' progress frame shows it. */
struct KnobFirmwareState
{
    uint8_t state = 0; // 0 nothing, 2 offerable, 3 failed before, 4 running, 5 installed, 6 failed
    uint32_t runningBuild = 0;
    uint32_t build = 0; // offered, installed or failed (4-6), else the image's
    uint8_t progress = 0;
    uint8_t failureCode = 0;
};

/** The firmware offer book: one record per knob, keyed by its device id read big-endian,
    kept up to date from the sessions' firmware events (STATUS, progress, refusal,
    failure, verification, a transfer's session ending). It decides nothing about
    sessions; the engine makes the offers and runs the round-robin after each event.
    Engine thread only. */
class KnobFirmwareOffers
{
public:
    using Id = std::array<uint8_t, 8>;
    using Record = KnobFirmwareOfferRecord;
    static constexpr int64_t blockingHoldMs = 300000;
    static constexpr int64_t offerDelayMs = 1500;

    Record* find (const Id& id);
    const Record* find (const Id& id) const;
    Record& findOrAdd (const Id& id);
    void erase (const Id& id) { records.erase (knobIdKey (id)); }
    void clear() { records.clear(); }
    const std::map<uint64_t, Record>& all() const noexcept { return records; }

    /** Event kinds 16-21 of a session. True when the round-robin offer should run next. */
    bool apply (const KnobHost::Out::Event& event, int64_t now);
    /** A session ended: the record offered on it lets go of the offer's holds. */
    void releaseSession (const Id& id, uint64_t serial);
    /** An offer was queued on a session of this knob. */
    void noteOffer (const Id& id, uint64_t serial, uint32_t build, int64_t now);
    /** Holds that passed are cleared; the knobs whose hold passed, in record order. */
    std::vector<Id> releaseHolds (int64_t now);
    /** No instance is left: nobody is driven, so blocked knobs need not wait. */
    void clearBlockingHolds();
    /** The earliest set hold time, or the largest int64 for none. */
    int64_t earliestHold() const noexcept;
    /** What a knob's record (null for none) shows: a running offer, an install awaiting the
        knob's return for 60 s, a failure for 10 s, else whether the image could be offered
        over the knob's firmware session (sessionPresent). */
    static KnobFirmwareState stateOf (const Record* record, uint32_t imageBuild, int64_t now, bool sessionPresent) noexcept;

private:
    static void block (Record& record, int64_t now) noexcept;
    static void release (Record& record) noexcept;
    Record* matching (const KnobHost::Out::Event& event);

    std::map<uint64_t, Record> records;
};
} // namespace RezovErizo

// The firmware offer book: the sessions' firmware events turned into what each knob
// may be offered next. Engine thread only.

#include "knob/agent/knob_firmware_offers.h"

#include <algorithm>
#include <limits>

namespace RezovErizo
{
bool KnobFirmwareOfferRecord::admitsOffer (uint32_t build, int64_t now) const noexcept
{
    if (! statusReceived || build == 0)
        return false;
    if (secondHoldAt != 0 && secondHoldAt > now)
        return false;
    if (state == offered || state == verified || blocking)
        return false;
    if (runningBuild() >= build || build == firstFailedBuild() || build == secondFailedBuild())
        return false;
    return failedInstall.count (build) == 0 && noRoom.count (build) == 0 && refusedBuilds.count (build) == 0;
}

KnobFirmwareOffers::Record* KnobFirmwareOffers::find (const Id& id)
{
    const auto found = records.find (knobIdKey (id));
    return found == records.end() ? nullptr : &found->second;
}

const KnobFirmwareOffers::Record* KnobFirmwareOffers::find (const Id& id) const
{
    const auto found = records.find (knobIdKey (id));
    return found == records.end() ? nullptr : &found->second;
}

KnobFirmwareOffers::Record& KnobFirmwareOffers::findOrAdd (const Id& id)
{
    auto& record = records[knobIdKey (id)];
    record.deviceId = id;
    return record;
}

void KnobFirmwareOffers::block (Record& record, int64_t now) noexcept
{
    record.blocking = true;
    record.firstHoldAt = now + blockingHoldMs;
    record.reofferAt = record.firstHoldAt;
}

void KnobFirmwareOffers::release (Record& record) noexcept
{
    record.serial = 0;
    record.lastResult = 255;
    record.firstHoldAt = 0;
    record.secondHoldAt = 0;
    record.blocking = false;
}

KnobFirmwareOffers::Record* KnobFirmwareOffers::matching (const KnobHost::Out::Event& event)
{
    auto* record = find (event.deviceId);
    return record != nullptr && event.serial != 0 && record->serial == event.serial ? record : nullptr;
}

void KnobFirmwareOffers::releaseSession (const Id& id, uint64_t serial)
{
    if (auto* record = find (id); record != nullptr && serial != 0 && record->serial == serial)
        release (*record);
}

void KnobFirmwareOffers::noteOffer (const Id& id, uint64_t serial, uint32_t build, int64_t now)
{
    auto& record = findOrAdd (id);
    record.serial = serial;
    record.lastResult = 255;
    record.firstHoldAt = record.secondHoldAt = 0;
    record.blocking = false;
    record.state = Record::offered;
    record.offeredBuild = build;
    record.stateAt = now;
    record.percent = 0;
}

bool KnobFirmwareOffers::apply (const KnobHost::Out::Event& event, int64_t now)
{
    const auto verifiedNow = [now] (Record& record) {
        record.state = Record::verified;
        record.percent = 100;
        record.stateAt = now;
        record.blocking = true; // until the knob is back; the next STATUS decides
        record.firstHoldAt = 0;
        record.wifiConfirmed = false;
    };
    switch (event.kind)
    {
        case 16:
        {
            auto& record = findOrAdd (event.deviceId);
            record.statusReceived = true;
            record.status = event.status;
            const auto running = record.runningBuild();
            record.failedInstall.erase (running); // a build the knob runs did not fail on it
            if (record.state == Record::offered)
            {
                if (record.serial == event.serial || running != record.offeredBuild)
                    return true;
                record.state = Record::none; // a new session runs the offered build
            }
            if (running == record.watchBuild)
                record.watchCount = 0;
            const auto plainUpdate = [&] {
                if (record.state == Record::verified)
                    record.state = Record::none;
                record.serial = event.serial;
                record.lastResult = 255;
                record.firstHoldAt = 0;
                record.blocking = false;
                record.secondHoldAt = now + offerDelayMs;
            };
            if (record.state == Record::verified && record.offeredBuild != 0 && record.offeredBuild != running)
            {
                // Back without the build it verified: hold back once, then never again.
                bool holdBack = true;
                if (record.watchBuild != record.offeredBuild)
                {
                    record.watchBuild = record.offeredBuild;
                    record.watchCount = 1;
                }
                else
                {
                    const auto was = record.watchCount;
                    if (was <= 1)
                        ++record.watchCount;
                    holdBack = was == 0;
                }
                if (holdBack)
                {
                    record.state = Record::none;
                    record.serial = event.serial;
                    record.lastResult = 255;
                    record.secondHoldAt = now + offerDelayMs;
                    block (record, now);
                }
                else
                {
                    record.failedInstall.insert (record.offeredBuild);
                    plainUpdate();
                }
                return true;
            }
            plainUpdate();
            return true;
        }
        case 17:
            if (auto* record = matching (event); record != nullptr && record->state == Record::offered)
                record->percent = event.firmwarePercent;
            return false;
        case 18:
            if (auto* record = matching (event))
            {
                const auto status = event.firmwareCode;
                record->state = Record::none;
                record->lastResult = status;
                if (status >= 5 && status <= 7)
                {
                    if (record->offeredBuild != 0)
                        record->refusedBuilds.insert (record->offeredBuild);
                }
                else if (status == 9)
                {
                    if (record->offeredBuild != 0)
                        record->noRoom.insert (record->offeredBuild);
                }
                else
                    block (*record, now);
            }
            return true;
        case 19:
            if (auto* record = matching (event))
            {
                const auto code = event.firmwareCode;
                record->state = Record::failed;
                record->failureCode = code;
                record->stateAt = now;
                if (code >= 3 && code <= 8)
                {
                    if (record->offeredBuild != 0)
                        record->failedInstall.insert (record->offeredBuild);
                }
                else
                    block (*record, now);
            }
            return true;
        case 20:
            if (auto* record = matching (event))
                verifiedNow (*record);
            return true;
        case 21:
            if (auto* record = matching (event))
            {
                if (event.firmwareFlag != 0)
                    verifiedNow (*record); // it had everything and restarts into it
                else
                {
                    if (record->state == Record::offered)
                        record->state = Record::none;
                    release (*record);
                }
            }
            return true;
        default: return false;
    }
}

std::vector<KnobFirmwareOffers::Id> KnobFirmwareOffers::releaseHolds (int64_t now)
{
    std::vector<Id> passed;
    for (auto& [key, record] : records)
    {
        bool cleared = false;
        if (record.firstHoldAt != 0 && now >= record.firstHoldAt)
        {
            record.firstHoldAt = 0;
            record.blocking = false;
            cleared = true;
        }
        if (record.secondHoldAt != 0 && now >= record.secondHoldAt)
        {
            record.secondHoldAt = 0;
            cleared = true;
        }
        if (cleared)
            passed.push_back (record.deviceId);
    }
    return passed;
}

void KnobFirmwareOffers::clearBlockingHolds()
{
    for (auto& [key, record] : records)
        if (record.state == Record::none || record.state > Record::verified)
        {
            record.firstHoldAt = 0;
            record.blocking = false;
            record.reofferAt = 0;
        }
}

int64_t KnobFirmwareOffers::earliestHold() const noexcept
{
    int64_t due = std::numeric_limits<int64_t>::max();
    for (const auto& [key, record] : records)
    {
        if (record.firstHoldAt != 0)
            due = std::min (due, record.firstHoldAt);
        if (record.secondHoldAt != 0)
            due = std::min (due, record.secondHoldAt);
    }
    return due;
}
KnobFirmwareState KnobFirmwareOffers::stateOf (const Record* record, uint32_t imageBuild, int64_t now, bool sessionPresent) noexcept
{
    KnobFirmwareState shown;
    shown.build = imageBuild;
    if (record == nullptr)
        return shown;
    if (record->statusReceived)
        shown.runningBuild = record->runningBuild();
    if (record->state == Record::offered)
        return { 4, shown.runningBuild, record->offeredBuild, record->percent, 0 };
    if (record->state == Record::verified && now - record->stateAt <= 59999)
        return { 5, shown.runningBuild, record->offeredBuild, 0, 0 };
    if (record->state == Record::failed && now - record->stateAt <= 9999)
    {
        const auto code = record->failureCode;
        const bool named = code == 0x80 || code == 0x81 || (code >= 1 && code <= 9);
        return { 6, shown.runningBuild, record->offeredBuild, 0, uint8_t (named ? code : 0x82) };
    }
    if (! record->statusReceived || ! sessionPresent || imageBuild == 0 || imageBuild <= shown.runningBuild)
        return shown;
    if (imageBuild == record->firstFailedBuild() || imageBuild == record->secondFailedBuild()
        || record->failedInstall.count (imageBuild) != 0 || record->refusedBuilds.count (imageBuild) != 0)
        shown.state = 3;
    else if (record->noRoom.count (imageBuild) == 0 && record->lastResult == 1)
        shown.state = 2;
    return shown;
}
} // namespace RezovErizo

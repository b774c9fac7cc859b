// A session's firmware transfer: the offer, the knob's answer, the image in windows of
// 32-byte chunks from the acknowledged offset (go-back-N), the knob's result and the
// watchdogs. Engine thread only, as the rest of the session.

#include "knob/agent/knob_session.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace RezovErizo::KnobHost
{
namespace
{
uint32_t readU32 (const uint8_t* at) noexcept
{
    return uint32_t (at[0]) | uint32_t (at[1]) << 8 | uint32_t (at[2]) << 16 | uint32_t (at[3]) << 24;
}

void writeU32 (uint8_t* at, uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t> (value >> (8 * i));
}
} // namespace

bool Session::offerFirmware (std::shared_ptr<const FirmwareImage> image, int64_t now, Out& out)
{
    if (image == nullptr || image->bytes.size() > std::numeric_limits<uint32_t>::max())
        return false;
    uint8_t body[28] {};
    writeU32 (body, static_cast<uint32_t> (image->bytes.size()));
    writeU32 (body + 4, image->build);
    std::memcpy (body + 8, image->digest.data(), 16);
    body[24] = 0; // the key id is a big-endian u16
    body[25] = image->keyId;
    if (! otaSend (Wire::OTA_OFFER, body, sizeof (body), out))
        return false;
    transfer = {};
    transfer.total = static_cast<uint32_t> (image->bytes.size());
    transfer.build = image->build;
    transfer.image = std::move (image);
    transfer.state = FirmwareTransfer::offered;
    transfer.stateAt = transfer.progressAt = now;
    return true;
}

void Session::sendOtaWindow (int64_t now, Out& out)
{
    transfer.windowAt = now;
    if (transfer.image == nullptr)
        return;
    const auto& bytes = transfer.image->bytes;
    for (uint32_t i = 0; i < transfer.window; ++i)
    {
        const uint64_t offset = uint64_t (transfer.acknowledged) + uint64_t (FirmwareTransfer::chunkBytes) * i;
        if (offset >= transfer.total)
            break;
        const auto length = static_cast<uint32_t> (std::min<uint64_t> (FirmwareTransfer::chunkBytes, transfer.total - offset));
        uint8_t body[4 + FirmwareTransfer::chunkBytes] {};
        writeU32 (body, static_cast<uint32_t> (offset));
        std::memcpy (body + 4, bytes.data() + offset, length); // the rest stays zero
        if (! otaSend (Wire::OTA_DATA, body, sizeof (body), out))
            break; // the next acknowledgement or resend continues from the acknowledged offset
        ++transfer.dataFrames;
        transfer.highestSent = std::max (transfer.highestSent, static_cast<uint32_t> (offset + length));
    }
}

Out::Event Session::transferEvent (uint8_t kind, uint8_t code, uint8_t flag) const
{
    auto event = makeEvent (kind);
    event.firmwareCode = code;
    event.firmwarePercent = transfer.percent();
    event.firmwareFlag = flag;
    return event;
}

void Session::failTransfer (uint8_t code, Out& out)
{
    transfer.state = FirmwareTransfer::failed;
    transfer.resultCode = code;
    transfer.image.reset();
    out.events.push_back (transferEvent (19, code, 0));
}

void Session::endTransfer (Out& out)
{
    if (transfer.isRunning())
        out.events.push_back (transferEvent (21, 0, transfer.state == FirmwareTransfer::awaitingResult ? 1 : 0));
    transfer = {};
}

void Session::onOtaReady (const uint8_t* body, int64_t now, Out& out)
{
    if (transfer.state != FirmwareTransfer::offered)
        return;
    const uint8_t status = body[0], window = body[1], chunk = body[2];
    if (status != 0)
    {
        transfer.state = FirmwareTransfer::refused;
        transfer.resultCode = status;
        transfer.image.reset();
        out.events.push_back (transferEvent (18, status, 0));
        return;
    }
    if (chunk != FirmwareTransfer::chunkBytes || window < 1 || window > FirmwareTransfer::largestWindow)
        return failTransfer (FirmwareTransfer::protocolError, out);
    transfer.window = window;
    transfer.acknowledged = 0;
    transfer.progressAt = now;
    transfer.resendArmed = true;
    transfer.state = FirmwareTransfer::transferring;
    sendOtaWindow (now, out);
    out.events.push_back (transferEvent (17, 0, 0));
}

void Session::onOtaAck (const uint8_t* body, int64_t now, Out& out)
{
    if (transfer.state != FirmwareTransfer::transferring && transfer.state != FirmwareTransfer::awaitingResult)
        return;
    const uint32_t offset = readU32 (body);
    if (body[4] == 1)
        return failTransfer (body[5], out);
    if (body[4] != 0)
        return failTransfer (FirmwareTransfer::protocolError, out);
    if ((offset % FirmwareTransfer::chunkBytes != 0 && offset != transfer.total) || offset > transfer.highestSent)
        return failTransfer (FirmwareTransfer::protocolError, out);
    if (offset < transfer.acknowledged)
        return;
    if (offset == transfer.acknowledged)
    {
        // A repeated acknowledgement: the knob lost a frame; resend once per advance.
        if (transfer.resendArmed)
        {
            transfer.resendArmed = false;
            ++transfer.fastResends;
            sendOtaWindow (now, out);
        }
        return;
    }
    transfer.acknowledged = offset;
    transfer.progressAt = now;
    transfer.resendArmed = true;
    if (offset == transfer.total)
    {
        transfer.state = FirmwareTransfer::awaitingResult;
        transfer.stateAt = now;
    }
    else
        sendOtaWindow (now, out);
    out.events.push_back (transferEvent (17, 0, 0));
}

void Session::onOtaResult (const uint8_t* body, int64_t now, Out& out)
{
    if (transfer.state != FirmwareTransfer::transferring && transfer.state != FirmwareTransfer::awaitingResult)
        return;
    switch (body[0])
    {
        case 1:
            if (transfer.state != FirmwareTransfer::transferring)
                return;
            transfer.acknowledged = transfer.total;
            transfer.progressAt = now;
            transfer.state = FirmwareTransfer::awaitingResult;
            transfer.stateAt = now;
            out.events.push_back (transferEvent (17, 0, 0));
            return;
        case 2:
            transfer.acknowledged = transfer.total;
            transfer.state = FirmwareTransfer::done;
            transfer.image.reset();
            out.events.push_back (transferEvent (20, 0, 1));
            return;
        case 3: return failTransfer (body[2], out);
        default: return;
    }
}

void Session::checkTransferDeadlines (int64_t now, Out& out)
{
    switch (transfer.state)
    {
        case FirmwareTransfer::offered:
            if (now - transfer.stateAt >= FirmwareTransfer::answerMs)
                failTransfer (FirmwareTransfer::noResponse, out);
            return;
        case FirmwareTransfer::transferring:
            if (now - transfer.progressAt >= FirmwareTransfer::progressMs)
                failTransfer (FirmwareTransfer::noResponse, out);
            else if (now - transfer.windowAt >= FirmwareTransfer::resendMs)
            {
                ++transfer.timedResends;
                transfer.resendArmed = true;
                sendOtaWindow (now, out);
            }
            return;
        case FirmwareTransfer::awaitingResult:
            if (now - transfer.stateAt >= FirmwareTransfer::resultMs)
                failTransfer (FirmwareTransfer::noResponse, out);
            return;
        default: return;
    }
}

int64_t Session::nextTransferDeadline() const noexcept
{
    switch (transfer.state)
    {
        case FirmwareTransfer::offered: return transfer.stateAt + FirmwareTransfer::answerMs;
        case FirmwareTransfer::transferring:
            return std::min (transfer.progressAt + FirmwareTransfer::progressMs, transfer.windowAt + FirmwareTransfer::resendMs);
        case FirmwareTransfer::awaitingResult: return transfer.stateAt + FirmwareTransfer::resultMs;
        default: return std::numeric_limits<int64_t>::max();
    }
}
} // namespace RezovErizo::KnobHost

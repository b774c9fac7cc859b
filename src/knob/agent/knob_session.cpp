// A knob session: the device wire protocol on one link, from the first HELLO to the
// established traffic. Engine thread only.

#include "knob/agent/knob_session.h"

#include "knob/agent/knob_session_proofs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace RezovErizo::KnobHost
{
namespace
{
// Shared by all sessions and incremented before use, so the first accepted HELLO gets serial 1 and
// no two sessions get the same number.
std::atomic<uint64_t> serialCounter { 0 };

constexpr int64_t kSilenceMs = 5000;
constexpr int64_t kHandshakeMs = 5000;
constexpr int64_t kPingEveryMs = 5000;
constexpr size_t kRttSamples = 100;

uint32_t readU32 (const uint8_t* at) noexcept
{
    // Little-endian: bytes 01 02 00 00 read as 513. Each byte is widened first, because shifting a
    // promoted int by 24 could run into its sign bit.
    return uint32_t (at[0]) | uint32_t (at[1]) << 8 | uint32_t (at[2]) << 16 | uint32_t (at[3]) << 24;
}

int16_t readI16 (const uint8_t* at) noexcept { return static_cast<int16_t> (uint16_t (at[0] | at[1] << 8)); }

void writeU32 (uint8_t* at, uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t> (value >> (8 * i));
}

// Compares across the 16-bit wrap: candidate 2 against 65534 gives a difference of 4 after the
// cast, so 2 is newer. Equal numbers, and numbers exactly 32768 apart, are not newer.
bool sequenceNewer (uint16_t candidate, uint16_t than) noexcept { return static_cast<int16_t> (candidate - than) > 0; }

/** Constant-time comparison of two proof tags, so that a forger learns nothing from timing. */
bool tagsEqual (const uint8_t* a, const uint8_t* b) noexcept { return CRYPTO_memcmp (a, b, 16) == 0; }

bool allZero (const uint8_t* bytes, size_t size) noexcept
{
    return std::all_of (bytes, bytes + size, [] (uint8_t b) { return b == 0; });
}
} // namespace

Session::Session (uint8_t carrier, uint16_t link) : carrierCode (carrier), linkId (link) {}

Session::~Session() { clearDeliveredKey(); }

Session::Counters Session::counters() const noexcept
{
    // Works on a copy, so the reader's counts are not added to the session's own a second time on
    // the next call.
    auto c = own;
    c.crc += reader.counters.crc;
    c.seq += reader.counters.seq;
    c.dir += reader.counters.dir;
    c.other += reader.counters.other;
    return c;
}

Out::Event Session::makeEvent (uint8_t kind) const
{
    Out::Event event;
    event.kind = kind;
    event.carrier = carrierCode;
    event.link = linkId;
    event.deviceId = device;
    event.serial = sessionSerial;
    return event;
}

void Session::clearDeliveredKey() noexcept
{
    // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
    // optimised away.
    OPENSSL_cleanse (deliveredKey.data(), deliveredKey.size());
    keyHeld = false;
    keyFromExchange = false;
    keyResumed = false;
}

void Session::discardMergedInput() noexcept
{
    // Input that was merged but not reported is counted as "other" before it is dropped. A second
    // call adds nothing, since the count is then 0.
    own.other += mergedCount;
    mergedCount = 0;
    mergedDelta1 = 0;
    mergedDelta2 = 0;
    inputWord = 0;
    inputSequence = 0;
}

void Session::start (int64_t now, Out& out)
{
    reset (now);
    currentPhase = waitingForHello;
    out.events.push_back (makeEvent (0));
}

void Session::reset (int64_t now)
{
    // The phase is left to the caller. claimedSet and claimedId are deliberately not among the
    // fields cleared here: the link stays bound to its first knob across a timeout.
    currentStep = none;
    reasonClosed = 0;
    encoder.restart();
    reader.reset();
    clearDeliveredKey();
    knobNonce = {};
    hostNonce = {};
    capabilityFlags = 0;
    knobVersion = 0;
    relation = 0;
    nameSent = false;
    statusSet = false;
    device = {};
    aliveAt = handshakeAt = pingAt = now;
    pingOutstanding = false;
    // Credit is kept in thousandths of an event: one input event costs 1000, and a full bucket
    // allows inputRate events in a burst. creditAt 0 means that the refill clock has not started.
    credit = int64_t (inputRate) * 1000;
    creditAt = 0;
    discardMergedInput();
    transfer = {};
    clearCodeExchange();
    exchangeTried = false;
}

bool Session::queueWireFrame (uint8_t type, const uint8_t* body, size_t length, Out& out)
{
    Out::WireFrameOut frame;
    frame.carrier = carrierCode;
    frame.link = linkId;
    // Length 0 means that the frame could not be encoded. Nothing is queued then, and the false
    // result keeps callers from recording a send that did not happen.
    frame.length = encoder.encode (type, body, length, frame.bytes.data());
    if (frame.length == 0)
        return false;
    out.wireFrames.push_back (frame);
    return true;
}

void Session::close (uint8_t reason, Out& out)
{
    // Read before the step is cleared below, because event 3 reports whether an established
    // session ended. The device id is kept, so the event still names the knob.
    const bool wasEstablished = isEstablished();
    endTransfer (out);
    statusSet = false;
    currentPhase = closed;
    currentStep = none;
    reasonClosed = reason;
    clearDeliveredKey();
    reader.reset();
    auto event = makeEvent (3);
    event.reason = reason;
    event.flag = wasEstablished ? 1 : 0;
    out.events.push_back (event);
}

void Session::onWireBytes (const uint8_t* bytes, size_t count, bool packetStart, bool activeKnob, int64_t now, Policy& policy,
                           Out& out)
{
    if (bytes == nullptr || count == 0 || currentPhase == created)
        return;
    // The frame handlers take their output, policy, clock and active flag from these members while
    // the reader feeds them. The two pointers refer to the caller's objects and are cleared after
    // the feed. stepNow stays, and nextDeadline falls back on it.
    stepOut = &out;
    stepPolicy = &policy;
    stepNow = now;
    stepActive = activeKnob;
    reader.feed (bytes, count, packetStart, carrierCode, now, *this);
    lastBytesAt = now;
    stepOut = nullptr;
    stepPolicy = nullptr;
}

void Session::onWireFrame (const WireFrame& frame)
{
    if (frame.otherVersion)
        return refuseOtherVersion (frame);
    // Closed is not final: a HELLO still gets through and can start a new session on the same
    // link. Other frames are dropped before their sequence number is looked at.
    if (currentPhase == closed && frame.type != Wire::HELLO)
    {
        ++own.other;
        return;
    }
    const bool restart = (frame.flags & Wire::flagSequenceRestart) != 0;
    if (! reader.acceptSequence (frame))
        return; // counted "seq" by the reader
    ++own.rx;
    currentFrameSequence = frame.sequence;
    if (restart)
    {
        // Input merged under the old numbering must go first, or its sequence number would be
        // compared with numbers from the restarted count.
        discardMergedInput();
        push (makeEvent (9));
    }
    handleFrame (frame);
}

void Session::refuseOtherVersion (const WireFrame& frame)
{
    // Only a knob still handshaking hears why; a closed or established one is just counted.
    if (currentPhase == closed || isEstablished())
    {
        ++own.other;
        return;
    }
    // WELCOME is queued before the close, so that the knob receives result 1. Event 14 tells which
    // side is older, and the close then adds event 3.
    sendWelcome (1, *stepPolicy, *stepOut);
    auto event = makeEvent (14);
    event.peerFrameVersion = frame.version;
    event.knobOlder = frame.version < Wire::hostVersion ? 1 : 0;
    push (event);
    close (1, *stepOut);
}

void Session::handleFrame (const WireFrame& frame)
{
    const auto type = frame.type;
    const auto* body = frame.body;
    const int64_t now = stepNow;
    auto& policy = *stepPolicy;
    auto& out = *stepOut;

    // Liveness, before the gates.
    if (type == Wire::HELLO)
        aliveAt = now;
    else if (currentStep == established)
    {
        // These types prove that the knob is alive even when the second switch turns the frame
        // down: INPUT from a knob that is not active is counted as "other" but still postpones the
        // silence timeout. The handshake types pass without refreshing it, and unknown types stop
        // here.
        switch (type)
        {
            case Wire::INPUT:
            case Wire::PRESS:
            case Wire::PING:
            case Wire::PONG:
            case Wire::STATUS:
            case Wire::OTA_READY:
            case Wire::OTA_ACK:
            case Wire::OTA_RESULT:
            case Wire::BT_ADDRESS:
            case Wire::BT_ARM_ANSWER:
            case Wire::TRANSPORT_PREF: aliveAt = now; break;
            case Wire::AUTH:
            case Wire::SECRET:
            case Wire::KEX:
            case Wire::COMMIT:
            case Wire::REVEAL:
            case Wire::SEALED_SECRET: break;
            default: ++own.other; return;
        }
    }
    else if (currentStep == welcomed && (type == Wire::AUTH || type == Wire::SECRET))
        aliveAt = now;

    const bool isUp = currentStep == established;
    switch (type)
    {
        case Wire::HELLO: return onHello (frame);
        case Wire::INPUT:
            if (isUp && stepActive)
                return onInput (body);
            break;
        case Wire::PRESS:
            // Press kinds 4 to 6 are also taken from a knob that is not the active one. Kind 5
            // from such a knob is reported, while kind 3 is counted as "other".
            if (isUp && (stepActive || (body[4] >= 4 && body[4] <= 6)))
            {
                auto event = makeEvent (11);
                event.word = readU32 (body);
                event.pressKind = body[4];
                event.pressValue = body[5];
                return push (event);
            }
            break;
        case Wire::PING:
            if (isUp)
            {
                // The first four bytes are this side's clock and the last four echo the start of
                // the knob's PING. The knob's PONG is matched the same way below, through the word
                // at offset 4.
                uint8_t pong[8];
                writeU32 (pong, static_cast<uint32_t> (now));
                std::memcpy (pong + 4, body, 4);
                queueWireFrame (Wire::PONG, pong, sizeof (pong), out);
                return;
            }
            break;
        case Wire::PONG:
            if (pingOutstanding && readU32 (body + 4) == pingWord)
            {
                // Cleared at the first match, so a duplicate PONG adds no second sample.
                pingOutstanding = false;
                const auto sample = static_cast<uint32_t> (std::clamp<int64_t> (now - pingAt, 0, std::numeric_limits<int32_t>::max()));
                if (rttRing.size() < kRttSamples)
                    rttRing.push_back (sample);
                else
                    rttRing[rttIndex] = sample;
                // Advances while the ring is still filling too. Starting from 0, it is back at 0
                // after 100 samples, which is the oldest entry and the next to be overwritten.
                rttIndex = (rttIndex + 1) % kRttSamples;
                auto event = makeEvent (15);
                event.roundTrip = sample;
                push (event);
            }
            return; // an unmatched PONG is not counted
        case Wire::AUTH:
            if (currentPhase == active && currentStep == welcomed)
                return onAuth (body);
            break;
        case Wire::SECRET:
            // The consent request comes last in the condition, so a SECRET in the wrong step or
            // over Wi-Fi does not reach the policy.
            if (currentPhase == active && currentStep == welcomed && (carrierCode == 2 || carrierCode == 3)
                && policy.grantCarrierConsent (device.data(), carrierCode, now))
            {
                // The key is only held in memory here. It is adopted after the knob has proven
                // with AUTH that it holds the same key.
                std::memcpy (deliveredKey.data(), body, 32);
                keyHeld = true;
                keyFromExchange = false;
                keyResumed = false;
                return push (makeEvent (4));
            }
            break;
        case Wire::STATUS:
            if (isUp)
            {
                statusBody = {};
                std::memcpy (statusBody.data(), body, 14);
                statusSet = true;
                auto event = makeEvent (16);
                event.status = statusBody;
                return push (event);
            }
            break;
        case Wire::OTA_READY:
            if (isUp)
                return onOtaReady (body, stepNow, *stepOut);
            break;
        case Wire::OTA_ACK:
            if (isUp)
                return onOtaAck (body, stepNow, *stepOut);
            break;
        case Wire::OTA_RESULT:
            if (isUp)
                return onOtaResult (body, stepNow, *stepOut);
            break;
        case Wire::BT_ADDRESS:
            if (isUp)
                return onBtAddress (body);
            break;
        case Wire::TRANSPORT_PREF:
            if (isUp)
            {
                auto event = makeEvent (25);
                event.transportPreference = body[0];
                return push (event);
            }
            break;
        case Wire::KEX:
        case Wire::COMMIT:
        case Wire::REVEAL:
        case Wire::SEALED_SECRET:
            // Gated by the running exchange and not by the step, so these frames are counted as
            // "other" when no exchange is under way.
            if (exchange.running())
                return onExchangeFrame (frame);
            break; // no code exchange runs on this session
        default: break;
    }
    // Each refused frame leaves the switch by break and is counted here once; handled frames
    // return before this.
    ++own.other;
}

void Session::onHello (const WireFrame& frame)
{
    const auto* body = frame.body;
    auto& policy = *stepPolicy;
    auto& out = *stepOut;
    const int64_t now = stepNow;

    // A link stays bound to the first knob that named itself on it.
    if (claimedSet && std::memcmp (claimedId.data(), body + 4, 8) != 0)
    {
        // The newcomer gets no WELCOME and the running session is left as it is. Event 22 carries
        // the bound id in deviceId and the other one in otherDeviceId.
        ++own.other;
        auto event = makeEvent (22);
        event.deviceId = claimedId;
        std::memcpy (event.otherDeviceId.data(), body + 4, 8);
        return push (event);
    }
    claimedSet = true;
    std::memcpy (claimedId.data(), body + 4, 8);

    // The old exchange and transfer are ended before the serial and device change, so that an
    // event made on the way still belongs to the old session. A repeated HELLO from the same knob
    // therefore starts a new session under a new serial.
    settleCodeExchange (now, policy, out);
    endTransfer (out);
    statusSet = false;
    sessionSerial = ++serialCounter;
    clearDeliveredKey();
    encoder.restart();
    nameSent = false;
    std::memcpy (device.data(), body + 4, 8);
    std::memcpy (knobNonce.data(), body + 12, 8);
    capabilityFlags = readU32 (body);
    knobVersion = body[20];

    // Byte 25 counts when it is set, otherwise byte 20 stands in. With byte 25 at 0, version 1
    // gives relation 1, version 2 gives 0 and fits, and version 3 gives 2.
    const uint8_t low = body[25] != 0 ? body[25] : body[20];
    relation = low < 2 ? 1 : (knobVersion >= 3 ? 2 : 0);
    const bool fits = relation == 0;

    // A version that does not fit gives 1 in every branch. A known knob that fits skips the other
    // checks. For an unknown one, a claim by another knob or a lack of room gives 3, and a HELLO
    // that claims to be bound gives 2. An unknown Bluetooth knob also gets 2 when the window is
    // closed and its link's bond fact is not 2.
    uint8_t result = 0;
    if (policy.isKnown (device.data()))
        result = fits ? 0 : 1;
    else if (policy.pairingClaimedByOther (device.data(), now))
        result = fits ? 3 : 1;
    else if (! fits)
        result = 1;
    else if (! policy.hasRoomFor (device.data(), now))
        result = 3;
    else if (helloClaimsBound())
        result = 2;
    else if (carrierCode == 2 && ! policy.pairingWindowOpen (now) && policy.linkBondFact (linkId) != 2)
        result = 2;

    // Drawn for each answered HELLO and before sendWelcome copies it. Both proofs cover this
    // nonce, so a tag from an earlier handshake does not match.
    policy.randomBytes (hostNonce.data(), hostNonce.size());
    sendWelcome (result, policy, out);
    if (result != 0)
        return close (result, out);

    currentPhase = active;
    currentStep = welcomed;
    // handshakeAt starts the 5 s limit for the handshake. A later AUTH or SECRET refreshes aliveAt
    // alone and does not extend it.
    handshakeAt = aliveAt = now;
    reasonClosed = 0;
    push (makeEvent (2));
    if (carrierCode == 1 && ! helloClaimsBound())
    {
        uint8_t held[32];
        // A secret held from an earlier link is preferred, so the knob need not go through the
        // code exchange again. The exchange starts only without a held key and with an armed code;
        // 0xFFFF means that no code is armed.
        if (policy.resumeHeldSecret (device.data(), held, now))
        {
            std::memcpy (deliveredKey.data(), held, 32);
            keyHeld = keyFromExchange = keyResumed = true;
        }
        OPENSSL_cleanse (held, sizeof (held));
        if (! keyHeld && armedCode != 0xFFFF)
            startCodeExchange (now, policy, out);
    }
}

void Session::sendWelcome (uint8_t result, Policy& policy, Out& out)
{
    // Layout: run id at 0, the number 510 at 4, host identity at 8, host nonce at 24, version at
    // 32 and result at 33. The last two bytes stay zero, as does the identity when there is none.
    uint8_t body[36] {};
    writeU32 (body, policy.hostRunId());
    writeU32 (body + 4, 510);
    if (const uint8_t* identity = policy.hostIdentity(); identity != nullptr)
        std::memcpy (body + 8, identity, 16);
    std::memcpy (body + 24, hostNonce.data(), 8);
    body[32] = Wire::hostVersion;
    body[33] = result;
    queueWireFrame (Wire::WELCOME, body, sizeof (body), out);
}

bool Session::proofTag (const uint8_t* key, uint8_t role, uint8_t out[16])
{
    const uint8_t* identity = stepPolicy->hostIdentity();
    if (identity == nullptr)
        return false;
    // The 44 bytes are 2 label, 1 version, 1 role, 8 device id, 16 host identity, 8 knob nonce and
    // 8 host nonce. The knob must build the same bytes in the same order. The role separates the
    // knob's proof from the host's answer.
    uint8_t input[44];
    input[0] = Proofs::proofTag[0];
    input[1] = Proofs::proofTag[1];
    input[2] = Wire::hostVersion;
    input[3] = role;
    std::memcpy (input + 4, device.data(), 8);
    std::memcpy (input + 12, identity, 16);
    std::memcpy (input + 28, knobNonce.data(), 8);
    std::memcpy (input + 36, hostNonce.data(), 8);
    return stepPolicy->hmacTag (key, 32, input, sizeof (input), out);
}

void Session::onAuth (const uint8_t* tag)
{
    auto& policy = *stepPolicy;
    auto& out = *stepOut;
    const int64_t now = stepNow;

    // A key delivered in this handshake takes precedence over a stored one, so a known knob that
    // has sent a new secret is checked against that secret.
    const bool delivered = keyHeld;
    uint8_t key[32] {};
    if (delivered)
        std::memcpy (key, deliveredKey.data(), 32);
    else if (! policy.knobKey (device.data(), key))
        return close (2, out);

    uint8_t expected[16];
    // The short circuit matters: when no tag could be made, expected is uninitialised and must not
    // be compared.
    const bool matches = proofTag (key, Proofs::knobRole[0], expected) && tagsEqual (expected, tag);
    if (! matches)
    {
        OPENSSL_cleanse (key, sizeof (key));
        // A remembered knob that still claims us but cannot prove it lost its key: forget
        // it so that it can pair again (only where pairing needs no code).
        if (! delivered && helloClaimsBound() && (carrierCode == 2 || carrierCode == 3) && policy.isKnown (device.data())
            && ! policy.isEstablished (device.data()))
            policy.pairingProofFailed (device.data());
        return close (2, out);
    }
    if (! delivered)
    {
        // A stored key needs no new consent, since the knob was adopted earlier.
        sendAuthOk (now, policy, out, key, true);
        OPENSSL_cleanse (key, sizeof (key));
        return;
    }
    OPENSSL_cleanse (key, sizeof (key));
    if (policy.consentValid (device.data(), carrierCode, now))
        return adoptDeliveredKey (now, policy, out);
    // The proof was right but consent is missing, so the key stays held for adoptDeliveredKey. The
    // 5 s handshake limit applies to the welcomed step and no longer runs here.
    currentStep = heldForConfirmation;
    push (makeEvent (7));
}

void Session::adoptDeliveredKey (int64_t now, Policy& policy, Out& out)
{
    // Without a held key or valid consent this does nothing and leaves the session open, so a call
    // that comes too early does no harm.
    if (! keyHeld || ! policy.consentValid (device.data(), carrierCode, now))
        return;
    // Adoption comes before AUTHOK: the knob is told of success only after the policy has accepted
    // the key.
    if (! policy.adopt (device.data(), deliveredKey.data(), carrierCode, now))
        return close (2, out);
    uint8_t key[32];
    // A local copy is needed because clearDeliveredKey wipes the member before the host's proof is
    // computed from the key.
    std::memcpy (key, deliveredKey.data(), 32);
    clearDeliveredKey();
    sendAuthOk (now, policy, out, key, true);
    OPENSSL_cleanse (key, sizeof (key));
}

void Session::sendAuthOk (int64_t now, Policy& policy, Out& out, const uint8_t key[32], bool haveKey)
{
    // proofTag reads stepPolicy, which is null outside a feed. It is set for this one call and
    // then restored, so that a feed in progress keeps its own pointer.
    auto* const savedPolicy = stepPolicy;
    stepPolicy = &policy;
    uint8_t tag[16];
    const bool made = haveKey && key != nullptr && proofTag (key, Proofs::hostRole[0], tag);
    stepPolicy = savedPolicy;
    if (! made)
        return close (2, out);
    // The session counts as established only once AUTHOK is queued; otherwise the step stays as it
    // was.
    if (! queueWireFrame (Wire::AUTHOK, tag, sizeof (tag), out))
        return;
    currentPhase = active;
    currentStep = established;
    keyFromExchange = false;
    aliveAt = pingAt = now;
    pingOutstanding = false;
    credit = int64_t (inputRate) * 1000;
    creditAt = 0;
    mergedCount = 0;
    mergedDelta1 = 0;
    mergedDelta2 = 0;
    inputWord = 0;
    inputSequence = 0;
    out.events.push_back (makeEvent (8));
}

void Session::refillCredit (int64_t now) noexcept
{
    // Each elapsed millisecond adds inputRate thousandths, up to one second's worth. At a rate of
    // 50, for example, 20 ms add 1000, which pays for one event. The first call after a reset only
    // starts the clock, and a clock that has not advanced adds nothing.
    if (creditAt != 0 && creditAt < now)
        credit = std::min<int64_t> (int64_t (inputRate) * 1000, credit + (now - creditAt) * int64_t (inputRate));
    creditAt = now;
}

void Session::onInput (const uint8_t* body)
{
    constexpr int64_t int32Min = std::numeric_limits<int32_t>::min(), int32Max = std::numeric_limits<int32_t>::max();
    // The sum is formed in 64 bits and then limited, so it cannot overflow. The second delta stays
    // within 65534, the sum of two largest readings.
    mergedDelta1 = std::clamp<int64_t> (mergedDelta1 + readI16 (body + 4), int32Min, int32Max);
    mergedDelta2 = std::clamp<int32_t> (mergedDelta2 + readI16 (body + 6), -65534, 65534);
    inputWord = readU32 (body);
    const uint16_t sequence = currentFrameSequence;
    if (mergedCount == 0 || sequenceNewer (sequence, inputSequence))
        inputSequence = sequence;
    // The frame is merged before credit is checked, so an event that can be paid for also carries
    // the turns that were waiting. Without credit the input stays merged until a later frame or
    // checkDeadlines flushes it.
    ++mergedCount;
    refillCredit (stepNow);
    if (credit >= 1000)
    {
        credit -= 1000;
        flushInput (*stepOut);
    }
    else
        ++own.merged;
}

void Session::flushInput (Out& out)
{
    if (mergedCount == 0)
        return;
    auto event = makeEvent (10);
    // Limits what one event may carry. Three merged turns of 250 make 750, and 600 is reported;
    // the sums are zeroed below, so the remainder is not carried into the next event.
    event.delta1 = static_cast<int32_t> (std::clamp<int64_t> (mergedDelta1, -600, 600));
    event.delta2 = static_cast<int16_t> (std::clamp<int32_t> (mergedDelta2, -32768, 32767));
    event.inputSequence = inputSequence;
    event.word = inputWord;
    out.events.push_back (event);
    mergedCount = 0;
    mergedDelta1 = 0;
    mergedDelta2 = 0;
}

void Session::onBtAddress (const uint8_t* body)
{
    auto event = makeEvent (23);
    // The address goes into the event before it is verified, and the event is pushed in every
    // case. Receivers must look at btAddressResult: 0 verified and usable, 1 wrong tag, 2 verified
    // but of nonzero type or all zero, 3 no stored key.
    std::memcpy (event.btAddress.data(), body, 6);
    event.btAddressType = body[6];
    uint8_t key[32];
    if (! stepPolicy->knobKey (device.data(), key))
        event.btAddressResult = 3;
    else
    {
        // The 29 bytes are a 6-byte label, the host nonce, the knob nonce and 7 bytes of address
        // and type. The nonces stand in the opposite order to proofTag, and they tie the report to
        // this handshake.
        uint8_t input[29];
        std::memcpy (input, Proofs::btAddressLabel, 6);
        std::memcpy (input + 6, hostNonce.data(), 8);
        std::memcpy (input + 14, knobNonce.data(), 8);
        std::memcpy (input + 22, body, 7);
        uint8_t tag[16];
        const bool verified = stepPolicy->hmacTag (key, 32, input, sizeof (input), tag) && tagsEqual (tag, body + 8);
        OPENSSL_cleanse (key, sizeof (key));
        if (! verified)
            event.btAddressResult = 1;
        else if (body[6] != 0 || allZero (body, 6))
            event.btAddressResult = 2;
        else
            event.btAddressResult = 0;
    }
    push (event);
}

int64_t Session::nextDeadline() const noexcept
{
    // The largest value means that nothing is due. The times here must match the tests in
    // checkDeadlines, or the session would be woken too late or without work to do.
    int64_t due = std::numeric_limits<int64_t>::max();
    if (currentPhase == created)
        return due;
    // Applies in every started phase, because an incomplete frame can also be left over while
    // waiting for a HELLO.
    if (reader.buffered() != 0)
        due = std::min (due, lastBytesAt + WireReader::staleAfterMs);
    if (currentPhase != active)
        return due;
    if (currentStep == established)
    {
        due = std::min ({ due, aliveAt + kSilenceMs, pingAt + kPingEveryMs, nextTransferDeadline() });
        // Waiting input is looked at again 10 ms after the last refill: a refill at 1000 gives
        // 1010. Each refill moves creditAt, so this repeats until one event can be paid for.
        if (mergedCount != 0)
            due = std::min (due, (creditAt != 0 ? creditAt : stepNow) + 10);
    }
    else if (currentStep == welcomed)
        due = std::min (due, handshakeAt + kHandshakeMs);
    return due;
}

void Session::checkDeadlines (int64_t now, Policy& policy, Out& out)
{
    if (currentPhase == created)
        return;
    reader.discardStale (now);
    if (currentPhase != active)
        return;
    if (currentStep == established)
    {
        if (aliveAt == 0 || now - aliveAt >= kSilenceMs)
        {
            // The transfer is ended before reset clears its state, and the device id is copied
            // because event 13 would otherwise carry zeros. The session then waits for a new HELLO
            // instead of closing.
            endTransfer (out);
            const auto had = device;
            reset (now);
            currentPhase = waitingForHello;
            auto event = makeEvent (13);
            event.deviceId = had;
            event.flag = 1;
            out.events.push_back (event);
            return;
        }
        checkTransferDeadlines (now, out);
        if (mergedCount != 0)
        {
            // Delivers the last merged turn even when the knob has stopped turning and sends no
            // further INPUT.
            refillCredit (now);
            if (credit >= 1000)
            {
                credit -= 1000;
                flushInput (out);
            }
        }
        if (now - pingAt >= kPingEveryMs)
        {
            uint8_t ping[8] {};
            const auto word = static_cast<uint32_t> (now);
            writeU32 (ping, word);
            // The ping time and word change only when the PING was queued, so a failed one is
            // tried again at the next check. A newer word replaces the old one, and a late PONG to
            // the earlier PING no longer matches.
            if (queueWireFrame (Wire::PING, ping, sizeof (ping), out))
            {
                pingAt = now;
                pingWord = word;
                pingOutstanding = true;
            }
        }
        return;
    }
    if (currentStep == welcomed && (handshakeAt == 0 || now - handshakeAt >= kHandshakeMs))
    {
        // The exchange must be settled before reset clears it. As with silence, the link returns
        // to waiting for a HELLO, here with event 12.
        settleCodeExchange (now, policy, out);
        const auto had = device;
        reset (now);
        currentPhase = waitingForHello;
        auto event = makeEvent (12);
        event.deviceId = had;
        out.events.push_back (event);
    }
    (void) policy;
}
} // namespace RezovErizo::KnobHost

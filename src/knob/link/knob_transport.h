#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo
{
/** A peer-oriented carrier (the Bluetooth LE carrier): it knows knobs by a peer key (a
    text naming one knob connection) and nothing of link ids. The peer link adapter turns
    it into an OrskelTransport. Addresses are 48-bit numbers built from the six address
    bytes of Tilmet's order, first byte most significant.

    Threads: called from the adapter on main's loop thread and on the frame-delivery
    thread; it reports to its KnobTransportSink from its own queue. */
class KnobTransport
{
public:
    virtual ~KnobTransport() = default;

    virtual const char* name() const = 0;
    virtual int carrierId() const = 0;
    virtual bool start() = 0;
    /** Reports every peer as no longer usable. */
    virtual void stop() = 0;
    virtual bool hasLiveLink() const = 0;
    virtual const char* statusWord() const = 0;
    virtual bool sendToPeer (const std::string& key, const uint8_t* data, size_t length) = 0;
    virtual void listPeers (std::vector<std::string>& keys) const = 0;
    virtual void setPairingWindow (bool open) = 0;
    virtual void requestRadioPower() = 0;
    virtual void dropRefusedPeer (const std::string& key) = 0;
    virtual void dropForgottenPeer (const std::string& key) = 0;
    /** The known knob tags, count at most 10. */
    virtual void setAllowlist (const uint8_t (*tags)[3], size_t count) = 0;
    virtual void forgetPairing (uint64_t address48) = 0;
    virtual void retryNow (uint64_t address48) = 0;
    virtual void pairNow (uint64_t address48, uint32_t passkey, uint16_t windowMs) = 0;
    /** Bond state of a peer, 0 to 2. */
    virtual uint8_t bondState (const std::string& key) = 0;
};

/** What a peer-oriented carrier reports to; the first argument of each call is the
    reporting carrier's id. */
class KnobTransportSink
{
public:
    virtual ~KnobTransportSink() = default;

    virtual void onPeerData (int carrier, const std::string& key, const uint8_t* data, size_t length, uint8_t flag) = 0;
    /** A peer became usable (true) or stopped being usable (false). */
    virtual void onPeerState (int carrier, const std::string& key, bool up) = 0;
    virtual void onCarrierNote (int carrier, uint8_t kind, bool hasValue, uint16_t value, const char* text) = 0;
    virtual void log (int carrier, const char* text) = 0;
    virtual void onAdapterAddress (int carrier, uint64_t address48, bool flag) = 0;
    /** Answer to a radio power request, code 1 to 5. */
    virtual void onRadioAnswer (int carrier, uint8_t answeredLater, uint8_t code) = 0;
};
} // namespace RezovErizo

/*
 * Turns calls on carriers into text lines, so that a test can check which carrier was asked for
 * what, and in which order. Carriers that share one Journal write into a single sequence; each
 * keeps a reference to it and adds a last line when destroyed, so the journal has to outlive them.
 * Tests choose the answers through the public fields, while plain queries such as hasLiveLink
 * leave no line. DiagnosticLines gathers the program's diagnostic text in the same line-by-line
 * form.
 */
#pragma once

#include "knob/link/orskel_transport.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A carrier that records every call as one line ("send 7 5", "closeLink 3 1", ...) in
    a shared journal, so that a test sees the order of calls across carriers. */
class RecordingCarrier : public OrskelTransport
{
public:
    struct Journal
    {
        std::mutex mutex;
        std::vector<std::string> lines;

        void add (const std::string& line)
        {
            std::lock_guard lock (mutex);
            lines.push_back (line);
        }
        // Returns a copy, so the caller can walk it while carriers go on writing.
        std::vector<std::string> all()
        {
            std::lock_guard lock (mutex);
            return lines;
        }
        // Compares whole lines: "stop" does not match "stop wifi".
        bool has (const std::string& line)
        {
            std::lock_guard lock (mutex);
            for (auto& l : lines)
                if (l == line)
                    return true;
            return false;
        }
    };

    RecordingCarrier (int id, Journal& j) : identity (id), journal (j) {}
    ~RecordingCarrier() override { journal.add (std::string ("destroyed ") + name()); }

    // 1 is wifi and 2 is ble; every other id, 3 included, reads as usb.
    const char* name() const override { return identity == 1 ? "wifi" : identity == 2 ? "ble" : "usb"; }
    int carrierId() const override { return identity; }
    bool start() override
    {
        // Noted before the result is chosen, so a start that fails leaves its line too.
        journal.add (std::string ("start ") + name());
        return startSucceeds;
    }
    void stop() override { journal.add (std::string ("stop ") + name()); }
    bool hasLiveLink() const override { return liveLink.load(); }
    const char* statusWord() const override { return status.load(); }
    void setPairingWindow (bool open) override { journal.add (std::string ("window ") + name() + (open ? " open" : " closed")); }
    void requestRadioPower() override { journal.add (std::string ("radio ") + name()); }
    // A refused send is noted as well. The data appears by length alone, as in "send usb 7 5" for
    // five bytes on link 7.
    bool send (uint16_t linkId, const uint8_t*, size_t length) override
    {
        journal.add (std::string ("send ") + name() + " " + std::to_string (linkId) + " " + std::to_string (length));
        return acceptSends;
    }
    void noteLinkProven (uint16_t linkId) override { journal.add (std::string ("proven ") + name() + " " + std::to_string (linkId)); }
    void closeLink (uint16_t linkId, uint8_t hold) override
    {
        journal.add (std::string ("closeLink ") + name() + " " + std::to_string (linkId) + " " + std::to_string (hold));
    }
    void closeRefusedLink (uint16_t linkId, uint8_t hold) override
    {
        journal.add (std::string ("closeRefusedLink ") + name() + " " + std::to_string (linkId) + " " + std::to_string (hold));
    }
    void closeForgottenLink (uint16_t linkId, uint8_t hold) override
    {
        journal.add (std::string ("closeForgottenLink ") + name() + " " + std::to_string (linkId) + " " + std::to_string (hold));
    }
    // Reads the order number from bytes 6 and 7, low byte first, so the order needs 8 bytes: an
    // ending of 5, 0 gives "dial 5".
    void dialWifi (const uint8_t* order) override { journal.add ("dial " + std::to_string (order[6] | (order[7] << 8))); }
    void setWifiCadence (const uint8_t* cadence) override
    {
        // Two 16-bit values, low byte first, from four bytes: E8 03 D0 07 is written as "1000
        // 2000".
        journal.add (std::string ("cadence ") + name() + " " + std::to_string (cadence[0] | (cadence[1] << 8)) + " "
                     + std::to_string (cadence[2] | (cadence[3] << 8)));
    }
    // The first byte is the count; the entries are not noted.
    void setAllowlist (const uint8_t* list) override { journal.add (std::string ("allowlist ") + name() + " " + std::to_string (list[0])); }
    // Writes the first 10 bytes as hex, and pairing below writes 15, so the caller's order must be
    // at least that long.
    void forgetBluetoothPairing (const uint8_t* order) override { journal.add ("forget " + hex (order, 10)); }
    void retryBluetoothNow (const uint8_t* order) override { journal.add ("retry " + hex (order, 10)); }
    void pairBluetoothNow (const uint8_t* order) override { journal.add ("pair " + hex (order, 15)); }
    void listLinks (std::vector<uint16_t>&) const override {}
    uint32_t sendQueueFullCount() const override { return fullCount.load(); }

    static std::string hex (const uint8_t* bytes, size_t n)
    {
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (size_t i = 0; i < n; ++i)
        {
            // High half first, two digits per byte: 0x0A becomes "0a".
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 15];
        }
        return text;
    }

    bool startSucceeds = true;
    // Atomic, like the status and the full count, so that a test can change it while another
    // thread asks.
    std::atomic<bool> liveLink { false };
    /** A static text; empty means the carrier reports no word. */
    std::atomic<const char*> status { "" };
    bool acceptSends = true;
    std::atomic<uint32_t> fullCount { 0 };

private:
    const int identity;
    Journal& journal;
};

/** Collects the diagnostic lines for the lifetime of the object. */
class DiagnosticLines
{
public:
    DiagnosticLines();
    ~DiagnosticLines();
    std::vector<std::string> all() const;
    /** Lines that contain this text. */
    int count (const std::string& text) const;

private:
    // Mutable, so that the const readers can lock it too.
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};
} // namespace RezovErizo::Testing

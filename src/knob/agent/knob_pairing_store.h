#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace RezovErizo
{
/** One remembered knob. Its pairing key is wiped whenever a record is destroyed. */
struct KnobRecord
{
    std::array<uint8_t, 8> id {};
    std::array<uint8_t, 32> key {};
    int64_t pairedAt = 0; // wall-clock ms of the last adoption
    uint8_t carrier = 0;  // 1 Wi-Fi, 2 Bluetooth LE, 3 USB
    int64_t lastSeen = 0; // wall-clock ms; orders eviction
    bool hasAddress = false;
    std::array<uint8_t, 6> address {};
    uint8_t addressType = 0;
    bool bonded = false;
    uint8_t armsSpent = 0;

    KnobRecord() = default;
    KnobRecord (const KnobRecord&) = default;
    KnobRecord& operator= (const KnobRecord&) = default;
    ~KnobRecord();
};

/** The remembered knobs (at most 10) and this computer's host identity, in memory and in
    the authenticated files pairing.dat and host_id.dat of the knob folder. The only
    writer of pairing.dat: every change is written at once, and a failed write puts the
    memory back as it was, so memory and file agree.

    DAMAGED: pairing.dat exists but could not be trusted or parsed; the list is empty and
    every lookup finds no knob until an adoption replaces the file or forgetAll.

    Engine thread only (no lock). */
class KnobPairingStore
{
public:
    static constexpr size_t maxRecords = 10;
    using Id = std::array<uint8_t, 8>;

    KnobPairingStore();
    ~KnobPairingStore();
    KnobPairingStore (const KnobPairingStore&) = delete;
    KnobPairingStore& operator= (const KnobPairingStore&) = delete;

    /** base: the RezovErizo folder; sets the knob folder and both file paths. */
    void setFolders (const juce::File& base);

    /** Reads or makes the host identity (the knob folder must exist): a verified
        "h1 " + 32 hex digits, else 16 new random bytes written as a new file. False when
        that file could not be written: the store is then unusable. */
    bool loadOrCreateHostIdentity (const std::function<void (uint8_t*, size_t)>& random);

    void load();
    bool save();
    bool setActiveKnob (const uint8_t* id);
    void noteSeen (const uint8_t* id, int64_t now);
    bool forget (const uint8_t* id);
    bool forgetAll();
    /** 0 already bonded, 1 recorded, 2 no such knob (or DAMAGED), 3 the write failed. */
    int noteBluetoothBond (const uint8_t* id);
    /** True when the record holds that public address afterwards. */
    bool setBluetoothAddress (const uint8_t* id, const uint8_t* address);

    /** The record with this id, or null (also while DAMAGED). */
    const KnobRecord* find (const uint8_t* id) const;
    int indexOf (const uint8_t* id) const;

    /** The k6 content line of the records in memory (it holds keys: wipe it). */
    std::string composeContent() const;

    std::function<void (const juce::String&)> trace;
    /** The wall clock that adoption stamps records with; tests set their own. */
    std::function<int64_t()> wallClock;
    juce::File baseFolder, knobFolder, hostIdentityPath, pairingPath;
    std::array<uint8_t, 16> hostIdentity {};
    std::vector<KnobRecord> records;
    Id active {};
    bool damaged = false;

    static bool isNone (const uint8_t* id) noexcept;
    static juce::String idText (const uint8_t* id);
    static const char* carrierName (uint8_t carrier) noexcept;

private:
    void emit (const juce::String& line) const;
    bool parseList (const std::vector<std::string>& tokens, int perRecord);
    void wipeRecords (std::vector<KnobRecord>& list) noexcept;
};

/** Wall-clock milliseconds since the Unix epoch (values below 1 read as 0). */
int64_t knobWallClockMs();
} // namespace RezovErizo

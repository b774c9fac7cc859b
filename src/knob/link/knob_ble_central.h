#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo
{
/** The knob's GATT identifiers. */
namespace KnobBleUuid
{
inline constexpr const char* service = "e2070100-aacd-5c29-859f-19fe420c6ed9";
inline constexpr const char* writeChar = "e2070101-aacd-5c29-859f-19fe420c6ed9";
inline constexpr const char* notifyChar = "e2070102-aacd-5c29-859f-19fe420c6ed9";
inline constexpr const char* secureChar = "e2070103-aacd-5c29-859f-19fe420c6ed9";
} // namespace KnobBleUuid

/** An error of the Bluetooth stack; an empty domain means none. The ATT domain carries
    ATT error codes (5 insufficient authentication, 15 insufficient encryption). */
struct KnobBleError
{
    static constexpr const char* attDomain = "CBATTErrorDomain";
    static constexpr const char* centralDomain = "CBErrorDomain";

    std::string domain;
    int code = 0;

    bool any() const noexcept { return ! domain.empty(); }
};

/** Radio states of a central, as the carrier's policy reads them. */
namespace KnobBleRadio
{
inline constexpr int unknown = 0;
inline constexpr int resetting = 1;
inline constexpr int unsupported = 2;
inline constexpr int unauthorised = 3;
inline constexpr int poweredOff = 4;
inline constexpr int poweredOn = 5;
} // namespace KnobBleRadio

/** Which of the knob's characteristics a connected peripheral has, with the properties
    the link looks at. */
struct KnobBleCharacteristics
{
    bool write = false;
    bool notify = false;
    bool secure = false;
    bool notifyCanNotify = false;
    bool writeWithoutResponse = false;
};

/** What a central reports; every call arrives on the carrier's serial queue. A
    peripheral is named by its stable identifier (upper-case 36-character UUID text). */
class KnobBleCentralDelegate
{
public:
    virtual ~KnobBleCentralDelegate() = default;

    virtual void centralStateChanged (int radioState) = 0;
    virtual void discovered (const std::string& peripheral) = 0;
    virtual void connected (const std::string& peripheral) = 0;
    virtual void connectFailed (const std::string& peripheral, const KnobBleError& error) = 0;
    virtual void disconnected (const std::string& peripheral, const KnobBleError& error) = 0;
    /** Services discovered; the knob service's characteristics are then discovered. */
    virtual void servicesDiscovered (const std::string& peripheral, bool hasKnobService, const KnobBleError& error) = 0;
    virtual void characteristicsDiscovered (const std::string& peripheral, const KnobBleCharacteristics& found,
                                            const KnobBleError& error) = 0;
    /** A read's answer or a notification: both arrive as a characteristic's new value. */
    virtual void valueUpdated (const std::string& peripheral, const std::string& characteristic,
                               const std::vector<uint8_t>& value, const KnobBleError& error) = 0;
    virtual void notifyStateChanged (const std::string& peripheral, const std::string& characteristic, bool on,
                                     const KnobBleError& error) = 0;
    virtual void wrote (const std::string& peripheral, const std::string& characteristic, const KnobBleError& error) = 0;
    /** The peripheral's services changed; knobService says the knob service was among them. */
    virtual void servicesInvalidated (const std::string& peripheral, bool knobService) = 0;
    /** The system bonded with the peripheral just now (a central whose system does not
        tell, the macOS form, never reports it). */
    virtual void bonded (const std::string&) {}
};

/** The calls of a Bluetooth LE central that the carrier makes, on its serial queue only.
    Implemented over BlueZ in the program and by a simulated radio in the tests. */
class KnobBleCentral
{
public:
    virtual ~KnobBleCentral() = default;

    virtual int radioState() const = 0;
    virtual void scan (const std::string& serviceUuid) = 0;
    virtual void stopScan() = 0;
    virtual bool isScanning() const = 0;
    /** This computer's radio address (48 bits, byte 0 most significant) and whether it is
        a random one; 0 when the system does not tell it (the macOS form never does). */
    virtual uint64_t adapterAddress (bool& random) const
    {
        random = false;
        return 0;
    }
    virtual void connect (const std::string& peripheral) = 0;
    virtual void cancelConnection (const std::string& peripheral) = 0;
    /** Peripherals the system has connected that offer the service. */
    virtual std::vector<std::string> retrieveConnected (const std::string& serviceUuid) = 0;
    /** Those of the given identifiers the system still knows. */
    virtual std::vector<std::string> retrieveKnown (const std::vector<std::string>& identifiers) = 0;
    /** The peripheral is connected at this moment. */
    virtual bool isConnected (const std::string& peripheral) const = 0;
    virtual void discoverServices (const std::string& peripheral, const std::string& serviceUuid) = 0;
    virtual void readValue (const std::string& peripheral, const std::string& characteristic) = 0;
    virtual void setNotify (const std::string& peripheral, const std::string& characteristic, bool on) = 0;
    /** withResponse false is a write without response. */
    virtual void write (const std::string& peripheral, const std::string& characteristic,
                        const std::vector<uint8_t>& value, bool withResponse) = 0;
    virtual size_t maximumWriteLength (const std::string& peripheral, bool withResponse) const = 0;

    // Tilmet's Bluetooth orders, by the device's 48-bit address (byte 0 most significant).
    // A central whose system has no such calls (the macOS form) leaves them doing nothing.

    /** The identifier of the peripheral with this address the system knows; empty when none. */
    virtual std::string peripheralWithAddress (uint64_t) const { return {}; }
    /** Removes the system's record of the device and its bond. */
    virtual void forgetDevice (uint64_t) {}
    /** Bonds with the device now, answering the system's passkey request with passkey
        while windowMs run; the outcome comes as a connection report of the peripheral. */
    virtual void pairDevice (uint64_t, uint32_t, uint16_t) {}
};

/** Runs a task on the carrier's serial queue (a later task never overtakes an earlier one). */
using KnobBlePost = std::function<void (std::function<void()>)>;

/** Makes a central for one start of the carrier. Its reports go to the delegate, each
    posted with post; the delegate outlives the central. powerAlert asks the system to
    offer to power the radio. Null when no central can be made on this host; the factory
    may then set unavailableWord to the carrier's status word ("no-stack" otherwise). */
using KnobBleCentralFactory = std::function<std::unique_ptr<KnobBleCentral> (
    KnobBleCentralDelegate& delegate, KnobBlePost post, bool powerAlert, const char** unavailableWord)>;
} // namespace RezovErizo

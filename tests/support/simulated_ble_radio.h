#pragma once

#include "knob/link/knob_ble_central.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A simulated Bluetooth LE radio with knobs, behind the carrier's central interface:
    radio states (with the power the carrier may ask for), knobs offering the knob
    service under stable identifiers, connects that complete, fail or hang, the write,
    notify and secure characteristics (the secure read refused with an ATT error until
    the knob is bonded), a chosen maximum write length, and the order in which the secure
    read and the subscription are answered. It makes centrals for the carrier's factory;
    the time is the carrier queue's (virtual in the tests).

    Threads: the test's thread configures and injects; the carrier's queue calls the
    central. One mutex guards the radio and its knobs; reports go out through the
    carrier's post function, never under the mutex. */
class SimulatedBleRadio
{
public:
    struct Knob
    {
        std::string id;              // upper-case UUID text
        uint64_t address = 0;        // the 48-bit device address, for Tilmet's orders
        bool inRange = true;         // advertises and connects
        bool connectable = true;     // false: advertises, but a connect never completes
        bool systemConnected = false;
        bool bonded = true;          // the secure read succeeds
        int secureRefusalCode = 15;  // ATT error while not bonded
        int secureOtherErrorCode = 0; // a non-refusal ATT error on every secure read
        size_t maxWrite = 46;
        bool secureAnswerFirst = true;
        bool hasService = true;
        bool notifyCanNotify = true;
        bool writeWithoutResponse = true;
        KnobBleError connectError;   // a failed connect when set
        // Filled by the radio:
        bool connected = false;
        int connects = 0;
        std::vector<std::vector<uint8_t>> writes;
    };

    SimulatedBleRadio();

    /** The factory to hand to the carrier; every start makes a new central. */
    KnobBleCentralFactory factory();

    /** Radio state 0 to 5; reported to the live central. */
    void setRadioState (int state);
    /** When set, a central made with the power alert turns the radio on (from off). */
    void setPowerOnWhenAsked (bool on);
    /** False makes the next centrals fail to be made. */
    void setCentralsAvailable (bool available);
    void addKnob (const Knob& knob);
    void setInRange (const std::string& id, bool inRange);
    void setBonded (const std::string& id, bool bonded);
    /** The knob sends a notification. */
    void notify (const std::string& id, const std::vector<uint8_t>& value);
    /** The link drops with this error. */
    void dropLink (const std::string& id, const KnobBleError& error = {});

    Knob knob (const std::string& id);
    bool scanning();
    int scansStarted();
    int centralsMade();
    bool lastPowerAlert();
    /** A central made by the factory is still alive. */
    bool hasLiveCentral();
    std::vector<std::string> log();

private:
    class Central;
    void postFor (Central* central, std::function<void (KnobBleCentralDelegate&)> report);
    void answerGatt (Central& central, const std::string& id, bool notifyRequested);

    std::mutex mutex;
    int radio = 5;
    bool powerOnWhenAsked = true;
    bool centralsAvailable = true;
    bool alert = false;
    int made = 0;
    int scans = 0;
    std::map<std::string, Knob> knobs;
    Central* live = nullptr;
    std::vector<std::string> calls;
    friend class Central;
};
} // namespace RezovErizo::Testing

/*
 * Plays a BLE central against a table of simulated knobs: the carrier's calls read or change that
 * table, and the outcomes go back to the delegate as closures handed to the post function. The
 * factory registers each central it makes as the live one, and state changes, notifications and
 * link drops injected by the test go to that one. One non-recursive mutex guards the table, the
 * counters, the call log and the live pointer. The post function must therefore queue its
 * closures: one run inline from an injection could call back into the central and lock the mutex a
 * second time.
 */
#include "support/simulated_ble_radio.h"

namespace RezovErizo::Testing
{
// Holds just the scanning flag and the secure reads kept back; links, bonds and written values
// live in the radio and outlast it. The radio must outlive the central, whose destructor locks the
// radio's mutex.
class SimulatedBleRadio::Central : public KnobBleCentral
{
public:
    Central (SimulatedBleRadio& r, KnobBleCentralDelegate& d, KnobBlePost p) : radio (r), delegate (d), post (std::move (p)) {}
    ~Central() override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        // A central made later has already replaced this one as the live one and must go on
        // receiving injected reports.
        if (radio.live == this)
            radio.live = nullptr;
        // Links end with their central, but a knob the system itself holds stays connected.
        for (auto& [id, knob] : radio.knobs)
            if (! knob.systemConnected)
                knob.connected = false;
    }

    void report (std::function<void (KnobBleCentralDelegate&)> call)
    {
        // The delegate outlives every report the post function runs; this central may not.
        post ([&target = delegate, call = std::move (call)] { call (target); });
    }

    std::string peripheralWithAddress (uint64_t address48) const override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        // A knob without a configured address has 0, so 0 never matches; otherwise a search for 0
        // would find the first such knob.
        for (auto& [id, knob] : radio.knobs)
            if (address48 != 0 && knob.address == address48)
                return id;
        return {};
    }

    int radioState() const override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        return radio.radio;
    }
    // Reports the knobs in range at this moment. setInRange posts no discovery, so a knob that
    // appears later is found by the next scan.
    void scan (const std::string& service) override
    {
        std::vector<std::string> seen;
        {
            std::lock_guard<std::mutex> hold (radio.mutex);
            // A scan for another service is still counted, logged and answered, but does not show
            // as scanning.
            scanningNow = service == KnobBleUuid::service;
            radio.scans += 1;
            radio.calls.push_back ("scan");
            for (auto& [id, knob] : radio.knobs)
                if (knob.inRange && ! knob.connected)
                    seen.push_back (id);
        }
        // The identifiers were copied so that the reports go out after the mutex is released.
        for (auto& id : seen)
            report ([id] (KnobBleCentralDelegate& d) { d.discovered (id); });
    }
    void stopScan() override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        scanningNow = false;
        radio.calls.push_back ("stopScan");
    }
    bool isScanning() const override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        return scanningNow;
    }
    void connect (const std::string& id) override
    {
        std::unique_lock<std::mutex> hold (radio.mutex);
        radio.calls.push_back ("connect " + id);
        auto found = radio.knobs.find (id);
        // The call is logged, but connects stays as it was and no report goes out: to the carrier
        // the connect hangs.
        if (found == radio.knobs.end() || ! found->second.inRange || ! found->second.connectable)
            return; // pending until the knob comes into range
        auto& knob = found->second;
        knob.connects += 1;
        if (knob.connectError.any())
        {
            // Copied because the knob must not be touched once the mutex is released. A failed
            // connect still counts in connects.
            const auto error = knob.connectError;
            hold.unlock();
            report ([id, error] (KnobBleCentralDelegate& d) { d.connectFailed (id, error); });
            return;
        }
        knob.connected = true;
        hold.unlock();
        report ([id] (KnobBleCentralDelegate& d) { d.connected (id); });
    }
    void cancelConnection (const std::string& id) override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        radio.calls.push_back ("cancel " + id);
        // No disconnected report follows a cancel; that report comes from dropLink.
        if (auto found = radio.knobs.find (id); found != radio.knobs.end() && ! found->second.systemConnected)
            found->second.connected = false;
    }
    std::vector<std::string> retrieveConnected (const std::string&) override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        std::vector<std::string> out;
        // Lists by systemConnected, not by connected: a knob linked through connect alone is left
        // out, and a listed one may still give false from isConnected.
        for (auto& [id, knob] : radio.knobs)
            if (knob.systemConnected)
                out.push_back (id);
        return out;
    }
    std::vector<std::string> retrieveKnown (const std::vector<std::string>& ids) override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        std::vector<std::string> out;
        // Keeps the caller's order and drops identifiers that were never added.
        for (auto& id : ids)
            if (radio.knobs.count (id) != 0)
                out.push_back (id);
        return out;
    }
    bool isConnected (const std::string& id) const override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        auto found = radio.knobs.find (id);
        return found != radio.knobs.end() && found->second.connected;
    }
    void discoverServices (const std::string& id, const std::string&) override
    {
        KnobBleCharacteristics found;
        bool service = false;
        {
            std::lock_guard<std::mutex> hold (radio.mutex);
            auto it = radio.knobs.find (id);
            if (it == radio.knobs.end())
                return;
            service = it->second.hasService;
            found = { true, true, true, it->second.notifyCanNotify, it->second.writeWithoutResponse };
        }
        // Services are posted before characteristics. Without the service this is the sole report;
        // an unknown knob gets none.
        report ([id, service] (KnobBleCentralDelegate& d) { d.servicesDiscovered (id, service, {}); });
        if (service)
            report ([id, found] (KnobBleCentralDelegate& d) { d.characteristicsDiscovered (id, found, {}); });
    }
    void readValue (const std::string& id, const std::string& characteristic) override
    {
        // The flag picks the order of two answers. True answers the read at once; false keeps it
        // back until setNotify, so that notifyStateChanged is posted before valueUpdated. One read
        // is kept per knob, a later one replacing it.
        bool first = true;
        {
            std::lock_guard<std::mutex> hold (radio.mutex);
            radio.calls.push_back ("read " + id);
            if (auto it = radio.knobs.find (id); it != radio.knobs.end())
                first = it->second.secureAnswerFirst;
        }
        if (first)
            answerSecure (id, characteristic);
        else
            secureWaiting[id] = characteristic;
    }
    void setNotify (const std::string& id, const std::string& characteristic, bool on) override
    {
        report ([id, characteristic, on] (KnobBleCentralDelegate& d) { d.notifyStateChanged (id, characteristic, on, {}); });
        // Switching notifications off releases a waiting read too, as the value of on is not
        // looked at.
        if (auto waiting = secureWaiting.find (id); waiting != secureWaiting.end())
        {
            // Copied first, since erase destroys the string in the map.
            const auto secure = waiting->second;
            secureWaiting.erase (waiting);
            answerSecure (id, secure);
        }
    }
    void write (const std::string& id, const std::string&, const std::vector<uint8_t>& value, bool) override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        if (auto it = radio.knobs.find (id); it != radio.knobs.end())
            it->second.writes.push_back (value);
    }
    size_t maximumWriteLength (const std::string& id, bool) const override
    {
        std::lock_guard<std::mutex> hold (radio.mutex);
        auto it = radio.knobs.find (id);
        return it != radio.knobs.end() ? it->second.maxWrite : 20;
    }

    // Looks at the knob when the answer is made, not when the read was asked for: setBonded
    // between a kept-back read and setNotify decides the result.
    void answerSecure (const std::string& id, const std::string& characteristic)
    {
        KnobBleError error;
        {
            std::lock_guard<std::mutex> hold (radio.mutex);
            auto it = radio.knobs.find (id);
            if (it == radio.knobs.end())
                return;
            // The other error wins over the bond: with code 5 set, a bonded knob answers 5 and so
            // does an unbonded one. With 0, an unbonded knob answers its refusal code, 15 by
            // default, and a bonded one no error.
            if (it->second.secureOtherErrorCode != 0)
                error = { KnobBleError::attDomain, it->second.secureOtherErrorCode };
            else if (! it->second.bonded)
                error = { KnobBleError::attDomain, it->second.secureRefusalCode };
        }
        // The value byte is sent with an error as well, so the delegate has to look at the error
        // first.
        report ([id, characteristic, error] (KnobBleCentralDelegate& d) {
            d.valueUpdated (id, characteristic, { 1 }, error);
        });
    }

    SimulatedBleRadio& radio;
    KnobBleCentralDelegate& delegate;
    KnobBlePost post;
    // Guarded by the radio's mutex, because the test's thread reads it through scanning().
    bool scanningNow = false;
    std::map<std::string, std::string> secureWaiting; // queue only
};

SimulatedBleRadio::SimulatedBleRadio() = default;

KnobBleCentralFactory SimulatedBleRadio::factory()
{
    // The closure keeps a plain pointer to the radio, which must outlive the factory and its
    // centrals.
    return [this] (KnobBleCentralDelegate& delegate, KnobBlePost post, bool powerAlert,
                   const char**) -> std::unique_ptr<KnobBleCentral> {
        std::lock_guard<std::mutex> hold (mutex);
        // Returns before the counter is raised, so made counts just the centrals really handed
        // out.
        if (! centralsAvailable)
            return nullptr;
        made += 1;
        alert = powerAlert;
        // Only state 4 is turned into 5, and no centralStateChanged is posted for it; the new
        // central shows it through radioState.
        if (powerAlert && powerOnWhenAsked && radio == 4)
            radio = 5;
        auto central = std::make_unique<Central> (*this, delegate, std::move (post));
        live = central.get();
        return central;
    };
}

// Called under the mutex, so that the live central cannot go meanwhile.
void SimulatedBleRadio::postFor (Central* central, std::function<void (KnobBleCentralDelegate&)> report)
{
    if (central != nullptr)
        central->report (std::move (report));
}

void SimulatedBleRadio::setRadioState (int state)
{
    std::lock_guard<std::mutex> hold (mutex);
    radio = state;
    // Leaving state 5 cuts system-held links too. The delegate hears of the state change alone,
    // with no disconnected report for each knob.
    if (state != 5)
        for (auto& [id, knob] : knobs)
            knob.connected = false;
    postFor (live, [state] (KnobBleCentralDelegate& d) { d.centralStateChanged (state); });
}

void SimulatedBleRadio::setPowerOnWhenAsked (bool on)
{
    std::lock_guard<std::mutex> hold (mutex);
    powerOnWhenAsked = on;
}

void SimulatedBleRadio::setCentralsAvailable (bool available)
{
    std::lock_guard<std::mutex> hold (mutex);
    centralsAvailable = available;
}

void SimulatedBleRadio::addKnob (const Knob& knob)
{
    std::lock_guard<std::mutex> hold (mutex);
    // Replaces a knob of the same identifier whole, including its connect count and recorded
    // writes.
    knobs[knob.id] = knob;
}

void SimulatedBleRadio::setInRange (const std::string& id, bool inRange)
{
    std::lock_guard<std::mutex> hold (mutex);
    // Add the knob first: an unknown identifier would create a default one here, which a scan then
    // reports. Going out of range leaves an existing link up.
    knobs[id].inRange = inRange;
}

void SimulatedBleRadio::setBonded (const std::string& id, bool bonded)
{
    std::lock_guard<std::mutex> hold (mutex);
    knobs[id].bonded = bonded;
}

void SimulatedBleRadio::notify (const std::string& id, const std::vector<uint8_t>& value)
{
    std::lock_guard<std::mutex> hold (mutex);
    // Posted whether or not the knob is connected or subscribed, so a test can also send a
    // notification out of turn.
    postFor (live, [id, value] (KnobBleCentralDelegate& d) { d.valueUpdated (id, KnobBleUuid::notifyChar, value, {}); });
}

void SimulatedBleRadio::dropLink (const std::string& id, const KnobBleError& error)
{
    std::lock_guard<std::mutex> hold (mutex);
    // Cleared before the report is posted, so isConnected already gives false when the delegate
    // hears of the drop.
    knobs[id].connected = false;
    postFor (live, [id, error] (KnobBleCentralDelegate& d) { d.disconnected (id, error); });
}

SimulatedBleRadio::Knob SimulatedBleRadio::knob (const std::string& id)
{
    std::lock_guard<std::mutex> hold (mutex);
    // Returns a copy, a snapshot that later calls do not change.
    return knobs[id];
}

bool SimulatedBleRadio::scanning()
{
    std::lock_guard<std::mutex> hold (mutex);
    return live != nullptr && live->scanningNow;
}

int SimulatedBleRadio::scansStarted()
{
    std::lock_guard<std::mutex> hold (mutex);
    return scans;
}

int SimulatedBleRadio::centralsMade()
{
    std::lock_guard<std::mutex> hold (mutex);
    return made;
}

bool SimulatedBleRadio::lastPowerAlert()
{
    std::lock_guard<std::mutex> hold (mutex);
    return alert;
}

bool SimulatedBleRadio::hasLiveCentral()
{
    std::lock_guard<std::mutex> hold (mutex);
    return live != nullptr;
}

std::vector<std::string> SimulatedBleRadio::log()
{
    std::lock_guard<std::mutex> hold (mutex);
    // Holds scan, stopScan, connect, cancel and read calls in order; writes are kept in the knob
    // instead.
    return calls;
}
} // namespace RezovErizo::Testing

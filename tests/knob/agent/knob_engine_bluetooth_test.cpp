// The link child's Bluetooth reports on the engine: this computer's adapter address,
// traced only when it changes, and the set of knob addresses the child sees.

#include "knob_admitted_engine.h"

using namespace RezovErizo;
using namespace RezovErizo::Testing;

TEST (KnobBluetoothReports, TheAdapterAddressIsTracedOnlyWhenItChanges)
{
    AdmittedEngine b;
    const std::string address = "knob: bluetooth: this computer's adapter address is ";
    const std::string off = "knob: bluetooth: this computer's Bluetooth radio is off or absent";
    struct Case
    {
        std::vector<uint8_t> report;
        size_t addressTraces, offTraces;
    };
    const Case cases[] = {
        { { 1, 2, 3, 4, 5, 6, 0, 0 }, 1, 0 },
        { { 1, 2, 3, 4, 5, 6, 0, 0 }, 1, 0 }, // the same again: nothing
        { { 1, 2, 3, 4, 5, 6, 1, 0 }, 2, 0 }, // now random
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, 2, 1 },
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, 2, 1 },
        { { 0, 0, 0, 0, 0, 0, 1, 0 }, 2, 1 }, // random with no address: dropped
    };
    for (const auto& c : cases)
    {
        b.childFrame (LocalFrame::L_BLE_ADAPTER, c.report);
        EXPECT_EQ (b.f->countTraces (address), c.addressTraces);
        EXPECT_EQ (b.f->countTraces (off), c.offTraces);
    }
}

TEST (KnobBluetoothReports, SightingsFollowTheChildAndEndWithItsLinks)
{
    AdmittedEngine b;
    b.childFrame (LocalFrame::L_BLE_SIGHTING, { 9, 8, 7, 6, 5, 4, 1, 0 });
    b.childFrame (LocalFrame::L_BLE_SIGHTING, { 1, 1, 1, 1, 1, 1, 1, 0 });
    b.childFrame (LocalFrame::L_BLE_SIGHTING, { 9, 8, 7, 6, 5, 4, 0, 0 });
    b.childFrame (LocalFrame::L_BLE_SIGHTING, { 0, 0, 0, 0, 0, 0, 1, 0 }); // no address: dropped
    std::set<KnobEngine::BluetoothAddress> seen;
    b.onEngine ([&seen] (KnobEngine& e, int64_t) { seen = e.bluetoothSightings(); });
    EXPECT_EQ (seen, (std::set<KnobEngine::BluetoothAddress> { { 1, 1, 1, 1, 1, 1 } }));
    b.onEngine ([&seen] (KnobEngine& e, int64_t now) {
        e.dropAllLinks (now);
        seen = e.bluetoothSightings();
    });
    EXPECT_TRUE (seen.empty());
}

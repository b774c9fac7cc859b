// The link child's Bluetooth adapter report on the engine: this computer's address,
// traced only when it changes.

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

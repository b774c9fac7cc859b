/*
 * Checks what a carrier gets from OrskelTransport without overriding it, and how a known-id list
 * is replaced. BareCarrier supplies the required methods and records its closes, so a test can see
 * which default calls end in closeLink. The list test passes one WifiAllowlist through a chain of
 * replacements, where each expected result depends on the list the step before left behind.
 */
#include "knob/link/known_id_list.h"
#include "knob/link/orskel_transport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace RezovErizo;

namespace
{
/** Overrides only what every carrier must provide. */
class BareCarrier : public OrskelTransport
{
public:
    const char* name() const override { return "usb"; }
    int carrierId() const override { return KnobCarrierId::usb; }
    bool start() override { return true; }
    void stop() override {}
    bool hasLiveLink() const override { return false; }
    bool send (uint16_t, const uint8_t*, size_t) override { return true; }
    // Stored as link/hold, so closing link 7 with hold 1 gives 7/1 and shows that neither argument
    // was changed on the way.
    void closeLink (uint16_t linkId, uint8_t hold) override { closed.push_back (std::to_string (linkId) + "/" + std::to_string (hold)); }
    void listLinks (std::vector<uint16_t>&) const override {}

    std::vector<std::string> closed;
};
} // namespace

TEST (OrskelCarrierInterfaces, ABareCarrierHasNoWordCountsNothingIgnoresOrdersAndClosesEveryVariantPlainly)
{
    BareCarrier carrier;
    EXPECT_STREQ (carrier.statusWord(), "");
    EXPECT_EQ (carrier.sendQueueFullCount(), 0u);

    const uint8_t order[16] {};
    carrier.setPairingWindow (true);
    carrier.requestRadioPower();
    carrier.setAllowlist (order);
    carrier.dialWifi (order);
    carrier.setWifiCadence (order);
    carrier.noteLinkProven (4);
    carrier.forgetBluetoothPairing (order);
    carrier.retryBluetoothNow (order);
    carrier.pairBluetoothNow (order);
    carrier.tick (1000);
    EXPECT_TRUE (carrier.closed.empty());

    // Neither variant is overridden, so both must fall back to closeLink with the same link and
    // hold.
    carrier.closeRefusedLink (7, 1);
    carrier.closeForgottenLink (8, 2);
    EXPECT_EQ (carrier.closed, (std::vector<std::string> { "7/1", "8/2" }));
}

TEST (OrskelCarrierInterfaces, ReplaceKnownIdListReportsOnlyARealChangeOfTheSet)
{
    const uint8_t ab[2][3] = { { 1, 2, 3 }, { 4, 5, 6 } };
    const uint8_t ba[2][3] = { { 4, 5, 6 }, { 1, 2, 3 } };
    const uint8_t ac[2][3] = { { 1, 2, 3 }, { 7, 8, 9 } };
    const uint8_t eleven[11][3] {};

    WifiAllowlist list;
    EXPECT_FALSE (replaceKnownIdList (list, nullptr, 0)); // both empty
    EXPECT_TRUE (replaceKnownIdList (list, ab, 2));
    EXPECT_EQ (list.count, 2u);
    EXPECT_FALSE (replaceKnownIdList (list, ba, 2)); // the same set in another order
    EXPECT_TRUE (replaceKnownIdList (list, ac, 2));
    EXPECT_EQ (list.tags[1][0], 7);
    // Eleven entries are refused, and so is a null pointer with a count of 1. False here means
    // rejected rather than unchanged, and the list keeps its two tags.
    EXPECT_FALSE (replaceKnownIdList (list, eleven, 11));
    EXPECT_FALSE (replaceKnownIdList (list, nullptr, 1));
    EXPECT_EQ (list.count, 2u);
    // A shorter list is a real change even though its one tag was already there, and null with a
    // count of 0 is the valid way to empty it.
    EXPECT_TRUE (replaceKnownIdList (list, ab, 1));
    EXPECT_EQ (list.count, 1u);
    EXPECT_TRUE (replaceKnownIdList (list, nullptr, 0));
    EXPECT_EQ (list.count, 0u);
}

/*
 * Checks how USB device folders in the sysfs layout become device records. Two tests cover the
 * text conversions on their own, for speeds and for bus and port names. The others build a fake
 * device tree in a temporary home, point a UsbRegistry at it and compare the records it lists,
 * first with ordinary attribute files and then with ones that are blocked, oversized or of the
 * wrong kind.
 */
#include "platform/audio/usb_registry.h"
#include "support/fake_audio_trees.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace RezovErizo::Platform::Audio;
using RezovErizo::Testing::FakeUsbDevices;

// The whole text has to match a known speed: "480" gives 3, while "480.0" gives -1 although the
// number is equal.
TEST (UsbRegistry, SpeedsInMegabitsBecomeTheSixSpeedWords)
{
    struct Case
    {
        const char* text;
        int code;
    };
    for (const auto& c : { Case { "12", 1 }, Case { "1.5", 2 }, Case { "480", 3 }, Case { "5000", 4 },
                           Case { "10000", 5 }, Case { "20000", 6 }, Case { "", -1 }, Case { "480.0", -1 },
                           Case { "unknown", -1 }, Case { "40000", -1 } })
        EXPECT_EQ (speedCodeOfMegabits (c.text), c.code) << c.text;
}

// The bus fills the top byte and each port takes one hex digit below it, from the left. For
// "3-2.1.15" that is 03, then 2, 1 and f, with zeros in the unused digits: 0x0321f000. Six ports
// fill the value, so a seventh has no place; a port above 15 or a bus above 255 does not fit its
// field, and port 0 is refused.
TEST (UsbRegistry, LocationPutsTheBusOnTopAndOnePortPerDigit)
{
    struct Case
    {
        const char* sysName;
        std::uint32_t location;
    };
    for (const auto& c : { Case { "1-1", 0x01100000u }, Case { "1-1.4", 0x01140000u }, Case { "3-2.1.15", 0x0321f000u },
                           Case { "1-1.2.3.4.5.6", 0x01123456u }, Case { "255-9", 0xff900000u },
                           // Shapes the registry cannot place read as 0.
                           Case { "1-1.2.3.4.5.6.7", 0u }, Case { "1-16", 0u }, Case { "256-1", 0u },
                           Case { "1-", 0u }, Case { "1-0", 0u }, Case { "usb1", 0u }, Case { "x-1", 0u },
                           Case { "1-1..2", 0u } })
        EXPECT_EQ (locationIdOfSysName (c.sysName), c.location) << c.sysName;
}

TEST (UsbRegistry, ListsDevicesWithTheirTextsAndSkipsInterfacesAndRootHubs)
{
    RezovErizo::Testing::TempHome home;
    const std::filesystem::path root = home.home().getChildFile ("usb").getFullPathName().toStdString();
    FakeUsbDevices usb (root);
    // The vendor and product ids are hexadecimal text without a prefix, so "1235" must come back
    // as 0x1235.
    usb.add ({ "1-1.4", "P9ABC123", "Scarlett 2i2 USB", "Focusrite", "480", "1235", "8210", 1, 7 });
    usb.add ({ "2-1", "", "UMIK-1", "miniDSP", "12", "2752", "0007", 2, 3 });
    usb.addOther ("1-1.4:1.0");
    usb.addOther ("usb1");

    const auto devices = UsbRegistry (root.string()).devices();
    // Four folders exist, but the interface (with a colon in its name) and the root hub must not
    // be listed. The count is asserted because the lines below index the list.
    ASSERT_EQ (devices.size(), 2u);
    EXPECT_EQ (devices[0].sysName, "1-1.4");
    EXPECT_EQ (devices[0].serialNumber, "P9ABC123");
    EXPECT_EQ (devices[0].productName, "Scarlett 2i2 USB");
    EXPECT_EQ (devices[0].manufacturer, "Focusrite");
    EXPECT_EQ (devices[0].locationId, 0x01140000u);
    EXPECT_EQ (devices[0].speed, 3);
    EXPECT_EQ (devices[0].busNumber, 1);
    EXPECT_EQ (devices[0].deviceNumber, 7);
    EXPECT_EQ (devices[0].vendorId, 0x1235);
    EXPECT_EQ (devices[0].productId, 0x8210);

    EXPECT_EQ (devices[1].serialNumber, "");
    EXPECT_EQ (devices[1].speed, 1);
    EXPECT_EQ (devices[1].productId, 0x0007);

    // A root folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE (UsbRegistry ((root / "missing").string()).devices().empty());
}

// Attribute files that are not what sysfs gives: a FIFO (an unbounded read would block on it
// forever), a file without end of lines, a folder in a text's place. The listing comes back
// at once with what can be read, bounded.
TEST (UsbRegistry, HostileAttributeFilesNeitherBlockNorFillTheReader)
{
    RezovErizo::Testing::TempHome home;
    const std::filesystem::path root = home.home().getChildFile ("usb").getFullPathName().toStdString();
    FakeUsbDevices usb (root);
    usb.add ({ "1-1", "S1", "Mic", "Maker", "480", "1235", "8210", 1, 7 });
    const auto device = root / "1-1";

    // mkfifo fails on a path that already exists, so the ordinary file has to go first.
    std::filesystem::remove (device / "serial");
    ASSERT_EQ (::mkfifo ((device / "serial").c_str(), 0600), 0);
    {
        // The first line end comes only after 1 MiB, so a reader that looks for it without a limit
        // would take in all of it. The product name must stop at 1024 characters.
        std::ofstream product (device / "product", std::ios::trunc);
        product << std::string (1 << 20, 'p') << "\nsecond line";
    }
    std::filesystem::remove (device / "manufacturer");
    std::filesystem::create_directory (device / "manufacturer");
    std::filesystem::resize_file (device / "speed", std::uintmax_t (1) << 31); // sparse, 2 GiB of zeros after "480"

    const auto devices = UsbRegistry (root.string()).devices();
    ASSERT_EQ (devices.size(), 1u);
    EXPECT_EQ (devices[0].serialNumber, "");
    EXPECT_EQ (devices[0].productName, std::string (1024, 'p'));
    EXPECT_EQ (devices[0].manufacturer, "");
    // The attributes left intact still have to be read: one unreadable file empties its own field
    // and does not drop the device.
    EXPECT_EQ (devices[0].vendorId, 0x1235);
    EXPECT_EQ (devices[0].busNumber, 1);
    EXPECT_EQ (devices[0].speed, 3);
}

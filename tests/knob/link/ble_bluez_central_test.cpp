// The Bluetooth carrier on its BlueZ central, against a stand-in of org.bluez on a
// private bus (this machine has no Bluetooth daemon or radio): the words without a bus or
// without BlueZ, and a knob found, connected, set up and carrying frames both ways.
#include "knob/link/knob_ble_bluez_central.h"
#include "knob/link/knob_ble_link.h"

#include "support/helper_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace RezovErizo;
using RezovErizo::Testing::waitUntil;

namespace
{
class PeerSink : public KnobTransportSink
{
public:
    void onPeerData (int, const std::string& key, const uint8_t*, size_t length, uint8_t) override
    {
        add ("data " + key + " " + std::to_string (length));
    }
    void onPeerState (int, const std::string& key, bool up) override { add ((up ? "up " : "down ") + key); }
    void onCarrierNote (int, uint8_t, bool, uint16_t, const char*) override {}
    void log (int, const char*) override {}
    void onAdapterAddress (int, uint64_t, bool) override {}
    void onRadioAnswer (int, uint8_t later, uint8_t code) override
    {
        add ("radio " + std::to_string (later) + " " + std::to_string (code));
    }
    bool has (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (mutex);
        return std::find (lines.begin(), lines.end(), line) != lines.end();
    }

private:
    void add (const std::string& line)
    {
        std::lock_guard<std::mutex> hold (mutex);
        lines.push_back (line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

KnobBleCentralFactory bluez()
{
    return [] (KnobBleCentralDelegate& delegate, KnobBlePost post, bool alert, const char** word) {
        return makeBluezCentral (delegate, std::move (post), alert, word);
    };
}

/** A private message bus, pointed at as the system bus while it lives. */
struct PrivateBus
{
    PrivateBus()
    {
        address = run ("dbus-daemon --session --fork --print-address=1 --print-pid=2 2>" + pidFile());
        ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~PrivateBus()
    {
        ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");
        const auto pid = juce::File (pidFile()).loadFileAsString().trim();
        if (pid.isNotEmpty())
            ::system (("kill " + pid.toStdString()).c_str());
    }
    std::string pidFile() const { return home.home().getChildFile ("bus.pid").getFullPathName().toStdString(); }
    static std::string run (const std::string& command)
    {
        std::string out;
        if (FILE* pipe = ::popen (command.c_str(), "r"))
        {
            char buffer[512];
            while (std::fgets (buffer, sizeof (buffer), pipe) != nullptr)
                out += buffer;
            ::pclose (pipe);
        }
        while (! out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }
    Testing::TempHome home;
    std::string address;
};
} // namespace

TEST (BleBluezCentral, WithoutABusOrWithoutBluezTheWordsSaySo)
{
    Testing::TempHome home;
    PeerSink sink;
    ::setenv ("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    {
        KnobBleLinkMac carrier (sink, bluez(), home.home().getChildFile ("p.txt"));
        EXPECT_FALSE (carrier.start());
        EXPECT_STREQ (carrier.statusWord(), "no-bus");
    }
    ::unsetenv ("DBUS_SYSTEM_BUS_ADDRESS");

    PrivateBus bus;
    ASSERT_FALSE (bus.address.empty());
    KnobBleLinkMac carrier (sink, bluez(), home.home().getChildFile ("p.txt"));
    EXPECT_FALSE (carrier.start());
    EXPECT_STREQ (carrier.statusWord(), "no-bluez");
}

TEST (BleBluezCentral, AKnobOnTheStandInIsFoundSetUpAndCarriesFrames)
{
    EXPECT_EQ (bluezPeerKey ("00:11:22:33:44:55", "AA:BB:CC:DD:EE:FF").size(), 36u);
    PrivateBus bus;
    ASSERT_FALSE (bus.address.empty());
    const auto ready = bus.home.home().getChildFile ("ready");
    const auto writes = bus.home.home().getChildFile ("writes.txt");
    Testing::HelperProcess standIn ("/usr/bin/python3", { BLUEZ_STANDIN_SCRIPT, bus.address, ready.getFullPathName(),
                                                          writes.getFullPathName() });
    ASSERT_TRUE (waitUntil ([&] { return ready.existsAsFile(); }, 30000)) << standIn.errorOutput();

    PeerSink sink;
    KnobBleLinkMac carrier (sink, bluez(), bus.home.home().getChildFile ("p.txt"));
    const uint8_t tags[1][3] { { 1, 2, 3 } };
    carrier.setAllowlist (tags, 1);
    ASSERT_TRUE (carrier.start());
    const auto key = bluezPeerKey ("00:11:22:33:44:55", "AA:BB:CC:DD:EE:FF");
    ASSERT_TRUE (waitUntil ([&] { return sink.has ("up " + key); }, 30000)) << carrier.statusWord();
    EXPECT_STREQ (carrier.statusWord(), "up");
    EXPECT_TRUE (waitUntil ([&] { return sink.has ("data " + key + " 4"); }, 30000));

    const std::vector<uint8_t> frame (46, 0x5a);
    ASSERT_TRUE (carrier.sendToPeer (key, frame.data(), frame.size()));
    ASSERT_TRUE (waitUntil ([&] { return writes.existsAsFile() && writes.getSize() > 0; }, 30000));
    EXPECT_EQ (writes.loadFileAsString().trim().toStdString(),
               juce::String::toHexString (frame.data(), static_cast<int> (frame.size()), 0).toStdString() + " command");
    carrier.stop();
    EXPECT_TRUE (sink.has ("down " + key));
}

// Orskel, the knob link process: started by the knob helper Tilmet as its child, with no
// arguments, the one-time token on standard input and its output on the null device.
#include "common/knob/knob_build_stamp.h"
#include "knob/link/hidraw_backend.h"
#include "knob/link/knob_ble_bluez_central.h"
#include "knob/link/knob_ble_link.h"
#include "knob/link/knob_peer_link_adapter.h"
#include "knob/link/knob_usb_link.h"
#include "knob/link/knob_wifi_link.h"
#include "knob/link/link_process.h"
#include "platform/host_clock.h"

#include <chrono>
#include <thread>
#include <unistd.h>

int main()
{
    using namespace RezovErizo;
    Orskel::LinkProcessSetup setup;
    setup.tokenFd = STDIN_FILENO;
    setup.stamp = KnobBuildStamp::thisBuild();
    setup.clock = [] { return static_cast<int64_t> (Platform::hostClockNanos() / 1000000u); };
    setup.sleep = [] (int64_t ms) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); };
    setup.parentPid = [] { return ::getppid(); };
    // The back end outlives the carriers, which runLinkProcess destroys before it returns.
    HidrawBackend hidraw;
    setup.buildCarriers = [&hidraw] (Orskel::CarrierTable& carriers, Orskel::Sink& sink) {
        carriers.entries[Orskel::CarrierTable::usbEntry] = std::make_unique<KnobUsbLinkMac> (sink, hidraw);
        carriers.entries[Orskel::CarrierTable::wifiEntry] = std::make_unique<KnobWifiLinkTransport> (sink);
        // Bluetooth LE: BlueZ on the system bus, behind the peer link adapter.
        carriers.entries[Orskel::CarrierTable::bleEntry] = std::make_unique<KnobPeerLinkAdapter> (
            sink,
            [] (KnobTransportSink& peerSink) {
                return new KnobBleLinkMac (peerSink, [] (KnobBleCentralDelegate& delegate, KnobBlePost post, bool alert,
                                                         const char** word) {
                    return makeBluezCentral (delegate, std::move (post), alert, word);
                });
            },
            [] { return static_cast<long long> (Platform::hostClockNanos() / 1000000u); }, [] (const char*) {});
    };
    return Orskel::runLinkProcess (setup);
}

// Orskel, the knob link process: started by the knob helper Tilmet as its child, with no
// arguments, the one-time token on standard input and its output on the null device.
#include "common/knob/knob_build_stamp.h"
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
    // The carriers join the table as each one is built; until then the child relays its
    // live-link list and answers Tilmet's orders with no carrier present.
    setup.buildCarriers = [] (Orskel::CarrierTable&, Orskel::Sink&) {};
    return Orskel::runLinkProcess (setup);
}

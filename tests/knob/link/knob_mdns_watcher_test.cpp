// The DNS-SD watcher: against a simulated DNS-SD daemon in this process for the rows that
// need none (interfaces, long names, the reconnect curve on a test clock, the privacy
// refusal), and in two network namespaces joined by veth for the kernel's route notices
// and for a real avahi-daemon on each side, with the knob announced by raw records; and
// the WebSocket client against a raw Python knob that misbehaves on purpose.
#include "knob/link/knob_mdns_watcher.h"
#include "knob/link/knob_web_socket.h"
#include "platform/dns_service_discovery.h"
#include "support/helper_process.h"
#include "support/knob_network_namespaces.h"
#include "support/simulated_dns_service_discovery.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace RezovErizo;
using RezovErizo::Testing::KnobNetworkNamespaces;
using RezovErizo::Testing::SimulatedDnsServiceDiscovery;
using RezovErizo::Testing::waitUntil;
namespace DnsSd = RezovErizo::Platform::DnsSd;

namespace
{
// The three names must agree with each other: SRV and TXT records are stored under the full name,
// which begins with the instance name, while the address record is stored under the host that the
// SRV record points to.
const std::string knobInstance = "velko-knob-a1b2c3";
const std::string knobFullName = "velko-knob-a1b2c3._doridazir._oru.local";
const std::string knobHost = "velko-knob-a1b2c3.local";

/** A clock the test moves; every move makes its descriptor readable. */
struct TestClock
{
    // Atomic because the watcher reads it through its nowMs callback while the test's thread
    // writes it.
    std::atomic<int64_t> now { 100000 };
    // An eventfd adds up its writes, so several moves made before anyone reads leave it readable
    // once, and a reader must take the time from now, not count the wake-ups. Non-blocking, so
    // reading an empty one returns at once.
    int changed = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~TestClock() { ::close (changed); }
    void set (int64_t t)
    {
        // The time is stored before the descriptor is written: whoever wakes on it then reads the
        // new time. In the other order a reader could wake, see the old time and go back to sleep
        // with its deadline already passed.
        now = t;
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (changed, &one, sizeof (one));
    }
};

/** Everything the watcher reports, kept for the test's thread. */
struct Recorder
{
    // Guards all four vectors below. Mutable so that the const counting helpers can take it. It is
    // not recursive, so a test that holds it to read a vector directly must not call those helpers
    // meanwhile.
    mutable std::mutex lock;
    std::vector<KnobMdnsWatcher::Event> events;
    std::vector<std::string> nudges, lines;
    std::vector<KnobCarrier::NetRawEvent> raws;

    std::unique_ptr<KnobMdnsWatcher> make (KnobMdnsWatcher::Environment environment)
    {
        // The callbacks keep a plain pointer to this Recorder, so it must outlive the watcher;
        // both fixtures declare recorder before watcher, which makes it the later of the two to be
        // destroyed.
        return KnobMdnsWatcher::create (
            [this] (const KnobMdnsWatcher::Event& e) { std::lock_guard<std::mutex> h (lock); events.push_back (e); },
            [this] (const char* reason) { std::lock_guard<std::mutex> h (lock); nudges.emplace_back (reason ? reason : ""); },
            [this] (const char* line) { std::lock_guard<std::mutex> h (lock); lines.emplace_back (line); },
            [this] (const KnobCarrier::NetRawEvent& e) { std::lock_guard<std::mutex> h (lock); raws.push_back (e); },
            std::move (environment));
    }
    size_t eventCount() const { std::lock_guard<std::mutex> h (lock); return events.size(); }
    size_t nudgeCount() const { std::lock_guard<std::mutex> h (lock); return nudges.size(); }
    // Returns a copy, since a reference into the vector could dangle as soon as another event
    // makes it grow. Events are only appended, so an index that was valid stays valid; one past
    // the end makes at() throw and fails the test.
    KnobMdnsWatcher::Event event (size_t i) const { std::lock_guard<std::mutex> h (lock); return events.at (i); }
    // Counts lines, not occurrences: a line that holds the text twice still counts once.
    size_t linesContaining (const std::string& text) const
    {
        std::lock_guard<std::mutex> h (lock);
        size_t n = 0;
        for (const auto& line : lines)
            n += line.find (text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Searches everything recorded since the start, not just what comes after the call. To wait
    // for something new, match on a value no earlier event had, as the tests do by changing the
    // TXT state. The lock is taken anew on each poll, so callbacks can add events in between. A
    // timeout of 0 asks about what is already recorded.
    bool waitForEvent (const std::function<bool (const KnobMdnsWatcher::Event&)>& match, int timeoutMs = 15000) const
    {
        return waitUntil ([&] {
            std::lock_guard<std::mutex> h (lock);
            for (const auto& e : events)
                if (match (e))
                    return true;
            return false;
        }, timeoutMs);
    }
};

// Sets the records first and adds the instance last, so that by the time the browse reports the
// knob, the SRV, TXT and address queries that follow already have answers. The host can be varied
// while the instance name stays the same.
void publishKnob (SimulatedDnsServiceDiscovery& dns, const std::vector<std::string>& txt, uint32_t interfaceIndex = 2,
                  const std::string& host = knobHost)
{
    dns.setRecord (knobFullName, DnsSd::typeSrv, SimulatedDnsServiceDiscovery::srvData (8080, host));
    dns.setRecord (knobFullName, DnsSd::typeTxt, SimulatedDnsServiceDiscovery::txtData (txt));
    dns.setRecord (host, DnsSd::typeA, SimulatedDnsServiceDiscovery::addressData (10, 77, 0, 2));
    dns.addInstance (knobInstance, interfaceIndex);
}

// The kind is checked too, because a lost event also carries an endpoint with a state in it.
bool isFoundWithState (const KnobMdnsWatcher::Event& e, uint8_t state)
{
    return e.kind == KnobMdnsWatcher::Event::found && e.endpoint.state == state;
}

// Runs the watcher with no real daemon and no real time: discovery, clock and wake-up descriptor
// all come from the members here.
struct SimulatedWatcher : ::testing::Test
{
    SimulatedDnsServiceDiscovery dns;
    TestClock clock;
    Recorder recorder;
    std::unique_ptr<KnobMdnsWatcher> watcher;

    void SetUp() override
    {
        // The simulated daemon stamps browse attempts with the same clock the watcher schedules
        // by, which is what lets the retry tests compare the stamps exactly, to the millisecond.
        dns.setClock ([this] { return clock.now.load(); });
        KnobMdnsWatcher::Environment environment;
        environment.discovery = dns.makeDiscovery();
        environment.nowMs = [this] { return clock.now.load(); };
        environment.clockChanged = clock.changed;
        watcher = recorder.make (std::move (environment));
    }
    // The watcher goes before the clock, the daemon and the recorder it holds callbacks and a
    // descriptor into.
    void TearDown() override { watcher.reset(); }
};
} // namespace

// Follows one knob through its whole life and counts the events at each step, so that an extra
// event fails as surely as a missing one.
TEST_F (SimulatedWatcher, AKnobIsFoundWithItsAddressPortAndTxtFollowedAndLost)
{
    ASSERT_TRUE (watcher->start());
    EXPECT_TRUE (watcher->start()) << "a second start opens nothing and says true";
    EXPECT_EQ (dns.browseAttempts().size(), 1u);
    EXPECT_STREQ (watcher->name(), "avahi");

    // The last entry is a bare key that repeats "pairing" without a value. The endpoint must still
    // say pairing 1, so the repeat must not overwrite the earlier "pairing=1".
    publishKnob (dns, { "proto=2", "protomax=2", "pairing=1", "st=free", "path=/knob", "fw=1.0.17", "pairing" });
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateFree); }));
    const auto found = recorder.event (recorder.eventCount() - 1);
    EXPECT_STREQ (found.endpoint.host, knobHost.c_str());
    EXPECT_STREQ (found.endpoint.address, "10.77.0.2");
    EXPECT_EQ (found.endpoint.port, 8080);
    EXPECT_EQ (found.endpoint.proto, 2);
    EXPECT_EQ (found.endpoint.protoMax, 2);
    EXPECT_EQ (found.endpoint.pairing, 1);
    EXPECT_STREQ (found.endpoint.path, "/knob");
    EXPECT_STREQ (found.endpoint.firmware, "1.0.17");

    // The counts that follow are relative to this one. If it is 1, the busy event has index 1 and
    // the lost event index 2, which is before + 1.
    const size_t before = recorder.eventCount();
    dns.setRecord (knobFullName, DnsSd::typeTxt, SimulatedDnsServiceDiscovery::txtData ({ "proto=2", "st=busy" }));
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateBusy); }));
    EXPECT_EQ (recorder.eventCount(), before + 1) << "one TXT change, one found";

    // A TXT record going away changes nothing.
    dns.removeRecord (knobFullName, DnsSd::typeTxt);
    dns.removeInstance (knobInstance, 2);
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return e.kind == KnobMdnsWatcher::Event::lost; }));
    // The busy event made the count before + 1 and the loss makes it before + 2. Had the removed
    // TXT record produced an event of its own, the count would be one higher.
    EXPECT_EQ (recorder.eventCount(), before + 2);
    const auto lost = recorder.event (before + 1);
    EXPECT_STREQ (lost.endpoint.host, knobHost.c_str());
    // A lost event names the knob by its host only; the port of the earlier found event is not
    // carried over.
    EXPECT_EQ (lost.endpoint.port, 0);
    EXPECT_GE (recorder.linesContaining ("wifi: bonjour browse Add #1 \"velko-knob-a1b2c3\""), 1u);
    EXPECT_GE (recorder.linesContaining ("wifi: bonjour browse Remove #1"), 1u);

    watcher->stop();
    // Checked after stop() but while the watcher still exists, so it is stop() and not the
    // destructor that must have ended the operations.
    EXPECT_EQ (dns.runningOperations(), 0u) << "stop ends the browse and every query";
}

// The same instance name is reported once per interface, so the watcher has to remember on which
// interfaces it still stands: {2, 3}, then {3}, and only when none is left is the knob lost.
TEST_F (SimulatedWatcher, AKnobSeenOnTwoInterfacesIsLostOnlyWhenItLeavesBoth)
{
    ASSERT_TRUE (watcher->start());
    publishKnob (dns, { "proto=2", "st=free" }, 2);
    dns.addInstance (knobInstance, 3);
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateFree); }));

    dns.removeInstance (knobInstance, 2);
    // The TXT change after the removal is a marker: once it is seen, the removal was taken.
    dns.setRecord (knobFullName, DnsSd::typeTxt, SimulatedDnsServiceDiscovery::txtData ({ "st=away" }));
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateAway); }));
    // Looking without waiting is enough here: the away state was published after the removal, so a
    // wrong loss would already be recorded.
    EXPECT_FALSE (recorder.waitForEvent ([] (const auto& e) { return e.kind == KnobMdnsWatcher::Event::lost; }, 0));

    dns.removeInstance (knobInstance, 3);
    EXPECT_TRUE (recorder.waitForEvent ([] (const auto& e) { return e.kind == KnobMdnsWatcher::Event::lost; }));
}

// Checks a host name that is too long for the watcher to report: the knob gives no found at all,
// rather than one with a shortened name that would lead nowhere.
TEST_F (SimulatedWatcher, AHostTargetOf64CharactersIsNeverFoundAndIsLostWithoutAName)
{
    ASSERT_TRUE (watcher->start());
    // 18 characters of prefix, 40 of filling and 6 of ".local" make 64. The assertion below guards
    // the sum, since a changed prefix would quietly move the test off the length it is about.
    const std::string longHost = "velko-knob-a1b2c3-" + std::string (40, 'x') + ".local"; // 64 characters
    ASSERT_EQ (longHost.size(), 64u);
    publishKnob (dns, { "proto=2" }, 2, longHost);
    // A second knob, announced after it, is the marker that the first one's answers were taken.
    dns.setRecord ("velko-knob-d4e5f6._doridazir._oru.local", DnsSd::typeSrv,
                   SimulatedDnsServiceDiscovery::srvData (8081, "velko-knob-d4e5f6.local"));
    dns.setRecord ("velko-knob-d4e5f6.local", DnsSd::typeA, SimulatedDnsServiceDiscovery::addressData (10, 77, 0, 3));
    dns.addInstance ("velko-knob-d4e5f6", 2);
    // Matched by port, because 8081 belongs to the second knob alone; the first one's SRV record
    // says 8080.
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return e.endpoint.port == 8081; }));
    EXPECT_EQ (recorder.eventCount(), 1u) << "the long host target gives no found";

    dns.removeInstance (knobInstance, 2);
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return e.kind == KnobMdnsWatcher::Event::lost; }));
    // Index 0 is the second knob's found and index 1 this loss. The first knob never had a host
    // that could be reported, so its loss comes with empty fields.
    const auto lost = recorder.event (1);
    EXPECT_STREQ (lost.endpoint.host, "");
    EXPECT_STREQ (lost.endpoint.path, "");
    EXPECT_EQ (lost.endpoint.state, knobStateUnknown);
}

// The instance name holds a line break, which written raw would make the rest of the name look
// like a log line of its own. No SRV record is set, since the browse line alone shows the name.
TEST_F (SimulatedWatcher, NamesFromTheNetworkAreEscapedInLogLines)
{
    ASSERT_TRUE (watcher->start());
    dns.addInstance ("evil\nwifi: forged", 2);
    ASSERT_TRUE (waitUntil ([&] { return recorder.linesContaining ("browse Add #1") == 1; }));
    // In the source "\\x0A" is a backslash followed by x0A, so the log must hold those four
    // visible characters and not the line feed itself.
    EXPECT_EQ (recorder.linesContaining ("\"evil\\x0Awifi: forged\""), 1u);
    std::lock_guard<std::mutex> held (recorder.lock);
    for (const auto& line : recorder.lines)
        EXPECT_EQ (line.find ('\n'), std::string::npos) << line;
}

// Each wait is driven by moving the clock up to a deadline and comparing the attempt's stamp with
// it. Then a daemon that returns and leaves again shows that a successful browse puts the curve
// back to its first step.
TEST_F (SimulatedWatcher, ADaemonThatStaysAwayIsRetriedOnTheCurveWhichStartsAgainAfterAReconnect)
{
    dns.stopDaemon();
    EXPECT_FALSE (watcher->start());
    // The failed start reports false, yet the watcher goes on trying; the rest of the test depends
    // on that.
    EXPECT_EQ (recorder.linesContaining ("wifi: Bonjour (mDNSResponder) is not answering — mDNS events off, query-only"), 1u);

    // Each failed attempt schedules the next one the curve's delay after it.
    int64_t at = clock.now;
    // The failed start is the first attempt, so retries are always attempts - 1.
    size_t attempts = 1;
    // The wait doubles from 750 to 12000, and the next one is held at 22500 instead of 24000; the
    // repeated value shows that it stays there. Starting at 100000, the retries fall at 100750,
    // 102250, 105250, 111250, 123250, 145750 and 168250.
    for (const int64_t delay : { 750, 1500, 3000, 6000, 12000, 22500, 22500 })
    {
        // Stops one millisecond short of the deadline first, to give a retry that is due too early
        // the chance to run and be stamped with the wrong time.
        clock.set (at + delay - 1);
        at += delay;
        clock.set (at);
        ASSERT_TRUE (waitUntil ([&] { return dns.browseAttempts().size() == attempts + 1; })) << "attempt after " << delay;
        ++attempts;
        EXPECT_EQ (dns.browseAttempts().back(), at) << "the attempt after a " << delay << " ms wait";
        // Waits until this failure has been handled before the next round moves the clock. The
        // first retry makes attempts 2 and must give one line; the failed start is not counted, as
        // its message is worded differently.
        ASSERT_TRUE (waitUntil ([&] { return recorder.linesContaining ("went away") == attempts - 1; }));
    }
    // Failed retries nudge at most once a second; these were seconds apart.
    EXPECT_EQ (recorder.nudgeCount(), attempts - 1);

    dns.startDaemon();
    // The seventh retry failed too, so one more full wait has to pass before the attempt that
    // finds the daemon running.
    at += 22500;
    clock.set (at);
    ASSERT_TRUE (waitUntil ([&] { return dns.browseAttempts().size() == attempts + 1; }));
    ++attempts;

    // The daemon goes away while browsing: said once, one nudge, and the curve is at 750.
    const size_t nudges = recorder.nudgeCount();
    const size_t wentAway = recorder.linesContaining ("wifi: mDNSResponder went away — dropping the browse, one safety-net query, retrying on the reconnect curve");
    dns.stopDaemon();
    ASSERT_TRUE (waitUntil ([&] { return recorder.linesContaining ("went away") == wentAway + 1; }));
    ASSERT_TRUE (waitUntil ([&] { return recorder.nudgeCount() == nudges + 1; }));
    // The daemon is back before the clock moves, so the next attempt can succeed, but the watcher
    // still makes it only when the 750 ms are over.
    dns.startDaemon();
    clock.set (at + 749);
    clock.set (at + 750);
    ASSERT_TRUE (waitUntil ([&] { return dns.browseAttempts().size() == attempts + 1; }));
    // at is 190750 here, so the attempt must be stamped 191500. Without the restart of the curve
    // it would not come before 213250.
    EXPECT_EQ (dns.browseAttempts().back(), at + 750);
    {
        std::lock_guard<std::mutex> held (recorder.lock);
        EXPECT_EQ (recorder.nudges.back(), "the Bonjour connection was lost");
    }
}

// A refusal is unlike a daemon that is away: trying again cannot help, so start() fails, the
// reason is logged once and no retry is planned.
TEST_F (SimulatedWatcher, APrivacyRefusalIsSaidOnceAndEndsTheAttempts)
{
    dns.refuseByPolicy();
    EXPECT_FALSE (watcher->start());
    EXPECT_EQ (recorder.linesContaining ("wifi: DNSServiceBrowse refused by macOS Local Network privacy"), 1u);
    // A minute is well beyond the longest wait of the curve, 22500 ms, so any retry that had been
    // planned would be due by now.
    clock.set (clock.now + 60000);
    // Nothing is scheduled: the only attempt stays the first.
    watcher->stop();
    EXPECT_EQ (dns.browseAttempts().size(), 1u);
    EXPECT_EQ (recorder.linesContaining ("refused by macOS Local Network privacy"), 1u);
}

// ---------------------------------------------------------------------------------------
// In network namespaces: the kernel's route notices, and avahi-daemon on both sides.
namespace
{
// Skips where the machine cannot offer namespaces, and fails where they exist but something later
// goes wrong. googletest calls TearDown after a skipped SetUp as well, so watcher may still be
// null there, which reset() accepts.
struct NamespacedWatcher : ::testing::Test
{
    KnobNetworkNamespaces namespaces;
    Recorder recorder;
    std::unique_ptr<KnobMdnsWatcher> watcher;

    void SetUp() override
    {
        const auto reason = KnobNetworkNamespaces::unavailableReason();
        if (! reason.empty())
            GTEST_SKIP() << reason;
        // Namespaces and veth links are what this machine may refuse (a container without
        // the capability); everything after them must work.
        std::string error;
        if (! namespaces.up (error))
            GTEST_SKIP() << "this machine cannot make the test's network: " << error;
        ASSERT_TRUE (namespaces.enterHost());
    }
    void TearDown() override { watcher.reset(); }

    // "ip -n" runs the command inside the named namespace, whatever namespace the caller is in, so
    // the links of the machine itself are left alone.
    bool ipHost (const std::string& arguments)
    {
        return KnobNetworkNamespaces::run ("ip -n " + namespaces.hostNamespace() + " " + arguments);
    }
};
} // namespace

TEST_F (NamespacedWatcher, ARemovedLocalAddressIsANetRawEventAndALinkBurstNudgesOncePerSecond)
{
    SimulatedDnsServiceDiscovery dns;
    TestClock clock;
    KnobMdnsWatcher::Environment environment;
    environment.discovery = dns.makeDiscovery();
    environment.nowMs = [&] { return clock.now.load(); };
    environment.clockChanged = clock.changed;
    watcher = recorder.make (std::move (environment));
    ASSERT_TRUE (watcher->start());

    const auto link = namespaces.hostInterface();
    // Removing the address makes the kernel send an address notice, which must reach the recorder
    // as a raw event and also cause a nudge.
    ASSERT_TRUE (ipHost ("addr del 10.77.0.1/24 dev " + link));
    ASSERT_TRUE (waitUntil ([&] { std::lock_guard<std::mutex> h (recorder.lock); return ! recorder.raws.empty(); }));
    {
        std::lock_guard<std::mutex> held (recorder.lock);
        const auto& raw = recorder.raws.front();
        EXPECT_EQ (raw.source, 3);
        EXPECT_EQ (raw.osEventType, 13);
        // The family is 4, the IP version, and not the value of AF_INET, which is 2 on Linux.
        EXPECT_EQ (raw.family, 4);
        EXPECT_EQ (raw.hasAddress, 1);
        EXPECT_EQ (raw.hasLocal, 0);
        // inet_pton writes network byte order, so the address is compared as the bytes 10, 77, 0,
        // 1 in that order.
        uint8_t expected[4];
        ::inet_pton (AF_INET, "10.77.0.1", expected);
        EXPECT_EQ (std::memcmp (raw.address, expected, 4), 0);
        EXPECT_GT (raw.ifIndex, 0u);
    }
    // This first nudge belongs to the removed address, which is why the counts after the bursts
    // begin at 2.
    ASSERT_TRUE (waitUntil ([&] { return recorder.nudgeCount() == 1; }));
    // The clock still stands where it was at that nudge, so notices from putting the address back
    // fall within the same second.
    ASSERT_TRUE (ipHost ("addr add 10.77.0.1/24 dev " + link));

    // Each burst is marked by a browse answer made after its notices: once the answer's
    // line is seen, the burst's nudge decision was taken (notices are read first).
    int marker = 0;
    // The clock is set before the link changes, so the notices are judged at the given time.
    // marker is captured by reference and grows with each call, which gives every burst its own
    // name to wait for.
    auto burst = [&] (int64_t at) {
        clock.set (at);
        EXPECT_TRUE (ipHost ("link set " + link + " down"));
        EXPECT_TRUE (ipHost ("link set " + link + " up"));
        dns.addInstance ("marker-" + std::to_string (++marker), 2);
        EXPECT_TRUE (waitUntil ([&] { return recorder.linesContaining ("\"marker-" + std::to_string (marker) + "\"") == 1; }));
    };
    // Five seconds on, the second that followed the address nudge is long over: the bursts run at
    // 105000, 105500 and 106000.
    const int64_t start = clock.now + 5000;
    burst (start);
    EXPECT_EQ (recorder.nudgeCount(), 2u) << "a down/up burst nudges once";
    burst (start + 500);
    EXPECT_EQ (recorder.nudgeCount(), 2u) << "a second burst 500 ms later does not nudge";
    // The second is counted from the last nudge given, at 105000, not from the burst at 105500
    // that was held back; counted from that one, only 500 ms would have passed and this would stay
    // silent. Exactly 1000 ms is enough.
    burst (start + 1000);
    EXPECT_EQ (recorder.nudgeCount(), 3u) << "one 1000 ms after the nudge does";
    std::lock_guard<std::mutex> held (recorder.lock);
    EXPECT_EQ (recorder.nudges.back(), "a network interface changed");
}

namespace
{
// Puts the real daemon in place of the simulated one. The knob's records are announced by a helper
// process that takes commands over the knob side's bus.
struct AvahiWatcher : NamespacedWatcher
{
    std::unique_ptr<Testing::HelperProcess> publisher;

    void SetUp() override
    {
        NamespacedWatcher::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function only, so it has
        // to be asked for here before going on without a network.
        if (IsSkipped() || HasFatalFailure())
            return;
        const auto reason = KnobNetworkNamespaces::avahiUnavailableReason();
        if (! reason.empty())
            GTEST_SKIP() << reason;
        std::string error;
        ASSERT_TRUE (namespaces.startAvahi (error)) << error;
        publisher = std::make_unique<Testing::HelperProcess> (
            "/usr/bin/python3", juce::StringArray { REZOVERIZO_TEST_SUPPORT_DIR "/knob_mdns_publisher.py",
                                                    juce::String (namespaces.knobBusAddress()) });
        ASSERT_TRUE (publisher->isRunning());
        // An empty environment: no simulated discovery and no test clock, so these tests run in
        // real time.
        watcher = recorder.make (KnobMdnsWatcher::Environment {});
    }
    void TearDown() override
    {
        // The watcher goes first, so the publisher's end is no longer reported as an event. The
        // publisher is null when SetUp skipped before making it.
        watcher.reset();
        if (publisher != nullptr)
            publisher->finish (5000);
    }
    // A void function, as ASSERT_EQ requires. A failure marks the test as failed but leaves only
    // this helper, not the test that called it.
    void publish (const juce::String& command) { ASSERT_EQ (publisher->request (command), "ok") << command; }
};
} // namespace

TEST_F (AvahiWatcher, AvahiFindsTheKnobFollowsItsTxtAndLosesItOnWithdrawal)
{
    ASSERT_TRUE (watcher->start()) << "the host side's avahi-daemon answers the browse";
    publish ("publish 8080 10.77.0.2 proto=2 protomax=2 pairing=1 st=free path=/knob fw=1.0.17");
    // Matching on pairing as well as on the state means the event must carry the contents of the
    // published TXT record.
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateFree) && e.endpoint.pairing == 1; }));
    const auto found = recorder.event (recorder.eventCount() - 1);
    EXPECT_STREQ (found.endpoint.host, knobHost.c_str());
    EXPECT_STREQ (found.endpoint.address, "10.77.0.2");
    EXPECT_EQ (found.endpoint.port, 8080);
    EXPECT_STREQ (found.endpoint.firmware, "1.0.17");

    publish ("txt proto=2 st=busy fw=1.0.18");
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateBusy); }));
    // The record was replaced while the instance stayed, and that must show up as a new found
    // without a loss in between.
    EXPECT_FALSE (recorder.waitForEvent ([] (const auto& e) { return e.kind == KnobMdnsWatcher::Event::lost; }, 0));

    publish ("withdraw");
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return e.kind == KnobMdnsWatcher::Event::lost; }));
    const auto lost = recorder.event (recorder.eventCount() - 1);
    EXPECT_STREQ (lost.endpoint.host, knobHost.c_str());
}

// The retries run on real time here: the daemon is killed, the first retry finds nobody, and a
// later one after the restart has to browse again and find the knob that was published all along.
TEST_F (AvahiWatcher, AKilledAvahiIsSaidOnceNudgedOnceAndBrowsedAgainAfterItsRestart)
{
    ASSERT_TRUE (watcher->start());
    publish ("publish 8080 10.77.0.2 proto=2 st=free");
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateFree); }));
    const size_t nudges = recorder.nudgeCount();

    ASSERT_TRUE (namespaces.killHostAvahi());
    ASSERT_TRUE (waitUntil ([&] { return recorder.linesContaining ("went away") >= 1; }));
    // The first retry comes 750 ms later and fails while the daemon is down.
    ASSERT_TRUE (waitUntil ([&] { return recorder.linesContaining ("is not answering") >= 1; }));
    EXPECT_EQ (recorder.nudgeCount(), nudges + 1) << "one nudge for the loss (the retry came within the second)";

    std::string error;
    ASSERT_TRUE (namespaces.restartHostAvahi (error)) << error;
    const size_t events = recorder.eventCount();
    ASSERT_TRUE (waitUntil ([&] {
        // The count is compared first, so eventCount() - 1 is never worked out for an empty list.
        // The 30 seconds leave room for several retries: counted from the loss, they come after
        // 0.75, 2.25, 5.25, 11.25 and 23.25 seconds.
        return recorder.eventCount() > events && recorder.event (recorder.eventCount() - 1).kind == KnobMdnsWatcher::Event::found;
    }, 30000)) << "the knob is found again after the daemon came back";
}

// Goes the whole way: the server picks a port, the port is announced, the watcher finds it, and
// the client connects with nothing but the endpoint from that event.
TEST_F (AvahiWatcher, TheFoundKnobIsReachedOverWebSocketAcrossTheNamespaces)
{
    // node's ws on the knob side, at the port it prints.
    Testing::HelperProcess server ("/usr/sbin/ip", juce::StringArray { "netns", "exec", juce::String (namespaces.knobNamespace()),
                                                                      "env", "NODE_PATH=/usr/share/nodejs", "node", WS_ECHO_SERVER_SCRIPT,
                                                                      KnobNetworkNamespaces::knobAddress });
    const auto port = server.readLine (15000).trim();
    // containsOnly is also true for an empty string, so a server that printed nothing needs the
    // second check. The text goes unchanged into the publish command.
    ASSERT_TRUE (port.containsOnly ("0123456789") && port.isNotEmpty()) << port;

    ASSERT_TRUE (watcher->start());
    publish ("publish " + port + " 10.77.0.2 proto=2 st=free");
    ASSERT_TRUE (recorder.waitForEvent ([] (const auto& e) { return isFoundWithState (e, knobStateFree); }));
    const auto endpoint = recorder.event (recorder.eventCount() - 1).endpoint;

    KnobWebSocket socket;
    std::mutex lock;
    std::vector<std::string> messages;
    socket.onMessage = [&] (const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> h (lock);
        messages.emplace_back (reinterpret_cast<const char*> (data), length);
    };
    std::string key;
    ASSERT_TRUE (makeWebSocketKey (key));
    char request[webSocketRequestCapacity];
    const size_t requestLength = buildHandshakeRequest (endpoint, key, request, sizeof (request));
    ASSERT_GT (requestLength, 0u);
    socket.socket = std::make_unique<juce::StreamingSocket>();
    ASSERT_TRUE (socket.socket->connect (endpoint.address, endpoint.port, 5000));
    ASSERT_EQ (socket.socket->write (request, static_cast<int> (requestLength)), static_cast<int> (requestLength));
    std::vector<uint8_t> response;
    size_t headerLength = 0;
    int result = handshakeIncomplete;
    // The answer the server must give is worked out from the key just sent, so a response made for
    // another request does not pass.
    const auto accept = webSocketAcceptFor (key);
    // The header may come in pieces, so the whole response so far is checked again after each
    // read. A timeout, an error or a closed connection ends the loop with the result still
    // incomplete, and the assertion below fails.
    while (result == handshakeIncomplete && socket.socket->waitUntilReady (true, 5000) == 1)
    {
        uint8_t chunk[512];
        const int got = socket.socket->read (chunk, sizeof (chunk), false);
        if (got <= 0)
            break;
        response.insert (response.end(), chunk, chunk + got);
        result = checkHandshakeResponse (response.data(), response.size(), accept.c_str(), headerLength);
    }
    ASSERT_EQ (result, handshakeAccepted);
    // The whole response is handed over with the length of its header, because the last read may
    // already have brought frames that follow it.
    markWebSocketOpen (socket, response.data(), response.size(), headerLength);

    auto pump = [&] (const std::function<bool()>& done) {
        return waitUntil ([&] {
            if (socket.socket->waitUntilReady (true, 0) == 1)
            {
                uint8_t chunk[512];
                const int got = socket.socket->read (chunk, sizeof (chunk), false);
                if (got > 0)
                {
                    socket.receiveBuffer.insert (socket.receiveBuffer.end(), chunk, chunk + got);
                    processWebSocketInput (socket);
                }
            }
            // Taken only after processWebSocketInput has returned: that call runs onMessage on
            // this same thread, which locks the same mutex and would otherwise deadlock.
            std::lock_guard<std::mutex> h (lock);
            return done();
        });
    };
    const uint8_t payload[] = { 'Q', 'K', 2, 1 };
    ASSERT_TRUE (sendWebSocketFrame (socket, WebSocketOpcode::binary, payload, sizeof (payload)));
    EXPECT_TRUE (pump ([&] { return ! messages.empty() && messages.back() == std::string ("QK\x02\x01", 4); }));
    // The text asks the server to send a ping. The server then reports the payload of the pong it
    // got, so the message that comes back proves what the client answered.
    const std::string pingMe = "ping-me";
    ASSERT_TRUE (sendWebSocketFrame (socket, WebSocketOpcode::binary, reinterpret_cast<const uint8_t*> (pingMe.data()), pingMe.size()));
    EXPECT_TRUE (pump ([&] { return ! messages.empty() && messages.back() == "pong:knob-ping"; }))
        << "the server's ping got a pong with its payload";
    const std::string closeMe = "close-me";
    ASSERT_TRUE (sendWebSocketFrame (socket, WebSocketOpcode::binary, reinterpret_cast<const uint8_t*> (closeMe.data()), closeMe.size()));
    EXPECT_TRUE (pump ([&] { return ! socket.open.load(); })) << "the server's close ends the connection";
    // RFC 6455 keeps 1005 for a close frame that held no status code. It never travels in a frame,
    // so the server reporting it means that the client's close was empty.
    EXPECT_EQ (server.readLine (10000).trim(), "closed 1005") << "the answer was an empty close";
    server.killHard();
}

// ---------------------------------------------------------------------------------------
// The WebSocket client against a knob that misbehaves on purpose (a raw Python server on
// the knob side of the namespaces): each request path names one case.
namespace
{
// One server process serves all the connections of a test, one after the other, and prints a line
// for each frame it receives. Tests therefore read its lines up to "closed" before they connect
// again, or the next case would see leftovers.
struct RawKnob : NamespacedWatcher
{
    std::unique_ptr<Testing::HelperProcess> server;
    std::mutex lock;
    std::vector<std::string> messages;
    int port = 0;

    void SetUp() override
    {
        NamespacedWatcher::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<Testing::HelperProcess> (
            "/usr/sbin/ip", juce::StringArray { "netns", "exec", juce::String (namespaces.knobNamespace()), "/usr/bin/python3",
                                                REZOVERIZO_TEST_SUPPORT_DIR "/knob_raw_ws_server.py",
                                                KnobNetworkNamespaces::knobAddress });
        // getIntValue gives 0 for an empty or non-numeric line, so the assertion below also
        // catches a server that failed to start.
        port = server->readLine (15000).trim().getIntValue();
        ASSERT_GT (port, 0);
    }
    void TearDown() override
    {
        if (server != nullptr)
            server->killHard();
        NamespacedWatcher::TearDown();
    }

    /** Connects to the case's path and returns the handshake's result. */
    int connect (KnobWebSocket& socket, const char* path)
    {
        KnobCarrier::Endpoint endpoint;
        std::strcpy (endpoint.address, KnobNetworkNamespaces::knobAddress);
        std::strcpy (endpoint.path, path);
        endpoint.port = static_cast<uint16_t> (port);
        socket.onMessage = [this] (const uint8_t* data, size_t length) {
            std::lock_guard<std::mutex> h (lock);
            messages.emplace_back (reinterpret_cast<const char*> (data), length);
        };
        std::string key;
        char request[webSocketRequestCapacity];
        // This and the next -1 stand for a failure before any response was read; after that the
        // result of the last header check is returned, even if it is still incomplete.
        if (! makeWebSocketKey (key))
            return -1;
        const size_t requestLength = buildHandshakeRequest (endpoint, key, request, sizeof (request));
        socket.socket = std::make_unique<juce::StreamingSocket>();
        if (requestLength == 0 || ! socket.socket->connect (endpoint.address, endpoint.port, 5000)
            || socket.socket->write (request, static_cast<int> (requestLength)) != static_cast<int> (requestLength))
            return -1;
        std::vector<uint8_t> response;
        size_t headerLength = 0;
        int result = handshakeIncomplete;
        const auto accept = webSocketAcceptFor (key);
        while (result == handshakeIncomplete && socket.socket->waitUntilReady (true, 5000) == 1)
        {
            uint8_t chunk[512];
            const int got = socket.socket->read (chunk, sizeof (chunk), false);
            if (got <= 0)
                break;
            response.insert (response.end(), chunk, chunk + got);
            result = checkHandshakeResponse (response.data(), response.size(), accept.c_str(), headerLength);
        }
        // Only an accepted handshake opens the socket; after a refused one there are no frames to
        // read.
        if (result == handshakeAccepted)
            markWebSocketOpen (socket, response.data(), response.size(), headerLength);
        return result;
    }

    /** Reads and takes frames until done holds or the connection closes. */
    bool pump (KnobWebSocket& socket, const std::function<bool()>& done, int timeoutMs = 10000)
    {
        // Without this, a frame that came in the same read as the header would lie untouched until
        // the knob sent something more, which in some cases it never does.
        processWebSocketInput (socket); // bytes that came with the response
        return waitUntil ([&] {
            // open is checked first, so nothing is read once a frame has closed the connection.
            // The wait of 0 ms keeps each poll short, and done is asked on every poll, whether or
            // not bytes came.
            if (socket.open && socket.socket->waitUntilReady (true, 0) == 1)
            {
                uint8_t chunk[512];
                const int got = socket.socket->read (chunk, sizeof (chunk), false);
                if (got > 0)
                {
                    socket.receiveBuffer.insert (socket.receiveBuffer.end(), chunk, chunk + got);
                    processWebSocketInput (socket);
                }
            }
            return done();
        }, timeoutMs);
    }

    /** The server's lines up to its "closed", or up to the hang guard. */
    std::vector<std::string> serverLinesUntilClosed()
    {
        std::vector<std::string> lines;
        for (;;)
        {
            const auto line = server->readLine (10000).trim();
            // "closed" itself is left out of the result, so a connection that got just an empty
            // close gives the single line "frame 8".
            if (line.isEmpty() || line == "closed")
                return lines;
            lines.push_back (line.toStdString());
        }
    }
};
} // namespace

TEST_F (RawKnob, HandshakeAnswersAreCheckedOverTheNetwork)
{
    const struct { const char* path; int result; } cases[] = {
        { "/mixed-case", handshakeAccepted }, { "/status-200", handshakeNotSwitching }, { "/bad-accept", handshakeBadAccept }
    };
    for (const auto& c : cases)
    {
        KnobWebSocket socket;
        EXPECT_EQ (connect (socket, c.path), c.result) << c.path;
        // The client closes here whatever the handshake said, so that the server reaches its
        // "closed" line and is ready for the next path.
        socket.socket->close();
        serverLinesUntilClosed();
    }
}

TEST_F (RawKnob, EveryMalformedFrameClosesWithAnEmptyClose)
{
    // Under RFC 6455 a server must not mask its frames, reserved bits need an agreed extension,
    // control frames must be whole and hold at most 125 bytes, and a length must use its shortest
    // form. The client is expected to treat every path in this list alike: close, and answer
    // nothing else.
    for (const char* path : { "/masked", "/rsv", "/fragmented-ping", "/ping-126", "/len16-100", "/len16-300", "/len64" })
    {
        KnobWebSocket socket;
        ASSERT_EQ (connect (socket, path), handshakeAccepted) << path;
        EXPECT_TRUE (pump (socket, [&] { return ! socket.open.load(); })) << path << " closes the connection";
        const auto lines = serverLinesUntilClosed();
        // 8 is the close opcode. A payload would follow it in hex on the same line, as in the pong
        // test, so the bare "frame 8" means an empty close.
        EXPECT_EQ (lines, std::vector<std::string> { "frame 8" }) << path << ": one empty close, nothing else";
    }
}

TEST_F (RawKnob, ThreeFramesInOneReadArriveInOrderAndTwoPingsGetOnePong)
{
    {
        KnobWebSocket socket;
        ASSERT_EQ (connect (socket, "/three"), handshakeAccepted);
        EXPECT_TRUE (pump (socket, [&] { std::lock_guard<std::mutex> h (lock); return messages.size() == 3; }));
        // Read without the lock, which is sound because onMessage ran inside pump on this same
        // thread.
        EXPECT_EQ (messages, (std::vector<std::string> { "one", "two", "three" }));
        closeWebSocket (socket);
        serverLinesUntilClosed();
    }
    KnobWebSocket socket;
    ASSERT_EQ (connect (socket, "/two-pings"), handshakeAccepted);
    juce::String pong;
    // The server's line is read inside the condition, with a short wait each time, because the
    // pong is sent only as pump processes the incoming pings.
    ASSERT_TRUE (pump (socket, [&] { pong = server->readLine (20).trim(); return pong.isNotEmpty(); }));
    // 10 is the pong opcode, and "second" in hex is 7365636f6e64. RFC 6455 allows answering only
    // the latest of several waiting pings, and that is the behaviour expected here.
    EXPECT_EQ (pong, "frame 10 " + juce::String::toHexString ("second", 6, 0).removeCharacters (" ")) << "one pong, the second ping's payload";
    closeWebSocket (socket);
    EXPECT_EQ (serverLinesUntilClosed(), std::vector<std::string> { "frame 8" }) << "no second pong";
}

TEST_F (RawKnob, APartialFrameHeldASecondOrTenSilentSecondsClose)
{
    {
        KnobWebSocket socket;
        ASSERT_EQ (connect (socket, "/partial"), handshakeAccepted);
        // Pumps just until half a frame is held; from that moment checkWebSocketLiveness measures
        // its age.
        ASSERT_TRUE (pump (socket, [&] { return socket.partialPending; }));
        EXPECT_TRUE (checkWebSocketLiveness (socket)) << "a fresh partial frame is waited for";
        // Real time: the knob holds its half frame.
        EXPECT_TRUE (waitUntil ([&] { return ! checkWebSocketLiveness (socket); }, 10000));
        // Confirms that the close did not come early: the half frame was held for at least a full
        // second. Taking the difference as a signed 32-bit number keeps it right across a wrap of
        // a 32-bit counter.
        EXPECT_GE (static_cast<int32_t> (webSocketNow() - socket.partialSince), 1000);
        EXPECT_EQ (serverLinesUntilClosed(), std::vector<std::string> { "frame 8" });
    }
    KnobWebSocket socket;
    ASSERT_EQ (connect (socket, "/silent"), handshakeAccepted);
    // Holds right after connecting, so the refusal below can only come from the time stamp that is
    // moved in between.
    EXPECT_TRUE (checkWebSocketLiveness (socket));
    // Ten seconds without a complete frame, set back rather than waited out.
    socket.lastFrameAt = webSocketNow() - 10000;
    EXPECT_FALSE (checkWebSocketLiveness (socket));
    // The silent connection is ended with a close frame too, not just dropped.
    EXPECT_EQ (serverLinesUntilClosed(), std::vector<std::string> { "frame 8" });
}

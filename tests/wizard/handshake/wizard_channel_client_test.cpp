// The wizard channel client against a scripted desktop host on a real Unix-domain socket: the
// request lines, every outcome with its detail, the reply reader's rules and the request ids.

#include "support/helper_process.h"
#include "support/temp_home.h"
#include "support/wizard_channel_standin.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "wizard/handshake/wizard_channel_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::VasqWizard;
using Testing::WizardChannelStandIn;
using Outcome = CallResult::Outcome;
using Delivery = WizardChannelStandIn::Delivery;
using Wizard::HostPresence;

// High-resolution clock for measuring elapsed time. Its zero point is arbitrary, so only
// differences between two readings mean anything.
double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// A status request needs no lease or hold, which makes it the simplest one for tests that are
// about the connection and not about the request.
WizardRequest statusRequest()
{
    WizardRequest request;
    request.id = nextRequestId();
    request.op = WizardRequest::Op::status;
    return request;
}

class WizardChannelClientTest : public ::testing::Test
{
protected:
    // Replaces the check for a running host with a fixed answer, so the outcome does not depend on
    // what runs on the machine. The probe captures this fixture and counts its calls in probes.
    CallOptions options (HostPresence presence)
    {
        CallOptions o;
        o.hostProbe = [this, presence] {
            ++probes;
            return presence;
        };
        return o;
    }

    /** A stand-in host on the wizard socket, answering each request with the script. */
    WizardChannelStandIn& host (WizardChannelStandIn::Script script, int backlog = 8)
    {
        // Uses the same path function as the client, so the two meet on one socket inside the
        // temporary home.
        server = std::make_unique<WizardChannelStandIn> (wizardSocketPath ({}).toStdString(), std::move (script));
        // An EXPECT and not an ASSERT, because ASSERT returns without a value and this method has
        // to return a reference.
        EXPECT_TRUE (server->start (backlog)) << server->error();
        return *server;
    }

    static WizardChannelStandIn::Script answer (Delivery delivery, const std::string& rest)
    {
        // The reply is built when a request arrives, since it has to echo that request's id. The
        // rest begins with a comma because it follows the id in the object. Both values are
        // captured by copy, as the script outlives this call.
        return [delivery, rest] (const std::string& line) {
            return WizardChannelStandIn::Reply { delivery, WizardChannelStandIn::replyTo (line, rest) };
        };
    }

    Testing::TempHome home;
    // Atomic, so that counting stays correct whichever thread runs the probe.
    std::atomic<int> probes { 0 };
    std::unique_ptr<WizardChannelStandIn> server;
};

// The expected lines are compared as text, because the key order and the absence of spaces are
// part of what is checked.
TEST_F (WizardChannelClientTest, RequestLinesAreCompactJsonInTheirOrder)
{
    WizardRequest release;
    // Fixed ids in place of nextRequestId(), so that the whole line can be written out as the
    // expected text.
    release.id = "w4711-3-9f2c01ab";
    release.op = WizardRequest::Op::release;
    release.wizard_pid = 4711;
    release.wizard_start_epoch_ms = 1800000000123;
    release.lease = "RezovErizo.Wizard.lease.studio_mac";
    // remove_inserts was not set and is still written, as false. A release line does not leave out
    // its defaults.
    EXPECT_EQ (requestLine (release), "{\"v\":1,\"id\":\"w4711-3-9f2c01ab\",\"op\":\"release\",\"wizard_pid\":4711,"
                                      "\"wizard_start_epoch_ms\":1800000000123,\"lease\":\"RezovErizo.Wizard.lease.studio_mac\","
                                      "\"remove_inserts\":false}\n");

    WizardRequest restore;
    restore.id = "w1-2-a";
    restore.op = WizardRequest::Op::restore;
    restore.hold_id = "vasq-hold-7";
    // A pid of 0 means there is none to send, so the key is left out. With 12, below, it is added
    // at the end.
    restore.wizard_pid = 0;
    EXPECT_EQ (requestLine (restore), "{\"v\":1,\"id\":\"w1-2-a\",\"op\":\"restore\",\"hold_id\":\"vasq-hold-7\"}\n");
    restore.wizard_pid = 12;
    EXPECT_EQ (requestLine (restore), "{\"v\":1,\"id\":\"w1-2-a\",\"op\":\"restore\",\"hold_id\":\"vasq-hold-7\",\"wizard_pid\":12}\n");

    WizardRequest status;
    status.id = "w1-3-b";
    status.op = (WizardRequest::Op) 9; // anything past status is written as status
    // Set to show that a status line leaves out fields that belong to other operations, even when
    // they hold a value.
    status.lease = "not sent";
    EXPECT_EQ (requestLine (status), "{\"v\":1,\"id\":\"w1-3-b\",\"op\":\"status\"}\n");

    // What reaches the host is that line, byte for byte.
    auto& standIn = host (answer (Delivery::whole, ",\"ok\":true,\"held\":false"));
    // The call goes over the real socket, so it gets a generated id like any other request.
    status.id = nextRequestId();
    const auto result = call (status, nullptr, fullCallBudgetMs, options (HostPresence::running));
    EXPECT_EQ (result.outcome, Outcome::replied) << result.detail;
    ASSERT_EQ (standIn.requestLines().size(), 1u);
    EXPECT_EQ (standIn.requestLines()[0] + "\n", requestLine (status).toStdString());
}

// The deadline is checked before anything else happens: no probe, no folder and no socket.
TEST_F (WizardChannelClientTest, ABudgetOfZeroTouchesNothing)
{
    const auto runtime = home.home().getChildFile ("run");
    const auto result = call (statusRequest(), nullptr, 0, options (HostPresence::running));
    EXPECT_EQ (result.outcome, Outcome::timed_out);
    EXPECT_EQ (result.detail, "the deadline passed before the request was sent");
    EXPECT_EQ (probes.load(), 0);
    EXPECT_FALSE (runtime.getChildFile ("rezoverizo").exists()); // not even the socket's folder
}

// With no socket and no host there is nothing to wait for, so the first probe ends the call. A
// host that is running is given time to open its socket, as the next test shows.
TEST_F (WizardChannelClientTest, NoSocketAndNoHostIsNotServingAfterOneAttempt)
{
    const auto result = call (statusRequest(), nullptr, fullCallBudgetMs, options (HostPresence::notRunning));
    EXPECT_EQ (result.outcome, Outcome::not_serving);
    EXPECT_EQ (result.detail, "no socket");
    EXPECT_EQ (probes.load(), 1);
}

TEST_F (WizardChannelClientTest, ARunningHostWhoseSocketIsMissingFailsAtTheConnectBound)
{
    // Taken before the call, so the measured time covers the complete connect phase.
    const auto start = nowMs();
    const auto result = call (statusRequest(), nullptr, fullCallBudgetMs, options (HostPresence::running));
    const auto elapsed = nowMs() - start;
    EXPECT_EQ (result.outcome, Outcome::connect_failed);
    // Connecting has a bound of its own, 2000 ms, well below the full budget. That is why the
    // outcome is connect_failed and not timed_out.
    EXPECT_EQ (result.detail, "Vasq runs but its socket did not accept within the connect bound");
    // The client's bound runs on the whole-millisecond counter, which may stand up to 1 ms
    // behind this high-resolution start.
    EXPECT_GE (elapsed, 2000.0 - 1.0);
    EXPECT_LT (elapsed, 2500.0 + 5000.0); // retried every 20 ms; generous for a loaded machine
    // A retry every 20 ms over 2000 ms gives about 100 probes. Asking for more than 20 leaves room
    // for a slow machine and still proves repeated attempts.
    EXPECT_GT (probes.load(), 20);
}

TEST_F (WizardChannelClientTest, AFullBacklogIsARefusal)
{
    // Listening but not accepting, with a backlog that the test fills: a further non-blocking
    // connect fails with EAGAIN and leaves nothing pending.
    auto& standIn = host (answer (Delivery::whole, ",\"ok\":true,\"held\":false"), 0);
    standIn.setAccepting (false);
    // Holds every descriptor opened below, including the one whose connect fails, so that all of
    // them are closed at the end.
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i)
    {
        // Non-blocking, because a blocking connect would wait for room in the full queue and hang
        // the test.
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strcpy (address.sun_path, standIn.path().c_str());
        const bool connected = ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;
        fillers.push_back (fd);
        // EAGAIN is the sign that the queue is full. The 16 rounds are an upper limit, as the
        // number of connections that fit beyond the given backlog is up to the kernel.
        if (! connected && errno == EAGAIN)
            break;
    }

    auto result = call (statusRequest(), nullptr, fullCallBudgetMs, options (HostPresence::notRunning));
    EXPECT_EQ (result.outcome, Outcome::not_serving);
    // The socket file exists here, so the detail differs from the "no socket" of a missing one,
    // although the outcome is the same.
    EXPECT_EQ (result.detail, "socket not accepting");

    // The budget of 300 ms runs out before the connect bound does. The call still reports
    // connect_failed with the same detail, because it ended in the connect phase.
    result = call (statusRequest(), nullptr, 300, options (HostPresence::running));
    EXPECT_EQ (result.outcome, Outcome::connect_failed);
    EXPECT_EQ (result.detail, "Vasq runs but its socket did not accept within the connect bound");
    for (const int fd : fillers)
        ::close (fd);
}

TEST_F (WizardChannelClientTest, RepliesAreReadWholeOrFailWithTheirReason)
{
    // The padding depends on the length of the echoed id, so it is worked out for each request.
    // The total has to be at least the length of head and tail together, or the unsigned
    // subtraction wraps round.
    const auto padded = [] (std::size_t total) {
        // A status reply whose line is exactly total bytes long before its line feed.
        return [total] (const std::string& line) {
            const auto head = "{\"v\":1,\"id\":\"" + WizardChannelStandIn::idOf (line) + "\",\"ok\":true,\"held\":false,\"hold_id\":\"";
            const std::string tail = "\"}";
            // Delivered in 512-byte pieces, so the client has to join many reads into one line.
            // The line feed comes on top of total.
            return WizardChannelStandIn::Reply { Delivery::pieces512, head + std::string (total - head.size() - tail.size(), 'x') + tail + "\n" };
        };
    };
    struct Case
    {
        const char* name;
        WizardChannelStandIn::Script script;
        Outcome outcome;
        const char* detail;
    };
    // The limit applies to the line without its line feed: 65536 bytes pass and 65537 fail, even
    // though no line feed ever arrives.
    const Case cases[] = {
        { "in 512-byte pieces", padded (5000), Outcome::replied, "" },
        { "65536 bytes", padded (maxReplyLineBytes), Outcome::replied, "" },
        { "65537 bytes without a line feed",
          [] (const std::string&) { return WizardChannelStandIn::Reply { Delivery::pieces512, std::string (65537, ' ') }; },
          Outcome::bad_reply, "reply line too long" },
        { "closed before a line feed", [] (const std::string&) { return WizardChannelStandIn::Reply { Delivery::closed, {} }; },
          Outcome::transport_error, "server closed the socket before replying" },
        { "another id",
          [] (const std::string&) { return WizardChannelStandIn::Reply { Delivery::whole, "{\"v\":1,\"id\":\"w0-0-0\",\"ok\":true,\"held\":false}\n" }; },
          Outcome::bad_reply, "reply id does not echo the request id" },
        { "bytes after the line", [] (const std::string& line) {
              // The client takes the text up to the first line feed and ignores what follows, so
              // the broken second line does no harm.
              return WizardChannelStandIn::Reply { Delivery::whole, WizardChannelStandIn::replyTo (line, ",\"ok\":true,\"held\":true") + "{garbage\n" };
          },
          Outcome::replied, "" },
        { "not UTF-8", [] (const std::string& line) {
              // The byte 0xff cannot occur in UTF-8. The reply is otherwise well formed, so the
              // encoding alone makes it bad.
              return WizardChannelStandIn::Reply { Delivery::whole, WizardChannelStandIn::replyTo (line, ",\"ok\":false,\"error\":\"busy\",\"detail\":\"\xff\"") };
          },
          Outcome::bad_reply, "reply line is not UTF-8" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host (c.script);
        const auto result = call (statusRequest(), nullptr, fullCallBudgetMs, options (HostPresence::running));
        EXPECT_EQ (result.outcome, c.outcome);
        EXPECT_EQ (result.detail, juce::String (c.detail));
        if (c.outcome == Outcome::replied)
            EXPECT_TRUE (result.reply.ok);
        server.reset();
    }
}

TEST_F (WizardChannelClientTest, ASilentHostRunsIntoTheBudgetOrTheCancelFlag)
{
    host ([] (const std::string&) { return WizardChannelStandIn::Reply { Delivery::silent, {} }; });
    // The connection succeeds, so the wait for the reply uses up the 300 ms and the outcome is
    // timed_out, not connect_failed.
    auto result = call (statusRequest(), nullptr, 300, options (HostPresence::running));
    EXPECT_EQ (result.outcome, Outcome::timed_out);
    // The detail names the regular reply limit, also when a smaller budget ended the wait.
    EXPECT_EQ (result.detail, "no reply within 15000 ms");

    std::atomic<bool> cancel { false };
    std::atomic<double> cancelledAt { 0.0 };
    std::thread canceller ([&] {
        // Gives the call time to connect and send, so that the flag is set while it waits for the
        // reply.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        // Stored before the flag is set, so the value is in place by the time the call can return
        // because of it.
        cancelledAt = nowMs();
        cancel = true;
    });
    result = call (statusRequest(), &cancel, fullCallBudgetMs, options (HostPresence::running));
    // Read before the join, so that ending the helper thread does not count towards the reaction
    // time.
    const auto returnedAt = nowMs();
    canceller.join();
    EXPECT_EQ (result.outcome, Outcome::cancelled);
    EXPECT_TRUE (result.detail.isEmpty());
    EXPECT_LT (returnedAt - cancelledAt.load(), 60.0 + 440.0); // one 20 ms poll slice, with room for a loaded machine
}

TEST_F (WizardChannelClientTest, APeerOfAnotherUserGetsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    // Bound as root, then listening as nobody: the socket's peer credentials are nobody's.
    const auto path = wizardSocketPath ({});
    // The group is changed before the user, because after setuid the process may no longer change
    // its group. The script then reads until the client closes and reports how many bytes it got.
    Testing::HelperProcess foreign ("/usr/bin/python3",
                                    { "-c",
                                      "import os, socket, sys\n"
                                      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                      "s.bind(sys.argv[1])\n"
                                      "os.setgid(65534); os.setuid(65534)\n"
                                      "s.listen(4)\n"
                                      "print('ready', flush=True)\n"
                                      "c, _ = s.accept()\n"
                                      "data = b''\n"
                                      "while True:\n"
                                      "    chunk = c.recv(1024)\n"
                                      "    if not chunk: break\n"
                                      "    data += chunk\n"
                                      "print('received', len(data), flush=True)\n",
                                      path });
    // Waits until the helper listens. A call before that point could find no socket or one that
    // does not accept yet.
    ASSERT_EQ (foreign.readLine (30000), "ready");
    const auto result = call (statusRequest(), nullptr, fullCallBudgetMs, options (HostPresence::running));
    EXPECT_EQ (result.outcome, Outcome::untrusted_server);
    // The client did connect, but closed without sending a byte of the request: the peer's user is
    // checked before anything is written.
    EXPECT_EQ (foreign.readLine (30000), "received 0");
    // The helper does not remove the socket file it bound, so the test unlinks it after the helper
    // has ended.
    foreign.finish();
    ::unlink (path.toRawUTF8());
}

// Calls parseReply directly, without a socket. The checks run in an order, and the error names the
// first rule that fails: the line with version 2 also lacks "held", but the version is reported.
TEST (WizardChannelReply, MalformedRepliesNameTheRuleTheyBreak)
{
    using Op = WizardRequest::Op;
    struct Case
    {
        Op op;
        std::string line;
        const char* error;
    };
    // Ends inside the open "changed" object. Each case that uses it adds one wrong member and
    // closes both objects with "}}".
    const std::string changedOk = ",\"hold_id\":\"h-1\",\"changed\":{";
    // The nested array opens a fourth level: reply, changed, devices, inner array. "}{" closes
    // before it opens and is reported as too deep as well. A version written as 1.0 is not an
    // integer. The hold id "h 1" holds a space and is treated like a missing one. The last case
    // shows that "changed" is also checked when ok is false.
    const Case cases[] = {
        { Op::status, std::string (65537, ' '), "line too long" },
        { Op::status, "{\"v\":1}\n{}", "more than one line" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true,\"hold_id\":\"h\",\"changed\":{\"devices\":[[\"x\"]]}}", "nested deeper than 3 levels" },
        { Op::status, "}{", "nested deeper than 3 levels" },
        { Op::status, "[1]", "not a JSON object" },
        { Op::status, "{\"v\":2,\"id\":\"a\",\"ok\":true}", "protocol version 2" },
        { Op::status, "{\"v\":1.0,\"id\":\"a\",\"ok\":true}", "v: missing or not an integer" },
        { Op::status, "{\"id\":\"a\",\"ok\":true}", "v: missing or not an integer" },
        { Op::status, "{\"v\":1,\"id\":7,\"ok\":true}", "id: not a string" },
        { Op::status, "{\"v\":1,\"id\":\"a\",\"ok\":1}", "ok: not a bool" },
        { Op::status, "{\"v\":1,\"id\":\"a\",\"ok\":true}", "held: not a bool" },
        { Op::restore, "{\"v\":1,\"id\":\"a\",\"ok\":true,\"restarted\":\"yes\"}", "restarted: not a bool" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true,\"changed\":{}}", "hold_id: missing" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true,\"hold_id\":\"h 1\",\"changed\":{}}", "hold_id: missing" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true,\"hold_id\":\"h-1\"}", "changed: not an object" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true" + changedOk + "\"devices\":[1]}}", "changed.devices: not a string array" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true" + changedOk + "\"inserts_removed\":\"x\"}}", "changed.inserts_removed: not a string array" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true" + changedOk + "\"mode\":3}}", "changed.mode: not a string" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true" + changedOk + "\"engine_was_running\":0}}", "changed.engine_was_running: not a bool" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true" + changedOk + "\"mac_rate_restored\":{\"uid\":\"u\",\"from\":1}}}",
          "changed.mac_rate_restored: {uid: string, from: number, to: number}" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true" + changedOk + "\"mac_in_rate_restored\":5}}", "changed.mac_in_rate_restored: not an object or null" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":true" + changedOk + "\"linux_default_restored\":5}}",
          "changed.linux_default_restored: not a string or null" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":false}", "error: not a string" },
        { Op::release, "{\"v\":1,\"id\":\"a\",\"ok\":false,\"error\":\"insert_remove_failed\",\"changed\":{\"devices\":[2]}}",
          "changed.devices: not a string array" },
    };
    for (const auto& c : cases)
    {
        // Shortened because the first case is a line of 65537 spaces.
        SCOPED_TRACE (c.line.substr (0, 120));
        WizardReply reply;
        juce::String error;
        EXPECT_FALSE (parseReply (juce::String::fromUTF8 (c.line.data(), (int) c.line.size()), c.op, reply, error));
        EXPECT_EQ (error, juce::String (c.error));
    }

    WizardReply reply;
    juce::String error;
    // Kept apart from the table because the text after the prefix comes from the JSON parser, so
    // the start of the message is all that is compared.
    EXPECT_FALSE (parseReply ("{\"v\":1,", WizardRequest::Op::status, reply, error));
    EXPECT_TRUE (error.startsWith ("not JSON: ")) << error;
}

TEST (WizardChannelReply, WellFormedRepliesAreReadWhole)
{
    WizardReply reply;
    juce::String error;
    // Reaches the permitted depth of exactly 3 with the devices array and the rate object. A null
    // rate change is valid and means there was none, and the numbers may be whole or fractional.
    ASSERT_TRUE (parseReply ("{\"v\":1,\"id\":\"a\",\"ok\":true,\"hold_id\":\"vasq-hold-1\",\"changed\":{\"engine_was_running\":true,\"mode\":\"tap\","
                             "\"devices\":[\"d1\",\"d2\"],\"mac_rate_restored\":null,\"mac_in_rate_restored\":{\"uid\":\"in\",\"from\":44100,\"to\":48000.5},"
                             "\"linux_default_restored\":\"sink-2\",\"inserts_removed\":[]}}",
                             WizardRequest::Op::release, reply, error))
        << error;
    ASSERT_TRUE (reply.changed.has_value());
    EXPECT_EQ (reply.hold_id, "vasq-hold-1");
    EXPECT_TRUE (reply.changed->engine_was_running);
    EXPECT_EQ (reply.changed->mode, "tap");
    EXPECT_EQ (reply.changed->devices, juce::StringArray ({ "d1", "d2" }));
    EXPECT_FALSE (reply.changed->mac_rate_restored.has_value());
    ASSERT_TRUE (reply.changed->mac_in_rate_restored.has_value());
    // The whole number 44100 and the fraction 48000.5 both end up as floating-point values.
    EXPECT_EQ (*reply.changed->mac_in_rate_restored, (RateChange { "in", 44100.0, 48000.5 }));
    EXPECT_EQ (reply.changed->linux_default_restored.value_or (juce::String()), "sink-2");

    // A refusal is a reply: its word mapped exactly, unknown words internal.
    for (const auto& [word, code] : { std::pair { "busy", WizardReply::Error::busy }, std::pair { "Busy", WizardReply::Error::internal },
                                      std::pair { "gone", WizardReply::Error::internal }, std::pair { "version", WizardReply::Error::version } })
    {
        // parseReply returns true although ok is false: a refusal is well formed, and the caller
        // sees it in the reply. "Busy" becomes internal because the match is case-sensitive.
        ASSERT_TRUE (parseReply (juce::String ("{\"v\":1,\"id\":\"a\",\"ok\":false,\"error\":\"") + word + "\",\"detail\":\"why\"}",
                                 WizardRequest::Op::release, reply, error));
        EXPECT_EQ (reply.error, code) << word;
        EXPECT_EQ (reply.detail, "why");
    }

    ASSERT_TRUE (parseReply ("{\"v\":1,\"id\":\"a\",\"ok\":true,\"held\":true,\"hold_id\":\"h\",\"wizard_pid\":77,\"insert_busy\":true}",
                             WizardRequest::Op::status, reply, error));
    EXPECT_TRUE (reply.held);
    EXPECT_TRUE (reply.insert_busy);
    // The reply does not mention engine_running. A missing optional flag reads as false and does
    // not fail the parse.
    EXPECT_FALSE (reply.engine_running);
    EXPECT_EQ (reply.wizard_pid, 77);
}

TEST (WizardChannelReply, DepthAndHoldIdRules)
{
    EXPECT_EQ (jsonNestingDepth ("{\"a\":[{\"b\":1}]}"), 3);
    // Brackets inside a string are text, so just the outer object counts.
    EXPECT_EQ (jsonNestingDepth ("{\"a\":\"[[[[\"}"), 1);
    // Single-quoted strings are skipped in the same way.
    EXPECT_EQ (jsonNestingDepth ("{'a':'[[[['}"), 1);
    // The escaped quote does not end the string, so the brackets after it are still text.
    EXPECT_EQ (jsonNestingDepth ("{\"a\":\"\\\"[[[[\"}"), 1);
    // A closing bracket without an opening one gives 1073741824, which is above any sensible
    // limit. The depth check in parseReply therefore refuses such a line without a rule of its
    // own.
    EXPECT_EQ (jsonNestingDepth ("]"), 1 << 30);
    EXPECT_EQ (jsonNestingDepth (""), 0);

    EXPECT_TRUE (isValidHoldId ("vasq-hold-1"));
    // 64 characters is the longest id allowed. 65, below, is refused.
    EXPECT_TRUE (isValidHoldId (juce::String::repeatedString ("a", 64)));
    // Empty, a space, a quote, a backslash and the control character 0x7f. An id without these can
    // be put into a JSON string without escaping.
    for (const char* bad : { "", "a b", "a\"b", "a\\b", "\x7f" })
        EXPECT_FALSE (isValidHoldId (bad)) << bad;
    EXPECT_FALSE (isValidHoldId (juce::String::repeatedString ("a", 65)));
    // An accented letter outside ASCII is refused even though it is valid UTF-8.
    EXPECT_FALSE (isValidHoldId (juce::String::fromUTF8 ("h\xc3\xa9")));
}

TEST (WizardChannelIds, NeverRepeatAcrossThreads)
{
    std::mutex mutex;
    std::set<juce::String> ids;
    std::vector<std::thread> threads;
    // Four threads with 500 ids each make the 2000 expected below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&] {
            for (int i = 0; i < 500; ++i)
            {
                // Generated outside the lock, so that the threads really compete in
                // nextRequestId(). The mutex protects the set alone.
                const auto id = nextRequestId();
                const std::lock_guard<std::mutex> lock (mutex);
                ids.insert (id);
            }
        });
    for (auto& t : threads)
        t.join();
    // A set drops duplicates, so any repeated id would make it smaller than 2000.
    EXPECT_EQ (ids.size(), 2000u);
    const auto prefix = "w" + juce::String (::getpid()) + "-";
    for (const auto& id : ids)
    {
        ASSERT_TRUE (id.startsWith (prefix)) << id;
        // What follows the prefix is the counter and the random part with one hyphen between them,
        // as in "3-9f2c01ab".
        const auto rest = id.fromFirstOccurrenceOf (prefix, false, false);
        const auto counter = rest.upToFirstOccurrenceOf ("-", false, false);
        const auto random = rest.fromFirstOccurrenceOf ("-", false, false);
        EXPECT_TRUE (counter.containsOnly ("0123456789") && counter.isNotEmpty()) << id;
        // Lower-case hex without padding: a leading zero is refused unless the value is the single
        // digit "0".
        EXPECT_TRUE (random.containsOnly ("0123456789abcdef") && random.isNotEmpty() && (random == "0" || ! random.startsWith ("0"))) << id;
        // Request ids also keep to the characters and the length of 64 that hold ids allow.
        EXPECT_TRUE (isValidHoldId (id));
    }
}
} // namespace

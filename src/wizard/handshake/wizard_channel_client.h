#pragma once

#include "common/wizard_channel/hold_changes.h"
#include "common/wizard_channel/json_nesting_depth.h"
#include "wizard/handshake/host_presence.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace RezovErizo::VasqWizard
{
/** The wizard's side of the wizard channel: a per-user Unix-domain stream socket on which
    each connection carries one JSON request line from the wizard and at most one JSON
    reply line from the desktop host. This is the request and reply records, the request
    id, and the blocking exchange `call`, which connects, writes one line, reads one line,
    checks it strictly and reports one of eight outcomes. It knows nothing of what a
    release or a restore means.

    Threads: every function may run on any thread; `call` blocks its caller for up to its
    budget and shares nothing but the request counter. */

struct WizardRequest
{
    enum class Op : std::uint8_t
    {
        release = 0,
        restore = 1,
        status = 2, // any larger value is written as status too
    };

    int v = 1;
    juce::String id;
    Op op = Op::status;
    std::int64_t wizard_pid = 0;
    std::int64_t wizard_start_epoch_ms = 0;
    juce::String lease;
    bool remove_inserts = false;
    juce::String hold_id;
};

struct WizardReply
{
    enum class Error : std::uint8_t
    {
        none = 0,
        busy = 1,
        unsupported = 2,
        bad_request = 3,
        version = 4,
        insert_remove_failed = 5,
        internal = 6,
    };

    int v = 1;
    juce::String id;
    bool ok = false;
    Error error = Error::none;
    juce::String detail;
    juce::String hold_id;
    std::optional<HoldChanges> changed;
    bool restarted = false;
    bool held = false;
    bool lease_blocked = false;
    bool engine_running = false;
    bool insert_busy = false;
    std::int64_t wizard_pid = 0;
};

/** The error word's code: exact words, and every unknown word is internal. */
WizardReply::Error replyErrorFromString (const juce::String& word);
/** The code's word: "" for none, "internal" for any value above the table. */
const char* replyErrorName (WizardReply::Error error) noexcept;

struct CallResult
{
    enum class Outcome : std::uint8_t
    {
        replied = 0,
        not_serving = 1,
        connect_failed = 2,
        timed_out = 3,
        untrusted_server = 4,
        bad_reply = 5,
        transport_error = 6,
        cancelled = 7,
    };

    Outcome outcome = Outcome::transport_error;
    WizardReply reply; // meaningful only when replied
    juce::String detail;
};

struct CallOptions
{
    juce::String testTag;                             // empty: the normal socket
    std::function<Wizard::HostPresence()> hostProbe; // empty: isDesktopHostRunning
};

/** The connect bound and the I/O bound of `call`; callers that have no deadline of their own
    pass their sum. */
constexpr int connectBoundMs = 2000;
constexpr int ioBoundMs = 15000;
constexpr int fullCallBudgetMs = connectBoundMs + ioBoundMs;
/** The longest reply line read, in bytes before its line feed. */
constexpr std::size_t maxReplyLineBytes = 65536;

/** The outcome's text; any value above the table reads "transport_error". */
const char* outcomeName (CallResult::Outcome outcome) noexcept;

/** "w" + process id + "-" + a process-wide counter (1 first) + "-" + a random 32-bit value
    in lowercase hexadecimal; at most 64 characters. Any thread. */
juce::String nextRequestId();

/** The request as its compact JSON line, with the final line feed. */
juce::String requestLine (const WizardRequest& request);

/** The socket for the options: wizardSocketPath of the test tag. */
juce::String socketPathFor (const CallOptions& options);

/** One exchange with the desktop host, within timeoutMs (callers pass the time left, never
    negative, or fullCallBudgetMs); cancel may be null. Never retries a request once written. */
CallResult call (const WizardRequest& request, const std::atomic<bool>* cancel, int timeoutMs, const CallOptions& options);

/** Reads one reply line for a request of the given operation; false with the rule's text. */
bool parseReply (const juce::String& line, WizardRequest::Op op, WizardReply& out, juce::String& error);

/** 1 to 64 characters, each in 0x21..0x7E and neither a double quote nor a backslash. */
bool isValidHoldId (const juce::String& text);
} // namespace RezovErizo::VasqWizard

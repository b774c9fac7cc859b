#pragma once

#include "common/wizard_channel/json_nesting_depth.h"
#include "wizard/handshake/wizard_channel_client.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace velko::vasq
{
/** The desktop host's reading of the wizard channel's lines: the one-line JSON reader, the
    request check, and the reply writer. The records are the wizard's own (shared field for field
    with the wizard's client, so the two ends cannot drift), extended with the host's checks.

    Pure functions on values; any thread. The server thread checks a request to choose its reply
    wait; the message thread checks it again to act on it. */

using HoldChanges = RezovErizo::VasqWizard::HoldChanges;
using RateChange = RezovErizo::VasqWizard::RateChange;

namespace wizardchannel
{
constexpr int protocolVersion = 1;
constexpr std::size_t maxLineBytes = 65536;
constexpr int maxNesting = RezovErizo::VasqWizard::maxChannelNesting;
constexpr int maxIdLength = 64;
constexpr int maxLeaseUserPartLength = 146;
constexpr const char* leasePrefix = "RezovErizo.Wizard.lease.";

/** One line of text as a JSON object. Errors: "line too long", "more than one line",
    "nested deeper than 3 levels", "not JSON: " + the reader's message, "not a JSON object".
    On failure out is untouched. Trailing white space is ignored. */
bool parseJsonObject (const juce::String& line, juce::var& out, juce::String& error);

/** 1 to 64 characters from "!" to "~", none a double quote or a backslash. */
bool isPrintableId (const juce::var& value);
/** leasePrefix followed by 1 to 146 characters, each an ASCII letter or digit, "_", or a
    non-white-space character at U+00A0 or above. */
bool isLeaseName (const juce::var& value);
/** A JSON integer (no fraction, no exponent); false for reals, texts and booleans. */
bool readInt64 (const juce::var& value, std::int64_t& out);
} // namespace wizardchannel

/** A request after checking. ok false carries the first failed check's error (bad_request or
    version) and detail; id is kept only when it passed its own rule. */
struct WizardRequest : RezovErizo::VasqWizard::WizardRequest
{
    using Op = RezovErizo::VasqWizard::WizardRequest::Op;
    using Error = RezovErizo::VasqWizard::WizardReply::Error;

    bool ok = false;
    Error error = Error::none;
    juce::String detail;

    static WizardRequest parse (const juce::String& line);
};

/** A reply before it is written. */
struct WizardReply : RezovErizo::VasqWizard::WizardReply
{
    using Op = RezovErizo::VasqWizard::WizardRequest::Op;

    /** The reply object, members in wire order for the op it answers. */
    juce::var toVar (Op op) const;
    /** toVar as one compact JSON line, without the line end. */
    juce::String toJsonLine (Op op) const;

    /** The line refusing a request before it is looked at: v 1, the request's id when it has a
        valid one, ok false, error internal, the given detail. */
    static juce::String refusal (const juce::String& requestLine, const juce::String& detail);
};

/** Reads a stored or replied "changed" object: the wizard's own reader, so both ends read it alike. */
using RezovErizo::VasqWizard::parseHoldChanges;
} // namespace velko::vasq

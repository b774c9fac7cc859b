#pragma once

#include "common/telemetry/scrub_rules.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The wizard's scrubbing of diagnostic texts and values before they leave the machine in a
    telemetry report: the shared secret and home-path tables and identity words
    (common/telemetry/scrub_rules.h), and the account's own home wherever it lies.

    Plain functions, safe from any thread. */

/** The text with secrets, e-mail addresses, home paths and identity words replaced;
    "[REDACTED_SCRUB_ERROR]" when scrubbing failed. An account home outside /home and
    /Users (for example /root) is replaced by "<home>" as well. */
juce::String scrubDiagnosticText (const juce::String& text, const IdentityWords& words,
                                  const juce::String& accountHome = {});

/** A scrubbed copy: texts scrubbed, members whose names hold a sensitive fragment
    ("token", "uid", "serial", ...; not "..._len") dropped, byte blocks and methods void,
    nesting from level 25 on void. Callers pass depth 1. */
juce::var sanitizeDiagnosticValue (const juce::var& value, const IdentityWords& words, int depth,
                                   const juce::String& accountHome = {});
} // namespace RezovErizo::Wizard

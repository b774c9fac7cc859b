#pragma once

#include "common/links/link_allow_list.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** The judgement of one address an embedded page asked to open outside the
    program. A refusal is final: scheme and host stay as far as they were read. */
struct ExternalUrlVerdict
{
    bool allowed = false;
    juce::String scheme; // lower case; empty until read
    juce::String host;   // https: lower case, no trailing dot; mailto: the mail domain
    juce::String reason; // empty when allowed

    ExternalUrlVerdict& refuse (const juce::String& why);

    /** "scheme=<s> host=<h>: allowed" or "...: refused (<reason>)", "(none)" for an
        empty part. */
    juce::String line() const;
};

/** The link policy: only https addresses whose host is on the allow-list (standard
    port, no user information) and mailto addresses to one mailbox at the allowed
    mail domain, optionally with a subject and a body. Everything else is refused
    with a short reason.

    The check functions are pure functions of their arguments; safe from any thread.
    The opening functions belong on the message thread. */
ExternalUrlVerdict checkExternalUrl (const juce::String& url,
                                     const LinkAllowList& allowList = LinkAllowList::shipped());

/** The mailto part of the policy; verdict holds what was checked so far. */
ExternalUrlVerdict checkMailtoUrl (ExternalUrlVerdict verdict, const juce::String& url,
                                   const LinkAllowList& allowList = LinkAllowList::shipped());

/** The query of a mailto address (the text after its "?"). */
ExternalUrlVerdict checkMailtoHeaders (ExternalUrlVerdict verdict, const juce::String& query);

/** Checks the address, writes the verdict line, and opens the address unchanged with
    the platform's URL opener only when it is allowed. Returns whether it was. */
bool openExternalUrlIfAllowed (const juce::String& url, juce::String& verdictLine);

/** The wizard's entry point: openExternalUrlIfAllowed, and for a refused address the
    warning "WebWizard: external link refused -- " + the verdict line (when a logger
    is given). */
void openExternalLink (const juce::String& url, WizardDebugLogger* logger);
} // namespace RezovErizo::Wizard

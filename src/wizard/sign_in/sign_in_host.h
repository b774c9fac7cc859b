#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the wizard's sign-in (WizardSignIn) reaches of the rest of the wizard: the page,
    the log, the link rule and what follows a sign-in. The page controller implements it.
    Every member is called on the message thread only. */
class SignInHost
{
public:
    /** The delay of the verification page's opening after a device code arrived. */
    static constexpr int browserOpenDelayMs = 1000;

    virtual ~SignInHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    virtual void log (int level, const juce::String& message) = 0;
    /** The link rule's opening, refusals logged as warnings. */
    virtual void openExternalLink (const juce::String& url) = 0;
    /** The account is signed in (by the device flow, the stored session or a check): the
        measurement library and the interrupted-upload offer follow. */
    virtual void afterSignIn() = 0;
};
} // namespace RezovErizo::Wizard

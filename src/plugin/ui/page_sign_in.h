#pragma once

#include "common/auth/device_flow_authenticator.h"

#include <juce_events/juce_events.h>

#include <functional>

class RezovErizoProcessor;

namespace RezovErizo
{
class PageEvents;
class PluginSignIn;

/** The page's sign-in screen as an open editor shows it: the device flow's progress as
    "onAuthStateChanged" events ("codeReceived" with the user code and the address to
    open, which is also handed to the link guard; "polling"; "success"; "error"), and
    the page state pushed again after every change of the session.

    The natives that start, cancel and end a sign-in work with or without an editor;
    the session itself is kept by PluginSignIn.

    Threads: the message thread. Registered with the sign-in from construction to
    destruction. */
class PageSignIn : private Wizard::DeviceFlowAuthenticator::Listener,
                   private juce::ChangeListener
{
public:
    static constexpr const char* authStateEvent = "onAuthStateChanged";

    /** whenNewSignIn, when given, runs after a change of the session that is a new sign-in
        (a sign-in approved here, another account, or signed in where this page last saw no
        one, at its construction included): the account's server calibration list is
        fetched then, and only then for an approved sign-in (the page asks for none).

        Any other change while signed in (a renewed token, this program's or one adopted
        from another program for the same account) runs whenSessionChanged, when given,
        with the access token held while its expiry lies ahead (empty otherwise): it starts only a list the page is owed, one that failed for a cause
        the renewal or the service's return mends. A list after every renewal would loop:
        a download refused with 401 renews the token, and that list would download and
        renew again. */
    PageSignIn (PluginSignIn& signIn, PageEvents& page, std::function<void()> whenNewSignIn,
                std::function<void (const juce::String& heldToken)> whenSessionChanged = {});
    ~PageSignIn() override;

    PageSignIn (const PageSignIn&) = delete;
    PageSignIn& operator= (const PageSignIn&) = delete;

    /** Sends {state, ...extra's properties} as "onAuthStateChanged" while a page is open. */
    static void pushAuthState (PageEvents& page, const juce::String& state, const juce::var& extra);

    //==============================================================================
    // The page's natives (no arguments, no value).

    /** Unloads the calibration, shows "checking" and starts a new sign-in, dropping one
        in progress. */
    static void login (RezovErizoProcessor& processor);
    /** As login, keeping the calibration. */
    static void retryAuth (RezovErizoProcessor& processor);
    /** Ends the sign-in in progress and drops its answers; the page hears nothing. */
    static void cancelAuth (RezovErizoProcessor& processor);
    /** Unloads the calibration and signs out everywhere (auth.dat is deleted). */
    static void logout (RezovErizoProcessor& processor);

private:
    static void startSignIn (RezovErizoProcessor& processor);

    void onDeviceCodeReceived (const Wizard::DeviceFlowAuthenticator::DeviceCodeResponse& code) override;
    void onAuthenticationSucceeded (const Wizard::StoredAuthData& record) override;
    void onAuthenticationFailed (const juce::String& message) override;
    void onPollingAttempt (int attempt, int maxAttempts) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    PluginSignIn& signIn;
    PageEvents& page;
    std::function<void()> whenNewSignIn;
    std::function<void (const juce::String&)> whenSessionChanged;
    bool seenSignedIn = false;     // someone was signed in at the last change
    juce::String seenAccount;      // the e-mail signed in at the last change
    bool signInApproved = false;   // a sign-in succeeded here since the last change
};
} // namespace RezovErizo

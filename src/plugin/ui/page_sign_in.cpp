#include "plugin/ui/page_sign_in.h"

#include "common/auth/authentication_service.h"
#include "common/links/external_link_policy.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "plugin/ui/page_events.h"

namespace RezovErizo
{
PageSignIn::PageSignIn (PluginSignIn& signInToShow, PageEvents& pageToUse, std::function<void()> whenNewSignInToUse,
                        std::function<void (const juce::String&)> whenSessionChangedToUse)
    : signIn (signInToShow),
      page (pageToUse),
      whenNewSignIn (std::move (whenNewSignInToUse)),
      whenSessionChanged (std::move (whenSessionChangedToUse))
{
    // An editor opened on a signed-in session: its first renewed token is no new sign-in.
    seenSignedIn = signIn.isSignedIn();
    if (seenSignedIn)
        seenAccount = signIn.authentication().getSignInRecord().userEmail;
    signIn.deviceFlow().addListener (this);
    signIn.authentication().addChangeListener (this);
}

PageSignIn::~PageSignIn()
{
    signIn.authentication().removeChangeListener (this);
    signIn.deviceFlow().removeListener (this);
}

void PageSignIn::pushAuthState (PageEvents& page, const juce::String& state, const juce::var& extra)
{
    if (! page.isPageOpen())
        return;
    auto* record = new juce::DynamicObject();
    record->setProperty ("state", state);
    if (auto* fields = extra.getDynamicObject())
        for (const auto& field : fields->getProperties())
            record->setProperty (field.name, field.value);
    page.sendEvent (authStateEvent, juce::var (record));
}

//==============================================================================
void PageSignIn::startSignIn (RezovErizoProcessor& processor)
{
    auto& core = processor.core();
    pushAuthState (core.pageEvents, "checking", {});
    auto& flow = core.signIn.deviceFlow();
    flow.abandonAttempt();
    flow.requestDeviceCode();
}

void PageSignIn::login (RezovErizoProcessor& processor)
{
    processor.core().unloadCalibration();
    startSignIn (processor);
}

void PageSignIn::retryAuth (RezovErizoProcessor& processor)
{
    startSignIn (processor);
}

void PageSignIn::cancelAuth (RezovErizoProcessor& processor)
{
    processor.core().signIn.deviceFlow().abandonAttempt();
}

void PageSignIn::logout (RezovErizoProcessor& processor)
{
    auto& core = processor.core();
    core.unloadCalibration();
    core.signIn.authentication().signOut();
    core.pageEvents.pushState();
}

//==============================================================================
void PageSignIn::onDeviceCodeReceived (const Wizard::DeviceFlowAuthenticator::DeviceCodeResponse& code)
{
    const auto address = code.verificationUriComplete.isNotEmpty() ? code.verificationUriComplete : code.verificationUri;
    auto* extra = new juce::DynamicObject();
    extra->setProperty ("userCode", code.userCode);
    extra->setProperty ("verificationUri", address);
    pushAuthState (page, "codeReceived", juce::var (extra));

    // A refused address is not opened: the page shows it for the user to open by hand.
    juce::String verdict;
    if (address.isNotEmpty())
        Wizard::openExternalUrlIfAllowed (address, verdict);
}

void PageSignIn::onAuthenticationSucceeded (const Wizard::StoredAuthData& record)
{
    // PluginSignIn, earlier in the listener list, has saved the session already.
    signInApproved = true;
    auto* extra = new juce::DynamicObject();
    extra->setProperty ("userEmail", record.userEmail);
    extra->setProperty ("userName", record.userName);
    pushAuthState (page, "success", juce::var (extra));
}

void PageSignIn::onAuthenticationFailed (const juce::String& message)
{
    auto* extra = new juce::DynamicObject();
    extra->setProperty ("error", message);
    pushAuthState (page, "error", juce::var (extra));
}

void PageSignIn::onPollingAttempt (int, int)
{
    pushAuthState (page, "polling", {});
}

void PageSignIn::changeListenerCallback (juce::ChangeBroadcaster*)
{
    page.pushState();
    const bool signedIn = signIn.isSignedIn();
    const auto account = signedIn ? signIn.authentication().getSignInRecord().userEmail : juce::String();
    const bool newSignIn = signInApproved || ! seenSignedIn || account != seenAccount;
    seenSignedIn = signedIn;
    seenAccount = account;
    signInApproved = false;
    if (! signedIn)
        return;
    if (newSignIn)
    {
        if (whenNewSignIn != nullptr)
            whenNewSignIn();
    }
    else if (whenSessionChanged != nullptr)
    {
        // A token is usable while its expiry lies ahead, however short its life.
        const auto record = signIn.authentication().getSignInRecord();
        const bool usable = record.accessToken.isNotEmpty() && record.expiryTime > juce::Time::currentTimeMillis() / 1000;
        whenSessionChanged (usable ? record.accessToken : juce::String());
    }
}
} // namespace RezovErizo

#include "plugin/processor/plugin_sign_in.h"

namespace RezovErizo
{
PluginSignIn::~PluginSignIn()
{
    stopTimer();
    service.store (nullptr);
    // The authenticator's listeners and answers go first; the service waits for its workers.
    if (authenticator != nullptr)
        authenticator->removeListener (this);
    authenticator.reset();
    ownedService.reset();
}

void PluginSignIn::createOnceMessageLoopRuns()
{
    juce::MessageManager::callAsync ([weak = juce::WeakReference<PluginSignIn> (this)] {
        if (auto* signIn = weak.get())
            signIn->create();
    });
}

void PluginSignIn::create()
{
    // A worker that asks for the service first makes it, under the same lock as the
    // message thread: exactly one of each object is ever made.
    const std::lock_guard<std::mutex> lock (createMutex);
    if (ownedService == nullptr)
    {
        // Its file check runs from this object's timer, together with the sign-out check.
        ownedService = std::make_unique<Wizard::AuthenticationService>();
        service.store (ownedService.get());
        if (juce::MessageManager::existsAndIsCurrentThread())
            startTimer (storedSignInCheckMs);
        else
            juce::MessageManager::callAsync ([weak = juce::WeakReference<PluginSignIn> (this)] {
                if (auto* signIn = weak.get())
                    signIn->startTimer (storedSignInCheckMs);
            });
    }
    if (authenticator == nullptr)
    {
        authenticator = std::make_unique<Wizard::DeviceFlowAuthenticator> (nullptr);
        // First in the list: the session is saved before an editor hears of the success.
        authenticator->addListener (this);
    }
}

Wizard::AuthenticationService& PluginSignIn::authentication()
{
    create();
    const std::lock_guard<std::mutex> lock (createMutex);
    return *ownedService;
}

Wizard::DeviceFlowAuthenticator& PluginSignIn::deviceFlow()
{
    create();
    const std::lock_guard<std::mutex> lock (createMutex);
    return *authenticator;
}

void PluginSignIn::checkStoredSignIn()
{
    auto& session = authentication();
    session.timerCallback();
    // The service's own check keeps a session whose file is gone until its next refresh;
    // the page shows the sign-out of another program at once.
    session.adoptSignOutIfFileGone();
}

void PluginSignIn::timerCallback()
{
    checkStoredSignIn();
}

void PluginSignIn::onAuthenticationSucceeded (const Wizard::StoredAuthData& record)
{
    authentication().adoptSignIn (record);
}

bool PluginSignIn::isSignedIn() const noexcept
{
    const auto* s = service.load();
    return s != nullptr && s->isSignedIn();
}

void PluginSignIn::resetRefreshRetries()
{
    if (auto* s = service.load())
        s->resetRefreshRetries();
}
} // namespace RezovErizo

#include "plugin/processor/plugin_sign_in.h"

namespace RezovErizo
{
PluginSignIn::~PluginSignIn()
{
    service.store (nullptr);
    // The authenticator's listeners and answers go first; the service waits for its workers.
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
    if (ownedService == nullptr)
    {
        ownedService = std::make_unique<Wizard::AuthenticationService>();
        ownedService->startTimer (Wizard::AuthenticationService::authFilePollIntervalMs);
        service.store (ownedService.get());
    }
    if (authenticator == nullptr)
        authenticator = std::make_unique<Wizard::DeviceFlowAuthenticator> (nullptr);
}

Wizard::AuthenticationService& PluginSignIn::authentication()
{
    create();
    return *ownedService;
}

Wizard::DeviceFlowAuthenticator& PluginSignIn::deviceFlow()
{
    create();
    return *authenticator;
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

/*
 * Keeps one process-wide client identity behind a mutex and derives the request header value and
 * the JSON body fields from it. Readers get copies, so no lock is held while texts are built.
 */
#include "common/network/client_identity.h"

#include <mutex>

namespace RezovErizo::Wizard
{
namespace
{
struct IdentityStore
{
    std::mutex mutex;
    ClientIdentity identity;
};

IdentityStore& store()
{
    // Created on the first call; C++ makes this initialisation thread-safe.
    static IdentityStore instance;
    return instance;
}
} // namespace

ClientIdentity clientIdentity()
{
    std::lock_guard<std::mutex> guard (store().mutex);
    return store().identity;
}

void setClientIdentity (const ClientIdentity& identity)
{
    std::lock_guard<std::mutex> guard (store().mutex);
    store().identity = identity;
}

juce::String makeClientIdentifier (const juce::String& product, const juce::String& version)
{
    return product + "_" + clientPlatform + "_" + version;
}

juce::String clientHeaderValue()
{
    // One copy supplies all three parts, so a concurrent setClientIdentity cannot mix two
    // identities.
    const auto identity = clientIdentity();
    return makeClientIdentifier (identity.product, identity.version) + identity.variantTag;
}

void addClientIdentityFields (juce::DynamicObject& body)
{
    body.setProperty ("client_product", clientIdentity().product);
    body.setProperty ("client_platform", clientPlatform);
}
} // namespace RezovErizo::Wizard

#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Platform
{
/** The desktop session's Secret Service: the org.freedesktop.secrets D-Bus service
    that GNOME Keyring, KWallet and KeePassXC provide, reached through libsecret. It
    keeps secrets encrypted under the user's login, as the Keychain does on macOS.

    A session offers one only where it announces a session bus
    (DBUS_SESSION_BUS_ADDRESS, or the bus socket in $XDG_RUNTIME_DIR): no bus is ever
    launched for it. Each call blocks for a D-Bus round trip, and for as long as the
    service waits for the user when it must first unlock its collection.

    Plain functions; safe from any thread. */

/** One stored secret: found by its schema and one attribute. */
struct SecretItem
{
    juce::String schema;         // a reverse-domain name, e.g. "com.rezoverizo.SignInKey"
    juce::String attributeName;
    juce::String attributeValue;
    juce::String label;          // what the service's own tools show for it
};

enum class SecretLookup
{
    found,
    absent,      // the service answered that it holds no such item
    unavailable, // no session bus, no service on it, or the service refused
};

/** True when the session announces a bus on which a Secret Service could run. */
bool sessionOffersSecretService();

/** Looks the item up; its text goes to `secret` when found. */
SecretLookup lookupSecret (const SecretItem& item, juce::String& secret);

/** Stores (or replaces) the item's text in the default collection; false when the
    service is unavailable or refused. */
bool storeSecret (const SecretItem& item, const juce::String& secret);
} // namespace RezovErizo::Platform

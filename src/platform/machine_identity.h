#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

namespace RezovErizo::Platform
{
/** Who and where this program runs: the machine's identifier and the running
    account's names. On macOS these come from IOKit's platform UUID and
    NSUserName / NSFullUserName; here from the systemd machine id and the
    password database.

    All functions are safe from any thread. The two seams below exist so that
    tests can stand in another machine or account; programs never set them. */

/** The machine identifier: the first line of /etc/machine-id, or of
    /var/lib/dbus/machine-id when the first is missing or empty, with white space
    trimmed; the empty text when neither holds one. */
juce::String platformUuid();

/** This computer and account as one stable text: the machine identifier and the
    effective user id joined by ":" (another account on one computer gets another
    text). Empty when the machine has no identifier. */
juce::String machineIdentity();

/** The account's login name (`pw_name` of the effective user); empty when unknown. */
juce::String userName();

/** The account's full name: the first comma-separated field of the GECOS entry of
    the effective user; empty when the entry has none. */
juce::String fullUserName();

/** Replaces the files platformUuid() reads, in order; an empty list restores
    /etc/machine-id and /var/lib/dbus/machine-id. */
void setMachineIdFiles (const juce::Array<juce::File>& files);

/** One password-database entry as userName() and fullUserName() use it. */
struct AccountEntry
{
    juce::String name;
    juce::String gecos;
};

/** Replaces the password-database lookup of the effective user; an empty function
    restores the real lookup. A lookup that returns nothing means "no entry". */
void setAccountLookup (std::function<std::optional<AccountEntry>()> lookup);
} // namespace RezovErizo::Platform

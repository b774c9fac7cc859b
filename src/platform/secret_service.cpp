/*
 * Looks up and stores one text per item in the session's Secret Service through libsecret's
 * blocking calls. Both operations first ask sessionOffersSecretService and give up before touching
 * libsecret when no bus is announced. Then they build a Schema from the item, whose strings must
 * outlive the call.
 */
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace RezovErizo::Platform
{
namespace
{
/** libsecret's description of the item's schema, and the texts it points to. */
struct Schema
{
    // schema holds raw pointers into this object's own strings, so a copy would still point into
    // the original; use it where it was built.
    explicit Schema (const SecretItem& item)
        : name (item.schema.toStdString()), attribute (item.attributeName.toStdString()),
          value (item.attributeValue.toStdString())
    {
        schema.name = name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = { attribute.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING };
        // A null name ends the attribute list.
        schema.attributes[1] = { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING };
    }

    std::string name, attribute, value;
    SecretSchema schema {};
};

void release (GError* error)
{
    if (error != nullptr)
        g_error_free (error);
}
} // namespace

bool sessionOffersSecretService()
{
    if (const char* address = std::getenv ("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != 0)
        return true;

    const char* runtime = std::getenv ("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == 0)
        return false;

    // stat follows links, so a link to the socket counts as well.
    struct stat info {};
    return ::stat ((std::string (runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK (info.st_mode);
}

SecretLookup lookupSecret (const SecretItem& item, juce::String& secret)
{
    if (! sessionOffersSecretService())
        return SecretLookup::unavailable;

    const Schema schema (item);
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync (&schema.schema, nullptr, &error, schema.attribute.c_str(),
                                                schema.value.c_str(), nullptr);

    // A null result alone is ambiguous: with an error the service could not be asked, without one
    // it holds no such item. `secret` is written only when the item is found.
    if (error != nullptr)
    {
        release (error);
        if (found != nullptr)
            secret_password_free (found);
        return SecretLookup::unavailable;
    }

    if (found == nullptr)
        return SecretLookup::absent;

    secret = juce::String::fromUTF8 (found);
    secret_password_free (found); // wipes the copy
    return SecretLookup::found;
}

bool storeSecret (const SecretItem& item, const juce::String& secret)
{
    if (! sessionOffersSecretService())
        return false;

    const Schema schema (item);
    GError* error = nullptr;
    const auto stored = secret_password_store_sync (&schema.schema, SECRET_COLLECTION_DEFAULT, item.label.toRawUTF8(),
                                                    secret.toRawUTF8(), nullptr, &error, schema.attribute.c_str(),
                                                    schema.value.c_str(), nullptr);
    // Worked out before release frees the error.
    const bool ok = stored && error == nullptr;
    release (error);
    return ok;
}
} // namespace RezovErizo::Platform

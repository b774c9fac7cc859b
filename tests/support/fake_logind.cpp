// A stand-in for logind on a private D-Bus bus: owns "org.freedesktop.login1" and, for
// each line on standard input, emits PrepareForSleep from "/org/freedesktop/login1":
// "sleep" emits true, "wake" false. Prints "ready" once it owns the name; ends at the
// end of its input.
//   fake_logind BUS_ADDRESS

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: fake_logind BUS_ADDRESS\n");
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync (
        argv[1], static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                    | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr)
    {
        std::fprintf (stderr, "fake_logind: %s\n", error->message);
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync (
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new ("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE ("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply == nullptr)
    {
        std::fprintf (stderr, "fake_logind: %s\n", error->message);
        return 1;
    }
    g_variant_get (reply, "(u)", &result);
    g_variant_unref (reply);
    if (result != 1)
    {
        std::fprintf (stderr, "fake_logind: the name is taken (%u)\n", result);
        return 1;
    }
    std::printf ("ready\n");
    std::fflush (stdout);

    std::string line;
    while (std::getline (std::cin, line))
    {
        if (line != "sleep" && line != "wake")
            continue;
        g_dbus_connection_emit_signal (bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", g_variant_new ("(b)", line == "sleep"), &error);
        g_dbus_connection_flush_sync (bus, nullptr, nullptr);
        std::printf ("sent %s\n", line.c_str());
        std::fflush (stdout);
    }
    g_object_unref (bus);
    return 0;
}

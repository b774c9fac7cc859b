/*
 * Forwards logind's PrepareForSleep signal to the stored callback from a thread that runs its own
 * GLib main loop. The constructor connects to the bus, subscribes and then starts the thread;
 * without a bus it returns early, and the destructor then has nothing to undo. The subscription
 * holds the address of the callback member as its user data, so the watcher must not move while it
 * is subscribed. Teardown runs in a fixed order: unsubscribe, quit the loop, join the thread, then
 * release the GLib objects.
 */
#include "platform/sleep_wake_watcher.h"

#include <gio/gio.h>

namespace RezovErizo::Platform
{
struct SleepWakeWatcher::Glib
{
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
};

namespace
{
void prepareForSleep (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer userData)
{
    // g_variant_get needs a format that matches the value's type, so a signal with another
    // signature is dropped before unpacking.
    if (! g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(b)")))
        return;
    // The "b" format writes a gboolean, which is int-sized; a C++ bool here would be overrun.
    gboolean goingToSleep = FALSE;
    g_variant_get (parameters, "(b)", &goingToSleep);
    (*static_cast<std::function<void (bool)>*> (userData)) (goingToSleep != FALSE);
}

gboolean quitLoop (gpointer loop)
{
    g_main_loop_quit (static_cast<GMainLoop*> (loop));
    return G_SOURCE_REMOVE;
}
} // namespace

SleepWakeWatcher::SleepWakeWatcher (std::function<void (bool)> onSleepOrWake)
    : callback (std::move (onSleepOrWake)), glib (std::make_unique<Glib>())
{
    // A connection of our own: the shared one would end the process when the bus goes.
    GError* error = nullptr;
    auto* address = g_dbus_address_get_for_bus_sync (G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address != nullptr)
    {
        glib->bus = g_dbus_connection_new_for_address_sync (
            address, static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                        | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free (address);
    }
    // Frees the error of whichever step failed, the address lookup or the connection; the second
    // runs only if the first set none.
    g_clear_error (&error);
    if (glib->bus == nullptr)
        return;
    g_dbus_connection_set_exit_on_close (glib->bus, FALSE);

    // The signal is delivered in the context that was the thread's default when subscribing.
    glib->context = g_main_context_new();
    g_main_context_push_thread_default (glib->context);
    glib->subscription = g_dbus_connection_signal_subscribe (
        glib->bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, prepareForSleep, &callback, nullptr);
    g_main_context_pop_thread_default (glib->context);

    glib->loop = g_main_loop_new (glib->context, FALSE);
    loopThread = std::thread ([context = glib->context, loop = glib->loop] {
        g_main_context_push_thread_default (context);
        g_main_loop_run (loop);
        g_main_context_pop_thread_default (context);
    });
    watching = glib->subscription != 0;
}

SleepWakeWatcher::~SleepWakeWatcher()
{
    if (glib->bus == nullptr)
        return;
    if (glib->subscription != 0)
        g_dbus_connection_signal_unsubscribe (glib->bus, glib->subscription);
    // Quit from inside the loop, so that a quit before the loop runs is not lost.
    g_main_context_invoke (glib->context, quitLoop, glib->loop);
    // The thread works on plain copies of the context and loop pointers, so it must end before
    // either is released.
    loopThread.join();
    g_main_loop_unref (glib->loop);
    g_dbus_connection_close_sync (glib->bus, nullptr, nullptr);
    // No thread runs this context any more, so what is still ready on it is dispatched here,
    // without blocking.
    while (g_main_context_iteration (glib->context, FALSE)) {}
    g_main_context_unref (glib->context);
    g_object_unref (glib->bus);
}
} // namespace RezovErizo::Platform

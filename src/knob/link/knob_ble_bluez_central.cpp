/*
 * Drives Bluetooth LE knobs through BlueZ over a private D-Bus connection. A cache of adapter,
 * devices and characteristics is filled once from BlueZ's object list and then kept current by
 * signals; queries are answered from it, while orders become asynchronous method calls issued on
 * the object's own GLib loop thread. Replies and cache changes reach the delegate only through the
 * post function. One mutex guards the cache and is released before anything is posted or called,
 * as replies and follow-up steps take it themselves. makeBluezCentral checks the bus and BlueZ
 * first and hands the connection to the central.
 */
#include "knob/link/knob_ble_bluez_central.h"

#include "common/text/hex_digit.h"
#include "common/threads/sanitizer_handoff.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <strings.h>

namespace RezovErizo
{
namespace
{
constexpr const char* bluez = "org.bluez";
// Bounds the method calls to BlueZ, the blocking first load included. A call that passes 30
// seconds ends with an error, so a Connect that takes longer reaches the delegate as
// connectFailed.
constexpr int callTimeoutMs = 30000;
/** Orskel's own pairing agent, registered with BlueZ only while a pair order runs. */
constexpr const char* agentPath = "/com/rezoverizo/orskel/agent";
// GLib checks incoming agent calls against these signatures before onAgentCall sees them, so the
// argument types here and the formats unpacked there must change together: RequestConfirmation's o
// and u are read there with "(&ou)".
constexpr const char* agentXml =
    "<node><interface name='org.bluez.Agent1'>"
    "<method name='Release'/>"
    "<method name='RequestPinCode'><arg type='o' direction='in'/><arg type='s' direction='out'/></method>"
    "<method name='DisplayPinCode'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='RequestPasskey'><arg type='o' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='DisplayPasskey'><arg type='o' direction='in'/><arg type='u' direction='in'/><arg type='q' direction='in'/></method>"
    "<method name='RequestConfirmation'><arg type='o' direction='in'/><arg type='u' direction='in'/></method>"
    "<method name='RequestAuthorization'><arg type='o' direction='in'/></method>"
    "<method name='AuthorizeService'><arg type='o' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='Cancel'/>"
    "</interface></node>";

/** "AA:BB:CC:DD:EE:FF" of a 48-bit address, byte 0 (most significant) first. */
std::string addressText (uint64_t address48)
{
    // 17 characters and the NUL. Each shift brings one byte down and the mask drops the rest:
    // 0x010203040506 gives "01:02:03:04:05:06", and bits above the 48th do not show.
    char text[18];
    std::snprintf (text, sizeof (text), "%02X:%02X:%02X:%02X:%02X:%02X", unsigned (address48 >> 40) & 0xFF,
                   unsigned (address48 >> 32) & 0xFF, unsigned (address48 >> 24) & 0xFF, unsigned (address48 >> 16) & 0xFF,
                   unsigned (address48 >> 8) & 0xFF, unsigned (address48) & 0xFF);
    return text;
}

int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// UUIDs go into the cache in lower case, and the service and characteristic arguments are lowered
// before they are compared with it. The cast keeps std::tolower from getting a negative value,
// which it does not allow.
std::string lower (std::string text)
{
    for (auto& c : text)
        c = static_cast<char> (std::tolower (static_cast<unsigned char> (c)));
    return text;
}

/** What a failed BlueZ call means to the carrier: an ATT code where BlueZ gives one. */
KnobBleError errorOf (GError* error)
{
    if (error == nullptr)
        return {};
    const std::string message = error->message != nullptr ? error->message : "";
    KnobBleError out { "org.bluez.Error", 0 };
    // An explicit code in the text wins: the prefix searched for is 13 characters long, so strtol
    // starts at the hex digits, and "ATT error: 0x0e" gives 14. Otherwise the D-Bus error name,
    // which GLib puts into the message, is mapped to ATT 5 (insufficient authentication) or 2
    // (read not permitted); anything else keeps the general BlueZ domain with code 0.
    if (const auto at = message.find ("ATT error: 0x"); at != std::string::npos)
        out = { KnobBleError::attDomain, static_cast<int> (std::strtol (message.c_str() + at + 13, nullptr, 16)) };
    else if (message.find ("NotAuthorized") != std::string::npos)
        out = { KnobBleError::attDomain, 5 };
    else if (message.find ("NotPermitted") != std::string::npos)
        out = { KnobBleError::attDomain, 2 };
    return out;
}

class BluezCentral : public KnobBleCentral
{
public:
    BluezCentral (GDBusConnection* connection, KnobBleCentralDelegate& d, KnobBlePost p)
        : bus (connection), delegate (d), post (std::move (p)), context (g_main_context_new()),
          loop (g_main_loop_new (context, FALSE))
    {
        // GDBus delivers signals and agent calls in the context that is the thread default at the
        // time of subscribing. With this one pushed they arrive on the loop's thread, though the
        // subscribing is done on the constructor's thread.
        g_main_context_push_thread_default (context);
        signals.push_back (g_dbus_connection_signal_subscribe (bus, bluez, "org.freedesktop.DBus.Properties",
                                                               "PropertiesChanged", nullptr, nullptr,
                                                               G_DBUS_SIGNAL_FLAGS_NONE, &BluezCentral::onSignal,
                                                               this, nullptr));
        signals.push_back (g_dbus_connection_signal_subscribe (bus, bluez, "org.freedesktop.DBus.ObjectManager",
                                                               nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               &BluezCentral::onSignal, this, nullptr));
        if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml (agentXml, nullptr))
        {
            static const GDBusInterfaceVTable table { &BluezCentral::onAgentCall, nullptr, nullptr, {} };
            // Only exported here; BlueZ learns of the path when pairDevice registers it. On
            // failure the id is 0, and pairDevice then starts nothing.
            agentObject = g_dbus_connection_register_object (bus, agentPath, node->interfaces[0], &table, this, nullptr, nullptr);
            g_dbus_node_info_unref (node);
        }
        g_main_context_pop_thread_default (context);
        // Subscribed first, loaded second: a change that comes during the load waits in the
        // context until the thread below runs it, so nothing falls between the snapshot and the
        // signals.
        loadObjects();
        thread = std::thread ([this] {
            g_main_context_push_thread_default (context);
            g_main_loop_run (loop);
            g_main_context_pop_thread_default (context);
        });
    }

    ~BluezCentral() override
    {
        {
            // Set before anything is torn down: signal handlers and call replies that come up from
            // now on see it and leave the delegate alone.
            std::lock_guard<std::mutex> hold (lock);
            closing = true;
        }
        for (auto id : signals)
            g_dbus_connection_signal_unsubscribe (bus, id);
        if (agentObject != 0)
            g_dbus_connection_unregister_object (bus, agentObject);
        // Ends the calls still in flight now instead of after their timeout; their callbacks run
        // either in the loop or in the drain after the join.
        g_cancellable_cancel (cancellable);
        // Quit from inside the loop: a quit called before the thread has entered
        // g_main_loop_run would be forgotten there, and the join would wait for ever.
        GSource* quit = g_idle_source_new();
        g_source_set_callback (
            quit,
            [] (gpointer running) -> gboolean {
                g_main_loop_quit (static_cast<GMainLoop*> (running));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach (quit, context);
        g_source_unref (quit);
        thread.join();
        // Each pending call owns heap data that its callback frees, so the context is run until it
        // has nothing ready; closing keeps the replies themselves from being called.
        while (g_main_context_iteration (context, FALSE)) // the cancelled calls' callbacks
        {
        }
        g_object_unref (cancellable);
        g_main_loop_unref (loop);
        g_main_context_unref (context);
        g_dbus_connection_flush_sync (bus, nullptr, nullptr); // a removal asked for just before
        g_dbus_connection_close_sync (bus, nullptr, nullptr);
        g_object_unref (bus);
    }

    bool hasAdapter()
    {
        std::lock_guard<std::mutex> hold (lock);
        return ! adapterPath.empty();
    }

    void powerOn()
    {
        // The path is copied and the lock let go before the call. The reply is not looked at: a
        // successful switch comes back as a Powered change and reaches the delegate as
        // centralStateChanged.
        std::string path;
        {
            std::lock_guard<std::mutex> hold (lock);
            path = adapterPath;
        }
        if (path.empty())
            return;
        call (path, "org.freedesktop.DBus.Properties", "Set",
              g_variant_new ("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean (TRUE)), nullptr);
    }

    uint64_t adapterAddress (bool& random) const override
    {
        std::lock_guard<std::mutex> hold (lock);
        random = adapterRandom;
        // Each hex digit shifts in four bits, so "AA:BB:CC:DD:EE:FF" becomes 0xAABBCCDDEEFF.
        // Exactly 12 digits count as an address; an empty text, as before any adapter was read, or
        // a wrong character gives 0. random is set in either case.
        uint64_t address = 0;
        unsigned parts = 0;
        for (const char c : adapterAddressText)
        {
            if (c == ':')
                continue;
            const int digit = hexDigitValue (c);
            if (digit < 0)
                return 0;
            address = (address << 4) | static_cast<uint64_t> (digit);
            ++parts;
        }
        return parts == 12 ? address : 0;
    }

    int radioState() const override
    {
        std::lock_guard<std::mutex> hold (lock);
        if (adapterPath.empty())
            return KnobBleRadio::unsupported;
        return powered ? KnobBleRadio::poweredOn : KnobBleRadio::poweredOff;
    }

    void scan (const std::string& service) override
    {
        std::string path;
        std::vector<std::string> seen;
        {
            std::lock_guard<std::mutex> hold (lock);
            path = adapterPath;
            scanning = true;
            scanService = lower (service);
            // Devices already in the cache would be reported only at their next change of UUIDs or
            // RSSI, so they are gathered here and reported as discovered below, once the lock is
            // free.
            for (auto& [devicePath, device] : devices)
                if (device.services.count (scanService) != 0)
                    seen.push_back (device.id);
        }
        GVariantBuilder filter;
        g_variant_builder_init (&filter, G_VARIANT_TYPE ("a{sv}"));
        // The filter goes out before StartDiscovery and limits it to low energy devices that offer
        // the service. g_variant_new takes over the builder's content, which therefore needs no
        // clearing.
        const gchar* uuids[] = { scanService.c_str(), nullptr };
        g_variant_builder_add (&filter, "{sv}", "UUIDs", g_variant_new_strv (uuids, 1));
        g_variant_builder_add (&filter, "{sv}", "Transport", g_variant_new_string ("le"));
        call (path, "org.bluez.Adapter1", "SetDiscoveryFilter", g_variant_new ("(a{sv})", &filter), nullptr);
        call (path, "org.bluez.Adapter1", "StartDiscovery", nullptr, nullptr);
        for (auto& id : seen)
            report ([id] (KnobBleCentralDelegate& d) { d.discovered (id); });
    }

    void stopScan() override
    {
        std::string path;
        {
            std::lock_guard<std::mutex> hold (lock);
            path = adapterPath;
            // From here takeProperties reports no more discoveries, even while BlueZ is still
            // finishing the scan.
            scanning = false;
        }
        call (path, "org.bluez.Adapter1", "StopDiscovery", nullptr, nullptr);
    }

    bool isScanning() const override
    {
        std::lock_guard<std::mutex> hold (lock);
        return scanning;
    }

    void connect (const std::string& id) override
    {
        // An id that is not in the cache ends here without a report to the delegate. Otherwise the
        // reply to Connect decides between connected and connectFailed; a later loss of the link
        // comes as a Connected property change instead.
        const auto path = pathOf (id);
        if (path.empty())
            return;
        call (path, "org.bluez.Device1", "Connect", nullptr, [this, id] (GVariant*, GError* error) {
            if (error != nullptr)
            {
                const auto why = errorOf (error);
                report ([id, why] (KnobBleCentralDelegate& d) { d.connectFailed (id, why); });
            }
            else
                report ([id] (KnobBleCentralDelegate& d) { d.connected (id); });
        });
    }

    std::string peripheralWithAddress (uint64_t address48) const override
    {
        std::lock_guard<std::mutex> hold (lock);
        const auto path = pathOfAddressLocked (address48);
        return path.empty() ? std::string() : devices.at (path).id;
    }

    void forgetDevice (uint64_t address48) override
    {
        std::string adapter, device;
        {
            std::lock_guard<std::mutex> hold (lock);
            adapter = adapterPath;
            device = pathOfAddressLocked (address48);
        }
        // Sent at once and wanting no reply, so that a carrier stopping right after the
        // order (the knob was the last one Tilmet knew) cannot cancel it.
        if (! adapter.empty() && ! device.empty())
            g_dbus_connection_call (bus, bluez, adapter.c_str(), "org.bluez.Adapter1", "RemoveDevice",
                                    g_variant_new ("(o)", device.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs,
                                    nullptr, nullptr, nullptr);
    }

    void pairDevice (uint64_t address48, uint32_t passkey, uint16_t windowMs) override
    {
        std::string device, id;
        {
            std::lock_guard<std::mutex> hold (lock);
            device = pathOfAddressLocked (address48);
            if (device.empty() || agentObject == 0)
                return;
            id = devices.at (device).id;
            pairingDevice = device;
            pairingPasskey = passkey;
            // At a steady clock of 1000000 ms a window of 30000 ends at 1030000; the agent still
            // answers at that millisecond and refuses from the next. windowMs has 16 bits, so a
            // window is at most 65535 ms long.
            pairingUntilMs = steadyNowMs() + windowMs;
        }
        // The agent answers BlueZ's passkey request for this device only while the window
        // runs; it is registered for the pairing and let go once it ends.
        call ("/org/bluez", "org.bluez.AgentManager1", "RegisterAgent", g_variant_new ("(os)", agentPath, "KeyboardDisplay"),
              [this, device, id] (GVariant*, GError*) {
                  // Sent from the reply to RegisterAgent, so that BlueZ has dealt with the agent
                  // before pairing makes it ask for a passkey.
                  call (device, "org.bluez.Device1", "Pair", nullptr, [this, id] (GVariant*, GError* error) {
                      {
                          // The passkey lives no longer than the pairing.
                          std::lock_guard<std::mutex> hold (lock);
                          pairingDevice.clear();
                          pairingPasskey = 0;
                          pairingUntilMs = 0;
                      }
                      // Runs after success, failure and timeout alike, so the agent stays
                      // registered no longer than the Pair call; only during destruction are
                      // replies skipped.
                      call ("/org/bluez", "org.bluez.AgentManager1", "UnregisterAgent", g_variant_new ("(o)", agentPath), nullptr);
                      if (error == nullptr) // bonded: the policy tries the knob again
                          report ([id] (KnobBleCentralDelegate& d) { d.discovered (id); });
                  });
              });
    }

    void cancelConnection (const std::string& id) override
    {
        const auto path = pathOf (id);
        if (! path.empty())
            call (path, "org.bluez.Device1", "Disconnect", nullptr, nullptr);
    }

    std::vector<std::string> retrieveConnected (const std::string& service) override
    {
        std::lock_guard<std::mutex> hold (lock);
        std::vector<std::string> out;
        for (auto& [path, device] : devices)
            if (device.connected && device.services.count (lower (service)) != 0)
                out.push_back (device.id);
        return out;
    }

    std::vector<std::string> retrieveKnown (const std::vector<std::string>& ids) override
    {
        std::lock_guard<std::mutex> hold (lock);
        std::vector<std::string> out;
        for (auto& [path, device] : devices)
            if (std::find (ids.begin(), ids.end(), device.id) != ids.end())
                out.push_back (device.id);
        return out;
    }

    bool isConnected (const std::string& id) const override
    {
        std::lock_guard<std::mutex> hold (lock);
        for (auto& [path, device] : devices)
            if (device.id == id)
                return device.connected;
        return false;
    }

    void discoverServices (const std::string& id, const std::string&) override
    {
        // With services already resolved there may be no further property change to wait for, so
        // the answer comes from the cache. Otherwise the id waits in awaitingServices until
        // takeProperties sees ServicesResolved true. reportServices takes the lock itself and must
        // be called outside the block.
        bool resolved = false;
        {
            std::lock_guard<std::mutex> hold (lock);
            for (auto& [path, device] : devices)
                if (device.id == id)
                {
                    resolved = device.servicesResolved;
                    if (! resolved)
                        awaitingServices.insert (id);
                }
        }
        if (resolved)
            reportServices (id);
    }

    void readValue (const std::string& id, const std::string& characteristic) override
    {
        const auto path = characteristicPath (id, characteristic);
        GVariantBuilder options;
        g_variant_builder_init (&options, G_VARIANT_TYPE ("a{sv}"));
        call (path, "org.bluez.GattCharacteristic1", "ReadValue", g_variant_new ("(a{sv})", &options),
              [this, id, characteristic] (GVariant* result, GError* error) {
                  // The reply is a tuple holding one byte array, hence child 0, whose reference
                  // bytesOf releases. On failure value stays empty and why tells the reason; the
                  // delegate gets both through valueUpdated, the same way as a notification.
                  std::vector<uint8_t> value;
                  if (result != nullptr)
                      value = bytesOf (g_variant_get_child_value (result, 0), true);
                  const auto why = errorOf (error);
                  report ([id, characteristic, value, why] (KnobBleCentralDelegate& d) {
                      d.valueUpdated (id, characteristic, value, why);
                  });
              });
    }

    void setNotify (const std::string& id, const std::string& characteristic, bool on) override
    {
        const auto path = characteristicPath (id, characteristic);
        {
            // Entered before StartNotify is sent, because the first value may arrive ahead of the
            // reply and takeProperties passes on only values of paths in the set. When switching
            // off, the path leaves first, so values stop at once.
            std::lock_guard<std::mutex> hold (lock);
            if (on)
                notifying.insert (path);
            else
                notifying.erase (path);
        }
        call (path, "org.bluez.GattCharacteristic1", on ? "StartNotify" : "StopNotify", nullptr,
              [this, id, characteristic, on] (GVariant*, GError* error) {
                  // A failed StartNotify is reported as off together with its error; StopNotify is
                  // reported as off whatever its outcome.
                  const auto why = errorOf (error);
                  report ([id, characteristic, on, why] (KnobBleCentralDelegate& d) {
                      d.notifyStateChanged (id, characteristic, on && ! why.any(), why);
                  });
              });
    }

    void write (const std::string& id, const std::string& characteristic, const std::vector<uint8_t>& value,
                bool withResponse) override
    {
        const auto path = characteristicPath (id, characteristic);
        GVariantBuilder options;
        g_variant_builder_init (&options, G_VARIANT_TYPE ("a{sv}"));
        g_variant_builder_add (&options, "{sv}", "type", g_variant_new_string (withResponse ? "request" : "command"));
        // Copies the bytes, so value need not outlive this method although the call may be made
        // later on the loop's thread.
        GVariant* bytes = g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
        call (path, "org.bluez.GattCharacteristic1", "WriteValue", g_variant_new ("(@aya{sv})", bytes, &options),
              [this, id, characteristic] (GVariant*, GError* error) {
                  if (error == nullptr)
                      return;
                  const auto why = errorOf (error);
                  report ([id, characteristic, why] (KnobBleCentralDelegate& d) { d.wrote (id, characteristic, why); });
              });
    }

    size_t maximumWriteLength (const std::string& id, bool) const override
    {
        std::lock_guard<std::mutex> hold (lock);
        const auto devicePath = pathOfLocked (id);
        // ATT puts three bytes before the data of a write, so an MTU of 247 leaves 244. An unknown
        // MTU is kept as 0 and gives 20, as does a device whose write characteristic is not in the
        // cache.
        for (auto& [path, c] : characteristics)
            if (c.device == devicePath && c.uuid == KnobBleUuid::writeChar)
                return c.mtu > 3 ? c.mtu - 3u : 20u; // no MTU known: the default ATT MTU of 23
        return 20;
    }

private:
    // What the cache holds of one BlueZ device, under its object path in devices. Property changes
    // bring only some fields at a time, so the rest keep their last value. id is worked out once,
    // when the address is first known, and stays the same while the record lives.
    struct Device
    {
        std::string id;
        std::string address;
        bool connected = false;
        bool servicesResolved = false;
        bool paired = false;
        std::set<std::string> services;
    };
    // One GATT characteristic, under its object path in characteristics. device is the path of the
    // owning device, not its id, and an mtu of 0 means that BlueZ has not given one.
    struct Characteristic
    {
        std::string device;
        std::string uuid;
        std::set<std::string> flags;
        uint16_t mtu = 0;
    };
    using Reply = std::function<void (GVariant* result, GError* error)>;

    // The closure holds the delegate, not this object, so a report already posted can still run
    // after the central is gone; the delegate must then still exist. Called without the lock,
    // since what post does with the closure is up to its owner.
    void report (std::function<void (KnobBleCentralDelegate&)> call)
    {
        post ([&target = delegate, call = std::move (call)] { call (target); });
    }

    static std::vector<uint8_t> bytesOf (GVariant* value, bool unref)
    {
        gsize length = 0;
        const auto* data = static_cast<const uint8_t*> (g_variant_get_fixed_array (value, &length, 1));
        std::vector<uint8_t> out (data, data + length);
        if (unref)
            g_variant_unref (value);
        return out;
    }

    /** Issues a call on the loop's thread, so that its reply comes there. */
    void call (const std::string& path, const char* interface, const char* method, GVariant* parameters, Reply reply)
    {
        if (path.empty())
        {
            // A path is empty when the device, characteristic or adapter is not in the cache. The
            // call is dropped and reply is not called; sinking the floating parameters before the
            // unref frees them.
            if (parameters != nullptr)
                g_variant_unref (g_variant_ref_sink (parameters));
            return;
        }
        // Owns copies of everything the call needs, since it may start later on another thread,
        // when the arguments of this function are gone.
        struct Pending
        {
            BluezCentral* self;
            std::string path;
            std::string interface, method;
            GVariant* parameters;
            Reply reply;
        };
        auto* pending = new Pending { this, path, interface, method,
                                      parameters != nullptr ? g_variant_ref_sink (parameters) : nullptr, std::move (reply) };
        handOff (pending); // made here, used on the context's thread
        // Runs the function at once when already inside the loop, as for the Pair call made in a
        // reply, and otherwise queues it there. Queued calls have the same priority and so start
        // in the order they were made, which scan needs for its filter.
        g_main_context_invoke_full (
            context, G_PRIORITY_DEFAULT,
            [] (gpointer data) -> gboolean {
                takeHandOff (data);
                auto* p = static_cast<Pending*> (data);
                g_dbus_connection_call (
                    p->self->bus, bluez, p->path.c_str(), p->interface.c_str(), p->method.c_str(), p->parameters,
                    nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, p->self->cancellable,
                    [] (GObject* source, GAsyncResult* result, gpointer data) {
                        // GDBus calls back once for each call, also after a cancel or timeout, so
                        // this is the one place that frees Pending.
                        std::unique_ptr<Pending> p (static_cast<Pending*> (data));
                        GError* error = nullptr;
                        GVariant* out = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, &error);
                        bool closing;
                        {
                            // Read under the lock but used after its release: a reply may take the
                            // lock itself, as the one to Pair does, and std::mutex cannot be taken
                            // twice by one thread.
                            std::lock_guard<std::mutex> hold (p->self->lock);
                            closing = p->self->closing;
                        }
                        // Result and error are only lent to the reply, which has to copy what it
                        // wants to keep; both are freed right after it.
                        if (! closing && p->reply)
                            p->reply (out, error);
                        if (out != nullptr)
                            g_variant_unref (out);
                        if (error != nullptr)
                            g_error_free (error);
                        if (p->parameters != nullptr)
                            g_variant_unref (p->parameters);
                    },
                    p);
                return G_SOURCE_REMOVE;
            },
            pending, nullptr);
    }

    // The Locked helpers expect the caller to hold the lock already; an empty result means
    // unknown.
    std::string pathOfLocked (const std::string& id) const
    {
        for (auto& [path, device] : devices)
            if (device.id == id)
                return path;
        return {};
    }

    std::string pathOfAddressLocked (uint64_t address48) const
    {
        // Compared without case, since addressText writes capital letters and the cached text is
        // taken as BlueZ spelled it.
        const auto wanted = addressText (address48);
        for (auto& [path, device] : devices)
            if (strcasecmp (device.address.c_str(), wanted.c_str()) == 0)
                return path;
        return {};
    }

    /** BlueZ's calls of Orskel's agent (on the loop's thread). */
    static void onAgentCall (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<BluezCentral*> (data);
        // Every branch below answers the invocation, with a value or an error, because BlueZ waits
        // for the reply.
        const auto reject = [invocation] {
            g_dbus_method_invocation_return_dbus_error (invocation, "org.bluez.Error.Rejected", "not the device being paired");
        };
        const auto pairingFor = [self] (const char* device, uint32_t& passkey) {
            std::lock_guard<std::mutex> hold (self->lock);
            // Without a pair order pairingDevice is empty, which no D-Bus object path can be, so
            // the agent refuses by default. The window is checked here too, because the Pair call
            // may still be open when it has run out.
            if (device == nullptr || self->pairingDevice != device || steadyNowMs() > self->pairingUntilMs)
                return false;
            passkey = self->pairingPasskey;
            return true;
        };
        uint32_t passkey = 0;
        if (std::strcmp (method, "RequestPasskey") == 0)
        {
            const gchar* device = nullptr;
            g_variant_get (parameters, "(&o)", &device);
            if (pairingFor (device, passkey))
                g_dbus_method_invocation_return_value (invocation, g_variant_new ("(u)", passkey));
            else
                reject();
        }
        else if (std::strcmp (method, "RequestConfirmation") == 0)
        {
            const gchar* device = nullptr;
            guint32 shown = 0;
            g_variant_get (parameters, "(&ou)", &device, &shown);
            // BlueZ passes the number to be confirmed, and the agent agrees only if it equals the
            // passkey of the running order.
            if (pairingFor (device, passkey) && passkey == shown)
                g_dbus_method_invocation_return_value (invocation, nullptr);
            else
                reject();
        }
        else if (std::strcmp (method, "RequestPinCode") == 0 || std::strcmp (method, "RequestAuthorization") == 0
                 || std::strcmp (method, "AuthorizeService") == 0)
            reject(); // a knob pairs by passkey only
        else
            g_dbus_method_invocation_return_value (invocation, nullptr); // Release, Display*, Cancel
    }

    std::string pathOf (const std::string& id) const
    {
        std::lock_guard<std::mutex> hold (lock);
        return pathOfLocked (id);
    }

    std::string characteristicPath (const std::string& id, const std::string& uuid) const
    {
        std::lock_guard<std::mutex> hold (lock);
        const auto devicePath = pathOfLocked (id);
        for (auto& [path, c] : characteristics)
            if (c.device == devicePath && c.uuid == lower (uuid))
                return path;
        return {};
    }

    void reportServices (const std::string& id)
    {
        KnobBleCharacteristics found;
        bool service = false;
        {
            std::lock_guard<std::mutex> hold (lock);
            const auto devicePath = pathOfLocked (id);
            for (auto& [path, c] : characteristics)
            {
                if (c.device != devicePath)
                    continue;
                if (c.uuid == KnobBleUuid::writeChar)
                {
                    found.write = true;
                    found.writeWithoutResponse = c.flags.count ("write-without-response") != 0;
                }
                else if (c.uuid == KnobBleUuid::notifyChar)
                {
                    found.notify = true;
                    found.notifyCanNotify = c.flags.count ("notify") != 0;
                }
                else if (c.uuid == KnobBleUuid::secureChar)
                    found.secure = true;
            }
            // The service counts as found when at least one of its three characteristics is
            // cached, as the cache keeps no service objects. Without one, only servicesDiscovered
            // with false goes out; otherwise characteristicsDiscovered follows it.
            service = found.write || found.notify || found.secure;
        }
        report ([id, service] (KnobBleCentralDelegate& d) { d.servicesDiscovered (id, service, {}); });
        if (service)
            report ([id, found] (KnobBleCentralDelegate& d) { d.characteristicsDiscovered (id, found, {}); });
    }

    /** Takes one object's interfaces (a{sa{sv}}) into the cache; under the lock. */
    void takeObject (const std::string& path, GVariant* interfaces, std::vector<std::function<void()>>& after)
    {
        GVariantIter iter;
        const gchar* name;
        GVariant* properties;
        g_variant_iter_init (&iter, interfaces);
        while (g_variant_iter_next (&iter, "{&s@a{sv}}", &name, &properties))
        {
            takeProperties (path, name, properties, after);
            g_variant_unref (properties);
        }
    }

    // Applies one interface's properties, from the first load as well as from a change signal, so
    // a key that is not there leaves its field as it was. Runs under the lock; what must be told
    // to the delegate is queued in after, for the caller to run once the lock is free.
    void takeProperties (const std::string& path, const std::string& interface, GVariant* properties,
                         std::vector<std::function<void()>>& after)
    {
        GVariantIter iter;
        const gchar* key;
        GVariant* value;
        g_variant_iter_init (&iter, properties);
        if (interface == "org.bluez.Adapter1")
        {
            // The first adapter seen is used and others are ignored until takeRemoval clears the
            // path, after which the next one whose properties arrive takes its place.
            if (adapterPath.empty())
                adapterPath = path;
            if (path != adapterPath)
                return;
            while (g_variant_iter_next (&iter, "{&sv}", &key, &value))
            {
                if (std::strcmp (key, "Address") == 0)
                    adapterAddressText = g_variant_get_string (value, nullptr);
                else if (std::strcmp (key, "AddressType") == 0)
                    adapterRandom = std::strcmp (g_variant_get_string (value, nullptr), "random") == 0;
                else if (std::strcmp (key, "Powered") == 0)
                {
                    const bool now = g_variant_get_boolean (value);
                    // Reported only on a real change and not during the first load, whose result
                    // can be read with radioState.
                    if (now != powered && loaded)
                    {
                        const int state = now ? KnobBleRadio::poweredOn : KnobBleRadio::poweredOff;
                        after.push_back ([this, state] {
                            report ([state] (KnobBleCentralDelegate& d) { d.centralStateChanged (state); });
                        });
                    }
                    powered = now;
                }
                g_variant_unref (value);
            }
            return;
        }
        if (interface == "org.bluez.Device1")
        {
            auto& device = devices[path];
            // Kept from before the update, so that the step from connected to disconnected can be
            // told below. A new record starts with false and cannot count as a disconnect.
            const bool wasConnected = device.connected;
            bool seen = false, bondMade = false;
            while (g_variant_iter_next (&iter, "{&sv}", &key, &value))
            {
                if (std::strcmp (key, "Address") == 0)
                    device.address = g_variant_get_string (value, nullptr);
                else if (std::strcmp (key, "Connected") == 0)
                    device.connected = g_variant_get_boolean (value);
                else if (std::strcmp (key, "ServicesResolved") == 0)
                    device.servicesResolved = g_variant_get_boolean (value);
                else if (std::strcmp (key, "Paired") == 0)
                {
                    // A bond BlueZ made while Orskel runs: a passkey pairing the knob's
                    // secure read started, or Orskel's own pair order.
                    const bool now = g_variant_get_boolean (value);
                    bondMade = now && ! device.paired && loaded;
                    device.paired = now;
                }
                else if (std::strcmp (key, "UUIDs") == 0)
                {
                    device.services.clear();
                    GVariantIter uuids;
                    const gchar* uuid;
                    g_variant_iter_init (&uuids, value);
                    while (g_variant_iter_next (&uuids, "&s", &uuid))
                        device.services.insert (lower (uuid));
                    seen = true;
                }
                else if (std::strcmp (key, "RSSI") == 0)
                    seen = true;
                g_variant_unref (value);
            }
            // Set once: a later change of Address leaves the id the carrier already knows as it
            // is.
            if (device.id.empty() && ! device.address.empty())
                device.id = bluezPeerKey (adapterAddressText, device.address);
            const auto id = device.id;
            // Checked after the loop, so it does not matter whether Paired or UUIDs came first in
            // the message. A bond with a device that lacks the knob service is not reported.
            if (bondMade && ! id.empty() && device.services.count (KnobBleUuid::service) != 0)
                after.push_back ([this, id] { report ([id] (KnobBleCentralDelegate& d) { d.bonded (id); }); });
            if (wasConnected && ! device.connected)
                after.push_back ([this, id] { report ([id] (KnobBleCentralDelegate& d) { d.disconnected (id, {}); }); });
            // erase returns 1 only for an id that is waited for, so services resolved without a
            // request are not reported. reportServices locks on its own, which is why it has to go
            // through after.
            if (device.servicesResolved && awaitingServices.erase (id) != 0)
                after.push_back ([this, id] { reportServices (id); });
            // RSSI or UUIDs in the message count as hearing the device; other changes, such as
            // Connected, are no discovery. The same knob may be reported many times during one
            // scan.
            if (seen && scanning && device.services.count (scanService) != 0)
                after.push_back ([this, id] { report ([id] (KnobBleCentralDelegate& d) { d.discovered (id); }); });
            return;
        }
        if (interface == "org.bluez.GattCharacteristic1")
        {
            auto& c = characteristics[path];
            // Object paths are nested, so the part before "/service" is the device:
            // "/org/bluez/hci0/dev_X/service0010/char0011" gives "/org/bluez/hci0/dev_X".
            if (c.device.empty())
                c.device = path.substr (0, path.find ("/service"));
            while (g_variant_iter_next (&iter, "{&sv}", &key, &value))
            {
                if (std::strcmp (key, "UUID") == 0)
                    c.uuid = lower (g_variant_get_string (value, nullptr));
                else if (std::strcmp (key, "MTU") == 0)
                    c.mtu = g_variant_get_uint16 (value);
                else if (std::strcmp (key, "Flags") == 0)
                {
                    c.flags.clear();
                    GVariantIter flags;
                    const gchar* flag;
                    g_variant_iter_init (&flags, value);
                    while (g_variant_iter_next (&flags, "&s", &flag))
                        c.flags.insert (flag);
                }
                else if (std::strcmp (key, "Value") == 0 && loaded && notifying.count (path) != 0)
                {
                    // BlueZ delivers notifications as changes of Value. The bytes are copied now
                    // because the variant is released at the end of this turn, before the queued
                    // step runs.
                    const auto bytes = bytesOf (value, false);
                    std::string id;
                    for (auto& [devicePath, device] : devices)
                        if (devicePath == c.device)
                            id = device.id;
                    const auto uuid = c.uuid;
                    after.push_back ([this, id, uuid, bytes] {
                        report ([id, uuid, bytes] (KnobBleCentralDelegate& d) { d.valueUpdated (id, uuid, bytes, {}); });
                    });
                }
                g_variant_unref (value);
            }
        }
    }

    /** An object's interfaces went away. BlueZ may drop a connected device, or the
        adapter itself (unplugged, or its driver unloaded), without the property changes
        first: the carrier hears a disconnect, or a radio that is no longer there. */
    void takeRemoval (const std::string& path, GVariant* interfaces, std::vector<std::function<void()>>& after)
    {
        GVariantIter iter;
        const gchar* name;
        g_variant_iter_init (&iter, interfaces);
        while (g_variant_iter_next (&iter, "&s", &name))
        {
            if (std::strcmp (name, "org.bluez.Device1") == 0)
            {
                const auto device = devices.find (path);
                if (device == devices.end())
                    continue;
                const auto id = device->second.id;
                if (device->second.connected && ! id.empty())
                    after.push_back ([this, id] { report ([id] (KnobBleCentralDelegate& d) { d.disconnected (id, {}); }); });
                awaitingServices.erase (id);
                devices.erase (device);
            }
            else if (std::strcmp (name, "org.bluez.GattCharacteristic1") == 0)
            {
                characteristics.erase (path);
                // Without this, an object that later appears under the same path would have its
                // values reported as if setNotify had been called for it.
                notifying.erase (path);
            }
            else if (std::strcmp (name, "org.bluez.Adapter1") == 0 && path == adapterPath)
            {
                // Clearing the path makes radioState answer unsupported, in line with the report
                // below, and lets another adapter be adopted.
                adapterPath.clear();
                powered = false;
                scanning = false;
                after.push_back ([this] {
                    report ([] (KnobBleCentralDelegate& d) { d.centralStateChanged (KnobBleRadio::unsupported); });
                });
            }
        }
    }

    void loadObjects()
    {
        // Blocks the constructor until BlueZ answers, and runs before the loop's thread is
        // started, so the cache is filled by the time the central can be used. A failed call
        // leaves it empty.
        GVariant* reply = g_dbus_connection_call_sync (bus, bluez, "/", "org.freedesktop.DBus.ObjectManager",
                                                       "GetManagedObjects", nullptr, G_VARIANT_TYPE ("(a{oa{sa{sv}}})"),
                                                       G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, nullptr);
        if (reply == nullptr)
            return;
        // Stays empty: a new device has no earlier connection to lose, no scan or service request
        // is running yet, and power, bond and value reports wait for loaded.
        std::vector<std::function<void()>> after;
        {
            std::lock_guard<std::mutex> hold (lock);
            GVariant* objects = g_variant_get_child_value (reply, 0);
            // Adapters first, so that device identifiers can use the adapter's address.
            for (int pass = 0; pass < 2; ++pass)
            {
                GVariantIter iter;
                const gchar* path;
                GVariant* interfaces;
                g_variant_iter_init (&iter, objects);
                while (g_variant_iter_next (&iter, "{&o@a{sa{sv}}}", &path, &interfaces))
                {
                    const bool isAdapter = g_variant_lookup_value (interfaces, "org.bluez.Adapter1", nullptr) != nullptr;
                    // Pass 0 takes the objects that are adapters and pass 1 the others, so each
                    // object is taken once.
                    if ((pass == 0) == isAdapter)
                        takeObject (path, interfaces, after);
                    g_variant_unref (interfaces);
                }
            }
            g_variant_unref (objects);
            loaded = true;
        }
        g_variant_unref (reply);
    }

    static void onSignal (GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                          const gchar* signal, GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<BluezCentral*> (data);
        // Everything in one signal is applied under a single hold of the lock, and the steps it
        // causes run afterwards in the order they were queued. Run under the lock, reportServices
        // would block on itself.
        std::vector<std::function<void()>> after;
        {
            std::lock_guard<std::mutex> hold (self->lock);
            if (self->closing)
                return;
            if (std::strcmp (signal, "PropertiesChanged") == 0)
            {
                const gchar* changedInterface;
                GVariant* changed;
                GVariant* invalidated;
                g_variant_get (parameters, "(&s@a{sv}@as)", &changedInterface, &changed, &invalidated);
                // Here path is the changed object, whereas the two ObjectManager signals name
                // their object in the parameters.
                self->takeProperties (path, changedInterface, changed, after);
                g_variant_unref (changed);
                g_variant_unref (invalidated);
            }
            else if (std::strcmp (signal, "InterfacesAdded") == 0)
            {
                const gchar* objectPath;
                GVariant* interfaces;
                g_variant_get (parameters, "(&o@a{sa{sv}})", &objectPath, &interfaces);
                self->takeObject (objectPath, interfaces, after);
                g_variant_unref (interfaces);
            }
            else if (std::strcmp (signal, "InterfacesRemoved") == 0)
            {
                const gchar* objectPath;
                GVariant* interfaces;
                g_variant_get (parameters, "(&o@as)", &objectPath, &interfaces);
                self->takeRemoval (objectPath, interfaces, after);
                g_variant_unref (interfaces);
            }
            (void) interface;
        }
        for (auto& step : after)
            step();
    }

    GDBusConnection* bus;
    KnobBleCentralDelegate& delegate;
    KnobBlePost post;
    GMainContext* context;
    GMainLoop* loop;
    GCancellable* cancellable = g_cancellable_new();
    std::thread thread;
    std::vector<guint> signals;
    guint agentObject = 0;

    // Guards the fields declared below it. Mutable, because the const queries take it as well.
    mutable std::mutex lock;
    bool closing = false;
    // False until the first snapshot is taken; before that, power states, bonds and values are not
    // passed on as news.
    bool loaded = false;
    std::string adapterPath, adapterAddressText;
    bool adapterRandom = false;
    bool powered = false;
    bool scanning = false;
    std::string scanService;
    std::map<std::string, Device> devices;
    std::map<std::string, Characteristic> characteristics;
    std::set<std::string> awaitingServices;
    std::set<std::string> notifying;
    // The pair order in progress, for the agent (guarded by lock).
    std::string pairingDevice;
    uint32_t pairingPasskey = 0;
    int64_t pairingUntilMs = 0;
};
} // namespace

std::string bluezPeerKey (const std::string& adapterAddress, const std::string& deviceAddress)
{
    // Name-based UUID in the knob service's namespace.
    static const uint8_t space[16] { 0xe2, 0x07, 0x01, 0x00, 0xaa, 0xcd, 0x5c, 0x29,
                                     0x85, 0x9f, 0x19, 0xfe, 0x42, 0x0c, 0x6e, 0xd9 };
    // Only this text and the fixed namespace enter the hash, so the same adapter and device give
    // the same key in every run, and a device seen through another adapter gets a different one.
    // Spelling counts: the addresses are hashed as given, without changing their case.
    const std::string name = adapterAddress + "/" + deviceAddress;
    GChecksum* sha = g_checksum_new (G_CHECKSUM_SHA1);
    g_checksum_update (sha, space, sizeof (space));
    g_checksum_update (sha, reinterpret_cast<const guchar*> (name.data()), static_cast<gssize> (name.size()));
    uint8_t digest[20];
    gsize length = sizeof (digest);
    g_checksum_get_digest (sha, digest, &length);
    g_checksum_free (sha);
    // SHA-1 gives 20 bytes, of which the first 16 are used. The top bits are overwritten as a
    // version 5 UUID requires: a byte 6 of 0xAB becomes 0x5B, a byte 8 of 0xFF becomes 0xBF.
    digest[6] = static_cast<uint8_t> ((digest[6] & 0x0f) | 0x50);
    digest[8] = static_cast<uint8_t> ((digest[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf (text, sizeof (text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", digest[0],
                   digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                   digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

std::unique_ptr<KnobBleCentral> makeBluezCentral (KnobBleCentralDelegate& delegate, KnobBlePost post, bool powerAlert,
                                                  const char** unavailableWord)
{
    // A private connection: the shared system-bus singleton would end the process if the
    // bus went away, and a carrier must outlive a restarted daemon.
    const char* address = std::getenv ("DBUS_SYSTEM_BUS_ADDRESS");
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync (
        address != nullptr && *address != 0 ? address : "unix:path=/run/dbus/system_bus_socket",
        static_cast<GDBusConnectionFlags> (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr)
    {
        if (unavailableWord != nullptr)
            *unavailableWord = "no-bus";
        return nullptr;
    }
    // NameHasOwner only asks and does not start the daemon. A failed query, or one that passes 5
    // seconds, leaves hasOwner false and counts as no BlueZ.
    GVariant* owner = g_dbus_connection_call_sync (bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner", g_variant_new ("(s)", bluez),
                                                   G_VARIANT_TYPE ("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean hasOwner = FALSE;
    if (owner != nullptr)
    {
        g_variant_get (owner, "(b)", &hasOwner);
        g_variant_unref (owner);
    }
    if (! hasOwner)
    {
        // No central owns the connection yet, so it is closed here; from the construction below
        // on, the central's destructor does that.
        g_dbus_connection_close_sync (bus, nullptr, nullptr);
        g_object_unref (bus);
        if (unavailableWord != nullptr)
            *unavailableWord = "no-bluez";
        return nullptr;
    }
    auto central = std::make_unique<BluezCentral> (bus, delegate, std::move (post));
    // The constructor has loaded the objects by now, so radioState can answer from the cache. Only
    // an adapter that is present and off is switched on; with no adapter the state is unsupported
    // and nothing is sent.
    if (powerAlert && central->radioState() == KnobBleRadio::poweredOff)
        central->powerOn();
    return central;
}
} // namespace RezovErizo

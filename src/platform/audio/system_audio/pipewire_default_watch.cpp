/*
 * Keeps a connection to the PipeWire daemon, follows one key of its "default" metadata and passes
 * each value to a callback. Control runs as a chain on one thread loop: connect opens the core and
 * listens to the registry, the registry's global event binds the metadata, and the metadata's
 * property event parses the JSON value and tells it. A sync sent right after the bind separates
 * the values already there from later changes. A refused or lost connection arms a timer that runs
 * connect again. Teardown goes from the proxies to the core, then the context, then the loop.
 */
#include "platform/audio/system_audio/pipewire_default_watch.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace RezovErizo::Platform::Audio
{
namespace
{
constexpr const char* configuredSinkKey = "default.configured.audio.sink";
// Goes into tv_nsec alone, so it must stay below 1'000'000'000.
constexpr long retryPeriodNs = 250'000'000;
} // namespace

// PipeWire keeps pointers to these hooks and event tables instead of copying them, so they must
// stay in place for as long as they are registered.
struct PipeWireDefaultWatch::Listeners
{
    spa_hook core {}, registry {}, metadata {};
    pw_core_events coreEvents {};
    pw_registry_events registryEvents {};
    pw_metadata_events metadataEvents {};
};

std::unique_ptr<PipeWireDefaultWatch> PipeWireDefaultWatch::start (Told told)
{
    static std::once_flag initialised;
    std::call_once (initialised, [] { pw_init (nullptr, nullptr); });
    std::unique_ptr<PipeWireDefaultWatch> watch (new PipeWireDefaultWatch());
    auto& w = *watch;
    w.told = std::move (told);
    w.listeners = std::make_unique<Listeners>();
    w.loop = pw_thread_loop_new ("Tessaly default", nullptr);
    if (w.loop == nullptr)
        return nullptr;
    w.context = pw_context_new (pw_thread_loop_get_loop (w.loop), pw_properties_new (PW_KEY_APP_NAME, "Tessaly Desktop", nullptr), 0);
    if (w.context == nullptr)
        return nullptr; // the destructor frees the loop
    // Made before the loop's thread runs, so no lock is needed yet. It stays unarmed until
    // retryLater.
    w.retryTimer = pw_loop_add_timer (
        pw_thread_loop_get_loop (w.loop),
        [] (void* data, std::uint64_t) {
            auto& self = *static_cast<PipeWireDefaultWatch*> (data);
            // An expiry that finds a working connection does nothing.
            if (self.lost || self.core == nullptr)
                self.connect();
        },
        &w);
    if (w.retryTimer == nullptr || pw_thread_loop_start (w.loop) < 0)
        return nullptr;
    // The loop's thread is running by now, so this first connect needs the lock that the callbacks
    // hold. If it fails the watch is still returned, with the timer armed.
    pw_thread_loop_lock (w.loop);
    w.connect();
    pw_thread_loop_unlock (w.loop);
    return watch;
}

void PipeWireDefaultWatch::connect()
{
    // After a loss the old core and proxies are still there; their hooks must be unlinked before
    // the event tables below are reset.
    disconnect();
    lost = false;
    // The instance the environment names (PIPEWIRE_REMOTE, else the runtime folder's socket).
    core = pw_context_connect (context, nullptr, 0);
    if (core == nullptr)
    {
        retryLater();
        return;
    }
    auto& l = *listeners;
    l.coreEvents = {};
    l.coreEvents.version = PW_VERSION_CORE_EVENTS;
    l.coreEvents.done = [] (void* data, std::uint32_t id, int seq) {
        auto& self = *static_cast<PipeWireDefaultWatch*> (data);
        // Only the newest sync counts: when metadata is bound again on the same connection, the
        // answer to an earlier sync must not end the new initial values.
        if (id == PW_ID_CORE && seq == self.syncSeq)
            self.onConnecting = false;
    };
    l.coreEvents.error = [] (void* data, std::uint32_t id, int, int res, const char*) {
        // Only the connection's loss (-EPIPE: the daemon went) matters; the core is dropped by
        // the timer, outside its own callback.
        auto& self = *static_cast<PipeWireDefaultWatch*> (data);
        if (id == PW_ID_CORE && res == -EPIPE)
        {
            self.lost = true;
            self.retryLater();
        }
    };
    pw_core_add_listener (core, &l.core, &l.coreEvents, this);
    registry = pw_core_get_registry (core, PW_VERSION_REGISTRY, 0);
    l.registryEvents = {};
    l.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    l.registryEvents.global = [] (void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
        auto& self = *static_cast<PipeWireDefaultWatch*> (data);
        if (self.metadata != nullptr || type == nullptr || std::strcmp (type, PW_TYPE_INTERFACE_Metadata) != 0 || props == nullptr)
            return;
        if (const auto* name = spa_dict_lookup (props, PW_KEY_METADATA_NAME); name != nullptr && std::strcmp (name, "default") == 0)
            self.bindMetadata (id);
    };
    l.registryEvents.global_remove = [] (void* data, std::uint32_t id) {
        auto& self = *static_cast<PipeWireDefaultWatch*> (data);
        if (id != self.metadataId || self.metadata == nullptr)
            return;
        // The session manager went with its metadata; a new one binds it again.
        spa_hook_remove (&self.listeners->metadata);
        pw_proxy_destroy (reinterpret_cast<pw_proxy*> (self.metadata));
        self.metadata = nullptr;
        self.metadataId = 0xffffffffu;
    };
    pw_registry_add_listener (registry, &l.registry, &l.registryEvents, this);
}

void PipeWireDefaultWatch::bindMetadata (std::uint32_t id)
{
    metadata = static_cast<pw_metadata*> (pw_registry_bind (registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (metadata == nullptr)
        return;
    metadataId = id;
    auto& l = *listeners;
    l.metadataEvents = {};
    l.metadataEvents.version = PW_VERSION_METADATA_EVENTS;
    // A removed key arrives with a null value, which sinkNameOf turns into an empty name, the same
    // as a cleared subject.
    l.metadataEvents.property = [] (void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
        auto& self = *static_cast<PipeWireDefaultWatch*> (data);
        // A null key clears every key of the subject.
        if (subject == PW_ID_CORE && (key == nullptr || std::strcmp (key, configuredSinkKey) == 0))
            self.told (key != nullptr ? sinkNameOf (value) : std::string(), self.onConnecting);
        return 0;
    };
    pw_metadata_add_listener (metadata, &l.metadata, &l.metadataEvents, this);
    // The values bound with the metadata come before the answer to this sync.
    onConnecting = true;
    syncSeq = pw_core_sync (core, PW_ID_CORE, 0);
}

// Arms a single expiry 250 ms from now (relative time, no interval). Calling it again moves that
// expiry instead of adding one, and a connect that fails arms the next.
void PipeWireDefaultWatch::retryLater()
{
    timespec period { 0, retryPeriodNs };
    pw_loop_update_timer (pw_thread_loop_get_loop (loop), retryTimer, &period, nullptr, false);
}

// Each piece is checked and then cleared, so this works on a half-made connection and when called
// twice. The proxies belong to the core and must go before it.
void PipeWireDefaultWatch::disconnect()
{
    if (metadata != nullptr)
    {
        spa_hook_remove (&listeners->metadata);
        pw_proxy_destroy (reinterpret_cast<pw_proxy*> (metadata));
    }
    metadata = nullptr;
    metadataId = 0xffffffffu;
    if (registry != nullptr)
    {
        spa_hook_remove (&listeners->registry);
        pw_proxy_destroy (reinterpret_cast<pw_proxy*> (registry));
    }
    registry = nullptr;
    if (core != nullptr)
    {
        spa_hook_remove (&listeners->core);
        pw_core_disconnect (core);
    }
    core = nullptr;
}

// Walks the object's key and value pairs. For { "volume": 1, "name": "hdmi" } it reads "volume",
// steps over 1, reads "name" and returns hdmi. Null, a value that is not an object, or an object
// without "name" gives an empty string.
std::string PipeWireDefaultWatch::sinkNameOf (const char* value)
{
    if (value == nullptr)
        return {};
    spa_json outer, object;
    spa_json_init (&outer, value, std::strlen (value));
    if (spa_json_enter_object (&outer, &object) <= 0)
        return {};
    char key[64];
    while (spa_json_get_string (&object, key, sizeof (key)) > 0)
    {
        if (std::strcmp (key, "name") == 0)
        {
            char name[1024];
            return spa_json_get_string (&object, name, sizeof (name)) > 0 ? std::string (name) : std::string();
        }
        // Consumes the value of a key that is not wanted, so that the next read starts at a key
        // again.
        const char* skipped = nullptr;
        if (spa_json_next (&object, &skipped) <= 0)
            break;
    }
    return {};
}

// Also cleans up after a start that gave up halfway, so the loop, timer and context may each be
// null.
PipeWireDefaultWatch::~PipeWireDefaultWatch()
{
    if (loop == nullptr)
        return;
    pw_thread_loop_lock (loop);
    disconnect();
    if (retryTimer != nullptr)
        pw_loop_destroy_source (pw_thread_loop_get_loop (loop), retryTimer);
    retryTimer = nullptr;
    // Released before the stop, which joins the loop's thread: that thread needs the lock to
    // finish, so stopping with it held would deadlock.
    pw_thread_loop_unlock (loop);
    pw_thread_loop_stop (loop);
    // The context was made on this loop, so it goes after the thread has ended but before the loop
    // itself.
    if (context != nullptr)
        pw_context_destroy (context);
    pw_thread_loop_destroy (loop);
}
} // namespace RezovErizo::Platform::Audio

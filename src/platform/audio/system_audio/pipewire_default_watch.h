#pragma once

// The PipeWire daemon's configured default output, as the PulseAudio back end follows it on
// pipewire-pulse (PulseSystemAudio); not for its users.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_metadata;
struct spa_source;

namespace RezovErizo::Platform::Audio
{
/** Watches the "default" metadata of the PipeWire daemon the environment names for its
    "default.configured.audio.sink": the output the user (or a program) last chose, which the
    session manager plays on whenever it is there. A choice of the output the daemon already plays
    on changes only this key, not the default a pipewire-pulse client is told, so no server event
    of pipewire-pulse tells of it.

    Each value is told with the sink's name (empty when the key was removed) and whether it is
    only the value found on connecting (the first answer after each connection), not a change.
    When the daemon goes the watch connects again every quarter of a second.

    Threads: start and the destructor on a caller thread, never the watch's own. Everything else
    (the daemon's callbacks, the reconnect timer, `told`) runs on the watch's thread loop with its
    lock held; `told` may wait for other threads, but none of them may wait for this loop. Once
    the destructor returns `told` is not called again. The loop's lock guards every member. */
class PipeWireDefaultWatch
{
public:
    using Told = std::function<void (const std::string& sinkName, bool onConnecting)>;

    /** Null when no thread loop could be made; a daemon that does not answer yet is tried again. */
    static std::unique_ptr<PipeWireDefaultWatch> start (Told told);
    ~PipeWireDefaultWatch();

    PipeWireDefaultWatch (const PipeWireDefaultWatch&) = delete;
    PipeWireDefaultWatch& operator= (const PipeWireDefaultWatch&) = delete;

    /** The sink name of a "default.configured.audio.sink" value ({ "name": "..." }); empty when
        it names none. */
    static std::string sinkNameOf (const char* value);

private:
    PipeWireDefaultWatch() = default;
    void connect();
    void disconnect();
    void retryLater();
    void bindMetadata (std::uint32_t id);

    struct Listeners;
    std::unique_ptr<Listeners> listeners;
    Told told;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_metadata* metadata = nullptr;
    std::uint32_t metadataId = 0xffffffffu;
    spa_source* retryTimer = nullptr;
    int syncSeq = -1;         // the sync that ends the values found on connecting
    bool onConnecting = true; // no sync has come back since the metadata was bound
    bool lost = false;        // the daemon went: the timer connects again
};
} // namespace RezovErizo::Platform::Audio

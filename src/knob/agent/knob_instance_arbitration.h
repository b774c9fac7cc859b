#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** Who the knob drives: the registered instances in registration order with their
    wants-knob flags, and the instance last granted the knob. A lone instance is driven
    until any instance asked; after that, the one instance that wants the knob.

    Threads: the engine thread calls everything. No lock: only that thread touches it. */
class KnobInstanceArbitration
{
public:
    struct Entry
    {
        uint32_t instanceId = 0;
        bool wantsKnob = false;
    };

    const std::vector<Entry>& entries() const noexcept { return list; }
    bool empty() const noexcept { return list.empty(); }
    size_t size() const noexcept { return list.size(); }

    /** The instance the knob drives; 0 for none. */
    uint32_t drivenInstance() const noexcept;
    /** 0 no instance, 1 one is driven, 2 instances but none driven. */
    uint8_t targetState() const noexcept;
    /** Lists a new instance; it is granted the knob when it wants it and no other does.
        Returns whether it wants the knob (for one already listed, its flag). */
    bool add (uint32_t instanceId, bool wants);
    void remove (uint32_t instanceId);
    /** Makes one instance the only one that wants the knob; false when it is not listed. */
    bool grant (uint32_t instanceId);
    /** An instance asks for the knob or lets it go; false when it is not listed. */
    bool request (uint32_t instanceId, bool want);

private:
    std::vector<Entry> list;
    bool arbitrationSet = false;
    uint32_t lastGrantedInstance = 0;
};
} // namespace RezovErizo

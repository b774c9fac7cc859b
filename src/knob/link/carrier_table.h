#pragma once

#include "knob/link/orskel_transport.h"

#include <array>
#include <memory>

namespace RezovErizo::Orskel
{
/** Main's three carriers, always walked in the order USB, Bluetooth LE, Wi-Fi; an entry
    may be empty. Built before the channel opens and destroyed after it closes, so the
    frame handler and the loop only read it. */
struct CarrierTable
{
    static constexpr size_t usbEntry = 0;
    static constexpr size_t bleEntry = 1;
    static constexpr size_t wifiEntry = 2;

    std::array<std::unique_ptr<OrskelTransport>, 3> entries;

    /** The first carrier in table order with this id, or null. */
    OrskelTransport* find (int carrierId) const noexcept
    {
        for (auto& carrier : entries)
            if (carrier != nullptr && carrier->carrierId() == carrierId)
                return carrier.get();
        return nullptr;
    }

    template <typename Function>
    void forEach (Function&& function) const
    {
        for (auto& carrier : entries)
            if (carrier != nullptr)
                function (*carrier);
    }
};
} // namespace RezovErizo::Orskel

/*
 * Narrows a device snapshot to the entries a remembered choice may name, then reconciles a cell
 * with that list. The match tries the identifier first, then name and location together, and in
 * the end rewrites the cell for the CPU.
 */
#include "plugin/engine_mode/remembered_device.h"

namespace RezovErizo
{
std::vector<ListedDevice> listedDevicesOf (const std::vector<Gpu::DeviceInfo>& snapshot)
{
    std::vector<ListedDevice> listed;
    for (const auto& info : snapshot)
        if (info.isCpu || info.usable)
            listed.push_back ({ info.id, info.name, info.location });
    return listed;
}

DeviceMatch matchRememberedDevice (EngineCell& cell, const std::vector<ListedDevice>& listed)
{
    if (cell.device.isNotEmpty())
    {
        for (const auto& entry : listed)
        {
            if (entry.id != cell.device)
                continue;

            DeviceMatch match;
            // A cell that knows only its identifier learns name and location here, since the
            // second search below needs both once the identifier no longer matches. An entry
            // lacking either one changes nothing, so no half-filled pair is stored.
            if ((cell.deviceName.isEmpty() || cell.deviceLocation.isEmpty()) && entry.name.isNotEmpty()
                && entry.location.isNotEmpty())
            {
                cell.deviceName = entry.name;
                cell.deviceLocation = entry.location;
                match.changed = true;
            }
            return match;
        }
    }

    if (cell.deviceName.isNotEmpty() && cell.deviceLocation.isNotEmpty())
    {
        const ListedDevice* sameNameAndPlace = nullptr;
        int count = 0;
        for (const auto& entry : listed)
        {
            if (entry.name.isNotEmpty() && entry.location.isNotEmpty() && entry.name == cell.deviceName
                && entry.location == cell.deviceLocation)
            {
                // Only the first hit is kept, but counting goes on: a second hit has to turn the
                // result into ambiguous instead of letting list order decide.
                if (count++ == 0)
                    sameNameAndPlace = &entry;
            }
        }

        if (count > 1)
            return { DeviceMatchOutcome::ambiguous, false };

        if (count == 1)
        {
            cell.device = sameNameAndPlace->id;
            cell.deviceName = sameNameAndPlace->name;
            cell.deviceLocation = sameNameAndPlace->location;
            return { DeviceMatchOutcome::foundAgain, true };
        }
    }

    cell.engine = EngineKind::cpu;
    cell.device = Gpu::cpuDeviceId;
    cell.deviceName = {};
    cell.deviceLocation = {};
    cell.targetMs = 0.0;
    cell.q = 0;
    return { DeviceMatchOutcome::replacedByCpu, true };
}
} // namespace RezovErizo

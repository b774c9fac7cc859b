#pragma once

namespace RezovErizo::Platform
{
/** True when one byte at the address can be read in this process. Asks the kernel to copy
    the byte (a read of the own process through process_vm_readv), so an address in no
    mapped memory gives false instead of a fault. Safe in signal handlers; errno is left
    as it was. */
bool canReadByte (const void* address) noexcept;
} // namespace RezovErizo::Platform

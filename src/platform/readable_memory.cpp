/*
 * Has the kernel copy one byte from the address into a local; a count of 1 means readable, while a
 * bad address makes the call fail.
 */
#include "platform/readable_memory.h"

#include <cerrno>

#include <sys/uio.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
bool canReadByte (const void* address) noexcept
{
    const int savedErrno = errno;
    char byte = 0;
    iovec local { &byte, 1 };
    iovec remote { const_cast<void*> (address), 1 };
    const bool read = ::process_vm_readv (::getpid(), &local, 1, &remote, 1, 0) == 1;
    errno = savedErrno;
    return read;
}
} // namespace RezovErizo::Platform

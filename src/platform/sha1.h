#pragma once

#include <cstddef>

namespace RezovErizo::Platform
{
/** SHA-1 digest (20 bytes) of the given bytes into out, through OpenSSL. Only for
    protocols that fix it (the WebSocket accept value); never for anything secret. False,
    with out zero-filled, only when OpenSSL fails. Any thread. */
bool sha1 (const void* data, std::size_t size, unsigned char* out);
} // namespace RezovErizo::Platform

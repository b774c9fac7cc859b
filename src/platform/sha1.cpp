/*
 * Computes the digest in a single EVP_Digest call; for size 0 it passes a placeholder byte's
 * address, so data may be null then.
 */
#include "platform/sha1.h"

#include <openssl/evp.h>

#include <cstring>

namespace RezovErizo::Platform
{
bool sha1 (const void* data, std::size_t size, unsigned char* out)
{
    static const unsigned char nothing = 0;
    unsigned int length = 0;
    if (EVP_Digest (size > 0 ? data : &nothing, size, out, &length, EVP_sha1(), nullptr) == 1 && length == 20)
        return true;
    std::memset (out, 0, 20);
    return false;
}
} // namespace RezovErizo::Platform

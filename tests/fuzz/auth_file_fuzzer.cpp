// libFuzzer target: bytes as auth.dat: decrypted with a fixed key (the first byte picks
// whether they are taken as ciphertext or as the decrypted record itself), and the record
// read as the sign-in code reads it.
#include "common/signin/auth_file.h"
#include "common/signin/stored_auth_data.h"
#include "common/text/strict_utf8.h"
#include "fuzz_require.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace RezovErizo::Wizard;

    if (size == 0)
        return 0;

    juce::String text;
    if (data[0] & 1)
    {
        static const juce::MemoryBlock key (32, true);
        if (! decryptAuthBytes (juce::MemoryBlock (data + 1, size - 1), key, text))
            return 0;
    }
    else
    {
        text = RezovErizo::strictUtf8UpToZero (data + 1, size - 1);
    }

    StoredAuthData record;
    if (parseAuthJson (text, record))
    {
        StoredAuthData again;
        require (parseAuthJson (authJsonText (record), again));
        require (again.accessToken == record.accessToken && again.refreshToken == record.refreshToken);
        require (again.expiryTime == record.expiryTime);
    }
    return 0;
}

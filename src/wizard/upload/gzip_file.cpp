/*
 * Feeds a file through one zlib deflate stream in 64 KiB pieces and collects the compressed bytes
 * in memory, so the uncompressed file is never held whole.
 */
#include "wizard/upload/gzip_file.h"

#include <zlib.h>

#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int gzipWindowBits = 15 + 16; // 15: the largest window; +16: the gzip wrapper
constexpr int memoryLevel = 8;           // zlib's default
constexpr size_t pieceBytes = 65536;
} // namespace

bool gzipFileToMemory (const juce::File& file, juce::MemoryBlock& out)
{
    out.reset();
    juce::FileInputStream input (file);
    if (! input.openedOk())
        return false;

    z_stream stream {};
    if (deflateInit2 (&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzipWindowBits, memoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // zlib keeps the pointer to this header, so it has to live until deflate has written it.
    gz_header header {}; // time 0, no name, no comment, no extra
    header.os = 255;     // unknown: the same bytes on every system
    deflateSetHeader (&stream, &header);

    std::vector<unsigned char> piece (pieceBytes);
    std::vector<unsigned char> packed (pieceBytes);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH)
    {
        const auto read = input.read (piece.data(), static_cast<int> (piece.size()));
        if (read < 0)
        {
            ok = false;
            break;
        }
        // An empty file reads 0 bytes and finishes at once, which still gives a complete gzip
        // member.
        flush = input.isExhausted() ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = piece.data();
        stream.avail_in = static_cast<uInt> (read);
        do
        {
            stream.next_out = packed.data();
            stream.avail_out = static_cast<uInt> (packed.size());
            // Z_BUF_ERROR is let through: it just means there was nothing left to do, as after
            // output that filled the buffer exactly.
            if (deflate (&stream, flush) == Z_STREAM_ERROR)
            {
                ok = false;
                break;
            }
            // A full buffer may mean more output is waiting, hence the repeat.
            out.append (packed.data(), packed.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd (&stream);
    if (! ok)
        out.reset();
    return ok;
}
} // namespace RezovErizo::Wizard

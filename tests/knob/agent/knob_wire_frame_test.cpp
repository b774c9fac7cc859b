/*
 * Checks the framing of the knob's wire protocol both ways: WireEncoder turns a type and a body
 * into bytes, and WireReader turns chunks of bytes back into frames that it hands to a Sink. The
 * tests build byte streams with the small helpers below, feed them to a reader, and compare the
 * collected frames and the drop counters with what the stream should cost. Sequence order is
 * tested apart from that, through acceptSequence. Two tests also run a second codec, a Python
 * script in its own process, and demand the same frames, counts and bytes from it.
 */
#include "common/knob/knob_wire_frame.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace RezovErizo::KnobHost;

namespace
{
using Bytes = std::vector<uint8_t>;

// A frame as it was when the sink was called. The body is copied out of the pointer and length in
// WireFrame, so a test can look at it after later feeds. onWireFrame fills this by position, so
// the order of the fields matters.
struct Seen
{
    uint8_t type, flags, version;
    uint16_t sequence;
    Bytes body;
    bool otherVersion;
};

struct Collect : WireReader::Sink
{
    void onWireFrame (const WireFrame& f) override
    {
        frames.push_back ({ f.type, f.flags, f.version, f.sequence, Bytes (f.body, f.body + f.length), f.otherVersion });
    }
    std::vector<Seen> frames;
};

// Encodes one frame with a body of the length its type demands, every byte set to fill. The buffer
// starts at the largest frame size and is cut to what encode returned, so a refused frame comes
// back empty. The caller's encoder moves on by one sequence number, which lets a run of calls form
// one session.
Bytes frame (WireEncoder& encoder, uint8_t type, uint8_t fill = 0)
{
    Bytes body (static_cast<size_t> (Wire::bodyLength (type)), fill);
    Bytes out (Wire::maxFrameBytes);
    out.resize (encoder.encode (type, body.data(), body.size(), out.data()));
    return out;
}

// Uses a fresh encoder for each call, so every such frame has sequence 0 and carries the restart
// bit.
Bytes frame (uint8_t type, uint8_t fill = 0)
{
    WireEncoder encoder;
    return frame (encoder, type, fill);
}

/** A frame of the given header fields with a valid check, whatever they say. */
Bytes rawFrame (uint8_t version, uint8_t type, uint8_t length)
{
    // The header is eight bytes: two of magic, then version, type, flags, body length and a
    // two-byte sequence. Going past WireEncoder is what allows a wrong version, type or length
    // here, since the encoder refuses bad types and lengths.
    Bytes out { Wire::magic0, Wire::magic1, version, type, 0, length, 0, 0 };
    out.resize (8 + length, 0x33);
    // The check covers the header and the body, and goes out low byte first. A frame is therefore
    // 10 bytes longer than its body: 18 for an INPUT with 8, 38 for a HELLO with 28.
    const auto check = Wire::crc16 (out.data(), out.size());
    out.push_back (static_cast<uint8_t> (check));
    out.push_back (static_cast<uint8_t> (check >> 8));
    return out;
}

Bytes join (std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts)
        out.insert (out.end(), p.begin(), p.end());
    return out;
}

// The range is half open: slice (hello, 10, 20) gives bytes 10 to 19, so neighbouring slices join
// without overlap.
Bytes slice (const Bytes& b, size_t from, size_t to) { return Bytes (b.begin() + long (from), b.begin() + long (to)); }

// Bits count from the lowest bit of byte 0. Bit 70 is bit 6 of byte 8, the first body byte. The
// argument is taken by value, so the caller's frame stays whole.
Bytes flipped (Bytes b, size_t bit)
{
    b[bit / 8] ^= static_cast<uint8_t> (1u << (bit % 8));
    return b;
}

std::string hex (const Bytes& b)
{
    std::string out;
    char two[3];
    for (auto v : b)
    {
        std::snprintf (two, sizeof (two), "%02x", v);
        out += two;
    }
    return out;
}

// Gives back what the command wrote to standard output. Bytes are appended by count and not as a C
// string, because the second codec's encode output is binary and holds zero bytes. The exit status
// is not looked at: a command that fails shows up as output that does not match.
std::string run (const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen (command.c_str(), "r"))
    {
        char buffer[4096];
        while (const auto got = std::fread (buffer, 1, sizeof (buffer), pipe))
            out.append (buffer, got);
        ::pclose (pipe);
    }
    return out;
}

const std::string codec = std::string ("/usr/bin/python3 '") + KNOB_WIRE_CODEC + "'";
} // namespace

TEST (KnobWireFrame, TheCheckIsCrc16CcittFalse)
{
    // These nine digits are the customary test input for CRC algorithms, and 0x29B1 is the
    // published result for this variant. With no bytes at all the initial value 0xFFFF comes back,
    // and a null pointer is allowed then.
    const std::string text = "123456789";
    EXPECT_EQ (Wire::crc16 (reinterpret_cast<const uint8_t*> (text.data()), text.size()), 0x29B1);
    EXPECT_EQ (Wire::crc16 (nullptr, 0), 0xFFFF);
}

TEST (KnobWireFrame, TheReaderFindsFramesAndCountsWhatItDrops)
{
    const auto hello = frame (Wire::HELLO, 0x11);
    const auto input = frame (Wire::INPUT, 0x22);
    const auto press = frame (Wire::PRESS, 0x44);
    // 0x20 is neither magic byte, so this chunk holds nothing that a reader could take for the
    // start of a frame. The variant ends in the first magic byte, which may belong to a frame
    // whose second byte comes in the next chunk.
    Bytes noMagic (126, 0x20);
    auto noMagicEndingInQ = noMagic;
    noMagicEndingInQ.back() = Wire::magic0;

    // One call of feed. start says that the chunk begins a carrier packet, and the carriers used
    // are 1 for Wi-Fi, 2 for Bluetooth and 3 for USB. The table shows that start drops a half
    // frame on 2 and 3 but not on 1, where a frame may run across chunks.
    struct Chunk
    {
        Bytes bytes;
        bool start = false;
        uint8_t carrier = 1;
    };
    // framesAfterEachChunk holds running totals, with one entry for each chunk. counted is given
    // in the order crc, seq, dir, other.
    struct Case
    {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<size_t> framesAfterEachChunk;
        std::vector<uint8_t> types;
        WireCounters counted;
    };
    // Garbage is counted by run and not by byte, so three stray bytes cost one. In the Wi-Fi half
    // frame case, 20 bytes of HELLO and the 18 of INPUT make exactly the 38 a HELLO needs: the
    // check fails, crc rises by one, and the search inside those bytes still finds the INPUT.
    // Without the trailing Q the split magic is lost, and the 17 bytes left over cost a second
    // "other". Bit 8 * 9 + 3 lies in the second body byte, bit 8 * 17 in the last check byte.
    const Case cases[] = {
        { "a HELLO in Wi-Fi chunks of 10, 10 and 18",
          { { slice (hello, 0, 10) }, { slice (hello, 10, 20) }, { slice (hello, 20, 38) } }, { 0, 0, 1 }, { Wire::HELLO }, {} },
        { "a Bluetooth packet start drops a half frame",
          { { slice (hello, 0, 20), true, 2 }, { input, true, 2 } }, { 0, 1 }, { Wire::INPUT }, {} },
        { "a USB packet start drops a half frame", { { slice (hello, 0, 30), true, 3 }, { input, true, 3 } }, { 0, 1 }, { Wire::INPUT }, {} },
        { "on Wi-Fi the same half frame costs a crc and the next frame comes through",
          { { slice (hello, 0, 20), true, 1 }, { input, true, 1 } }, { 0, 1 }, { Wire::INPUT }, { 1, 0, 0, 0 } },
        { "garbage before a frame", { { join ({ Bytes { 'x', 'y', 'z' }, hello }) } }, { 1 }, { Wire::HELLO }, { 0, 0, 0, 1 } },
        { "126 bytes without magic keep a trailing Q",
          { { noMagicEndingInQ }, { slice (input, 1, input.size()) } }, { 0, 1 }, { Wire::INPUT }, { 0, 0, 0, 1 } },
        { "126 bytes without magic and no Q lose the split magic",
          { { noMagic }, { slice (input, 1, input.size()) } }, { 0, 0 }, {}, { 0, 0, 0, 2 } },
        { "a flipped body bit costs a crc, the next frame is decoded",
          { { join ({ flipped (input, 8 * 9 + 3), press }) } }, { 1 }, { Wire::PRESS }, { 1, 0, 0, 0 } },
        { "a flipped check bit", { { join ({ flipped (input, 8 * 17), press }) } }, { 1 }, { Wire::PRESS }, { 1, 0, 0, 0 } },
        { "host-only types are counted as dir",
          { { join ({ frame (Wire::WELCOME), frame (Wire::OTA_DATA), frame (Wire::BT_ARM), input }) } }, { 1 }, { Wire::INPUT }, { 0, 0, 3, 0 } },
        { "the reserved type and types above 28 are other",
          { { join ({ rawFrame (2, 5, 28), rawFrame (2, 29, 4), rawFrame (2, 0, 4), input }) } }, { 1 }, { Wire::INPUT }, { 0, 0, 0, 3 } },
        { "a length that is not the type's", { { join ({ rawFrame (2, Wire::INPUT, 9), press }) } }, { 1 }, { Wire::PRESS }, { 0, 0, 0, 1 } },
        { "a length above 53 of another version", { { join ({ rawFrame (3, Wire::INPUT, 54), press }) } }, { 1 }, { Wire::PRESS }, { 0, 0, 0, 1 } },
        { "a HELLO of version 3 is a frame", { { rawFrame (3, Wire::HELLO, 28) } }, { 1 }, { Wire::HELLO }, {} },
        { "an INPUT of version 3 goes to the session as another version", { { rawFrame (3, Wire::INPUT, 8) } }, { 1 }, { Wire::INPUT }, {} },
        { "a damaged frame of another version is other",
          { { join ({ flipped (rawFrame (3, Wire::INPUT, 8), 70), press }) } }, { 1 }, { Wire::PRESS }, { 0, 0, 0, 1 } },
        { "a version below 2 is another version", { { rawFrame (1, Wire::HELLO, 28) } }, { 1 }, { Wire::HELLO }, {} },
        { "frames back to back in one chunk", { { join ({ hello, input, press, input }) } }, { 4 }, { Wire::HELLO, Wire::INPUT, Wire::PRESS, Wire::INPUT }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WireReader reader;
        Collect sink;
        for (size_t i = 0; i < c.chunks.size(); ++i)
        {
            // The time moves by 1 ms for each chunk, far below the second after which a half frame
            // goes stale, so age plays no part in these cases.
            reader.feed (c.chunks[i].bytes.data(), c.chunks[i].bytes.size(), c.chunks[i].start, c.chunks[i].carrier, 100 + long (i), sink);
            EXPECT_EQ (sink.frames.size(), c.framesAfterEachChunk[i]) << "after chunk " << i;
        }
        std::vector<uint8_t> types;
        for (const auto& f : sink.frames)
            types.push_back (f.type);
        EXPECT_EQ (types, c.types);
        EXPECT_EQ (reader.counters.crc, c.counted.crc);
        EXPECT_EQ (reader.counters.seq, c.counted.seq);
        EXPECT_EQ (reader.counters.dir, c.counted.dir);
        EXPECT_EQ (reader.counters.other, c.counted.other);
    }
}

TEST (KnobWireFrame, OtherVersionsAreMarkedAndBodiesArriveWhole)
{
    WireReader reader;
    Collect sink;
    // HELLO is the exception to the version mark: it arrives unmarked with version 3, while an
    // INPUT of version 3 is delivered but marked. The last frame shows that the reader is still in
    // step after both, with nothing left in its buffer.
    const auto stream = join ({ rawFrame (3, Wire::HELLO, 28), rawFrame (3, Wire::INPUT, 8), frame (Wire::INPUT, 0x5A) });
    reader.feed (stream.data(), stream.size(), false, 1, 0, sink);
    ASSERT_EQ (sink.frames.size(), 3u);
    EXPECT_FALSE (sink.frames[0].otherVersion);
    EXPECT_EQ (sink.frames[0].version, 3);
    EXPECT_TRUE (sink.frames[1].otherVersion);
    EXPECT_FALSE (sink.frames[2].otherVersion);
    EXPECT_EQ (sink.frames[2].body, Bytes (8, 0x5A));
    EXPECT_EQ (reader.buffered(), 0u);
}

TEST (KnobWireFrame, SequencesMoveForwardAcrossTheWrap)
{
    struct Step
    {
        uint16_t sequence;
        uint8_t flags;
        bool accepted;
    };
    // Order is judged by the 16-bit distance from the last accepted number. From 0xFFFF to 0x0001
    // is +2 and passes. From 0x0001 to 0x8001 is 0x8000, exactly half the circle, and is refused.
    // A refused number does not become the new reference, and the restart flag lets a frame
    // through whatever its number is.
    const std::vector<Step> steps = {
        { 0xFFFE, 0, true },  // the first frame seen
        { 0xFFFF, 0, true },
        { 0x0001, 0, true },  // +2 across the wrap
        { 0x0001, 0, false }, // a repeat
        { 0x0000, 0, false }, // stale
        { 0x8001, 0, false }, // half the circle away reads as behind
        { 0x0000, Wire::flagSequenceRestart, true },
        { 0x0001, 0, true },
    };
    WireReader reader;
    for (const auto& s : steps)
    {
        WireFrame f;
        f.sequence = s.sequence;
        f.flags = s.flags;
        EXPECT_EQ (reader.acceptSequence (f), s.accepted) << std::hex << s.sequence;
    }
    // One count for each of the three refused steps: the repeat, the stale one and the one half a
    // circle away.
    EXPECT_EQ (reader.counters.seq, 3u);

    reader.reset();
    WireFrame again;
    again.sequence = 5;
    EXPECT_TRUE (reader.acceptSequence (again)); // a new session sees its first frame
}

TEST (KnobWireFrame, AHalfFrameIsDroppedAfterASecond)
{
    const auto hello = frame (Wire::HELLO);
    WireReader reader;
    Collect sink;
    // 20 of the 38 bytes arrive at 5000 ms. At 5999 they are 999 ms old and stay, and at 6000 they
    // are dropped. The later call at 9000 returns false because there is nothing left to drop.
    reader.feed (hello.data(), 20, false, 1, 5000, sink);
    EXPECT_FALSE (reader.discardStale (5999));
    EXPECT_EQ (reader.buffered(), 20u);
    EXPECT_TRUE (reader.discardStale (6000));
    EXPECT_EQ (reader.buffered(), 0u);
    EXPECT_FALSE (reader.discardStale (9000));
}

TEST (KnobWireFrame, TheEncoderRefusesBadFramesAndKeepsItsSequence)
{
    WireEncoder encoder;
    uint8_t out[Wire::maxFrameBytes + 8] {};
    // Longer than any length in the table, so even the 54-byte request points at memory that
    // exists.
    const uint8_t body[64] {};
    struct Refusal
    {
        const char* name;
        uint8_t type;
        const uint8_t* body;
        size_t length;
    };
    const Refusal refusals[] = { { "a 9-byte INPUT", Wire::INPUT, body, 9 },
                                 { "a null body with a length", Wire::INPUT, nullptr, 8 },
                                 { "the reserved type", Wire::RESERVED_5, body, 28 },
                                 { "type 0", 0, body, 0 },
                                 { "type 29", 29, body, 8 },
                                 { "above 53", Wire::KEX, body, 54 } };
    // A refusal must leave no trace. If it used up a number, the other side would see a gap, and
    // if it cleared the restart bit, the first real frame would go out without it.
    for (const auto& r : refusals)
    {
        EXPECT_EQ (encoder.encode (r.type, r.body, r.length, out), 0u) << r.name;
        EXPECT_EQ (encoder.sequence(), 0) << r.name;
        EXPECT_TRUE (encoder.restartBitPending()) << r.name;
    }

    // 11 is 8 bytes of header, 1 of body and 2 of check. The expected header reads: magic, version
    // 2, type 28, flags 1 for the restart, length 1, sequence 0.
    ASSERT_EQ (encoder.encode (Wire::TRANSPORT_PREF, body, 1, out), 11u);
    EXPECT_EQ (Bytes (out, out + 8), (Bytes { 0x51, 0x4B, 2, 28, 1, 1, 0, 0 }));
    ASSERT_EQ (encoder.encode (Wire::PING, body, 8, out), 18u);
    EXPECT_EQ (out[4], 0); // the restart bit is on exactly one frame
    EXPECT_EQ (out[6], 1);
    EXPECT_EQ (encoder.encode (Wire::INPUT, body, 9, out), 0u);
    EXPECT_EQ (encoder.sequence(), 2);

    // Two frames are out already, so 65534 more bring the counter from 2 to 65536, which is 0 in
    // 16 bits. The wrap alone is no restart; the bit comes back through restart().
    for (int i = 2; i < 65536; ++i)
        ASSERT_GT (encoder.encode (Wire::PING, body, 8, out), 0u);
    EXPECT_EQ (encoder.sequence(), 0); // wrapped
    encoder.restart();
    ASSERT_GT (encoder.encode (Wire::PING, body, 8, out), 0u);
    EXPECT_EQ (out[4], Wire::flagSequenceRestart);
}

TEST (KnobWireFrame, EveryFrameThisCodecWritesDecodesInTheSecondCodec)
{
    juce::TemporaryFile file;
    // The fixed seed gives the same bodies on each run, so a mismatch can be repeated.
    std::mt19937 random (33107);
    WireEncoder encoder;
    Bytes stream;
    std::ostringstream expected;
    std::vector<std::string> specs;
    for (int round = 0; round < 3; ++round)
        for (uint8_t type = 1; type <= Wire::lastType; ++type)
        {
            if (type == Wire::RESERVED_5)
                continue;
            Bytes body (static_cast<size_t> (Wire::bodyLength (type)));
            for (auto& b : body)
                b = static_cast<uint8_t> (random());
            // Flags and sequence are read before encode, because encoding the frame clears the
            // pending restart bit and moves the sequence on.
            const auto flags = encoder.restartBitPending() ? 1 : 0;
            const auto sequence = encoder.sequence();
            Bytes out (Wire::maxFrameBytes);
            out.resize (encoder.encode (type, body.data(), body.size(), out.data()));
            ASSERT_FALSE (out.empty());
            stream.insert (stream.end(), out.begin(), out.end());
            // One line of the second codec's decode output: type, sequence, flags, version 2 and
            // the body in hex. The comparison is of whole text, so a change of format on either
            // side fails here.
            expected << int (type) << " " << sequence << " " << flags << " 2 " << hex (body) << "\n";
            specs.push_back (std::to_string (type) + ":" + hex (body));
        }
    expected << "counters crc=0 seq=0 dir=0 other=0\n";
    ASSERT_TRUE (file.getFile().replaceWithData (stream.data(), stream.size()));
    // The stream mixes types of both directions, hence the receiver "any": a one-sided receiver
    // would count some of them as dir.
    EXPECT_EQ (run (codec + " decode --receiver any '" + file.getFile().getFullPathName().toStdString() + "'"), expected.str());

    // The second codec's encoder writes the same bytes.
    std::string command = codec + " encode";
    // All frames go into one encode command, so its sequence numbers can run on from 0 as they did
    // here.
    for (const auto& s : specs)
        command += " " + s;
    const auto theirs = run (command);
    EXPECT_EQ (theirs, std::string (stream.begin(), stream.end()));
}

TEST (KnobWireFrame, BothReadersAgreeOnADamagedStream)
{
    // Frames the knob sends, with garbage, host-only frames, damaged frames and cut
    // frames between them: both readers find the same frames and count the same drops.
    std::mt19937 random (126);
    // Two encoders, so that host frames put into the stream do not use up the knob's sequence
    // numbers.
    WireEncoder knob, host;
    const uint8_t knobTypes[] = { 1, 4, 6, 7, 8, 9, 11, 14, 15, 16, 17, 19, 21, 23, 24, 25, 27, 28 };
    Bytes stream;
    for (int i = 0; i < 400; ++i)
    {
        const auto pick = random() % 10;
        if (pick < 5)
        {
            const auto f = frame (knob, knobTypes[random() % sizeof (knobTypes)], static_cast<uint8_t> (random()));
            stream.insert (stream.end(), f.begin(), f.end());
        }
        else if (pick == 5)
        {
            const auto f = frame (host, Wire::STATE, static_cast<uint8_t> (random()));
            stream.insert (stream.end(), f.begin(), f.end());
        }
        else if (pick == 6)
        {
            const auto f = frame (knob, Wire::INPUT, static_cast<uint8_t> (random()));
            // Any bit may be hit, so the damage can fall on the magic, the length or the check as
            // well as on the body, and the reader has to find its way back from each.
            const auto damaged = flipped (f, random() % (f.size() * 8));
            stream.insert (stream.end(), damaged.begin(), damaged.end());
        }
        else if (pick == 7)
        {
            const auto f = frame (knob, Wire::HELLO);
            // Keeps 0 to 37 of the 38 bytes. The frames after it then look like the missing part
            // of this HELLO until the check fails.
            stream.insert (stream.end(), f.begin(), f.begin() + long (random() % f.size()));
        }
        else
        {
            // Up to eight stray bytes, about a quarter of them the first magic byte, to provoke
            // false starts.
            for (auto n = random() % 9; n > 0; --n)
                stream.push_back (random() % 4 == 0 ? Wire::magic0 : static_cast<uint8_t> (random()));
        }
    }

    WireReader reader;
    Collect sink;
    // 63 bytes at a time, the same as --chunk 63 below. The size must match on both sides, because
    // a run of garbage cut by a chunk border can count twice.
    for (size_t at = 0; at < stream.size(); at += 63)
        reader.feed (stream.data() + at, std::min<size_t> (63, stream.size() - at), false, 1, 0, sink);
    std::ostringstream ours;
    for (const auto& f : sink.frames)
        ours << int (f.type) << " " << f.sequence << " " << int (f.flags) << " " << int (f.version) << " " << hex (f.body) << "\n";
    // seq is written as 0 because this test does not call acceptSequence, where refused numbers
    // are counted.
    ours << "counters crc=" << reader.counters.crc << " seq=0 dir=" << reader.counters.dir << " other=" << reader.counters.other << "\n";
    // About half of the 400 rounds add a whole knob frame, so some 200 are expected. The lower
    // bounds keep the test from passing when both readers agree on finding next to nothing.
    EXPECT_GT (sink.frames.size(), 150u);
    EXPECT_GT (reader.counters.dir, 0u);

    juce::TemporaryFile file;
    ASSERT_TRUE (file.getFile().replaceWithData (stream.data(), stream.size()));
    EXPECT_EQ (run (codec + " decode --receiver host --chunk 63 '" + file.getFile().getFullPathName().toStdString() + "'"), ours.str());
}

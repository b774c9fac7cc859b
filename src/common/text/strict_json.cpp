/*
 * Reads one JSON text strictly and in a single pass, either as calls to a JsonWalker or as a
 * juce::var. walkStrictJson lets RapidJSON read the bytes and report each token to WalkerHandler,
 * which refuses some things the grammar alone would pass and hands the rest to the walker; a false
 * from either stops the parse. VarBuilder is the walker behind parseStrictJson: it keeps the open
 * containers on a stack and attaches each to its parent when it closes. The caller's result is
 * written only after the whole text has been accepted.
 */
#include "common/text/strict_json.h"

#include "common/text/strict_utf8.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace RezovErizo
{
namespace
{
// Not kParseFullPrecisionFlag: RapidJSON 1.1.0's exact conversion passes a zero significand
// ("0e84") to __builtin_clzll, which is undefined; the ordinary one is within a few units
// in the last place, more than the values read here need.
constexpr unsigned parseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;

/** Adapts RapidJSON's handler calls to a JsonWalker, bounding the nesting and
    checking every decoded string (an escape can spell a zero character or a lone
    surrogate, which validation of the raw bytes does not see). */
class WalkerHandler
{
public:
    // Both references must outlive the handler, and stream has to be the very object the reader
    // advances, since at() asks it for the current offset.
    WalkerHandler (JsonWalker& w, const rapidjson::MemoryStream& s) : walker (w), stream (s) {}

    bool Null() { return walker.scalar (JsonWalker::Scalar::null, 0, 0, 0.0, false, at()); }
    bool Bool (bool b) { return walker.scalar (JsonWalker::Scalar::boolean, 0, 0, 0.0, b, at()); }
    bool Int (int i) { return Int64 (i); }
    bool Uint (unsigned i) { return Int64 (i); }
    bool Int64 (std::int64_t i) { return walker.scalar (JsonWalker::Scalar::integer, i, 0, 0.0, false, at()); }
    // RapidJSON reports a non-negative number too big for 32 bits here: 5000000000 goes on as an
    // integer, and only from 9223372036854775808 on does it stay unsigned.
    bool Uint64 (std::uint64_t i)
    {
        if (i <= (std::uint64_t) std::numeric_limits<std::int64_t>::max())
            return Int64 ((std::int64_t) i);
        return walker.scalar (JsonWalker::Scalar::unsignedInteger, 0, i, 0.0, false, at());
    }
    bool Double (double d)
    {
        // RapidJSON rounds some numbers just past the largest double to infinity.
        if (! std::isfinite (d))
        {
            stopReason = "JSON number out of range";
            return false;
        }
        return walker.scalar (JsonWalker::Scalar::real, 0, 0, d, false, at());
    }
    // RapidJSON calls this only with its numbers-as-strings flag, which parseFlags does not set.
    bool RawNumber (const char*, rapidjson::SizeType, bool) { return false; }

    bool String (const char* s, rapidjson::SizeType length, bool)
    {
        // The view lies in the reader's buffer and holds for this call only, so a walker that
        // keeps the text must copy it, as VarBuilder does.
        return checked (s, length) && walker.string ({ s, length }, at());
    }
    bool Key (const char* s, rapidjson::SizeType length, bool)
    {
        // A juce::var cannot hold an empty member name: every reader refuses it alike.
        if (length == 0)
        {
            stopReason = "JSON object has an empty member name";
            return false;
        }
        return checked (s, length) && walker.key ({ s, length }, at());
    }

    bool StartObject() { return enter() && walker.startContainer (true, at()); }
    bool EndObject (rapidjson::SizeType) { return leave() && walker.endContainer (true, at()); }
    bool StartArray() { return enter() && walker.startContainer (false, at()); }
    bool EndArray (rapidjson::SizeType) { return leave() && walker.endContainer (false, at()); }

    /** Why the handler stopped the parse; empty when the walker stopped it. */
    juce::String stopReason;

private:
    std::size_t at() const { return stream.Tell(); }

    bool enter()
    {
        // The outermost container has depth 1, so maxJsonNesting levels pass and the next one
        // stops the parse before the walker hears of it.
        if (++depth <= maxJsonNesting)
            return true;
        stopReason = "JSON nested deeper than " + juce::String (maxJsonNesting) + " levels";
        return false;
    }

    bool leave()
    {
        --depth;
        return true;
    }

    bool checked (const char* s, rapidjson::SizeType length)
    {
        if (isStrictUtf8 (s, length))
            return true;
        stopReason = std::memchr (s, 0, length) != nullptr ? "JSON string holds a zero character"
                                                            : "JSON string is not valid UTF-8";
        return false;
    }

    JsonWalker& walker;
    const rapidjson::MemoryStream& stream;
    int depth = 0;
};

/** Builds the juce::var of a walk, with a stack of open containers instead of recursion. */
class VarBuilder final : public JsonWalker
{
public:
    VarBuilder() = default;
    // With bounds, values beyond them are dropped and counted in leftOut; the object stays the
    // caller's and must outlive the builder.
    explicit VarBuilder (JsonContainerBounds& b) : bounds (&b) {}

    bool startContainer (bool isObject, std::size_t) override
    {
        if (skipping (true))
            return true;
        Frame frame;
        frame.value = isObject ? juce::var (new juce::DynamicObject()) : juce::var (juce::Array<juce::var>());
        // Members inside this container overwrite pendingKey, so its own name waits in the frame.
        // In {"a":{"b":1}} the name "a" is put back at the inner "}", and attach files the object
        // under "a", not "b".
        frame.key = pendingKey;
        open.push_back (std::move (frame));
        return true;
    }

    bool endContainer (bool, std::size_t) override
    {
        // A container left out has no frame on the stack, so its end only lowers the count.
        if (skipDepth > 0)
        {
            --skipDepth;
            return true;
        }
        auto frame = std::move (open.back());
        open.pop_back();
        pendingKey = frame.key;
        return attach (std::move (frame.value));
    }

    bool key (std::string_view name, std::size_t) override
    {
        if (skipDepth > 0)
            return true;
        pendingKey = juce::Identifier (juce::String::fromUTF8 (name.data(), (int) name.size()));
        return true;
    }

    bool string (std::string_view value, std::size_t) override
    {
        if (skipping (false))
            return true;
        return attach (juce::String::fromUTF8 (value.data(), (int) value.size()));
    }

    bool scalar (Scalar kind, std::int64_t integer, std::uint64_t unsignedInteger, double real, bool flag,
                 std::size_t) override
    {
        if (skipping (false))
            return true;
        switch (kind)
        {
            case Scalar::null: return attach (juce::var());
            case Scalar::boolean: return attach (flag);
            case Scalar::integer:
                // The smaller type is used where the value fits: 7 becomes an int, 5000000000 an
                // int64.
                if (integer >= std::numeric_limits<int>::min() && integer <= std::numeric_limits<int>::max())
                    return attach ((int) integer);
                return attach ((juce::int64) integer);
            // juce::var has no unsigned 64-bit type, so such a value becomes the nearest double:
            // 18446744073709551615 turns into 18446744073709551616.
            case Scalar::unsignedInteger: return attach ((double) unsignedInteger);
            case Scalar::real: return attach (real);
        }
        return false;
    }

    juce::var root;

private:
    struct Frame
    {
        juce::var value;
        juce::Identifier key; // the member name this container is the value of
    };

    bool attach (juce::var value)
    {
        if (open.empty())
        {
            root = std::move (value);
            return true;
        }
        auto& parent = open.back().value;
        // A repeated member name replaces the earlier value: {"a":1,"a":2} yields 2 for "a".
        if (auto* array = parent.getArray())
            array->add (std::move (value));
        else
            parent.getDynamicObject()->setProperty (pendingKey, std::move (value));
        return true;
    }

    /** Whether the value that starts here is left out: inside one that is, or beyond its
        container's bound. A container left out is skipped until its end. */
    bool skipping (bool opensContainer)
    {
        if (skipDepth > 0)
        {
            skipDepth += opensContainer ? 1 : 0;
            return true;
        }
        if (bounds == nullptr || open.empty())
            return false;
        const auto& parent = open.back().value;
        // A full object still takes a name it already has, as that replaces a value and adds none.
        // With maxMembers 2, {"a":1,"b":2,"c":[3],"a":4} loses "c" and ends with "a" as 4.
        bool full = false;
        if (const auto* array = parent.getArray())
            full = (std::size_t) array->size() >= bounds->maxElements;
        else if (auto* object = parent.getDynamicObject())
            full = (std::size_t) object->getProperties().size() >= bounds->maxMembers
                && ! object->hasProperty (pendingKey);
        if (! full)
            return false;
        // A container counts once, whatever it holds. skipDepth 1 stands for the container itself
        // and grows with each one nested in it; a plain value is over at once, hence 0.
        ++bounds->leftOut;
        skipDepth = opensContainer ? 1 : 0;
        return true;
    }

    std::vector<Frame> open;
    juce::Identifier pendingKey;
    JsonContainerBounds* bounds = nullptr;
    int skipDepth = 0;
};

juce::Result failure (const juce::String& reason, std::size_t offset)
{
    return juce::Result::fail (reason + " at byte " + juce::String ((juce::int64) offset));
}
} // namespace

JsonWalkResult walkStrictJson (const void* utf8, std::size_t size, JsonWalker& walker, std::size_t maxBytes)
{
    // RapidJSON counts string lengths in SizeType, so no text longer than that type can express is
    // let in.
    maxBytes = std::min<std::size_t> (maxBytes, std::numeric_limits<rapidjson::SizeType>::max());
    if (size > maxBytes)
        return { juce::Result::fail ("JSON text is larger than " + juce::String ((juce::int64) maxBytes) + " bytes"), 0 };
    if (size == 0 || utf8 == nullptr)
        return { juce::Result::fail ("JSON text is empty"), 0 };

    const auto* bytes = static_cast<const char*> (utf8);
    rapidjson::MemoryStream stream (bytes, size);
    WalkerHandler handler (walker, stream);
    rapidjson::Reader reader;
    const auto outcome = reader.Parse<parseFlags> (stream, handler);

    if (outcome.IsError())
    {
        const auto offset = outcome.Offset();
        // Termination means that the handler returned false; with no stopReason it was the walker
        // that refused.
        if (outcome.Code() == rapidjson::kParseErrorTermination)
            return { failure (handler.stopReason.isNotEmpty() ? handler.stopReason : juce::String ("JSON refused"), offset), offset };
        return { failure (juce::String ("invalid JSON (") + rapidjson::GetParseError_En (outcome.Code()) + ")", offset), offset };
    }

    // The stream reads a zero byte as the end of the text.
    if (stream.Tell() != size)
        return { failure ("JSON text holds a zero byte", stream.Tell()), stream.Tell() };

    return { juce::Result::ok(), size };
}

juce::Result parseStrictJson (const void* utf8, std::size_t size, juce::var& result, std::size_t maxBytes)
{
    VarBuilder builder;
    const auto walk = walkStrictJson (utf8, size, builder, maxBytes);
    if (walk.result.failed())
        return walk.result;

    // On failure the early return leaves result untouched and drops the partly built value.
    result = std::move (builder.root);
    return juce::Result::ok();
}

juce::Result parseStrictJson (const void* utf8, std::size_t size, juce::var& result, std::size_t maxBytes,
                              JsonContainerBounds& bounds)
{
    VarBuilder builder (bounds);
    const auto walk = walkStrictJson (utf8, size, builder, maxBytes);
    // leftOut may have been counted up by then, even though result stays as it was.
    if (walk.result.failed())
        return walk.result;

    result = std::move (builder.root);
    return juce::Result::ok();
}

juce::Result parseStrictJson (const juce::String& text, juce::var& result, std::size_t maxBytes)
{
    // The stored bytes, unchecked: the reader checks them (getNumBytesAsUTF8 would decode).
    const auto* bytes = text.toRawUTF8();
    return parseStrictJson (bytes, std::strlen (bytes), result, maxBytes);
}

juce::var parseStrictJsonOrVoid (const juce::String& text, std::size_t maxBytes)
{
    juce::var result;
    // The text "null" also gives a void var, so the caller cannot tell it from a refused text.
    return parseStrictJson (text, result, maxBytes).wasOk() ? result : juce::var();
}
} // namespace RezovErizo

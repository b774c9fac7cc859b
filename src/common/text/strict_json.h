#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace RezovErizo
{
/** The one reader of JSON text that comes from outside the process: files,
    peers, the service and saved states.

    It is strict (RFC 8259: no single quotes, comments, trailing commas, NaN or
    control characters; strict UTF-8; one value and nothing after it), it does not
    recurse (RapidJSON's iterative parser), and it bounds the nesting and the
    size of what it reads. JUCE's own parser is lenient, recursive and has
    undefined behaviour on long integers, so it never sees outside text.

    Every function here is safe to call from any thread. */

/** Deepest nesting of arrays and objects accepted. */
constexpr int maxJsonNesting = 256;

/** Largest text accepted by default, in bytes. */
constexpr std::size_t maxJsonTextBytes = std::size_t { 16 } << 20;

/** Parses the UTF-8 bytes into a juce::var (objects as juce::DynamicObject,
    arrays as juce::Array; integers as int when they fit, else int64, integers
    beyond int64 and reals as double). On a failure result is left as it was and
    the message says what is wrong and at which byte. */
juce::Result parseStrictJson (const void* utf8, std::size_t size, juce::var& result,
                              std::size_t maxBytes = maxJsonTextBytes);
juce::Result parseStrictJson (const juce::String& text, juce::var& result,
                              std::size_t maxBytes = maxJsonTextBytes);

/** How much of each container a bounded parse keeps. Elements of an array beyond
    maxElements, and members of an object beyond maxMembers (a name already held is
    still replaced), are read and checked like the rest but left out of the value;
    leftOut counts them. Objects and arrays JUCE holds grow by a search or a copy per
    member, so without such a bound a few megabytes of small members take minutes. */
struct JsonContainerBounds
{
    std::size_t maxElements = 4096;
    std::size_t maxMembers = 4096;
    std::size_t leftOut = 0;
};

/** parseStrictJson keeping at most what bounds allows of each container. */
juce::Result parseStrictJson (const void* utf8, std::size_t size, juce::var& result, std::size_t maxBytes,
                              JsonContainerBounds& bounds);

/** parseStrictJson, giving void on a failure. */
juce::var parseStrictJsonOrVoid (const juce::String& text, std::size_t maxBytes = maxJsonTextBytes);

/** The events of a strict parse, for readers that want more than the value
    (where each token ends in the text). Every offset is the byte just past the
    event's token. Returning false stops the parse; the walk then fails. */
class JsonWalker
{
public:
    virtual ~JsonWalker() = default;

    virtual bool startContainer (bool isObject, std::size_t end) = 0;
    virtual bool endContainer (bool isObject, std::size_t end) = 0;
    /** A member name, decoded. */
    virtual bool key (std::string_view name, std::size_t end) = 0;
    /** A string value, decoded (strict UTF-8, no zero bytes). */
    virtual bool string (std::string_view value, std::size_t end) = 0;
    /** null, true, false or a number; kind says which. */
    enum class Scalar { null, boolean, integer, unsignedInteger, real };
    virtual bool scalar (Scalar kind, std::int64_t integer, std::uint64_t unsignedInteger, double real, bool flag,
                         std::size_t end) = 0;
};

/** Where a walk stopped. */
struct JsonWalkResult
{
    juce::Result result = juce::Result::ok();
    /** The byte at which the parse failed; the size of the text on success. */
    std::size_t errorOffset = 0;
};

/** Walks the UTF-8 bytes with the strict reader's rules and limits. */
JsonWalkResult walkStrictJson (const void* utf8, std::size_t size, JsonWalker& walker,
                               std::size_t maxBytes = maxJsonTextBytes);
} // namespace RezovErizo

/*
 * Turns wizard channel lines into checked requests, and replies back into single JSON lines.
 * WizardRequest::parse runs the line through parseJsonObject, then tests the members one after
 * another with the small value checks and stops at the first failure. WizardReply goes the other
 * way: toVar builds the object for an op, toJsonLine prints it, and refusal joins both directions
 * by parsing a request just for its id and op. No state is kept between calls, and the hold's
 * stamp file is read through the same line and value checks.
 */
#include "desktop/wizard_hold/wizard_channel_protocol.h"

#include "common/text/strict_json.h"
#include "common/wizard_channel/json_nesting_depth.h"

#include <cstring>

namespace velko::vasq
{
namespace wizardchannel
{
namespace
{
juce::String tooDeepText() { return "nested deeper than " + juce::String (maxNesting) + " levels"; }
} // namespace

bool parseJsonObject (const juce::String& line, juce::var& out, juce::String& error)
{
    // The bound counts UTF-8 bytes before trailing white space is trimmed, so a line of 65536
    // bytes passes and one of 65537 does not.
    if (line.getNumBytesAsUTF8() > maxLineBytes)
    {
        error = "line too long";
        return false;
    }
    const auto text = line.trimEnd();
    // Trimming has removed a final CR LF, so a line feed still present means that more text
    // follows it.
    if (text.containsChar ('\n'))
    {
        error = "more than one line";
        return false;
    }

    const auto utf8 = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();
    // Depth is tested on the raw text, so over-nested input never reaches the parser.
    if (RezovErizo::VasqWizard::jsonNestingDepth (utf8) > maxNesting)
    {
        error = tooDeepText();
        return false;
    }
    juce::var parsed;
    if (const auto read = RezovErizo::parseStrictJson (utf8, size, parsed, maxLineBytes); read.failed())
    {
        error = "not JSON: " + read.getErrorMessage();
        return false;
    }
    if (! parsed.isObject() || parsed.getDynamicObject() == nullptr)
    {
        error = "not a JSON object";
        return false;
    }
    out = parsed;
    return true;
}

bool isPrintableId (const juce::var& value)
{
    if (! value.isString())
        return false;
    const auto text = value.toString();
    const auto length = text.length();
    if (length < 1 || length > maxIdLength)
        return false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // The range leaves out space, control characters and DEL, and with the two excluded
        // characters this means that an id needs no escaping in JSON.
        if (c < 0x21 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

bool isLeaseName (const juce::var& value)
{
    if (! value.isString())
        return false;
    const auto text = value.toString();
    if (! text.startsWith (leasePrefix))
        return false;
    const auto user = text.substring ((int) std::strlen (leasePrefix));
    const auto length = user.length();
    if (length < 1 || length > maxLeaseUserPartLength)
        return false;
    for (auto p = user.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        const bool ascii = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        // The spaces are listed one by one so that they are refused whatever isWhitespace says of
        // them. For example, U+00E9 passes, while U+00A0, U+3000 and a hyphen fail; 0x7F to 0x9F
        // lie in neither range.
        const bool wide = c >= 0xa0 && ! juce::CharacterFunctions::isWhitespace (c) && c != 0x2028 && c != 0x2029
                          && c != 0x3000 && ! (c >= 0x2000 && c <= 0x200a) && c != 0x1680 && c != 0x202f && c != 0x205f
                          && c != 0x00a0;
        if (! ascii && ! wide)
            return false;
    }
    return true;
}

bool readInt64 (const juce::var& value, std::int64_t& out)
{
    // An absent member arrives as a void value and fails here, so callers need no separate test
    // for it. On failure out is left as it was.
    if (value.isInt() || value.isInt64())
    {
        out = (juce::int64) value;
        return true;
    }
    return false;
}
} // namespace wizardchannel

WizardRequest WizardRequest::parse (const juce::String& line)
{
    using namespace wizardchannel;
    WizardRequest request;
    // Returns a copy of request as filled so far, so a refusal still carries an accepted id and an
    // op already recognised.
    const auto fail = [&request] (Error kind, const juce::String& text) {
        request.ok = false;
        request.error = kind;
        request.detail = text;
        return request;
    };

    juce::var object;
    juce::String error;
    if (! parseJsonObject (line, object, error))
        return fail (Error::bad_request, error);

    // The id is taken before the version is judged, so a version refusal can name its request. A
    // bad id is reported only after the version test, so a wrong version wins over a bad id.
    const auto id = object.getProperty ("id", {});
    if (isPrintableId (id))
        request.id = id.toString();

    std::int64_t v = 0;
    if (! readInt64 (object.getProperty ("v", {}), v))
        return fail (Error::bad_request, "v: missing or not an integer");
    if (v != protocolVersion)
        return fail (Error::version,
                     "protocol version " + juce::String (v) + " (this side speaks " + juce::String (protocolVersion) + ")");
    request.v = (int) v;
    if (request.id.isEmpty())
        return fail (Error::bad_request, "id: missing or not a printable ASCII string of 1.." + juce::String (maxIdLength));

    const auto op = object.getProperty ("op", {});
    if (! op.isString())
        return fail (Error::bad_request, "op: missing");
    const auto opWord = op.toString();

    if (opWord == "release")
    {
        request.op = Op::release;
        std::int64_t pid = 0, started = 0;
        if (! readInt64 (object.getProperty ("wizard_pid", {}), pid) || pid <= 0)
            return fail (Error::bad_request, "wizard_pid: missing or not a positive integer");
        if (! readInt64 (object.getProperty ("wizard_start_epoch_ms", {}), started) || started < 0)
            return fail (Error::bad_request, "wizard_start_epoch_ms: missing or not a non-negative integer");
        const auto lease = object.getProperty ("lease", {});
        if (! isLeaseName (lease))
            return fail (Error::bad_request, juce::String ("lease: not the fixed pattern ") + leasePrefix + "<user>");
        const auto removeInserts = object.getProperty ("remove_inserts", {});
        // Absent means false; a number or a text is refused rather than converted.
        if (! removeInserts.isVoid() && ! removeInserts.isBool())
            return fail (Error::bad_request, "remove_inserts: not a bool");
        // Copied only after the last release check, so a refused request keeps its default pid,
        // start time and lease.
        request.wizard_pid = pid;
        request.wizard_start_epoch_ms = started;
        request.lease = lease.toString();
        request.remove_inserts = removeInserts.isBool() && (bool) removeInserts;
    }
    else if (opWord == "restore")
    {
        request.op = Op::restore;
        const auto holdId = object.getProperty ("hold_id", {});
        if (! isPrintableId (holdId))
            return fail (Error::bad_request,
                         "hold_id: missing or not a printable ASCII string of 1.." + juce::String (maxIdLength));
        const auto pid = object.getProperty ("wizard_pid", {});
        std::int64_t pidValue = 0;
        // Optional for restore, and 0 is allowed, unlike in release; when it is absent the value
        // stays 0.
        if (! pid.isVoid() && (! readInt64 (pid, pidValue) || pidValue < 0))
            return fail (Error::bad_request, "wizard_pid: not a non-negative integer");
        request.hold_id = holdId.toString();
        request.wizard_pid = pidValue;
    }
    else if (opWord == "status")
    {
        request.op = Op::status;
    }
    else
    {
        return fail (Error::bad_request, "op: unknown (release | restore | status)");
    }

    request.ok = true;
    return request;
}

juce::var WizardReply::toVar (Op op) const
{
    // The var returned at the end takes the reference that later frees the object. Properties
    // print in the order they are set, so moving a call changes the line on the wire.
    auto* object = new juce::DynamicObject();
    object->setProperty ("v", wizardchannel::protocolVersion);
    object->setProperty ("id", id);
    object->setProperty ("ok", ok);
    if (ok)
    {
        if (op == Op::release)
        {
            object->setProperty ("hold_id", hold_id);
            // A copy, so a reply always carries a full "changed" object.
            const HoldChanges written = changed.has_value() ? HoldChanges (*changed) : HoldChanges();
            object->setProperty ("changed", RezovErizo::VasqWizard::holdChangesToVar (written));
        }
        else if (op == Op::restore)
        {
            object->setProperty ("restarted", restarted);
        }
        else
        {
            object->setProperty ("held", held);
            object->setProperty ("hold_id", hold_id);
            object->setProperty ("wizard_pid", (juce::int64) wizard_pid);
            object->setProperty ("lease_blocked", lease_blocked);
            object->setProperty ("engine_running", engine_running);
            object->setProperty ("insert_busy", insert_busy);
        }
    }
    else
    {
        const juce::String word = RezovErizo::VasqWizard::replyErrorName (error);
        object->setProperty ("error", word.isEmpty() ? juce::String ("internal") : word);
        object->setProperty ("detail", detail);
        // This is the one error that reports a hold. Here changed is left out when there is none,
        // whereas a successful release writes a default record instead.
        if (error == Error::insert_remove_failed)
        {
            object->setProperty ("hold_id", hold_id);
            if (changed.has_value())
                object->setProperty ("changed", RezovErizo::VasqWizard::holdChangesToVar (HoldChanges (*changed)));
        }
    }
    return juce::var (object);
}

juce::String WizardReply::toJsonLine (Op op) const
{
    // Without spacing the text has no line breaks, which matters because the line feed that serve
    // adds marks the end of the reply.
    return juce::JSON::toString (toVar (op), juce::JSON::FormatOptions {}
                                                 .withSpacing (juce::JSON::Spacing::none)
                                                 .withMaxDecimalPlaces (15)
                                                 .withEncoding (juce::JSON::Encoding::utf8));
}

juce::String WizardReply::refusal (const juce::String& requestLine, const juce::String& text)
{
    // An unreadable line yields an empty id. The op passed on has no effect here, as toVar looks
    // at it only when ok is true.
    const auto request = WizardRequest::parse (requestLine);
    WizardReply reply;
    reply.id = request.id;
    reply.ok = false;
    reply.error = Error::internal;
    reply.detail = text;
    return reply.toJsonLine (request.op);
}
} // namespace velko::vasq

/*
 * Fetches a small JSON version file, decides whether it lists a newer build for this platform, and
 * keeps the outcome between checks. A check starts in the scheduler on the message thread, blocks
 * on HTTP in a detached thread, becomes a status there through fromAnswer, and is posted back to
 * be merged by take. The fetch side shares no state with the scheduler: strings travel as copies,
 * and a weak token tells whether the scheduler still exists. Failures travel as error text inside
 * the status, so a finished check has one path back whatever happened.
 */
#include "desktop/update/update_check.h"

#include "common/network/http_exchange.h"
#include "common/network/service_address.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace velko::vasq
{
namespace
{
const juce::String unreadable = "unreadable version file";

/** Stops the strict reader's walk past maxNesting levels. */
struct NestingBound final : RezovErizo::JsonWalker
{
    int depth = 0;
    // Counts the containers open at this moment, not the total: eight nested arrays pass and the
    // ninth returns false, while any number of siblings is fine because endContainer counts back
    // down.
    bool startContainer (bool, std::size_t) override { return ++depth <= UpdateCheck::maxNesting; }
    bool endContainer (bool, std::size_t) override
    {
        --depth;
        return true;
    }
    bool key (std::string_view, std::size_t) override { return true; }
    bool string (std::string_view, std::size_t) override { return true; }
    bool scalar (Scalar, std::int64_t, std::uint64_t, double, bool, std::size_t) override { return true; }
};

/** A number's integer value when it fits an int (a real is truncated); nothing for a number out
    of range. Values that are not numbers give notANumber. */
enum class IntRead
{
    ok,
    notANumber,
    outOfRange
};
// Leaves out untouched unless it returns ok, so callers can preload a default. Booleans and
// numeric text such as "42" are notANumber.
IntRead readInt (const juce::var& v, int& out)
{
    if (! (v.isInt() || v.isInt64() || v.isDouble()))
        return IntRead::notANumber;
    const double d = static_cast<double> (v);
    // 64-bit integers are compared as integers, since a double cannot hold all of them exactly.
    if (v.isInt64())
    {
        const auto i = static_cast<juce::int64> (v);
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
            return IntRead::outOfRange;
        out = static_cast<int> (i);
        return IntRead::ok;
    }
    // The limits lie one beyond the int range because the cast cuts the fraction: 2147483647.9
    // still gives 2147483647, while 2147483648.0 is refused. The finite test comes first as NaN
    // would slip through both comparisons, and casting it to int is undefined.
    if (! std::isfinite (d) || d <= static_cast<double> (std::numeric_limits<int>::min()) - 1.0
        || d >= static_cast<double> (std::numeric_limits<int>::max()) + 1.0)
        return IntRead::outOfRange;
    out = static_cast<int> (d);
    return IntRead::ok;
}

bool lessThan (const VersionTriple& a, const VersionTriple& b)
{
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    return a.build < b.build;
}
} // namespace

juce::String versionFileUrl()
{
    // An unset variable gives the default address, and so does one whose text fails the address
    // check after trimming.
    const char* value = std::getenv (versionFileUrlVariable);
    if (value == nullptr)
        return defaultVersionFileUrl;
    const auto url = RezovErizo::strictUtf8OrEmpty (value, std::strlen (value)).trim();
    return RezovErizo::Wizard::isPermittedServiceAddress (url) ? url : juce::String (defaultVersionFileUrl);
}

bool parseVersionTriple (const juce::String& text, VersionTriple& version)
{
    const auto parts = juce::StringArray::fromTokens (text.trim(), ".", "");
    if (parts.size() != 3)
        return false;
    int values[3] {};
    for (int i = 0; i < 3; ++i)
    {
        const auto& part = parts[i];
        // Splitting keeps empty groups, so "1..2" yields three parts and has to be caught here.
        // The digit test also refuses signs and inner spaces.
        if (part.isEmpty() || ! part.containsOnly ("0123456789"))
            return false;
        const auto value = part.getLargeIntValue();
        // Ten digits are enough for 2147483647; the length test rejects longer groups whose value
        // might not fit 64 bits. Leading zeros are accepted, so "0042" reads as 42.
        if (part.length() > 10 || value > std::numeric_limits<int>::max())
            return false;
        values[i] = static_cast<int> (value);
    }
    // Assigned only once all three groups have passed, so a failed parse leaves the caller's
    // triple as it was.
    version = { values[0], values[1], values[2] };
    return true;
}

juce::var UpdateStatus::toVar (const UpdateStatus& s)
{
    // The returned var takes over this reference-counted object, so nothing here deletes it.
    auto* o = new juce::DynamicObject();
    o->setProperty ("checking", s.checking);
    o->setProperty ("available", s.available);
    o->setProperty ("published", s.published ? juce::var (*s.published) : juce::var());
    o->setProperty ("current", s.current);
    o->setProperty ("latest", s.latest);
    o->setProperty ("error", s.error);
    o->setProperty ("checkedEpoch", static_cast<juce::int64> (s.checkedEpoch));
    o->setProperty ("lastError", s.lastError);
    o->setProperty ("lastErrorEpoch", static_cast<juce::int64> (s.lastErrorEpoch));
    return o;
}

//==============================================================================
UpdateStatus UpdateCheck::fromAnswer (int httpStatus, bool bodyComplete, const juce::MemoryBlock& body,
                                      const juce::String& current, std::int64_t nowSeconds)
{
    UpdateStatus s;
    s.current = current;
    s.checkedEpoch = nowSeconds;
    // Leaves published unset, which take and the scheduler's interval rule read as "no answer
    // yet", unlike false.
    if (httpStatus != 200)
    {
        s.error = "fetch failed (HTTP " + juce::String (httpStatus) + ")";
        return s;
    }

    juce::var file;
    NestingBound bound;
    // The order matters: size and nesting are checked before the parser builds any tree from the
    // body. The last test refuses valid JSON whose top level is not an object, such as an array.
    if (! bodyComplete || body.getSize() > maxBodyBytes
        || RezovErizo::walkStrictJson (body.getData(), body.getSize(), bound, maxBodyBytes).result.failed()
        || RezovErizo::parseStrictJson (body.getData(), body.getSize(), file, maxBodyBytes).failed()
        || file.getDynamicObject() == nullptr)
    {
        s.error = unreadable;
        return s;
    }

    // The file is readable from here on, so published changes from unknown to "not listed" until a
    // build number is found.
    s.published = false;
    const auto builds = file.getProperty ("builds", {});
    int build = 0;
    if (auto* b = builds.getDynamicObject(); b != nullptr && b->hasProperty (updatePlatformKey))
    {
        const auto read = readInt (b->getProperty (updatePlatformKey), build);
        if (read == IntRead::outOfRange)
        {
            s.published.reset();
            s.error = unreadable;
            return s;
        }
        if (read == IntRead::notANumber)
            build = 0;
    }
    // A missing, non-numeric, zero or negative build ends as a successful check with nothing
    // published: no error and an empty latest.
    if (build <= 0)
        return s;

    // Major and minor: defaults when absent; anything present must be an int.
    int major = 1, minor = 0;
    // Reached only for a listed build. Unlike the build number, a non-numeric value here, such as
    // "2" in quotes, makes the whole file unreadable.
    for (auto [name, into] : { std::pair<const char*, int*> { "major", &major }, { "minor", &minor } })
    {
        auto* o = file.getDynamicObject();
        if (o->hasProperty (name) && readInt (o->getProperty (name), *into) != IntRead::ok)
        {
            s.published.reset();
            s.error = unreadable;
            return s;
        }
    }

    s.published = true;
    s.latest = juce::String (major) + "." + juce::String (minor) + "." + juce::String (build).paddedLeft ('0', 4);
    VersionTriple running, published;
    // latest is parsed back from its text, so 1.0.0041 against 1.0.0042 compares builds 41 and 42;
    // equal versions are not an update. A negative major passes readInt but fails here, giving an
    // error with published still true.
    if (parseVersionTriple (current, running) && parseVersionTriple (s.latest, published))
        s.available = lessThan (running, published);
    else
        s.error = "cannot compare " + current + " with " + s.latest;
    return s;
}

UpdateStatus UpdateCheck::fetch (const juce::String& address, const juce::String& current)
{
    RezovErizo::Wizard::HttpExchange::Request request;
    request.method = "GET";
    request.url = address;
    request.timeoutMs = timeoutMs;
    request.maxBodyBytes = maxBodyBytes;
    RezovErizo::Wizard::HttpExchange exchange (nullptr, nullptr);
    const auto answer = exchange.perform (request);

    using Outcome = RezovErizo::Wizard::HttpExchange::Outcome;
    const auto now = juce::Time::currentTimeMillis() / 1000;
    // An oversized 200 answer did arrive, so it is reported as an unreadable file rather than a
    // failed fetch.
    if (answer.outcome == Outcome::tooLarge && answer.status == 200)
        return fromAnswer (200, false, {}, current, now);
    // A 200 whose transfer broke off is passed as 0, otherwise fromAnswer would blame the file;
    // other statuses keep their number, so a 404 stays "HTTP 404".
    if (answer.outcome != Outcome::complete)
        return fromAnswer (answer.status == 200 ? 0 : answer.status, false, {}, current, now);
    return fromAnswer (answer.status, true, answer.body, current, now);
}

void UpdateCheck::runAsync (const juce::String& current, std::function<void (UpdateStatus)> done,
                            const juce::String& address)
{
    juce::Thread::launch ([address, current, done = std::move (done)] {
        auto status = fetch (address, current);
        // Dropped when the message loop is gone.
        juce::MessageManager::callAsync ([done, status = std::move (status)] { done (status); });
    });
}

//==============================================================================
UpdateCheckScheduler::UpdateCheckScheduler (juce::String versionFileAddress, juce::String currentVersion)
    : nowSeconds ([] { return juce::Time::currentTimeMillis() / 1000; }),
      address (std::move (versionFileAddress)),
      runningVersion (std::move (currentVersion))
{
}

bool UpdateCheckScheduler::maybeCheckForUpdates (bool force, bool selfTestMode, bool checksEnabled,
                                                 std::int64_t lastCheckEpoch)
{
    // These two conditions hold even with force, which bypasses only the setting and the interval
    // below.
    if (selfTestMode || current.checking)
        return false;
    if (! force)
    {
        if (! checksEnabled)
            return false;
        // Until a file has been read the interval does not apply, so a failed first check can be
        // repeated at once. With lastCheckEpoch 1000000, the next unforced check may start at
        // 1021600.
        if (current.published.has_value() && nowSeconds() - lastCheckEpoch < minSecondsBetweenChecks)
            return false;
    }

    // Set before the launch so that a second call is turned away; the previous answer stays
    // visible in the other fields meanwhile.
    current.checking = true;
    current.current = runningVersion;
    std::weak_ptr<bool> token = alive;
    UpdateCheck::runAsync (
        runningVersion,
        [this, token] (UpdateStatus result) {
            // The token expires with the scheduler. Destruction and this callback share the
            // message thread, so the object cannot vanish between the test and the call.
            if (token.lock() != nullptr)
                take (result);
        },
        address);
    return true;
}

void UpdateCheckScheduler::take (const UpdateStatus& result)
{
    if (result.error.isNotEmpty() && current.published.has_value())
    {
        // A failure after an answer: the answer stays.
        current.checking = false;
        if (result.current.isNotEmpty())
            current.current = result.current;
    }
    else
    {
        // Results from fromAnswer carry empty lastError fields, so the kept values are saved
        // before the assignment and restored after it.
        const auto keptError = current.lastError;
        const auto keptEpoch = current.lastErrorEpoch;
        current = result;
        current.checking = false;
        current.lastError = keptError;
        current.lastErrorEpoch = keptEpoch;
    }
    // Runs after the merge, which would otherwise overwrite the new error with the kept one.
    if (result.error.isNotEmpty())
    {
        current.lastError = result.error;
        current.lastErrorEpoch = result.checkedEpoch;
    }
    // Comes last so that the handler sees status() already updated, with checking false, and may
    // start another check.
    if (onFinished)
        onFinished (result);
}
} // namespace velko::vasq

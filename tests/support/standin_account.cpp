/*
 * Plays one account of a web service for tests. The constructor makes the secrets, the setters
 * fill in the rest, and serve() registers handlers that build their answers from the members
 * whenever a request arrives. Library requests go through authorised(), while the sign-in and
 * refresh paths go through grantAnswer(), which hands out the very token that authorised()
 * compares with. The handlers point back into the account and read it without a lock, so filling
 * it has to be finished before serve().
 */
#include "support/standin_account.h"

#include "platform/crypto.h"

#include <juce_core/juce_core.h>

#include <stdexcept>

namespace RezovErizo::Testing
{
namespace
{
constexpr std::size_t tokenBytes = 24;
// These two values are just reported to the program: no code here expires a device code or limits
// how often it is polled.
constexpr int codeLifetimeSeconds = 600;
constexpr int pollIntervalSeconds = 1;

std::string randomHex (std::size_t bytes)
{
    juce::MemoryBlock block (bytes);
    // Failing here makes the StandinAccount constructor throw, so no account exists with
    // predictable tokens.
    if (! Platform::secureRandomBytes (block.getData(), block.getSize()))
        throw std::runtime_error ("no secure random bytes for the stand-in account's tokens");
    // Group size 0 keeps JUCE from putting spaces between the bytes: 24 bytes become 48 hex digits
    // in one piece.
    return juce::String::toHexString (block.getData(), static_cast<int> (block.getSize()), 0).toStdString();
}

// Letters a person cannot misread, as device-flow user codes use.
std::string randomUserCode()
{
    constexpr const char* letters = "BCDFGHJKLMNPQRSTVWXZ";
    unsigned char bytes[8] {};
    if (! Platform::secureRandomBytes (bytes, sizeof (bytes)))
        throw std::runtime_error ("no secure random bytes for the stand-in account's user code");
    std::string code;
    for (std::size_t i = 0; i < sizeof (bytes); ++i)
    {
        if (i == 4)
            code += '-';
        // The 20 is the length of letters and has to change with it. A byte of 45 gives 45 % 20 =
        // 5, the letter H. Eight letters with the dash after the fourth look like BCDF-GHJK.
        code += letters[bytes[i] % 20];
    }
    return code;
}

std::string jsonText (const juce::var& value)
{
    return juce::JSON::toString (value, true).toStdString();
}

StandinAnswer error (int status, const char* code)
{
    // The juce::var made below takes shared ownership of the object, so there is no delete; the
    // same holds for the other DynamicObjects in these answers.
    auto* object = new juce::DynamicObject();
    object->setProperty ("error", code);
    return StandinAnswer::json (status, jsonText (juce::var (object)));
}
} // namespace

StandinAccount::StandinAccount (std::string emailToUse, std::string userNameToUse)
    : userEmail (std::move (emailToUse)),
      name (std::move (userNameToUse)),
      access ("standin-access-" + randomHex (tokenBytes)),
      refresh ("standin-refresh-" + randomHex (tokenBytes)),
      deviceCode ("standin-device-" + randomHex (tokenBytes)),
      userCode (randomUserCode())
{
}

// Replaces the token pair alone; the device code and user code stay those made by the constructor.
void StandinAccount::keepTokens (std::string accessToken, std::string refreshToken)
{
    access = std::move (accessToken);
    refresh = std::move (refreshToken);
}

void StandinAccount::addCalibration (Calibration calibration)
{
    calibrations.push_back (std::move (calibration));
}

std::string StandinAccount::downloadPath (const std::string& calibrationId)
{
    // listPath already ends in a slash, so id abc gives /api/calibrations/abc/download. The id is
    // inserted without escaping.
    return std::string (listPath) + calibrationId + "/download";
}

bool StandinAccount::authorised (const StandinRequest& request) const
{
    // The comparison is exact, including the capital B and the single space.
    return request.header ("Authorization") == "Bearer " + access;
}

void StandinAccount::serve (StandinService& service) const
{
    // Wraps an answer method in the token check, so the method itself need not look at the
    // request. The inner lambda copies the member pointer because it outlives this call.
    const auto guarded = [this] (StandinAnswer (StandinAccount::*answer)() const) {
        return [this, answer] (const StandinRequest& request) {
            return authorised (request) ? (this->*answer)() : error (401, "unauthorized");
        };
    };
    service.handle ("GET", listPath, guarded (&StandinAccount::listAnswer));
    service.handle ("GET", quotaPath, guarded (&StandinAccount::quotaAnswer));
    service.handle ("GET", betaStatusPath, [this] (const StandinRequest& request) {
        return authorised (request)
                   ? StandinAnswer::json (200, std::string ("{\"is_beta_tester\":") + (betaTester ? "true" : "false") + "}")
                   : error (401, "unauthorized");
    });

    for (const auto& calibration : calibrations)
    {
        // The handler keeps a reference into the calibrations vector. Adding a calibration after
        // this could move the elements and leave the reference dangling, and the newcomer would be
        // listed without having a download path.
        const auto download = [this, &calibration] (const StandinRequest& request) {
            if (! authorised (request))
                return error (401, "unauthorized");
            auto answer = StandinAnswer::bytes (200, calibration.bytes);
            answer.headers.emplace_back (recipeVersionHeader, std::to_string (recipeVersion));
            return answer;
        };
        service.handle ("GET", downloadPath (calibration.id), download);
        // Sharing the handler gives the probe the same status and recipe version header as the
        // download.
        service.handle ("HEAD", downloadPath (calibration.id), download);
    }

    // The base address is copied now, not looked up per request. These sign-in paths ask for no
    // bearer token, since a program signing in has none yet.
    service.handle ("POST", deviceCodePath,
                    [this, base = service.baseUrl()] (const StandinRequest&) { return deviceCodeAnswer (base); });
    service.handle ("POST", deviceTokenPath, [this] (const StandinRequest& request) {
        // A wrong device code is refused with 400, a wrong refresh token with 401; the error text
        // is the same for both.
        return grantAnswer (request, "device_code", deviceCode, 400);
    });
    service.handle ("POST", refreshPath, [this] (const StandinRequest& request) {
        return grantAnswer (request, "refresh_token", refresh, 401);
    });
    // Opening this page changes nothing in the account: the token path grants the device code
    // whether or not it was visited.
    service.handle ("GET", verificationPath, [] (const StandinRequest&) {
        return StandinAnswer::text (200, "This sign-in is approved: go back to the program.\n");
    });
}

StandinAnswer StandinAccount::listAnswer() const
{
    juce::Array<juce::var> list;
    for (const auto& calibration : calibrations)
    {
        auto* element = new juce::DynamicObject();
        element->setProperty ("calibration_id", juce::String (calibration.id));
        element->setProperty ("name", juce::String (calibration.name));
        element->setProperty ("created_at", juce::String (calibration.createdAt));
        element->setProperty ("status", "completed");
        list.add (juce::var (element));
    }
    return StandinAnswer::json (200, jsonText (list));
}

StandinAnswer StandinAccount::quotaAnswer() const
{
    auto* counts = new juce::DynamicObject();
    // Counted at the time of the request. Three calibrations give used 3 and limit 10;
    // addCalibration does not enforce the limit.
    counts->setProperty ("used", static_cast<int> (calibrations.size()));
    counts->setProperty ("limit", calibrationLimit);
    auto* quota = new juce::DynamicObject();
    quota->setProperty ("calibrations", juce::var (counts));
    return StandinAnswer::json (200, jsonText (juce::var (quota)));
}

StandinAnswer StandinAccount::deviceCodeAnswer (const std::string& baseUrl) const
{
    auto* code = new juce::DynamicObject();
    code->setProperty ("device_code", juce::String (deviceCode));
    code->setProperty ("user_code", juce::String (userCode));
    code->setProperty ("verification_uri", juce::String (baseUrl + verificationPath));
    // The user code consists of capital letters and a dash, so it can go into the query unescaped.
    code->setProperty ("verification_uri_complete", juce::String (baseUrl + verificationPath + "?user_code=" + userCode));
    code->setProperty ("expires_in", codeLifetimeSeconds);
    code->setProperty ("interval", pollIntervalSeconds);
    return StandinAnswer::json (200, jsonText (juce::var (code)));
}

// The device-code grant and the refresh answer alike: the account's tokens, for the
// one code (or refresh token) this account accepts.
StandinAnswer StandinAccount::grantAnswer (const StandinRequest& request, const char* codeField,
                                           const std::string& expected, int refusedStatus) const
{
    // The length is passed along because the body is raw bytes. Text that is not JSON, or lacks
    // the field, yields an empty string below and is refused like a wrong code, provided expected
    // is not empty.
    const auto body = juce::JSON::parse (juce::String::fromUTF8 (request.body.data(), static_cast<int> (request.body.size())));
    if (body.getProperty (codeField, {}).toString().toStdString() != expected)
        return error (refusedStatus, "invalid_grant");

    auto* user = new juce::DynamicObject();
    user->setProperty ("email", juce::String (userEmail));
    user->setProperty ("name", juce::String (name));
    auto* tokens = new juce::DynamicObject();
    // The stored pair is handed out unchanged, so a refresh does not rotate tokens and earlier
    // ones keep working.
    tokens->setProperty ("access_token", juce::String (access));
    tokens->setProperty ("refresh_token", juce::String (refresh));
    tokens->setProperty ("token_type", "Bearer");
    tokens->setProperty ("expires_in", tokenLifetimeSeconds);
    tokens->setProperty ("user", juce::var (user));
    tokens->setProperty ("has_measurements", ! calibrations.empty());
    return StandinAnswer::json (200, jsonText (juce::var (tokens)));
}
} // namespace RezovErizo::Testing

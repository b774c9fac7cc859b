#pragma once

#include "support/standin_service.h"

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** One signed-up account of the stand-in service, served on a StandinService: the
    account's calibration list and quota, each calibration's download (its file's
    bytes, with the recipe version header) and the HEAD probe of it, a device-flow
    sign-in that the user approves at once, the token refresh and the beta-tester status.

    The tokens are made from secure random bytes when the account is made, so no
    run shares them with another. Every calibration request must carry the access
    token as bearer token, else it is answered 401; the device flow hands out the
    same tokens, and the refresh accepts only the refresh token.

    Threads: fill the account (addCalibration) before serve(); from then on it is not
    changed, and the service's threads read it. It must outlive the serving. */
class StandinAccount
{
public:
    static constexpr const char* listPath = "/api/calibrations/";
    static constexpr const char* quotaPath = "/api/measurements/quota";
    static constexpr const char* deviceCodePath = "/api/auth/device/code";
    static constexpr const char* deviceTokenPath = "/api/auth/device/token";
    static constexpr const char* refreshPath = "/api/auth/refresh";
    static constexpr const char* verificationPath = "/device";
    static constexpr const char* betaStatusPath = "/api/user/beta-status"; // {"is_beta_tester": ...}
    static constexpr const char* recipeVersionHeader = "X-Velko-Recipe-Version";
    static constexpr int recipeVersion = 2;
    static constexpr int tokenLifetimeSeconds = 3600;
    static constexpr int calibrationLimit = 10;

    struct Calibration
    {
        std::string id;
        std::string name;
        std::string createdAt; // ISO 8601, UTC
        std::string bytes;     // the file served as the download
    };

    StandinAccount (std::string email, std::string userName);

    /** The account keeps these tokens instead of the ones made for it (a service started
        again for a home signed in to it before). Before serve(). */
    void keepTokens (std::string accessToken, std::string refreshToken);

    void addCalibration (Calibration calibration);

    /** The account's beta-tester flag, as the beta-status path answers it (false unless set). */
    void setBetaTester (bool isBetaTester) { betaTester = isBetaTester; }

    /** Answers the account's paths on the service, once it has started (the device
        flow's verification address names its base address). */
    void serve (StandinService& service) const;

    const std::string& accessToken() const noexcept { return access; }
    const std::string& refreshToken() const noexcept { return refresh; }
    const std::string& email() const noexcept { return userEmail; }
    const std::string& userName() const noexcept { return name; }

    /** The download path of a calibration id. */
    static std::string downloadPath (const std::string& calibrationId);

    /** The request carries this account's current access token. */
    bool authorised (const StandinRequest& request) const;

private:
    StandinAnswer listAnswer() const;
    StandinAnswer quotaAnswer() const;
    StandinAnswer deviceCodeAnswer (const std::string& baseUrl) const;
    StandinAnswer grantAnswer (const StandinRequest& request, const char* codeField, const std::string& expected,
                               int refusedStatus) const;

    std::string userEmail;
    std::string name;
    std::string access;
    std::string refresh;
    std::string deviceCode;
    std::string userCode;
    std::vector<Calibration> calibrations;
    bool betaTester = false;
};
} // namespace RezovErizo::Testing

#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Settings of the plug-in's page, read from the environment on every call (so that they
    are the same for every instance), each with a default and checked before use: a value
    that is not strict UTF-8 or fails its check gives the default. Safe from any thread. */
namespace PageSettings
{
/** The measurement wizard's program: an absolute path; without one, the Ondrel installed
    with this plug-in (install_layout.h), else defaultWizardPath. */
inline constexpr const char* wizardPathVariable = "REZOVERIZO_WIZARD_PATH";
inline constexpr const char* defaultWizardPath = "/usr/bin/ondrel";

/** The maker's product page, opened through the link guard when the wizard is missing. */
inline constexpr const char* productPageVariable = "REZOVERIZO_PRODUCT_PAGE_URL";
inline constexpr const char* defaultProductPage = "https://www.rezoverizo.com/tessaly";

/** The installer-version document the page's update check reads: an https address. */
inline constexpr const char* installerVersionVariable = "REZOVERIZO_INSTALLER_VERSION_URL";
inline constexpr const char* defaultInstallerVersionUrl = "https://www.rezoverizo.com/installer-version.json";

/** The maker's download page, opened from the page's update notices: an https address. */
inline constexpr const char* downloadPageVariable = "REZOVERIZO_DOWNLOAD_PAGE_URL";
inline constexpr const char* defaultDownloadPage = "https://www.rezoverizo.com/download";

/** The support address the editor names when its web view cannot start. */
inline constexpr const char* supportEmailVariable = "REZOVERIZO_SUPPORT_EMAIL";
inline constexpr const char* defaultSupportEmail = "support@rezoverizo.com";

/** The origin the page's resource provider allows (at most maxAllowedOriginLength
    printable ASCII characters without blanks). */
inline constexpr const char* allowedOriginVariable = "REZOVERIZO_PAGE_ALLOWED_ORIGIN";
inline constexpr const char* defaultAllowedOrigin = "juce://juce.backend";
inline constexpr int maxAllowedOriginLength = 30;

juce::File wizardProgram();
juce::String productPageUrl();
juce::String installerVersionUrl();
juce::String downloadPageUrl();
juce::String supportEmail();
juce::String allowedOrigin();
} // namespace PageSettings
} // namespace RezovErizo

/*
 * Sets the server address variable to different values and checks which base address results. The
 * fixture saves the variable before each test and puts it back afterwards, because the environment
 * is shared by the whole test process.
 */
#include "common/network/service_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RezovErizo::Wizard
{
namespace
{
class ServiceSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The value is copied, since later setenv calls may invalidate the pointer.
        if (const char* value = std::getenv (serverBaseUrlVariable))
            saved = value;
    }

    void TearDown() override
    {
        if (saved)
            ::setenv (serverBaseUrlVariable, saved->c_str(), 1);
        else
            ::unsetenv (serverBaseUrlVariable);
    }

    // Empty optional means the variable was unset, which differs from set to an empty string.
    std::optional<std::string> saved;
};
} // namespace

TEST_F (ServiceSettingsTest, DefaultIsTheMakersHttpsAddress)
{
    ::unsetenv (serverBaseUrlVariable);
    EXPECT_EQ (serverBaseUrl(), "https://api.rezoverizo.com");
    ::setenv (serverBaseUrlVariable, "", 1);
    EXPECT_EQ (serverBaseUrl(), "https://api.rezoverizo.com");
}

TEST_F (ServiceSettingsTest, EnvironmentOverridesWithPermittedAddressesOnly)
{
    struct Case
    {
        const char* value;
        const char* result;
    };
    // Trailing slashes are dropped and a path prefix stays; a refused value gives the default
    // address, not an error.
    const Case cases[] = {
        { "https://staging.rezoverizo.test/", "https://staging.rezoverizo.test" },
        { "http://127.0.0.1:8123//", "http://127.0.0.1:8123" },
        { "http://localhost:8123/prefix", "http://localhost:8123/prefix" },
        { "http://staging.rezoverizo.test", "https://api.rezoverizo.com" },
        { "https://staging.rezoverizo.test/?token=1", "https://api.rezoverizo.com" },
        { "staging.rezoverizo.test", "https://api.rezoverizo.com" },
        { "https://staging.rezoverizo.test/\xd1", "https://api.rezoverizo.com" }, // not UTF-8
    };

    for (const auto& c : cases)
    {
        ::setenv (serverBaseUrlVariable, c.value, 1);
        EXPECT_EQ (serverBaseUrl(), juce::String (c.result)) << c.value;
    }
}
} // namespace RezovErizo::Wizard

#pragma once

// What the resume flow's controller tests against the stand-in service share: a headless
// controller whose upload session talks to the stand-in, retries without pauses, a speaker
// table set in one call, and the wait for a page event.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <vector>

namespace RezovErizo::Testing
{
class StandinControllerTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    StandinControllerTest() : HeadlessWizardController (Config { true, false, true }) {}

    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        uploads.serviceBaseUrl = standin.baseUrl();
        Wizard::NetworkHelper::setRetryPauseFunction ([] (int) {});
    }
    void TearDown() override { Wizard::NetworkHelper::setRetryPauseFunction ({}); }

    static juce::var json (const char* text) { return juce::JSON::parse (text); }

    /** A fresh speaker table of these outputs, unnamed unless named. Message thread. */
    void setSpeakerTable (const std::vector<bool>& enabled, const juce::StringArray& names)
    {
        auto& table = state.speakerTable;
        const auto rows = enabled.size();
        table.speakerCount = static_cast<int> (rows);
        table.enabled = enabled;
        table.isSub.assign (rows, false);
        table.isHeight.assign (rows, false);
        table.values.assign (rows, 0.0f);
        table.names.clear();
        for (std::size_t row = 0; row < rows; ++row)
            table.names.add (static_cast<int> (row) < names.size() ? names[static_cast<int> (row)] : juce::String());
    }

    /** The count-th event of that name, waiting for it. */
    juce::var waitForEvent (const char* name, std::size_t count = 1)
    {
        EXPECT_TRUE (waitUntil ([&] { return events (name).size() >= count; }, 60000)) << name;
        const auto found = events (name);
        return found.size() >= count ? found[count - 1] : juce::var();
    }

    StandinService standin;
};
} // namespace RezovErizo::Testing

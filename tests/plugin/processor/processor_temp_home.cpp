// Every processor instance looks for the newest calibration in the user's calibrations
// folder when it starts: the processor test programs run in a temporary home of their
// own, set up before the first test.

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
class ProcessorTempHome final : public ::testing::Environment
{
public:
    void SetUp() override { home = std::make_unique<RezovErizo::Testing::TempHome>(); }
    void TearDown() override { home.reset(); }

private:
    std::unique_ptr<RezovErizo::Testing::TempHome> home;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new ProcessorTempHome());
} // namespace

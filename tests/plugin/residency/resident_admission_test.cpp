/*
 * Checks the decision whether a prepared convolver may stay resident, and the adapter through
 * which such a convolver is parked, set live and asked about device memory. The decision is driven
 * by a table: a case starts from values that pass, changes what it needs and runs against a fake
 * convolver. Cases that break two rules at once pin the order of the checks, since the verdict
 * names the rule that won. The adapter owns its fake, so those tests watch it through a record or
 * a raw pointer.
 */
#include "plugin/residency/batched_convolver_resident_adapter.h"
#include "plugin/residency/resident_admission.h"

#include "fake_batched_convolver.h"

#include <gtest/gtest.h>

namespace RezovErizo
{
namespace
{
using Testing::FakeBatchedConvolver;

// Facts that pass each check. The self-test time of 10 ms equals the default reference of a case,
// well inside the limit of three times the reference.
PreparedConvolverFacts goodFacts()
{
    PreparedConvolverFacts facts;
    facts.sampleRate = 48000.0;
    facts.blockSize = 128;
    facts.numChannels = 16;
    facts.acceleratorKind = EngineKind::gpu;
    facts.hybridMode = HybridMode::twoStageHead;
    facts.device = "00000000000000a1";
    facts.selfTestMs = 10.0;
    return facts;
}

// One row of the table. The defaults describe an admitted engine, so a row states only its
// deviation and the result that follows from it.
struct AdmissionCase
{
    const char* name;
    const char* status = "";
    // Null leaves the good facts as they are. A plain function pointer is enough because the
    // lambdas capture nothing.
    void (*changeFacts) (PreparedConvolverFacts&) = nullptr;
    DeviceMemoryFacts device {};
    EngineKind requestedKind = EngineKind::gpu;
    double referenceMs = 10.0;
    bool admitted = true;
    const char* verdict = "admitted";
    bool budgetShort = false;
    bool tooSlow = false;
};

// Describes a device with an 8 GiB budget of which the given number of bytes is unused: 1073741823
// left makes usedBytes 7516192769. The LL suffix matters, as the product does not fit into 32
// bits.
DeviceMemoryFacts deviceWithLeft (std::int64_t left, bool exempt = false)
{
    DeviceMemoryFacts device;
    device.deviceBudgetBytes = 8LL * 1073741824;
    device.usedBytes = device.deviceBudgetBytes - left;
    device.reported = true;
    device.budgetExempt = exempt;
    return device;
}

class ResidentAdmissionCases : public ::testing::TestWithParam<AdmissionCase>
{
};

TEST_P (ResidentAdmissionCases, JudgesStatusKindFactsBudgetAndSpeedInThatOrder)
{
    const auto& c = GetParam();
    FakeBatchedConvolver convolver;
    convolver.status = c.status;
    auto facts = goodFacts();
    if (c.changeFacts != nullptr)
        c.changeFacts (facts);

    // The two flags are compared as well as the verdict, because both can be set while the verdict
    // names just one reason.
    const auto result = evaluateResidentAdmission (convolver, facts, c.device, c.requestedKind, c.referenceMs);
    EXPECT_EQ (result.admitted, c.admitted);
    EXPECT_EQ (result.verdict, juce::String (c.verdict));
    EXPECT_EQ (result.deviceBudgetShort, c.budgetShort);
    EXPECT_EQ (result.selfTestTooSlow, c.tooSlow);
}

// A row with nothing but its name set, which is the admitted case.
AdmissionCase named (const char* name)
{
    AdmissionCase c;
    c.name = name;
    return c;
}

// Applies the edits of one row to a fresh copy of the defaults, so rows cannot influence each
// other.
AdmissionCase admissionCase (const char* name, void (*build) (AdmissionCase&))
{
    auto c = named (name);
    build (c);
    return c;
}

// The last argument turns the row's name into the test name, so names must be unique and made of
// characters GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P (
    Cases, ResidentAdmissionCases,
    ::testing::Values (
        named ("AFitEngineIsAdmitted"),
        admissionCase ("AnotherStatusIsRefusedWithItsText",
                       [] (AdmissionCase& c) {
                           // The status text is appended to the verdict unchanged, which keeps the
                           // cause readable.
                           c.status = "engine_out_of_vram";
                           c.admitted = false;
                           c.verdict = "engine status engine_out_of_vram";
                       }),
        admissionCase ("ZeroAllowanceStatusIsJudgedOnItsFacts", [] (AdmissionCase& c) { c.status = "engine_zero_allowance"; }),
        admissionCase ("StatusComesBeforeKind",
                       [] (AdmissionCase& c) {
                           // Two things are wrong here: the status, and a GPU engine where a
                           // hybrid one was requested. The verdict has to report the status.
                           c.status = "engine_device_stopped";
                           c.requestedKind = EngineKind::hybrid;
                           c.admitted = false;
                           c.verdict = "engine status engine_device_stopped";
                       }),
        admissionCase ("ACpuEngineIsRefusedByKind",
                       [] (AdmissionCase& c) {
                           // Engine and request agree on the CPU, and it is refused all the same:
                           // a matching kind is not enough.
                           c.changeFacts = [] (PreparedConvolverFacts& f) { f.acceleratorKind = EngineKind::cpu; };
                           c.requestedKind = EngineKind::cpu;
                           c.admitted = false;
                           c.verdict = "engine kind 0";
                       }),
        admissionCase ("AnotherKindThanRequestedIsRefused",
                       [] (AdmissionCase& c) {
                           // The number in the verdict is the kind the engine has (hybrid, 2), not
                           // the kind that was requested.
                           c.changeFacts = [] (PreparedConvolverFacts& f) { f.acceleratorKind = EngineKind::hybrid; };
                           c.admitted = false;
                           c.verdict = "engine kind 2";
                       }),
        admissionCase ("NoRateIsNoFacts",
                       [] (AdmissionCase& c) {
                           // This and the next two rows clear one field each; a zero in any of the
                           // three counts as having no facts.
                           c.changeFacts = [] (PreparedConvolverFacts& f) { f.sampleRate = 0.0; };
                           c.admitted = false;
                           c.verdict = "no_prepared_facts";
                       }),
        admissionCase ("NoBlockSizeIsNoFacts",
                       [] (AdmissionCase& c) {
                           c.changeFacts = [] (PreparedConvolverFacts& f) { f.blockSize = 0; };
                           c.admitted = false;
                           c.verdict = "no_prepared_facts";
                       }),
        admissionCase ("NoChannelsIsNoFacts",
                       [] (AdmissionCase& c) {
                           c.changeFacts = [] (PreparedConvolverFacts& f) { f.numChannels = 0; };
                           c.admitted = false;
                           c.verdict = "no_prepared_facts";
                       }),
        admissionCase ("OneByteShortOfAGibibyteLeftIsShort",
                       [] (AdmissionCase& c) {
                           // Together with the next row this fixes the limit: 1073741823 bytes
                           // left are short, 1073741824 are enough.
                           c.device = deviceWithLeft (1073741823);
                           c.admitted = false;
                           c.verdict = "device_budget_short";
                           c.budgetShort = true;
                       }),
        admissionCase ("ExactlyAGibibyteLeftIsEnough", [] (AdmissionCase& c) { c.device = deviceWithLeft (1073741824); }),
        admissionCase ("AnExemptDeviceIsNeverShort", [] (AdmissionCase& c) { c.device = deviceWithLeft (0, true); }),
        admissionCase ("AnUnreportedBudgetIsNeverShort",
                       [] (AdmissionCase& c) {
                           // Nothing is left on paper, but an unreported budget must not be held
                           // against the engine.
                           c.device = deviceWithLeft (0);
                           c.device.reported = false;
                       }),
        admissionCase ("MoreThanThreeTimesTheReferenceIsTooSlow",
                       [] (AdmissionCase& c) {
                           // The limit becomes 3 x 3.0 = 9 ms and the self test took 10 ms.
                           c.referenceMs = 3.0;
                           c.admitted = false;
                           c.verdict = "self_test_too_slow";
                           c.tooSlow = true;
                       }),
        admissionCase ("AReferenceOfZeroSkipsTheSpeedTest", [] (AdmissionCase& c) { c.referenceMs = 0.0; }),
        admissionCase ("ShortAndSlowIsReportedAsShort",
                       [] (AdmissionCase& c) {
                           // Zero bytes left, and 10 ms against a limit of 3 ms. Both flags are
                           // set, so the speed is still judged after the budget has failed, while
                           // the verdict names the budget.
                           c.device = deviceWithLeft (0);
                           c.referenceMs = 1.0;
                           c.admitted = false;
                           c.verdict = "device_budget_short";
                           c.budgetShort = true;
                           c.tooSlow = true;
                       })),
    [] (const ::testing::TestParamInfo<AdmissionCase>& info) { return std::string (info.param.name); });

// With a reference of 10 ms the limit is 30 ms and belongs to the admitted side; 30.000001 ms is
// already too slow.
TEST (ResidentAdmission, SelfTestOfExactlyThreeTimesTheReferenceIsAdmitted)
{
    FakeBatchedConvolver convolver;
    auto facts = goodFacts();
    facts.selfTestMs = 30.0;
    EXPECT_TRUE (evaluateResidentAdmission (convolver, facts, {}, EngineKind::gpu, 10.0).admitted);
    facts.selfTestMs = 30.000001;
    EXPECT_EQ (evaluateResidentAdmission (convolver, facts, {}, EngineKind::gpu, 10.0).verdict, "self_test_too_slow");
}

//==============================================================================
TEST (BatchedConvolverResidentAdapter, ForwardsParkingAndTheLiveFlagToTheConvolver)
{
    // Declared before the adapter so that it outlives the fake, which writes into it.
    FakeBatchedConvolver::Record record;
    IBatchedConvolverResidentAdapter adapter (std::make_unique<FakeBatchedConvolver> (&record), goodFacts());

    // Each switch is turned on and then off again, so a forwarder that ignores its argument would
    // be noticed.
    adapter.setParked (true);
    EXPECT_TRUE (record.dormant);
    adapter.setLive (true);
    EXPECT_TRUE (record.option);
    adapter.setParked (false);
    adapter.setLive (false);
    EXPECT_FALSE (record.dormant);
    EXPECT_FALSE (record.option);
    EXPECT_EQ (adapter.facts().numChannels, 16);
}

TEST (BatchedConvolverResidentAdapter, CopiesBudgetFiguresOnlyWhenReportedButTheFlagsAlways)
{
    auto convolver = std::make_unique<FakeBatchedConvolver>();
    // Stays valid after the move below, because the adapter keeps the same object and only its
    // ownership changes.
    auto* fake = convolver.get();
    fake->health.deviceBudgetBytes = 500;
    fake->health.usedBytes = 100;
    fake->health.reported = true;
    fake->health.unifiedMemory = true;
    fake->health.budgetExempt = true;
    IBatchedConvolverResidentAdapter adapter (std::move (convolver), goodFacts());

    DeviceMemoryFacts facts;
    // The fake holds figures and even reported = true, but its call returns false. The budget and
    // the reported flag therefore stay at their defaults, while the two device flags come through.
    EXPECT_FALSE (adapter.deviceResidency (facts));
    EXPECT_EQ (facts.deviceBudgetBytes, 0);
    EXPECT_FALSE (facts.reported);
    EXPECT_TRUE (facts.unifiedMemory);
    EXPECT_TRUE (facts.budgetExempt);

    // From here on the fake's call succeeds and the same facts object receives the figures.
    fake->healthReported = true;
    EXPECT_TRUE (adapter.deviceResidency (facts));
    EXPECT_EQ (facts.deviceBudgetBytes, 500);
    EXPECT_EQ (facts.usedBytes, 100);
    EXPECT_TRUE (facts.reported);
}

TEST (BatchedConvolverResidentAdapter, DoesNothingOnceItsConvolverIsTakenOut)
{
    FakeBatchedConvolver::Record record;
    IBatchedConvolverResidentAdapter adapter (std::make_unique<FakeBatchedConvolver> (&record), goodFacts());
    // Ownership passes to the test, and the local keeps the convolver alive to the end, which is
    // why destroyed must still be false below.
    auto convolver = adapter.takeConvolver();
    ASSERT_NE (convolver, nullptr);
    EXPECT_EQ (adapter.getConvolver(), nullptr);

    // With no convolver left these calls must neither crash nor reach the old one; its call
    // counters stay at zero.
    adapter.setParked (true);
    adapter.setLive (true);
    DeviceMemoryFacts facts;
    EXPECT_FALSE (adapter.deviceResidency (facts));
    EXPECT_EQ (record.dormantCalls, 0);
    EXPECT_EQ (record.optionCalls, 0);
    EXPECT_FALSE (record.destroyed);
}
} // namespace
} // namespace RezovErizo
